// Indicators: the run LED (pin 68), the power LED (kernel LED "led-blink" with a timer
// trigger) and the status LED (pin 3) with its blink requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// Words the status LED follows; each has one writer elsewhere in the device.
extern std::atomic<int32_t> g_net_connect;         // link carrier (DHCP/link watch)
extern std::atomic<int32_t> g_data_status;         // 1 while the encoders run on a valid input
extern std::atomic<int32_t> g_video_incompatible;  // 1 while the input cannot be encoded
extern std::atomic<int32_t> g_lcd_off_flag;        // panel display blanked

constexpr const char* LED_BLINK_DELAY_ON = "/sys/class/leds/led-blink/delay_on";
constexpr const char* LED_BLINK_DELAY_OFF = "/sys/class/leds/led-blink/delay_off";

int32_t MAIN_LED_Init();
int32_t MAIN_LED_SetStatus(int32_t level);

// Writes `value` as decimal text into the file `path` (a device path). 0 or -1.
int32_t sys_write_file(const char* path, int32_t value);

// Status LED at level 0 and the LED thread "pthread_func_led". 0 or -1.
int32_t Led_Init();
// Stops the LED thread and releases pin 3.
int32_t Led_Deinit();
// Requests `count` blinks of the status LED (negative: none).
int32_t Led_Set_value(int32_t count);
// Pending blinks (tests and diagnostics).
int32_t Led_Get_value();

// How one pass of the LED thread drives the status LED and waits.
struct LED_IO_S {
  std::function<void(int32_t level)> setStatusLed;
  std::function<void(int32_t ms)> sleepMs;
};

// State of the LED thread between passes; Pass() is one 200 ms (or blink) step.
class LedThreadState {
 public:
  void Pass(int64_t nowMs, const LED_IO_S& io);

 private:
  void PowerLed(int64_t nowMs);
  int32_t lastMode_ = -1;
  bool timerOn_ = false;
  int64_t timerStartMs_ = 0;
  int32_t lastLcdOff_ = -1;
};
