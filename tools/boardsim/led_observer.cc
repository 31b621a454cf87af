#include "tools/boardsim/led_observer.h"

namespace boardsim {

void LedObserver::Sample(int64_t nowMs, int level) {
  level = level ? 1 : 0;
  if (level_ >= 0 && level != level_) toggles_.push_back(nowMs);
  level_ = level;
  while (!toggles_.empty() && toggles_.front() < nowMs - windowMs_) toggles_.pop_front();
}

void LedObserver::Reset() {
  level_ = -1;
  toggles_.clear();
}

std::string LedObserver::State(int64_t nowMs) const {
  size_t n = 0;
  int64_t first = 0;
  int64_t last = 0;
  for (int64_t t : toggles_) {
    if (t < nowMs - windowMs_) continue;
    if (n == 0) first = t;
    last = t;
    ++n;
  }
  // Three toggles make one full period; with fewer the LED counts as steady. A blink that
  // stopped more than two half-periods ago is steady as well.
  if (n >= 3) {
    const int64_t half = (last - first) / static_cast<int64_t>(n - 1);
    if (nowMs - last <= 2 * half + 100) return std::to_string(2 * (last - first) / static_cast<int64_t>(n - 1));
  }
  return level_ == 1 ? "on" : "off";
}

std::string TimerLedState(long delayOn, long delayOff) {
  if (delayOn <= 0) return "off";
  if (delayOff <= 0) return "on";
  return std::to_string(delayOn + delayOff);
}

}  // namespace boardsim
