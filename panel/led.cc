/*
 * Drives three indicators: the run LED by direct pin writes, the power LED by writing its blink
 * delays into two device files, and the status LED from a background thread. Led_Init starts the
 * thread and Led_Deinit stops and joins it. Each loop of the thread is one LedThreadState::Pass,
 * which first updates the power LED from the configured display mode. It then picks a status
 * pattern from the shared atomic words, or spends one pending flash. Blink requests from
 * Led_Set_value reach the thread through a mutex-guarded count.
 */
#include "panel/led.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "panel/gpio.h"
#include "panel/key.h"
#include "platform/board_root.h"

// Read by the LED thread on every pass; this file writes only g_lcd_off_flag, clearing it on
// boards of type 1 or 3.
std::atomic<int32_t> g_net_connect{0};
std::atomic<int32_t> g_data_status{0};
std::atomic<int32_t> g_video_incompatible{0};
std::atomic<int32_t> g_lcd_off_flag{0};

namespace {

// Wait after each status write for flashes, dark and steady states, so one requested flash takes
// 400 ms.
constexpr int32_t kStepMs = 200;
constexpr int32_t kBlinkMs = 500;
constexpr int64_t kPowerTimerMs = 89999;  // mode 2: blink for 90 s, then steady

std::mutex s_ledMutex;  // guards the blink request
// Pending status flashes; each pass with a positive count spends exactly one.
int32_t s_blinkCount = 0;
// Level the status LED rests at after a flash; the flash shows the opposite level first.
int32_t s_steadyLevel = 0;

std::thread s_ledThread;
// Nonzero while the thread should keep looping; cleared by Led_Deinit or by a failed start.
std::atomic<int32_t> s_ledRun{0};

void PowerLedBlink() {
  sys_write_file(LED_BLINK_DELAY_ON, kBlinkMs);
  sys_write_file(LED_BLINK_DELAY_OFF, kBlinkMs);
}

void PowerLedOn() {
  sys_write_file(LED_BLINK_DELAY_ON, kBlinkMs);
  sys_write_file(LED_BLINK_DELAY_OFF, 0);
}

// The files end as "0" on and "500" off, which keeps the power LED dark.
void PowerLedOff() {
  sys_write_file(LED_BLINK_DELAY_ON, 0);
  sys_write_file(LED_BLINK_DELAY_OFF, kBlinkMs);
  sys_write_file(LED_BLINK_DELAY_ON, 0);
}

// The run flags are checked only between passes, so a stop waits for the current pass, up to 1000
// ms in the 1 Hz pattern.
void pthread_func_led() {
  MAIN_SetThreadName("RunLed");
  LedThreadState state;
  const LED_IO_S io = {[](int32_t level) { GPIO_SET(GPIO_PIN_STATUS_LED, level); },
                       [](int32_t ms) { usleep(static_cast<useconds_t>(ms) * 1000); }};
  while (g_bRun.load() != 0 && s_ledRun.load() != 0) state.Pass(Key_NowMs(), io);
}

}  // namespace

int32_t MAIN_LED_Init() {
  const int32_t ret = GPIO_INIT(GPIO_PIN_RUN_LED);
  GPIO_OUTPUT(GPIO_PIN_RUN_LED);
  return ret;
}

int32_t MAIN_LED_SetStatus(int32_t level) { return GPIO_SET(GPIO_PIN_RUN_LED, level & 0xff); }

// Returns 0 only when the whole decimal text was written; a failed open or a short write gives -1.
// O_TRUNC replaces the old value, so 500 becomes exactly the three bytes "500".
int32_t sys_write_file(const char* path, int32_t value) {
  MAIN_LOG("[%s]: %s: filename %s value %d\n", __func__, path, value);
  const int fd = open(platform::BoardPath(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    MAIN_LOG("[%s]: %s: open file %s failed\n", __func__, path);
    return -1;
  }
  const std::string text = std::to_string(value);
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : -1;
}

int32_t Led_Init() {
  GPIO_INIT(GPIO_PIN_STATUS_LED);
  GPIO_OUTPUT(GPIO_PIN_STATUS_LED);
  GPIO_SET(GPIO_PIN_STATUS_LED, 0);
  {
    std::lock_guard<std::mutex> lock(s_ledMutex);
    s_steadyLevel = 0;
  }
  // A repeated call keeps the running thread but has already reset the pin and the steady level
  // above.
  if (s_ledThread.joinable()) return 0;
  s_ledRun.store(1);
  try {
    s_ledThread = std::thread(pthread_func_led);
  } catch (const std::system_error&) {
    s_ledRun.store(0);
    MAIN_LOG("[%s]: create thread failed !\n");
    return -1;
  }
  return 0;
}

int32_t Led_Deinit() {
  s_ledRun.store(0);
  // Joining first lets the current pass finish before the pin is released.
  if (s_ledThread.joinable()) s_ledThread.join();
  GPIO_DEINIT(GPIO_PIN_STATUS_LED);
  return 0;
}

int32_t Led_Set_value(int32_t count) {
  std::lock_guard<std::mutex> lock(s_ledMutex);
  // The request replaces any pending count rather than adding to it.
  s_blinkCount = count < 0 ? 0 : count;
  return 0;
}

int32_t Led_Get_value() {
  std::lock_guard<std::mutex> lock(s_ledMutex);
  return s_blinkCount;
}

void LedThreadState::PowerLed(int64_t nowMs) {
  const int32_t mode = g_stConfigAttr.stManual.s32LedDisplayMode;
  // Files are written only when the mode changes, so steady passes leave them alone; any change
  // also cancels a pending mode-2 timer.
  if (mode != lastMode_) {
    MAIN_LOG("[%s]: s32LedMode=%d,g_stConfigAttr.stManual.s32LedDisplayMode=%d\n", lastMode_, mode);
    lastMode_ = mode;
    timerOn_ = false;
    switch (mode) {
      case 0:
        MAIN_LOG("[%s]: 1,flash\n");
        PowerLedBlink();
        break;
      case 2:
        MAIN_LOG("[%s]: 1,flash\n");
        PowerLedBlink();
        timerOn_ = true;
        timerStartMs_ = nowMs;
        break;
      case 1:
        lastLcdOff_ = -1;  // apply the display state below at once
        break;
      default:
        MAIN_LOG("[%s]: 2,on\n");
        PowerLedOn();
        break;
    }
  }
  if (lastMode_ == 1) {
    const int32_t lcdOff = g_lcd_off_flag.load();
    if (lcdOff != lastLcdOff_) {
      if (lcdOff) {
        MAIN_LOG("[%s]: 2.1,off\n");
        PowerLedOff();
      } else {
        MAIN_LOG("[%s]: 2.2,on\n");
        PowerLedOn();
      }
      lastLcdOff_ = lcdOff;
    }
  }
  // Example: a start at 1000 and a pass at 90999 give 89999, so the LED still blinks; a pass at
  // 91000 gives 90000 and it turns steady.
  if (timerOn_ && nowMs - timerStartMs_ > kPowerTimerMs) {
    MAIN_LOG("[%s]: 3,on\n");
    PowerLedOn();
    timerOn_ = false;
  }
}

void LedThreadState::Pass(int64_t nowMs, const LED_IO_S& io) {
  // Boards without a display never blank it.
  const int32_t type = g_enBoardType.load();
  if (type == 1 || type == 3) g_lcd_off_flag.store(0);

  PowerLed(nowMs);

  // The lock stays held through the first wait of a flash or a square wave, so Led_Set_value may
  // block for up to 500 ms.
  std::unique_lock<std::mutex> lock(s_ledMutex);
  if (s_blinkCount > 0) {
    io.setStatusLed(s_steadyLevel ? 0 : 1);
    io.sleepMs(kStepMs);
    io.setStatusLed(s_steadyLevel);
    --s_blinkCount;
    lock.unlock();
    io.sleepMs(kStepMs);
  } else if (g_net_connect.load() == 0 || g_lcd_off_flag.load() != 0) {
    io.setStatusLed(0);
    lock.unlock();
    io.sleepMs(kStepMs);
  } else if (g_data_status.load() == 1) {
    io.setStatusLed(1);
    lock.unlock();
    io.sleepMs(kStepMs);
  } else {
    // Halves of 100 ms give 5 Hz for an incompatible input; halves of 500 ms give 1 Hz.
    const int32_t t = g_video_incompatible.load() == 1 ? 100 : 500;
    io.setStatusLed(0);
    io.sleepMs(t);
    io.setStatusLed(1);
    lock.unlock();
    io.sleepMs(t);
  }
}
