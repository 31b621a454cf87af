// Front-panel keys: the reset key (pin 79) and the panel keys "up" (80) and "down" (81),
// all active low, scanned every 20 ms and turned into key events.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// Reset-key events.
enum : int32_t { KEY_EVENT_RELEASE = 2, KEY_EVENT_LONG = 3 };
// Panel-key events.
enum : int32_t {
  KEY_UP_LONG_RELEASE = 1,
  KEY_UP_SHORT = 2,
  KEY_UP_HOLD = 3,
  KEY_DOWN_LONG_RELEASE = 4,
  KEY_DOWN_SHORT = 5,
  KEY_DOWN_HOLD = 6,
  KEY_BOTH_SHORT = 7,
  KEY_BOTH_HOLD = 8,
};

using KeyEventProc = void (*)(int32_t event);

// Key activity seen by the panel display (set by the key handlers).
extern std::atomic<int32_t> g_button_press_flag;

// Decision logic of the reset-key scanner: one call per scan pass with the pin level
// (0 = pressed) and the time in ms. Returns the event to deliver, or 0.
class ResetKeyScanner {
 public:
  int32_t Step(int32_t level, int64_t nowMs);

 private:
  bool held_ = false;
  bool longFired_ = false;
  int64_t pressMs_ = 0;
};

// Decision logic of the panel-key scanner (short, long and combined presses).
class UpDownKeyScanner {
 public:
  // Levels of "up" and "down" (0 = pressed); returns the events of this pass in order.
  std::vector<int32_t> Step(int32_t upLevel, int32_t downLevel, int64_t nowMs);

 private:
  struct KeyState {
    bool held = false;
    bool longFlag = false;
    bool shortPending = false;
    bool longPending = false;
    int64_t pressMs = 0;
    int64_t lastLongMs = 0;
  };
  KeyState keys_[2];  // 0 = up, 1 = down
  bool shortWindow_ = false;
  int64_t shortWindowMs_ = 0;
  bool longWindow_ = false;
  int64_t longWindowMs_ = 0;
};

// System clock in ms (seconds * 1000 + microseconds / 1000).
int64_t Key_NowMs();

int32_t KeyInit();
int32_t KeyAttach(KeyEventProc proc);
int32_t KeyStart();
int32_t KeyStop();
int32_t KeydeInit();

int32_t KeyUpDownInit();
int32_t KeyUpDownAttach(KeyEventProc proc);
int32_t KeyUpDownStart();
int32_t KeyUpDownStop();
int32_t KeyUpDowndeInit();

// Reset key: scanner with the factory-reset handler. 0 or -1.
int32_t MAIN_KeyScan_start();
// Panel keys (board types 0 and 2): scanner with the menu handler. 0 or -1.
int32_t MAIN_KeyUpDownScan_start();

// Reset-key handler: event 3 performs the factory reset.
void MAIN_KeyScan_Proc(int32_t event);
