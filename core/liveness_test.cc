// Liveness: the watchdog is fed only while every watched thread checks in within its deadline.
#include "core/liveness.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/main.h"
#include "panel/wdt.h"

namespace {

using namespace std::chrono_literals;

// Waits for a condition with a deadline (the machine is shared; never a fixed sleep as proof).
template <typename F>
bool WaitFor(F pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override { MAIN_Liveness_Reset(); }
  void TearDown() override { MAIN_Liveness_Reset(); }
};

TEST_F(Liveness, FreshWhileThreadsCheckInAndLatchedOnceOneMissesItsDeadline) {
  EXPECT_TRUE(MAIN_Liveness_AllFresh());  // nothing watched yet

  std::atomic<bool> stop{false};
  std::atomic<bool> wedge{false};
  std::atomic<int> passes{0};
  std::thread healthy([&] {
    while (!stop) {
      MAIN_Liveness_Beat("healthy", 200);
      ++passes;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread victim([&] {
    const MAIN_LivenessScope live("victim", 200);
    while (!stop) {
      if (!wedge) live.CheckIn();
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return MAIN_Liveness_Count() == 2 && passes > 5; }, 5s));
  // Well past one deadline, both still check in: fresh on every look.
  const auto until = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(MAIN_Liveness_AllFresh());
    std::this_thread::sleep_for(20ms);
  }

  wedge = true;
  EXPECT_TRUE(WaitFor([] { return !MAIN_Liveness_AllFresh(); }, 5s));
  wedge = false;  // the thread comes back, but a board with a thread that wedged is restarted
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(MAIN_Liveness_AllFresh());

  stop = true;
  healthy.join();
  victim.join();
  EXPECT_EQ(MAIN_Liveness_Count(), 0);  // both registrations end with their threads
}

TEST_F(Liveness, UnregisteredAndStaleIdsNeverCountOrCheckIn) {
  const int32_t first = MAIN_Liveness_Register("short-lived", 50);
  ASSERT_GE(first, 0);
  MAIN_Liveness_Unregister(first);
  // The slot is reused by the next registration; the old id must not keep the new owner fresh.
  const int32_t second = MAIN_Liveness_Register("next", 50);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(WaitFor([&] {
    MAIN_Liveness_CheckIn(first);
    return !MAIN_Liveness_AllFresh();
  }, 5s));
  MAIN_Liveness_Unregister(second);
  MAIN_Liveness_Unregister(second);  // twice: harmless
  MAIN_Liveness_CheckIn(-1);
  MAIN_Liveness_Unregister(-1);
}

TEST_F(Liveness, FullTableAndZeroDeadlineAreRefused) {
  EXPECT_EQ(MAIN_Liveness_Register("never", 0), -1);
  int32_t ids[LIVENESS_MAX_THREADS];
  for (int32_t& id : ids) {
    id = MAIN_Liveness_Register("t", 60000);
    ASSERT_GE(id, 0);
  }
  EXPECT_EQ(MAIN_Liveness_Register("one too many", 60000), -1);
  MAIN_Liveness_Unregister(ids[7]);
  EXPECT_GE(MAIN_Liveness_Register("fits again", 60000), 0);
  EXPECT_EQ(MAIN_Liveness_Count(), LIVENESS_MAX_THREADS);
  EXPECT_TRUE(MAIN_Liveness_AllFresh());
}

TEST_F(Liveness, SharedLoopBodyWatchesOnlyTheNamedThread) {
  auto pass = [](const char* threadName) {
    std::thread t([threadName] {
      if (threadName != nullptr) pthread_setname_np(pthread_self(), threadName);
      MAIN_Liveness_BeatNamed("pool_worker", 1000);
      MAIN_Liveness_BeatNamed("pool_worker", 1000);
      EXPECT_EQ(MAIN_Liveness_Count(), threadName != nullptr && std::string(threadName) == "pool_worker" ? 1 : 0);
    });
    t.join();
  };
  pass("pool_worker");
  pass("rtsp_drain");
  pass(nullptr);
  EXPECT_EQ(MAIN_Liveness_Count(), 0) << "the worker's registration ends with it";
}

TEST_F(Liveness, CheckInHookSeesTheThreadName) {
  static std::string s_seen;
  MAIN_Liveness_SetCheckInHook([](const char* name) { s_seen = name; });
  const MAIN_LivenessScope live("Main_Misc_Thread", 1000);
  live.CheckIn();
  EXPECT_EQ(s_seen, "Main_Misc_Thread");
}

// The supervision pass stops feeding the watchdog once a watched thread is stuck.
int g_feeds = 0;
int Open() { return 9; }
int Ok(int, int) { return 0; }
int Feed(int) { return ++g_feeds, 0; }
int Close(int) { return 0; }
int Shell(const char*) { return 0; }
const WDT_OPS_S kFake = {Open, Ok, Ok, Feed, Close, Shell};

TEST_F(Liveness, SupervisionPassFeedsOnlyWhileAllThreadsAreFresh) {
  Wdt_SetOps(&kFake);
  g_wdtkeepalive_flag.store(0);
  ASSERT_EQ(MAIN_WdtStart(), 0);
  g_feeds = 0;
  const int32_t id = MAIN_Liveness_Register("media timer", 100);
  MAIN_Supervise_Pass();
  EXPECT_EQ(g_feeds, 1);
  ASSERT_TRUE(WaitFor([] { return !MAIN_Liveness_AllFresh(); }, 5s));
  MAIN_Liveness_CheckIn(id);
  MAIN_Supervise_Pass();
  MAIN_Supervise_Pass();
  EXPECT_EQ(g_feeds, 1);
  MAIN_Liveness_Unregister(id);
  g_s32WdtFd.store(-1);
}

}  // namespace
