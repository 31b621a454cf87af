#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/board_root.h"

std::atomic<int32_t> g_bFileDebugOn{0};
char g_azDebugFile[32];

namespace {

std::mutex debugmutex;
FILE* g_debug_fp = nullptr;
std::unique_ptr<char[]> g_debug_az;
constexpr const char* kDefaultDebugFile = "/tmp/debug_main.txt";

// The log shows what the device was told (user names, addresses): readable by its owner and
// group, writable by the device only. A file left by an older firmware gets the same mode.
FILE* OpenDebugFile() {
  const std::string path = platform::BoardPath(g_azDebugFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0640);
  FILE* fp = ::fdopen(fd, "w+");
  if (fp == nullptr) ::close(fd);
  return fp;
}

// Drops the first DEFBUGDELLEN bytes of the file; false when the message must be dropped.
bool Rotate(long len) {
  if (!g_debug_az) {
    std::printf("malloc debug az fail\n");
    return false;
  }
  std::printf("rewrite,len %ld\n", len);
  std::fseek(g_debug_fp, DEFBUGDELLEN, SEEK_SET);
  const size_t n = std::fread(g_debug_az.get(), 1, DEBUG_AZ_LEN, g_debug_fp);
  if (len != static_cast<long>(n) + DEFBUGDELLEN) {
    std::printf("rewrite fail,lenr %d,(len-DEFBUGDELLEN) %ld\n", static_cast<int>(n), len - DEFBUGDELLEN);
  }
  std::fclose(g_debug_fp);
  g_debug_fp = OpenDebugFile();
  if (g_debug_fp == nullptr) {
    std::printf("2,create debug txt fail\n");
    return false;
  }
  const size_t w = std::fwrite(g_debug_az.get(), 1, n, g_debug_fp);
  if (w < n) std::printf("rewrite fail,lenr %d,lenw %d\n", static_cast<int>(n), static_cast<int>(w));
  return true;
}

void WriteFile(const char* format, va_list ap) {
  std::lock_guard<std::mutex> lock(debugmutex);
  if (!g_debug_az) {
    g_debug_az.reset(new (std::nothrow) char[DEBUG_AZ_LEN]);
    if (!g_debug_az) std::printf("malloc debug az fail\n");
  }
  if (g_debug_fp == nullptr) {
    if (g_azDebugFile[0] == '\0') std::snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", kDefaultDebugFile);
    g_debug_fp = OpenDebugFile();
    if (g_debug_fp != nullptr) std::printf("g_debug_fp open\n");
  }
  if (g_debug_fp == nullptr) {
    std::printf("create debug txt fail\n");
    return;
  }
  // The stream may have been read during a rotation: always append at the end.
  std::fseek(g_debug_fp, 0, SEEK_END);
  const long len = std::ftell(g_debug_fp);
  if (len > DEBUG_FILE_MAX && !Rotate(len)) return;
  std::vfprintf(g_debug_fp, format, ap);
  std::fflush(g_debug_fp);
}

}  // namespace

const char* log_Time() {
  thread_local char stamp[32];
  const int saved = errno;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  const time_t secs = tv.tv_sec;
  localtime_r(&secs, &tmv);
  std::snprintf(stamp, 19, "%02d %02d:%02d:%02d.%03d", tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  errno = saved;
  return stamp;
}

void MAIN_LOG_Write(int32_t mode, const char* format, ...) {
  const int saved = errno;  // callers may log and then report errno
  va_list ap;
  va_start(ap, format);
  if (mode == 0 || mode == 10) {
    std::vprintf(format, ap);
  } else if (mode == 1) {
    WriteFile(format, ap);
  }
  va_end(ap);
  errno = saved;
}

void MAIN_LOG_Reset() {
  std::lock_guard<std::mutex> lock(debugmutex);
  if (g_debug_fp != nullptr) std::fclose(g_debug_fp);
  g_debug_fp = nullptr;
}
