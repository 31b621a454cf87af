/*
 * Runs a thread that samples the run and status LED GPIO values every 20 ms into two LedObservers,
 * all under the mutex. StatusJson reads those observers and the LED-class timer files and returns
 * the three states as a JSON object. Start must come before samples exist; Stop, which the
 * destructor also calls, joins the thread.
 */
#include "tools/boardsim/board_leds.h"

#include <pthread.h>

#include "tools/boardsim/board_image.h"
#include "tools/boardsim/json_text.h"
#include "tools/boardsim/watchdog_model.h"

namespace boardsim {

void BoardLeds::Start() {
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void BoardLeds::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void BoardLeds::Reset() {
  std::lock_guard lock(mutex_);
  run_.Reset();
  status_.Reset();
}

std::string BoardLeds::StatusJson(int64_t now) {
  std::lock_guard lock(mutex_);
  // "on" and "off" are quoted as JSON strings, while a blink period is put in as a bare number.
  auto value = [](const std::string& s) { return (s == "on" || s == "off") ? JsonString(s) : s; };
  const std::string led = dir_ + "/sys/class/leds/led-blink/";
  const std::string power = TimerLedState(ReadNumber(led + "delay_on"), ReadNumber(led + "delay_off"));
  return "{\"run\": " + value(run_.State(now)) + ", \"status\": " + value(status_.State(now)) +
         ", \"power\": " + value(power) + "}";
}

void BoardLeds::Loop() {
  pthread_setname_np(pthread_self(), "leds");
  const std::string run = dir_ + "/sys/class/gpio/gpio" + std::to_string(kPinRunLed) + "/value";
  const std::string status = dir_ + "/sys/class/gpio/gpio" + std::to_string(kPinStatusLed) + "/value";
  while (running_) {
    const long r = ReadNumber(run);
    const long s = ReadNumber(status);
    const int64_t now = NowMs();
    {
      std::lock_guard lock(mutex_);
      // ReadNumber returns -1 for an unreadable file; such a sample is skipped so that it is not
      // taken as the LED being off.
      if (r >= 0) run_.Sample(now, r != 0);
      if (s >= 0) status_.Sample(now, s != 0);
    }
    SleepMs(20);
  }
}

}  // namespace boardsim
