// Rate-limited logging on per-frame paths: one message per interval, the rest counted.
#include "core/log_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(LogLimiter, OneMessagePerIntervalAndTheNextSaysHowManyWereLeftOut) {
  MAIN_LogLimiter limiter;
  std::atomic<int> allowed{0};
  std::vector<std::thread> frames;
  for (int t = 0; t < 4; ++t) {
    frames.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        uint32_t skipped = 0;
        // With a 60-second interval only the first Allow of the whole burst can pass: threads that
        // read the same expired nextMs race on compare_exchange_strong, and every loser, like
        // every later caller, only adds to suppressed.
        if (limiter.Allow(60000, &skipped)) ++allowed;
      }
    });
  }
  for (std::thread& f : frames) f.join();
  EXPECT_EQ(allowed.load(), 1) << "a burst from several threads writes once";

  MAIN_LogLimiter quick;
  uint32_t skipped = 0;
  ASSERT_TRUE(quick.Allow(20, &skipped));
  EXPECT_EQ(skipped, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(quick.Allow(20, &skipped));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool again = false;
  while (!again && std::chrono::steady_clock::now() < end) {
    again = quick.Allow(20, &skipped);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(again);
  // The five refused calls, and any refused while polling, were counted and handed over through
  // skipped by the call that was allowed.
  EXPECT_GE(skipped, 5u);
}

}  // namespace
