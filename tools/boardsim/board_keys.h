// The board's keys: a press drives the key's GPIO value low (keys are active low) for the time
// asked; presses of one key that overlap keep it down until the last one ends.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "tools/boardsim/board_image.h"
#include "tools/boardsim/options.h"

namespace boardsim {

class BoardKeys {
 public:
  explicit BoardKeys(std::string boardDir) : dir_(std::move(boardDir)) {}

  // Presses the keys of `k` for k.ms; returns when they are released (early after Stop).
  void Press(const KeyRequest& k);
  // Power-on: no key is held.
  void Reset();
  // Ends the presses under way.
  void Stop() { stop_ = true; }

 private:
  void Write(int pin, int level);

  std::string dir_;
  std::mutex mutex_;
  int pressCount_[kGpioCount] = {};
  std::atomic<bool> stop_{false};
};

}  // namespace boardsim
