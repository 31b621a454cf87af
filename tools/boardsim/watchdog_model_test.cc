/*
 * Tests the watchdog model directly at chosen millisecond times, then the server through the
 * platform's watchdog calls inside a temporary board root. The model tests pass nowMs explicitly,
 * so each deadline is exact. The socket tests use NowMs and WaitFor, because the server thread
 * notices closed and dropped sockets only on a later poll turn.
 */
#include "tools/boardsim/watchdog_model.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/board_root.h"
#include "platform/watchdog.h"
#include "support/test_support.h"

namespace boardsim {
namespace {

// Before Open the watchdog is not armed, so no time expires it. Open(0) with 60 s sets the
// deadline at 60000, the first expired millisecond.
TEST(WatchdogModel, RunsFromOpenWithDefaultTimeout) {
  WatchdogModel w;
  EXPECT_FALSE(w.Expired(1'000'000)) << "stopped until opened";
  ASSERT_TRUE(w.Open(0));
  EXPECT_TRUE(w.armed());
  EXPECT_EQ(w.timeout(), 60);
  EXPECT_FALSE(w.Expired(59'999));
  EXPECT_TRUE(w.Expired(60'000));
}

// With slowdown 4, "settimeout 3" gives 3 * 1000 * 4 = 12000 ms, yet gettimeout still answers 3.
// After PowerOn, the default 60 s stretched four times is 240000 ms from the open at 20000.
TEST(WatchdogModel, SlowdownStretchesEveryTimeoutButNotWhatTheDeviceReads) {
  WatchdogModel w;
  w.SetSlowdown(4);
  ASSERT_TRUE(w.Open(0));
  EXPECT_EQ(w.Request("settimeout 3", 0), "ok 3");
  EXPECT_EQ(w.Request("gettimeout", 0), "ok 3");
  EXPECT_FALSE(w.Expired(11'999));
  EXPECT_TRUE(w.Expired(12'000));
  w.PowerOn();  // a power cycle keeps the board's slowdown
  ASSERT_TRUE(w.Open(20'000));
  EXPECT_FALSE(w.Expired(20'000 + 239'999));
  EXPECT_TRUE(w.Expired(20'000 + 240'000));
}

TEST(WatchdogModel, RequestsLikeTheIoctls) {
  WatchdogModel w;
  ASSERT_TRUE(w.Open(0));
  const struct {
    int64_t at;
    const char* request;
    const char* reply;
  } steps[] = {
      {0, "settimeout 3", "ok 3"},      {0, "gettimeout", "ok 3"},
      {0, "settimeout 0", "err 22"},    {0, "settimeout 3601", "err 22"},
      {0, "settimeout x", "err 22"},    {0, "settimeout", "err 22"},
      {0, "setoptions 2", "ok"},        {0, "setoptions 4", "err 22"},
      {2'000, "keepalive", "ok"},       {2'000, "reboot", "err 25"},
      {2'000, "", "err 25"},            {2'000, "keepalive now", "err 25"},
  };
  for (const auto& s : steps) EXPECT_EQ(w.Request(s.request, s.at), s.reply) << s.request;
  // Only the first request set a time-out; every refused one left it at 3.
  EXPECT_EQ(w.timeout(), 3) << "refused requests change nothing";
  EXPECT_FALSE(w.Expired(4'999)) << "the keep-alive at 2 s moved the deadline";
  EXPECT_TRUE(w.Expired(5'000));
  // Setting a time-out also feeds it.
  EXPECT_EQ(w.Request("settimeout 10", 5'000), "ok 10");
  EXPECT_FALSE(w.Expired(14'999));
  EXPECT_TRUE(w.Expired(15'000));
}

TEST(WatchdogModel, CloseKeepsItRunningDisableStopsIt) {
  WatchdogModel w;
  ASSERT_TRUE(w.Open(0));
  // The second Open is refused while the first holder is still open.
  EXPECT_FALSE(w.Open(0)) << "one descriptor at a time";
  w.Request("settimeout 1", 0);
  w.Close();
  // "settimeout 1" at 0 sets the deadline to 1000, and Close leaves the watchdog armed.
  EXPECT_TRUE(w.Expired(1'000)) << "no magic close: closing does not stop the watchdog";
  ASSERT_TRUE(w.Open(1'500));
  EXPECT_EQ(w.Request("setoptions 1", 1'500), "ok");
  EXPECT_FALSE(w.Expired(100'000));
  EXPECT_EQ(w.Request("keepalive", 100'000), "ok");
  // After "setoptions 1" disarms it, neither time nor a keep-alive expires it. "setoptions 2" at
  // 200000 pings with the 1 s time-out, so it expires at 201000.
  EXPECT_FALSE(w.Expired(200'000)) << "keep-alive does not start a disabled card";
  EXPECT_EQ(w.Request("setoptions 2", 200'000), "ok");
  EXPECT_TRUE(w.Expired(201'000));
  w.PowerOn();
  EXPECT_FALSE(w.armed());
  EXPECT_EQ(w.timeout(), 60);
  EXPECT_TRUE(w.Open(0)) << "power-on releases the device";
}

// The platform's sim backend against the server boardsim runs.
class WatchdogSocketTest : public testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  testsupport::TempBoardRoot root_;
  // Declared after root_, so it is built from root_'s path and destroyed, and so stopped, before
  // the board root goes away.
  WatchdogServer server_{root_.Host("/dev/watchdog")};
};

// The condition is tried once more after the time runs out, so a state reached at the very end
// still counts.
bool WaitFor(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST_F(WatchdogSocketTest, FacadeArmsFeedsAndRefusesLikeTheDriver) {
  EXPECT_FALSE(server_.GetInfo(NowMs()).armed);
  const int fd = platform::WatchdogOpen();
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(server_.GetInfo(NowMs()).armed) << "armed from open";
  EXPECT_EQ(server_.GetInfo(NowMs()).timeout, 60);
  EXPECT_EQ(platform::WatchdogSetTimeout(fd, 3), 0);
  EXPECT_EQ(platform::WatchdogSetOptions(fd, platform::WATCHDOG_OPTION_ENABLECARD), 0);
  EXPECT_EQ(platform::WatchdogKeepAlive(fd), 0);
  EXPECT_EQ(server_.GetInfo(NowMs()).timeout, 3);

  errno = 0;
  // The test expects the server's refusal of 0 to reach the caller as -1 with errno EINVAL.
  EXPECT_EQ(platform::WatchdogSetTimeout(fd, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // While fd is held, the server greets a second open with "busy"; the test expects EBUSY.
  EXPECT_EQ(platform::WatchdogOpen(), -1) << "second open";
  EXPECT_EQ(errno, EBUSY);

  // Closing does not disarm; the time-out then passes.
  EXPECT_EQ(platform::WatchdogSetTimeout(fd, 1), 0);
  EXPECT_EQ(platform::WatchdogClose(fd), 0);
  // With a 1 s time-out, expiry comes about a second after the last feed; the 5 s wait leaves room
  // for scheduling.
  EXPECT_TRUE(WaitFor([&] { return server_.Expired(NowMs()); }, 5000));
  EXPECT_TRUE(server_.GetInfo(NowMs()).armed);
  // Once the old descriptor is gone the device can be opened again.
  int again = -1;
  // The reopen is retried because the server frees the holder only when its thread sees the closed
  // socket.
  EXPECT_TRUE(WaitFor([&] { return (again = platform::WatchdogOpen()) > 0; }, 5000));
  platform::WatchdogClose(again);
}

TEST_F(WatchdogSocketTest, PowerOnDropsTheDeadProcessDescriptor) {
  const int old = platform::WatchdogOpen();
  ASSERT_GT(old, 0);
  // The model is disarmed at once, while the old socket is closed on the server thread's next
  // turn.
  server_.PowerOn();
  EXPECT_FALSE(server_.GetInfo(NowMs()).armed);
  int fresh = -1;
  EXPECT_TRUE(WaitFor([&] { return (fresh = platform::WatchdogOpen()) > 0; }, 5000)) << "not refused as busy";
  EXPECT_EQ(platform::WatchdogKeepAlive(fresh), 0);
  // The server closed its end of the old connection, so a keep-alive on it fails.
  EXPECT_EQ(platform::WatchdogKeepAlive(old), -1) << "the old descriptor is dead";
  platform::WatchdogClose(old);
  platform::WatchdogClose(fresh);
}

TEST_F(WatchdogSocketTest, GarbageFromTheDeviceIsRefusedNotFatal) {
  const int fd = platform::WatchdogOpen();
  ASSERT_GT(fd, 0);
  // 300 bytes without a line end pass the server's 128-byte limit, so it refuses and drops the
  // client; the watchdog must still open normally afterwards.
  const std::string junk = std::string(300, 'x') + "\n";
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  platform::WatchdogClose(fd);
  int next = -1;
  EXPECT_TRUE(WaitFor([&] { return (next = platform::WatchdogOpen()) > 0; }, 5000));
  EXPECT_EQ(platform::WatchdogKeepAlive(next), 0);
  platform::WatchdogClose(next);
  EXPECT_EQ(platform::WatchdogKeepAlive(-1), -1);
}

}  // namespace
}  // namespace boardsim
