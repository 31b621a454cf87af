// The board's control socket on its own: the request check before the board sees a line, the
// cap of 32 requests at once, the read time-out, and the socket's removal. And the keys it
// presses: overlapping presses of one key and the end of presses at shutdown.
#include "tools/boardsim/board_ctl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd_io.h"
#include "support/test_support.h"
#include "tools/boardsim/board_keys.h"

namespace boardsim {
namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempBoardRoot;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Reads a connection's whole answer (the server closes after it).
std::string ReadAnswer(int fd) {
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

int Connect(const std::string& path, const std::string& line) {
  const int fd = platform::UnixConnect(path);
  // A server that never answers fails the test instead of hanging it.
  const timeval limit{20, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (fd >= 0 && !line.empty()) platform::SendAll(fd, line);
  return fd;
}

TEST(CtlServer, ChecksEachRequestBeforeTheBoardAndRemovesItsSocket) {
  TempBoardRoot root;
  const std::string path = root.Host("/ctl.sock");
  std::vector<std::string> seen;
  std::mutex m;
  {
    CtlServer server(path, [&](const std::string& line) {
      std::lock_guard lock(m);
      seen.push_back(line);
      return std::string("ok\nanswer\n");
    });
    server.Listen();
    server.Start();
    struct Case {
      const char* sent;
      bool ok;
    } cases[] = {{"status\n", true}, {"key up 200\n", true}, {"key up 1 2\n", false}, {"\n", false},
                 {"link sideways\n", false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sent);
      const int fd = Connect(path, c.sent);
      ASSERT_GE(fd, 0);
      const std::string reply = ReadAnswer(fd);
      ::close(fd);
      EXPECT_EQ(reply.rfind(c.ok ? "ok\n" : "error ", 0), 0u) << reply;
    }
    // A client that sends nothing is answered (refused) after the read time-out.
    const int fd = Connect(path, "");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadAnswer(fd).rfind("error ", 0), 0u);
    ::close(fd);
    server.Stop();
    EXPECT_FALSE(FileExists(path));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "key up 200"}));
}

TEST(CtlServer, RefusesPastThirtyTwoRequestsAtOnce) {
  TempBoardRoot root;
  const std::string path = root.Host("/ctl.sock");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  CtlServer server(path, [&](const std::string&) {
    ++inside;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return std::string("ok\n");
  });
  server.Listen();
  server.Start();
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) held.push_back(Connect(path, "status\n"));
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == 32; }, 20000));
  const int extra = Connect(path, "status\n");
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadAnswer(extra), "error too many requests at once\n");
  ::close(extra);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (int fd : held) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadAnswer(fd), "ok\n");
    ::close(fd);
  }
  // Once the requests are answered, new ones are taken again.
  const int again = Connect(path, "status\n");
  ASSERT_GE(again, 0);
  EXPECT_EQ(ReadAnswer(again), "ok\n");
  ::close(again);
}

TEST(BoardKeys, OverlappingPressesHoldTheKeyUntilTheLastEndsAndStopEndsThem) {
  TempBoardRoot root;
  const std::string dir = root.path();
  const std::string value = dir + "/sys/class/gpio/gpio" + std::to_string(kPinKeyUp) + "/value";
  std::filesystem::create_directories(dir + "/sys/class/gpio/gpio" + std::to_string(kPinKeyUp));
  WriteFile(value, "1\n");
  BoardKeys keys(dir);
  std::thread longPress([&] { keys.Press(KeyRequest{{kPinKeyUp}, 600000}); });
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(value) == "0\n"; }, 5000));
  keys.Press(KeyRequest{{kPinKeyUp}, 20});  // a short press inside the long one
  EXPECT_EQ(ReadFile(value), "0\n") << "released while the long press still holds it";
  keys.Stop();
  longPress.join();
  EXPECT_EQ(ReadFile(value), "1\n");
}

}  // namespace
}  // namespace boardsim
