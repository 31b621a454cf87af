// Main_Pipe_Thread: carries web commands between the two named pipes and the command API.
//
// One exchange: the CGI program opens the request pipe for writing, the answer pipe for
// reading, writes its request and closes the request pipe. The thread reads the request up to
// the end of the file (so an over-long request is seen whole and refused, never acted on in
// pieces), opens the answer pipe, writes the answer in one write and closes it, so the CGI
// program reads the answer up to the end of the file. Both pipes are opened without
// blocking: the thread never waits for a peer that is not there, and reopens the request
// pipe after every exchange.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "platform/board_root.h"
#include "web/web_api.h"

namespace {

std::thread s_pipeThread;
std::atomic<int32_t> s_pipeRun{0};

constexpr int kPollMs = 500;          // the run flag is looked at this often
constexpr int kRequestTimeoutMs = 2000;  // a request must be complete this long after its first byte

void MakeFifo(const char* devicePath, const char* failText) {
  const std::string path = platform::BoardPath(devicePath);
  struct stat st {};
  if (::mkfifo(path.c_str(), 0660) != 0 && errno != EEXIST) {
    MAIN_LOG(failText);
    return;
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    MAIN_LOG(failText);
    return;
  }
  // Readable and writable by the web server's group only (the umask does not decide it).
  if (const group* g = ::getgrnam("www-data"); g != nullptr) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) MAIN_LOG("[%s]: chown %s failed\n", devicePath);
  }
  ::chmod(path.c_str(), 0660);
}

struct Request {
  std::string text;
  bool overlong = false;
  bool complete = false;
};

// Reads one request up to the end of the file, keeping at most WEB_REQUEST_MAX bytes.
Request ReadRequest(int fd) {
  Request r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (r.text.size() + static_cast<size_t>(n) > WEB_REQUEST_MAX) {
        r.overlong = true;
      } else {
        r.text.append(buf, static_cast<size_t>(n));
      }
      continue;
    }
    if (n == 0) {
      r.complete = true;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void WriteAnswer(const char* answer) {
  const std::string path = platform::BoardPath(WEB_FIFO_S2C);
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // The asker has gone (ENXIO: no reader); nobody waits for this answer.
    MAIN_LOG("[%s]: %s: no reader on fifos2c, answer dropped\n", "Main_Pipe_Thread");
    return;
  }
  const size_t len = std::strlen(answer);
  ssize_t n;
  do {
    n = ::write(fd, answer, len);  // at most 2047 bytes: one atomic pipe write
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(len)) MAIN_LOG("[%s]: %s: write fifos2c failed\n", "Main_Pipe_Thread");
  ::close(fd);
}

void Main_Pipe_Thread() {
  MAIN_SetThreadName("Pipe_Thread");
  // The account before the first request; a clear password is hashed here, off the start-up
  // sequence (the key derivation takes a noticeable time on the board).
  MAIN_Web_AuthInit();
  MakeFifo(WEB_FIFO_C2S, "[%s]: [err]Fail to mkfifo: /customer/fifoc2s.\n");
  MakeFifo(WEB_FIFO_S2C, "[%s]: [err]Fail to mkfifo: /customer/fifos2c.\n");
  MAIN_LOG("[%s]: %s: start\n", __func__);
  const std::string c2s = platform::BoardPath(WEB_FIFO_C2S);
  int fd = -1;
  bool openFailLogged = false;
  while (s_pipeRun.load() != 0) {
    // One pass: at most a 500 ms wait, a 2 s request and the command itself (an encoder
    // rebuild takes a second or two).
    MAIN_Liveness_Beat("Pipe_Thread", 10000);
    if (fd < 0) {
      fd = ::open(c2s.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (!openFailLogged) MAIN_LOG("[%s]: open fifoc2s: %s\n", std::strerror(errno));
        openFailLogged = true;
        // The pipe may be created again (a board root change); try once more shortly.
        MakeFifo(WEB_FIFO_C2S, "[%s]: [err]Fail to mkfifo: /customer/fifoc2s.\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        continue;
      }
      openFailLogged = false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready <= 0) continue;
    const Request req = ReadRequest(fd);
    // The request pipe is reopened for every exchange: after the writer has gone a
    // descriptor would report the hang-up for ever.
    ::close(fd);
    fd = -1;
    if (!req.complete) {
      MAIN_LOG("[%s]: %s: request not finished within 2 s, dropped\n", __func__);
      continue;
    }
    if (req.text.empty() && !req.overlong) continue;
    char answer[WEB_ANSWER_MAX + 1] = {};
    if (req.overlong) {
      // Refused as a whole: nothing of an over-long request is carried out.
      MAIN_LOG("[%s]: %s: request longer than %d bytes refused\n", __func__, static_cast<int>(WEB_REQUEST_MAX));
      MAIN_Webserver_DataProc(WEB_KIND_JSON, req.text.c_str(), static_cast<int32_t>(WEB_REQUEST_MAX + 1), answer);
    } else {
      MAIN_Webserver_DataProc(WEB_KIND_JSON, req.text.c_str(), static_cast<int32_t>(req.text.size()), answer);
    }
    const WebAfterAnswer after = MAIN_Webserver_TakeAfterAnswer();
    WriteAnswer(answer);
    MAIN_Web_AnswerSent();
    MAIN_Webserver_RunAfterAnswer(after);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

int32_t MAIN_Pipe_Start() {
  MAIN_LOG("[%s]: %s: start\n", __func__);
  if (s_pipeThread.joinable()) return 0;
  // A CGI program that goes away before its answer must not end the device.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  s_pipeRun.store(1);
  try {
    s_pipeThread = std::thread(Main_Pipe_Thread);
  } catch (const std::system_error& e) {
    s_pipeRun.store(0);
    MAIN_LOG("[%s]: %s: pthread_create err! s32Ret=%#x\n", __func__, e.code().value());
    return e.code().value();
  }
  return 0;
}

void MAIN_Pipe_Stop() {
  s_pipeRun.store(0);
  if (s_pipeThread.joinable()) s_pipeThread.join();
}
