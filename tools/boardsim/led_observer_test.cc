#include "tools/boardsim/led_observer.h"

#include <gtest/gtest.h>

namespace boardsim {
namespace {

// Samples every 20 ms a square wave that is high for `onMs` and low for `offMs`, starting at
// `from`, for `durationMs`; returns the end time.
int64_t Drive(LedObserver& led, int64_t from, int64_t durationMs, int onMs, int offMs) {
  int64_t t = from;
  for (; t < from + durationMs; t += 20) {
    const int64_t phase = (t - from) % (onMs + offMs);
    led.Sample(t, phase < onMs ? 1 : 0);
  }
  return t;
}

TEST(LedObserver, BlinkPeriods) {
  const struct {
    int on, off, expected;
  } cases[] = {{500, 500, 1000}, {200, 200, 400}, {100, 100, 200}, {800, 800, 1600}};
  for (const auto& c : cases) {
    LedObserver led;
    const int64_t end = Drive(led, 10000, 5000, c.on, c.off);
    const std::string state = led.State(end);
    ASSERT_NE(state, "on") << c.on;
    ASSERT_NE(state, "off") << c.on;
    EXPECT_NEAR(std::stoi(state), c.expected, c.expected / 10) << c.on << "/" << c.off;
  }
}

TEST(LedObserver, SteadyLevels) {
  LedObserver led;
  for (int64_t t = 0; t < 4000; t += 20) led.Sample(t, 1);
  EXPECT_EQ(led.State(4000), "on");
  for (int64_t t = 4000; t < 8000; t += 20) led.Sample(t, 0);
  EXPECT_EQ(led.State(8000), "off");
  LedObserver fresh;
  EXPECT_EQ(fresh.State(0), "off");
}

TEST(LedObserver, StoppedBlinkTurnsSteadyAndResetForgets) {
  LedObserver led;
  int64_t t = Drive(led, 0, 4000, 500, 500);
  // The blinking process stops with the LED lit.
  for (const int64_t stop = t + 3000; t < stop; t += 20) led.Sample(t, 1);
  EXPECT_EQ(led.State(t), "on");
  t = Drive(led, t, 4000, 500, 500);
  EXPECT_NE(led.State(t), "on");
  led.Reset();
  EXPECT_EQ(led.State(t), "off");
}

TEST(LedObserver, PowerLedTimerFiles) {
  EXPECT_EQ(TimerLedState(500, 500), "1000");
  EXPECT_EQ(TimerLedState(500, 0), "on");
  EXPECT_EQ(TimerLedState(0, 500), "off");
  EXPECT_EQ(TimerLedState(0, 0), "off");
  EXPECT_EQ(TimerLedState(-1, -1), "off");  // unreadable files
}

}  // namespace
}  // namespace boardsim
