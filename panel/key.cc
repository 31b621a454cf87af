/*
 * Polls the reset key and the two panel keys on their own threads every 20 ms and turns pin levels
 * into events. Each thread feeds the level and the wall-clock time to a scanner object whose Step
 * holds all timing rules, then hands each event to the handler stored by the attach call. Calls go
 * init, attach, start, then stop before deinit; the MAIN_*_start functions chain the first three.
 * The reset-key handler flags key activity and runs the factory reset on a long press.
 */
#include "panel/key.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "panel/gpio.h"
#include "panel/panel_menu.h"

// Set to 1 by every reset-key event; nothing here clears it.
std::atomic<int32_t> g_button_press_flag{0};

namespace {

// All limits are compared with a strict greater-than, so a press held 3000 ms already reaches the
// long event.
constexpr int64_t kResetLongMs = 2999;   // held for more than this: event 3
constexpr int64_t kPanelLongMs = 4999;   // held for more than this: hold event
constexpr int64_t kPanelShortMs = 1000;  // released after more than this: long-release event
constexpr int64_t kLongRepeatMs = 50;
constexpr int64_t kShortWindowMs = 99;   // both keys within the same 100 ms: combined
constexpr int64_t kLongWindowMs = 249;   // both holds within the same 250 ms: combined
constexpr useconds_t kScanPeriodUs = 20 * 1000;

// One scanner thread with its own run flag and handler.
struct Scanner {
  std::thread thread;
  std::atomic<int32_t> run{0};
  std::atomic<KeyEventProc> proc{nullptr};
};

Scanner s_reset;
Scanner s_upDown;

void KeyScanningProc() {
  MAIN_SetThreadName("KeyScanningProc");
  ResetKeyScanner scanner;
  while (s_reset.run.load() != 0 && g_bRun.load() != 0) {
    // An unreadable pin gives 255, which counts as released.
    const int32_t ev = scanner.Step(GPIO_GET(GPIO_PIN_KEY_RESET), Key_NowMs());
    if (ev != 0) {
      // The handler is reloaded on each pass, so attaching a new one takes effect while running;
      // with none set the event is dropped.
      if (KeyEventProc p = s_reset.proc.load()) p(ev);
    }
    usleep(kScanPeriodUs);
  }
}

void KeyUpDownScanningProc() {
  MAIN_SetThreadName("UpDownKeyScan");
  UpDownKeyScanner scanner;
  while (s_upDown.run.load() != 0 && g_bRun.load() != 0) {
    const int32_t up = GPIO_GET(GPIO_PIN_KEY_UP);
    const int32_t down = GPIO_GET(GPIO_PIN_KEY_DOWN);
    for (int32_t ev : scanner.Step(up, down, Key_NowMs())) {
      if (KeyEventProc p = s_upDown.proc.load()) p(ev);
    }
    usleep(kScanPeriodUs);
  }
}

int32_t StartScanner(Scanner& s, void (*body)()) {
  // A started thread that has not been joined counts as already running; after StopScanner joins
  // it, a new thread can be started.
  if (s.thread.joinable()) return 0;
  s.run.store(1);
  try {
    s.thread = std::thread(body);
  } catch (const std::system_error& e) {
    s.run.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return -1;
  }
  return 0;
}

int32_t StopScanner(Scanner& s) {
  // Clearing the flag first lets the loop leave within one 20 ms pass, so the join does not wait
  // for g_bRun.
  s.run.store(0);
  if (s.thread.joinable()) s.thread.join();
  return 0;
}

}  // namespace

// The long event fires at most once per press, and the release event follows every press. With the
// key held from t=0 and scanned every 20 ms, the long event comes at t=3000, the first pass after
// more than 2999 ms.
int32_t ResetKeyScanner::Step(int32_t level, int64_t nowMs) {
  const bool pressed = (level == 0);
  if (pressed && !held_) {
    pressMs_ = nowMs;
    held_ = true;
    longFired_ = false;
    return 0;
  }
  if (pressed) {
    if (!longFired_ && nowMs - pressMs_ > kResetLongMs) {
      longFired_ = true;
      return KEY_EVENT_LONG;
    }
    return 0;
  }
  if (held_) {
    held_ = false;
    pressMs_ = 0;
    return KEY_EVENT_RELEASE;
  }
  return 0;
}

std::vector<int32_t> UpDownKeyScanner::Step(int32_t upLevel, int32_t downLevel, int64_t nowMs) {
  std::vector<int32_t> events;
  const int32_t levels[2] = {upLevel, downLevel};
  for (int k = 0; k < 2; ++k) {
    KeyState& key = keys_[k];
    const bool pressed = (levels[k] == 0);
    if (pressed && !key.held) {
      key.pressMs = nowMs;
      key.lastLongMs = nowMs;
      key.held = true;
    } else if (pressed) {
      // longFlag limits the hold to one per press; a key held from t=0 sets it at t=5000.
      if (nowMs - key.pressMs > kPanelLongMs && nowMs - key.lastLongMs > kLongRepeatMs && !key.longFlag) {
        key.lastLongMs = nowMs;
        key.longFlag = true;
        key.longPending = true;
      }
    } else if (key.held) {
      // A press of exactly 1000 ms still counts as short; a long release is emitted at once,
      // outside the combination windows.
      if (nowMs - key.pressMs > kPanelShortMs) {
        events.push_back(k == 0 ? KEY_UP_LONG_RELEASE : KEY_DOWN_LONG_RELEASE);
      } else {
        key.shortPending = true;
      }
      key.held = false;
      key.longFlag = false;
    }
  }

  // The first short release opens a 100 ms window. With up released at t=100 and down at t=160,
  // both are still pending when the window closes at t=200, so one combined event is sent.
  if (keys_[0].shortPending || keys_[1].shortPending) {
    if (!shortWindow_) {
      shortWindow_ = true;
      shortWindowMs_ = nowMs;
    }
    if (nowMs - shortWindowMs_ > kShortWindowMs) {
      if (keys_[0].shortPending && keys_[1].shortPending) {
        events.push_back(KEY_BOTH_SHORT);
      } else {
        events.push_back(keys_[0].shortPending ? KEY_UP_SHORT : KEY_DOWN_SHORT);
      }
      keys_[0].shortPending = keys_[1].shortPending = false;
      shortWindow_ = false;
    }
  }

  if (keys_[0].longPending || keys_[1].longPending) {
    if (!longWindow_) {
      longWindow_ = true;
      longWindowMs_ = nowMs;
    }
    // The same rule applies with 250 ms: a hold pending from t=5000 is delivered at t=5260, the
    // first pass more than 249 ms later.
    if (nowMs - longWindowMs_ > kLongWindowMs) {
      if (keys_[0].longPending && keys_[1].longPending) {
        events.push_back(KEY_BOTH_HOLD);
      } else {
        events.push_back(keys_[0].longPending ? KEY_UP_HOLD : KEY_DOWN_HOLD);
      }
      keys_[0].longPending = keys_[1].longPending = false;
      longWindow_ = false;
    }
  }
  return events;
}

int64_t Key_NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int32_t KeyInit() { return GPIO_INIT(GPIO_PIN_KEY_RESET); }

int32_t KeyAttach(KeyEventProc proc) {
  if (proc == nullptr) return -1;
  s_reset.proc.store(proc);
  return 0;
}

int32_t KeyStart() {
  GPIO_INPUT(GPIO_PIN_KEY_RESET);
  return StartScanner(s_reset, KeyScanningProc);
}

int32_t KeyStop() { return StopScanner(s_reset); }

int32_t KeydeInit() { return GPIO_DEINIT(GPIO_PIN_KEY_RESET); }

int32_t KeyUpDownInit() {
  const int32_t a = GPIO_INIT(GPIO_PIN_KEY_UP);
  const int32_t b = GPIO_INIT(GPIO_PIN_KEY_DOWN);
  // Both pins are initialised even if the first fails.
  return (a == 0 && b == 0) ? 0 : -1;
}

int32_t KeyUpDownAttach(KeyEventProc proc) {
  if (proc == nullptr) return -1;
  s_upDown.proc.store(proc);
  return 0;
}

int32_t KeyUpDownStart() {
  GPIO_INPUT(GPIO_PIN_KEY_UP);
  GPIO_INPUT(GPIO_PIN_KEY_DOWN);
  return StartScanner(s_upDown, KeyUpDownScanningProc);
}

int32_t KeyUpDownStop() { return StopScanner(s_upDown); }

int32_t KeyUpDowndeInit() {
  GPIO_DEINIT(GPIO_PIN_KEY_UP);
  GPIO_DEINIT(GPIO_PIN_KEY_DOWN);
  return 0;
}

int32_t MAIN_KeyScan_start() {
  // A failing step returns -1 without undoing the earlier ones.
  int32_t ret = KeyInit();
  if (ret != 0) {
    MAIN_LOG("[%s]: KeyInit failed with %#x!\n", ret);
    return -1;
  }
  ret = KeyAttach(MAIN_KeyScan_Proc);
  if (ret != 0) {
    MAIN_LOG("[%s]: KeyAttach failed with %#x!\n", ret);
    return -1;
  }
  ret = KeyStart();
  if (ret != 0) {
    MAIN_LOG("[%s]: KeyStart failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t MAIN_KeyUpDownScan_start() {
  int32_t ret = KeyUpDownInit();
  if (ret != 0) {
    MAIN_LOG("[%s]: KeyInit failed with %#x!\n", ret);
    return -1;
  }
  ret = KeyUpDownAttach(MAIN_KeyUpDownScan_Proc);
  if (ret != 0) {
    MAIN_LOG("[%s]: KeyUpDownAttach failed with %#x!\n", ret);
    return -1;
  }
  ret = KeyUpDownStart();
  if (ret != 0) {
    MAIN_LOG("[%s]: KeyStart failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

void MAIN_KeyScan_Proc(int32_t event) {
  // The flag is set before the switch, so unsupported events also count as key activity.
  g_button_press_flag.store(1);
  switch (event) {
    case KEY_EVENT_LONG:
      MAIN_LOG("[%s]: KEY_EVENT_DOWN\n");
      MAIN_FACTORY_RESET();
      break;
    case 1:
    case KEY_EVENT_RELEASE:
      break;
    default:
      MAIN_LOG("[%s]: unsupported event %d\n", event);
      break;
  }
}

// MAIN_KeyUpDownScan_Proc, the menu handler, is the menu's (panel/panel_menu.cc).
