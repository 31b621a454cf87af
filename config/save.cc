// Deferred save (one file write 2 s after the last change) and the factory reset.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"

namespace {

std::atomic<int32_t> s_saveInhibit{0};
// Held for a whole save; the factory reset takes it to set the inhibit, so a save that has
// already begun finishes before the default file is written and none starts afterwards.
std::mutex s_saveMutex;

constexpr std::chrono::seconds kSaveDelay{2};

// The save timer: one thread, "ConfigSave", that saves once the last change is 2 s old. (A
// thread of its own rather than a SIGEV_THREAD timer, whose notification thread the thread
// checkers cannot relate to the change that armed it.) Each change moves the due time.
struct SaveTimer {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::chrono::steady_clock::time_point> due;
  bool started = false;
};

// Lives for the process (the thread never ends), so it is never destroyed under the thread.
SaveTimer& Timer() {
  static SaveTimer* timer = std::make_unique<SaveTimer>().release();
  return *timer;
}

void SaveTimerThread() {
  MAIN_SetThreadName("ConfigSave");
  SaveTimer& t = Timer();
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    if (!t.due) {
      t.wake.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *t.due) {
      t.wake.wait_until(lock, *t.due);
      continue;
    }
    t.due.reset();
    lock.unlock();  // the save writes a file: never under the timer's lock
    MAIN_CONFIG_SaveTimerProc(sigval{});
    lock.lock();
  }
}

}  // namespace

int32_t MAIN_CONFIG_Init() {
  Config_init(CONFIG_FILE_PATH, g_stMainServerAttr.azMac);
  SaveTimer& t = Timer();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.started) return 0;
  try {
    std::thread(SaveTimerThread).detach();
  } catch (const std::system_error&) {
    MAIN_LOG("[%s]: timer_create failed!\n");
    return -1;
  }
  t.started = true;
  return 0;
}

int32_t MAIN_CONFIG_Update() {
  SaveTimer& t = Timer();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.started) {
      MAIN_LOG("[%s]: fail to timer_settime");
      return -1;
    }
    t.due = std::chrono::steady_clock::now() + kSaveDelay;
  }
  t.wake.notify_all();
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

namespace {
std::atomic<const CONFIG_RESET_OPS_S*> s_resetOps{nullptr};
}  // namespace

void MAIN_CONFIG_RegisterResetOps(const CONFIG_RESET_OPS_S* ops) { s_resetOps.store(ops); }

void MAIN_FACTORY_RESET() {
  const CONFIG_RESET_OPS_S* ops = s_resetOps.load();
  // 1. Three blinks of the status LED.
  if (ops != nullptr && ops->pfnStatusLed != nullptr) ops->pfnStatusLed(3);
  // 2. "888" on the display.
  if (ops != nullptr && ops->pfnShowText != nullptr) ops->pfnShowText("888");
  // 3. Default EDID to the source (the HDMI input's own default).
  if (ops != nullptr && ops->pfnRestoreEdid != nullptr) ops->pfnRestoreEdid();
  // 4. No save may overwrite the default file from here on.
  MAIN_CONFIG_InhibitSave();
  // 5. Default file; the records in memory stay as they are.
  MAIN_CONFIG_Reset();
  // 6. " . . ." on the display.
  if (ops != nullptr && ops->pfnShowText != nullptr) ops->pfnShowText(" . . .");
  // 7. Restart.
  if (ops != nullptr && ops->pfnRestart != nullptr) {
    ops->pfnRestart();
  } else {
    MAIN_LOG("[%s]: no restart registered: restart the board to finish the reset\n");
  }
}
