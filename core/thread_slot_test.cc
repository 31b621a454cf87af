// Idempotent start and stop of a worker thread from several callers at once.
#include "core/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Four callers alternate Start and Stop fifty times each; the slot must never run two bodies at
// once and must restart after a stop.
TEST(ThreadSlot, ConcurrentStartsAndStopsNeverRunTwoBodiesOrJoinTwice) {
  MAIN_ThreadSlot slot;
  std::atomic<int32_t> started{0};
  std::atomic<int> alive{0};
  std::atomic<int> maxAlive{0};
  std::atomic<int> bodies{0};
  auto body = [&](const std::atomic<bool>& run) {
    ++bodies;
    const int now = ++alive;
    int seen = maxAlive.load();
    // Lifts maxAlive to the live count seen on entry, retrying when another body changed it
    // meanwhile.
    while (now > seen && !maxAlive.compare_exchange_weak(seen, now)) {
    }
    while (run.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --alive;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 0 and 2 start on even rounds while 1 and 3 stop, then the roles swap, so starts
        // and stops race.
        if ((i + t) % 2 == 0) {
          EXPECT_EQ(slot.Start(body, &started), 0);
        } else {
          slot.Stop();
        }
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(maxAlive.load(), 1) << "two bodies ran at once";
  EXPECT_GT(bodies.load(), 1);
  slot.Stop();
  EXPECT_EQ(alive.load(), 0);
  // Stop clears the started word, so it reads 0 once the last body has ended.
  EXPECT_EQ(started.load(), 0);
  EXPECT_FALSE(slot.Running());

  // Start, Start again (nothing new), Stop, Stop again.
  const int before = bodies.load();
  ASSERT_EQ(slot.Start(body, &started), 0);
  ASSERT_EQ(slot.Start(body, &started), 0);
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(slot.Running());
  slot.Stop();
  slot.Stop();
  EXPECT_EQ(bodies.load(), before + 1);
}

TEST(ThreadSlot, StopWakesABodyWaitingForWork) {
  MAIN_ThreadSlot slot;
  std::mutex m;
  std::condition_variable cv;
  bool wake = false;
  // The body blocks on cv, which clearing the run flag never signals; only Stop's wake lets it
  // return.
  ASSERT_EQ(slot.Start([&](const std::atomic<bool>& run) {
    std::unique_lock<std::mutex> lock(m);
    while (run.load()) cv.wait(lock, [&] { return wake; });
  }), 0);
  slot.Stop([&] {
    {
      std::lock_guard<std::mutex> lock(m);
      wake = true;
    }
    cv.notify_all();
  });
  EXPECT_FALSE(slot.Running());
}

}  // namespace
