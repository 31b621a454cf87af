/*
 * Simulates key presses by writing GPIO value files. A per-pin press count, guarded by the mutex,
 * lets overlapping presses share a pin: the first press drives the pin low and only the last
 * release drives it high. Stop cuts the hold time short, and Reset clears the counts.
 */
#include "tools/boardsim/board_keys.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "tools/boardsim/watchdog_model.h"

namespace boardsim {

void BoardKeys::Write(int pin, int level) {
  WriteInPlace(dir_ + "/sys/class/gpio/gpio" + std::to_string(pin) + "/value", level ? "1\n" : "0\n");
}

void BoardKeys::Press(const KeyRequest& k) {
  {
    std::lock_guard lock(mutex_);
    for (int pin : k.pins) {
      if (pressCount_[pin]++ == 0) Write(pin, 0);  // keys are active low
    }
  }
  // The wait is made of sleeps of at most 10 ms, so Stop ends a press within about 10 ms.
  const int64_t until = NowMs() + k.ms;
  while (!stop_ && NowMs() < until) SleepMs(static_cast<int>(std::min<int64_t>(10, until - NowMs())));
  {
    std::lock_guard lock(mutex_);
    for (int pin : k.pins) {
      // The count is checked before it is decremented, because a Reset during the press leaves it
      // at 0. Such a press then neither goes negative nor writes the pin.
      if (pressCount_[pin] > 0 && --pressCount_[pin] == 0) Write(pin, 1);
    }
  }
}

void BoardKeys::Reset() {
  std::lock_guard lock(mutex_);
  std::fill(std::begin(pressCount_), std::end(pressCount_), 0);
}

}  // namespace boardsim
