// The board's LEDs as someone looking at the board sees them: the run and status LEDs sampled
// from their GPIO values every 20 ms by the thread "leds", the power LED from its LED-class
// timer files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/boardsim/led_observer.h"

namespace boardsim {

class BoardLeds {
 public:
  explicit BoardLeds(std::string boardDir) : dir_(std::move(boardDir)) {}
  ~BoardLeds() { Stop(); }
  BoardLeds(const BoardLeds&) = delete;
  BoardLeds& operator=(const BoardLeds&) = delete;

  void Start();
  void Stop();
  // Power-on: what was seen before is forgotten.
  void Reset();
  // {"run": ..., "status": ..., "power": ...}: "on", "off" or the blink period in ms.
  std::string StatusJson(int64_t nowMs);

 private:
  void Loop();

  std::string dir_;
  std::mutex mutex_;
  LedObserver run_, status_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace boardsim
