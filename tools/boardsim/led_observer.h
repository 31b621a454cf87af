// What an observer sees of an LED: steady on, steady off, or blinking with a period.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace boardsim {

// Follows a GPIO-driven LED from level samples (taken every ~20 ms) and tells its state.
class LedObserver {
 public:
  // A blink is recognised from the toggles of the last `windowMs`.
  explicit LedObserver(int64_t windowMs = 3000) : windowMs_(windowMs) {}

  void Sample(int64_t nowMs, int level);
  void Reset();
  // "on", "off" or the blink period in ms as decimal text.
  std::string State(int64_t nowMs) const;

 private:
  int64_t windowMs_;
  int level_ = -1;
  std::deque<int64_t> toggles_;
};

// State of the power LED from its LED-class timer files; `delayOn`/`delayOff` in ms.
std::string TimerLedState(long delayOn, long delayOff);

}  // namespace boardsim
