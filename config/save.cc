// Deferred save (one file write 2 s after the last change) and the factory reset.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "config/config.h"
#include "core/log.h"
#include "core/records.h"
#include "hdmi/edid.h"
#include "panel/display.h"
#include "panel/led.h"
#include "panel/wdt.h"

namespace {

timer_t s_saveTimer;
bool s_timerCreated = false;
std::atomic<int32_t> s_saveInhibit{0};
// Held for a whole save; the factory reset takes it to set the inhibit, so a save that has
// already begun finishes before the default file is written and none starts afterwards.
std::mutex s_saveMutex;

constexpr time_t kSaveDelaySec = 2;

}  // namespace

int32_t MAIN_CONFIG_Init() {
  Config_init(CONFIG_FILE_PATH, g_stMainServerAttr.azMac);
  if (s_timerCreated) return 0;
  struct sigevent sev = {};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = MAIN_CONFIG_SaveTimerProc;
  sev.sigev_value.sival_ptr = nullptr;
  if (timer_create(CLOCK_REALTIME, &sev, &s_saveTimer) != 0) {
    MAIN_LOG("[%s]: timer_create failed!\n");
    return -1;
  }
  s_timerCreated = true;
  return 0;
}

int32_t MAIN_CONFIG_Update() {
  struct itimerspec its = {};
  its.it_value.tv_sec = kSaveDelaySec;
  if (!s_timerCreated || timer_settime(s_saveTimer, 0, &its, nullptr) != 0) {
    MAIN_LOG("[%s]: fail to timer_settime");
    return -1;
  }
  return 0;
}

void MAIN_CONFIG_SaveTimerProc(union sigval /*argument*/) {
  std::lock_guard<std::mutex> lock(s_saveMutex);
  if (g_bRun.load() != 0 && s_saveInhibit.load() != 1) {
    MAIN_CONFIG_Save_all(&g_stConfigAttr, &g_stConfigAttrNew);
  }
}

void MAIN_CONFIG_InhibitSave() {
  std::lock_guard<std::mutex> lock(s_saveMutex);
  s_saveInhibit.store(1);
}

int32_t MAIN_CONFIG_SaveInhibited() { return s_saveInhibit.load(); }

void MAIN_FACTORY_RESET() {
  // 1. Three blinks of the status LED.
  Led_Set_value(3);
  // 2. "888" on the display.
  Main_Set_LCD_String("888", 0);
  // 3. Default EDID to the source (the HDMI input's own default).
  MAIN_EDID_RestoreDefault(g_stMainServerAttr.pAVSourceHandle);
  // 4. No save may overwrite the default file from here on.
  MAIN_CONFIG_InhibitSave();
  // 5. Default file; the records in memory stay as they are.
  MAIN_CONFIG_Reset();
  // 6. " . . ." on the display.
  Main_Set_LCD_String(" . . .", 0);
  // 7. Restart through the watchdog.
  WdtReboot();
}
