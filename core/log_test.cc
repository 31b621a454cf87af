/*
 * Tests the debug log against a temporary board root: the time stamp format and errno
 * preservation, which modes reach the console or the file, truncation and mode 0640 on the first
 * open, rotation only above DEBUG_FILE_MAX, an uncreatable path and the default file name. SetUp
 * and TearDown close the stream, so each test's first file message opens and truncates the file
 * again. FillFile rewrites the file under the logger's open stream; this works because WriteFile
 * seeks to the end before every message.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempBoardRoot;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the stream closed, the next mode 1 message reopens the file named here.
    MAIN_LOG_Reset();
    std::snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
  }
  void TearDown() override {
    MAIN_LOG_Reset();
    // Mode 0 writes to the console only, so later tests start with the file untouched.
    g_bFileDebugOn.store(0);
  }
  std::string LogFile() const { return root_.Host("/tmp/debug_main.txt"); }

  TempBoardRoot root_;
};

std::string CaptureLog(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Replaces the log file's content behind the logger's back (the logger appends at the end).
void FillFile(const std::string& path, long size, char fill) {
  // Without O_CREAT the file must already exist, so a test logs once in mode 1 before filling it.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  std::string block(4096, fill);
  // The first 8192 bytes are distinguishable from the rest so rotation can be checked.
  long written = 0;
  while (written < size) {
    const long n = std::min<long>(static_cast<long>(block.size()), size - written);
    std::string chunk = block.substr(0, static_cast<std::size_t>(n));
    // Only the first DEFBUGDELLEN bytes are marked, so after one rotation no 'H' may remain.
    if (written < DEFBUGDELLEN) {
      for (long i = 0; i < n && written + i < DEFBUGDELLEN; ++i) chunk[static_cast<std::size_t>(i)] = 'H';
    }
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    written += n;
  }
  close(fd);
}

TEST_F(LogTest, TimeStampFormatAndErrnoKept) {
  errno = EBADF;
  const char* stamp = log_Time();
  EXPECT_EQ(errno, EBADF);
  // "DD HH:MM:SS.mmm"
  ASSERT_EQ(std::strlen(stamp), 15u) << stamp;
  // Indices 2, 5, 8 and 11 are the separators between day, hours, minutes, seconds and
  // milliseconds.
  for (int i : {2, 5, 8, 11}) EXPECT_TRUE(stamp[i] == ' ' || stamp[i] == ':' || stamp[i] == '.') << stamp;
  errno = ENOENT;
  g_bFileDebugOn.store(0);
  CaptureLog([] { MAIN_LOG("[%s]: message\n"); });
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LogTest, ConsoleModesAndDisabledModes) {
  struct Case {
    int32_t mode;
    bool console;
  } cases[] = {{0, true}, {10, true}, {1, false}, {5, false}, {-1, false}, {2, false}};
  for (const Case& c : cases) {
    g_bFileDebugOn.store(c.mode);
    const std::string out = CaptureLog([] { MAIN_LOG("[%s]: value %d\n", 42); });
    if (c.console) {
      EXPECT_NE(out.find("]: value 42\n"), std::string::npos) << "mode " << c.mode;
      EXPECT_EQ(out.front(), '[');
    } else {
      EXPECT_EQ(out.find("value 42"), std::string::npos) << "mode " << c.mode;
    }
  }
  // Only mode 1 wrote into the file, once.
  const std::string content = ReadFile(LogFile());
  ASSERT_NE(content.find("value 42"), std::string::npos);
  // find and rfind agree only when the text occurs exactly once.
  EXPECT_EQ(content.find("value 42"), content.rfind("value 42"));
}

TEST_F(LogTest, FirstFileMessageTruncatesAndCreatesAnOwnerWritableFile) {
  testsupport::WriteFile(LogFile(), "previous run\n");
  chmod(LogFile().c_str(), 0666);  // as an older firmware left it
  g_bFileDebugOn.store(1);
  const std::string out = CaptureLog([] {
    MAIN_LOG("[%s]: first %s\n", "line");
    MAIN_LOG("[%s]: second\n");
  });
  EXPECT_NE(out.find("g_debug_fp open"), std::string::npos);
  // The logger prints its own notice on the console, but a mode 1 message never goes there.
  EXPECT_EQ(out.find("first"), std::string::npos);
  const std::string content = ReadFile(LogFile());
  EXPECT_EQ(content.find("previous run"), std::string::npos);
  EXPECT_NE(content.find("]: first line\n"), std::string::npos);
  EXPECT_NE(content.find("]: second\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
  // open's mode applies only when it creates the file; fchmod also brings the existing 0666 file
  // down to 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // not world-readable or writable
}

TEST_F(LogTest, RotationOnlyAboveTwoMebibytes) {
  g_bFileDebugOn.store(1);
  CaptureLog([] { MAIN_LOG("[%s]: open\n"); });

  // Exactly 2 MiB: appended without rotation.
  FillFile(LogFile(), DEBUG_FILE_MAX, 'x');
  // A length equal to DEBUG_FILE_MAX is not above it, so Rotate is not called and the message is
  // appended.
  std::string out = CaptureLog([] { MAIN_LOG("[%s]: at limit\n"); });
  EXPECT_EQ(out.find("rewrite"), std::string::npos);
  std::string content = ReadFile(LogFile());
  EXPECT_EQ(content.substr(0, 4), "HHHH");
  EXPECT_GT(content.size(), static_cast<std::size_t>(DEBUG_FILE_MAX));
  EXPECT_NE(content.find("at limit"), std::string::npos);

  // One byte more: the first 8192 bytes go, then the message is appended.
  FillFile(LogFile(), DEBUG_FILE_MAX + 1, 'y');
  out = CaptureLog([] { MAIN_LOG("[%s]: rotated\n"); });
  // Rotate prints the length that ftell found at the end, 2097152 + 1.
  EXPECT_NE(out.find("rewrite,len 2097153\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("rewrite fail"), std::string::npos) << out;
  content = ReadFile(LogFile());
  const std::size_t tail = content.find("]: rotated\n");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(content.find('H'), std::string::npos);  // the dropped head
  // 2097153 − 8192 = 2088961 bytes of the old content are kept, and the message starts right after
  // them.
  EXPECT_EQ(tail - 16, static_cast<std::size_t>(DEBUG_FILE_MAX + 1 - DEFBUGDELLEN));  // "[" + 15-char stamp
  EXPECT_EQ(content.substr(0, 4), "yyyy");
  struct stat st;
  ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // not world-readable or writable
}

TEST_F(LogTest, UncreatableFileLosesOnlyTheMessage) {
  std::snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/nonexistent/debug.txt");
  g_bFileDebugOn.store(1);
  const std::string out = CaptureLog([] {
    MAIN_LOG("[%s]: lost\n");
    MAIN_LOG("[%s]: lost again\n");
  });
  size_t count = 0;
  for (size_t p = out.find("create debug txt fail"); p != std::string::npos; p = out.find("create debug txt fail", p + 1)) ++count;
  // g_debug_fp stays null after a failed open, so every message tries again and prints the notice
  // once.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out.find("lost"), std::string::npos);
}

TEST_F(LogTest, EmptyPathFallsBackToDefault) {
  // WriteFile fills in the default name only when the first byte is empty and no stream is open
  // yet.
  g_azDebugFile[0] = '\0';
  g_bFileDebugOn.store(1);
  CaptureLog([] { MAIN_LOG("[%s]: default path\n"); });
  EXPECT_STREQ(g_azDebugFile, "/tmp/debug_main.txt");
  EXPECT_NE(ReadFile(LogFile()).find("default path"), std::string::npos);
}

TEST_F(LogTest, ModeReturningToFileAppendsToOpenFile) {
  g_bFileDebugOn.store(1);
  CaptureLog([] { MAIN_LOG("[%s]: one\n"); });
  g_bFileDebugOn.store(0);
  CaptureLog([] { MAIN_LOG("[%s]: console\n"); });
  g_bFileDebugOn.store(1);
  const std::string out = CaptureLog([] { MAIN_LOG("[%s]: two\n"); });
  // Switching the mode never closes the stream, so the second file message appends to the same
  // open file.
  EXPECT_EQ(out.find("g_debug_fp open"), std::string::npos);  // not reopened
  const std::string content = ReadFile(LogFile());
  EXPECT_NE(content.find("one"), std::string::npos);
  EXPECT_NE(content.find("two"), std::string::npos);
  EXPECT_EQ(content.find("console"), std::string::npos);
}

}  // namespace
