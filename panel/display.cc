#include "panel/display.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "core/edid_index.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "librtsp/src/main_rtspserver.h"
#include "panel/key.h"
#include "panel/led.h"

std::atomic<int32_t> g_lcd_showing_flag{0};
std::atomic<int32_t> g_enKeyState{MAIN_KEY_SET_STATE_INIT};

namespace {

// Character map in lookup order; the digits come first.
struct LcdChar {
  char c;
  uint8_t code;
};
constexpr LcdChar kLcdMap[] = {
    {'0', 0x81}, {'1', 0xF3}, {'2', 0x49}, {'3', 0x61}, {'4', 0x33}, {'5', 0x25}, {'6', 0x05},
    {'7', 0xF1}, {'8', 0x01}, {'9', 0x21}, {'C', 0x8D}, {'L', 0x8F}, {'E', 0x0D}, {'F', 0x1D},
    {'H', 0x13}, {'n', 0x57}, {'N', 0x91}, {'b', 0x07}, {'e', 0x09}, {'r', 0x5F}, {'s', 0x25},
    {'t', 0x0F}, {'A', 0x11}, {'I', 0x9F}, {'P', 0x19}, {'d', 0x43}, {'-', 0x7F}, {'.', 0xFE},
    {' ', 0xFF},
};
constexpr uint8_t kBlank = 0xFF;
constexpr uint8_t kPoint = 0xFE;
constexpr int32_t kDigits = 3;

std::once_flag s_mapLenOnce;

// ---- hooks -------------------------------------------------------------------------------

int64_t DefaultNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void DefaultSleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// The IR link, the EDID and the audio input are the application's (Lcd_SetHooks): until it
// gives them, those steps fail.
int32_t UnwiredSend(const uint8_t* /*frame*/, uint32_t /*len*/) { return -1; }
int32_t DefaultStopStream() { return MAIN_RtspServer_StopStream(&g_stRtspServer, &g_stRtspMainStream); }
int32_t DefaultStartStream() { return MAIN_RtspServer_StartStream(&g_stRtspServer, &g_stRtspMainStream); }
int32_t DefaultSaveRequest() { return MAIN_CONFIG_Update(); }
int32_t UnwiredApplyEdid() { return -1; }
int32_t UnwiredAudioSet(int32_t /*analog*/) { return -1; }

constexpr LCD_HOOKS_S kDefaultHooks = {DefaultNowMs,       DefaultSleepMs,     UnwiredSend,
                                       DefaultStopStream,  DefaultStartStream, DefaultSaveRequest,
                                       UnwiredApplyEdid,   UnwiredAudioSet};
std::mutex s_hooksMutex;
LCD_HOOKS_S s_hooks = kDefaultHooks;

LCD_HOOKS_S Hooks() {
  std::lock_guard<std::mutex> lock(s_hooksMutex);
  return s_hooks;
}

// ---- display request ---------------------------------------------------------------------

struct LcdRequest {
  int32_t mode = LCD_EVENT_NONE;
  int32_t value = 0;
  int32_t pending = 0;
  uint64_t generation = 0;  // counts the writes of Lcd_Set_value
};
std::mutex s_lcdMutex;
LcdRequest s_request;

// Display-thread state.
struct LcdThreadState {
  int32_t lastMode = -1;
  int32_t step = 0;
  int32_t idShown = -1;
  bool homeFlag = false;
  int64_t homeStartMs = 0;
  int32_t lcdModeSeen = -1;
  bool offFlag = false;
  int64_t offStartMs = 0;
  int64_t blinkMs = 0;  // time of the last blink toggle
};
LcdThreadState s_state;

// Menu scratch values kept between key events.
std::atomic<int32_t> s_scratchId{0};
std::atomic<int32_t> s_scratchEdid{0};
std::atomic<int32_t> s_scratchAudio{0};
std::atomic<int32_t> s_menuRunning{0};

std::thread s_lcdThread;
std::atomic<int32_t> s_lcdRun{0};

int32_t ManualId() { return MAIN_Word(g_stConfigAttr.stManual.s32ID).load(); }
int32_t EdidIndexWord() { return MAIN_Word(g_stConfigAttr.stManual.s32Edid_index).load(); }
int32_t LcdModeSetting() { return MAIN_Word(g_stConfigAttr.stManual.s32LcdMode).load(); }
uint32_t AudioInput() {
  return std::atomic_ref<uint32_t>(g_stConfigAttr.stMainAttr.u32Audioinput).load();
}

void ShowNumber(const char* fmt, int32_t v, bool direct) {
  char text[16];
  std::snprintf(text, sizeof text, fmt, v);
  if (direct) {
    Main_Set_LCD_String(text, 0);
  } else {
    Main_Set_LCD_String_inLcdThread(text, 0);
  }
}

const char* AudioText(int32_t a) { return a == 1 ? "AHE" : "AEI"; }

// Wakes a blanked display (the next home pass shows the ID again).
void WakeDisplay() {
  if (g_lcd_off_flag.load() != 0) {
    g_lcd_off_flag.store(0);
    s_state.step = 0;
    s_state.idShown = -1;
  }
}

// Octets of the current host address; false when it is not an IPv4 address.
bool HostOctets(uint8_t out[4]) {
  char ip[sizeof g_stMainServerAttr.stNetServer.stConifg.azHostIP];
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    std::memcpy(ip, g_stMainServerAttr.stNetServer.stConifg.azHostIP, sizeof ip);
  }
  ip[sizeof ip - 1] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, ip, &a) != 1) return false;
  std::memcpy(out, &a.s_addr, 4);
  return true;
}

// One step of the IP (showIp) or ID sequence. Returns true when the sequence has ended.
bool SequenceStep(bool showIp, const LCD_HOOKS_S& h) {
  const char* label = showIp ? "IP ." : "Id .";
  const int32_t step = s_state.step++;
  switch (step) {
    case 0:
    case 2:
      Main_Set_LCD_String_inLcdThread(label, 0);
      h.sleepMs(500);
      return false;
    case 1:
    case 3:
      Main_Set_LCD_String_inLcdThread("   ", 0);
      h.sleepMs(500);
      return false;
    case 4:
      Main_Set_LCD_String_inLcdThread(label, 0);
      h.sleepMs(1500);
      return false;
    default:
      break;
  }
  if (!showIp) {
    ShowNumber("%03d", ManualId(), false);
    h.sleepMs(5000);
    return true;
  }
  uint8_t octets[4];
  const bool valid = HostOctets(octets);
  const int32_t idx = step - 5;  // 0..3
  if (!valid) {
    Main_Set_LCD_String_inLcdThread("---", 0);
  } else {
    ShowNumber(idx < 3 ? "%03d." : "%03d", octets[idx < 4 ? idx : 3], false);
  }
  h.sleepMs(1500);
  return idx >= 3;
}

// Blinking editors: the text, then a blank, each for `periodMs`.
void BlinkStep(const char* text, int64_t periodMs, const LCD_HOOKS_S& h) {
  const int64_t now = h.nowMs();
  if (s_state.step != 0 && now - s_state.blinkMs < periodMs) return;
  const bool showText = (s_state.step % 2) == 0;
  Main_Set_LCD_String_inLcdThread(showText ? text : " ", 0);
  s_state.blinkMs = now;
  ++s_state.step;
}

void LcdShowProc() {
  MAIN_SetThreadName("LcdShowProc");
  while (s_lcdRun.load() != 0 && g_bRun.load() != 0) {
    MAIN_Liveness_Beat("LcdShowProc", 10000);
    Lcd_RunOnce();
    Hooks().sleepMs(20);
  }
}

}  // namespace

int32_t NumLcd_FUNCTION(const char* text, uint8_t parameter, uint8_t frame[LCD_FRAME_LEN]) {
  if (text == nullptr || frame == nullptr) return -1;
  std::call_once(s_mapLenOnce, [] {
    int32_t len = 0;
    for (const LcdChar& e : kLcdMap) {
      ++len;
      if (e.c == ' ') break;
    }
    MAIN_LOG("[%s]: NumLcdMapLen=%d\n", len);
  });
  uint8_t codes[kDigits] = {kBlank, kBlank, kBlank};
  int32_t pos = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (pos < kDigits) codes[pos] = kLcdMap[c - '0'].code;
      ++pos;
    } else if (c == '.') {
      if (pos == 0) {
        codes[pos++] = kPoint;
      } else if (pos <= kDigits && codes[pos - 1] == kPoint) {
        if (pos < kDigits) codes[pos] = kPoint;
        ++pos;
      } else if (pos <= kDigits) {
        codes[pos - 1] &= 0xFE;
      }
    } else {
      uint8_t code = kBlank;
      for (size_t i = 10; i < sizeof kLcdMap / sizeof kLcdMap[0]; ++i) {
        if (kLcdMap[i].c == c) {
          code = kLcdMap[i].code;
          break;
        }
      }
      if (pos < kDigits) codes[pos] = code;
      ++pos;
    }
  }
  frame[0] = 0x00;
  frame[1] = 0x00;
  frame[2] = 0xFF;
  frame[3] = 0xFE;
  frame[4] = codes[0];
  frame[5] = codes[1];
  frame[6] = codes[2];
  frame[7] = 0x08;
  for (int i = 8; i <= 13; ++i) frame[i] = parameter;
  uint8_t sum = 0;
  for (int i = 0; i <= 13; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  frame[14] = static_cast<uint8_t>(-sum);
  return 0;
}

int32_t Main_Set_LCD_String_inLcdThread(const char* text, uint8_t parameter) {
  uint8_t frame[LCD_FRAME_LEN];
  if (NumLcd_FUNCTION(text, parameter, frame) != 0) return -1;
  const int32_t ret = Hooks().send(frame, LCD_FRAME_LEN);
  if (ret != 0) MAIN_LOG("[%s]: display frame not sent: %#x\n", ret);
  return ret;
}

int32_t Main_Set_LCD_String(const char* text, uint8_t parameter) {
  Lcd_Set_value(LCD_EVENT_NONE, 0);
  return Main_Set_LCD_String_inLcdThread(text, parameter);
}

void MAIN_Lcd_ShowHomeID() { ShowNumber("%03d", ManualId(), false); }

void Lcd_Set_value(int32_t mode, int32_t value) {
  std::lock_guard<std::mutex> lock(s_lcdMutex);
  s_request.mode = mode;
  s_request.value = value;
  s_request.pending = 1;
  ++s_request.generation;
}

int32_t Lcd_Get_mode() {
  std::lock_guard<std::mutex> lock(s_lcdMutex);
  return s_request.mode;
}

void MAIN_LcdShow_Proc(int32_t* pMode, int32_t* pValue, int32_t* pPending) {
  if (pMode == nullptr || pValue == nullptr || pPending == nullptr) return;
  const LCD_HOOKS_S h = Hooks();
  LcdThreadState& st = s_state;

  // 1. A new mode or a new request starts the mode from its first step.
  if (*pMode != st.lastMode) {
    st.step = 0;
    st.idShown = -1;
    st.lastMode = *pMode;
  }
  if (*pPending != 0) {
    *pPending = 0;
    st.step = 0;
  }
  // 2. Home timer runs in every mode but the home display.
  if (*pMode == LCD_EVENT_SHOWTXID) {
    st.homeFlag = false;
  } else if (!st.homeFlag) {
    st.homeFlag = true;
    MAIN_LOG("[%s]: home start,1\n");
    st.homeStartMs = h.nowMs();
  }
  // 3. Display-mode setting changed.
  const int32_t lcdMode = LcdModeSetting();
  if (lcdMode != st.lcdModeSeen) {
    WakeDisplay();
    MAIN_LOG("[%s]: s32LcdMode=%d,s32LcdDisplayMode=%d\n", lcdMode, st.lcdModeSeen);
    st.lcdModeSeen = lcdMode;
    st.offFlag = lcdMode == 1;
    st.offStartMs = h.nowMs();
  }
  // 4. Key activity.
  if (g_button_press_flag.exchange(0) != 0) {
    WakeDisplay();
    if (*pMode == LCD_EVENT_SHOWTXID) {
      st.homeFlag = false;
    } else {
      st.homeFlag = true;
      st.homeStartMs = h.nowMs();
      MAIN_LOG("[%s]: home start,2\n");
    }
    if (lcdMode == 1) {
      MAIN_LOG("[%s]: (*p_event)=%d,g_lcd_off_flag=%d\n", *pMode, g_lcd_off_flag.load());
      MAIN_LOG("[%s]: txid_tmp=%d,g_stConfigAttr.stManual.s32ID=%d\n", st.idShown, ManualId());
      st.offFlag = true;
      st.offStartMs = h.nowMs();
    }
  }
  // 5. Off timer.
  if (st.offFlag && h.nowMs() - st.offStartMs > LCD_TIMEOUT_MS) {
    MAIN_LOG("[%s]: off LCD\n");
    st.offFlag = false;
    g_lcd_off_flag.store(1);
    Main_Set_LCD_String_inLcdThread("   ", 0);
  }
  // 6. Home timer: an unfinished menu edit is abandoned without saving.
  if (st.homeFlag && h.nowMs() - st.homeStartMs > LCD_TIMEOUT_MS) {
    MAIN_LOG("[%s]: return home,LCD_EVENT_SHOWTXID,MAIN_KEY_SET_STATE_INIT\n");
    *pMode = LCD_EVENT_SHOWTXID;
    st.lastMode = LCD_EVENT_SHOWTXID;
    st.step = 0;
    st.idShown = -1;
    st.homeFlag = false;
    g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
    g_lcd_showing_flag.store(0);
  }
  // 7. The mode itself.
  const bool blanked = g_lcd_off_flag.load() != 0;
  char text[16];
  switch (*pMode) {
    case LCD_EVENT_NONE:
      st.step = 0;
      st.idShown = -1;
      break;
    case LCD_EVENT_SHOWTXID: {
      const int32_t id = ManualId();
      if (!blanked && id != st.idShown) {
        ShowNumber("%03d", id, false);
        st.idShown = id;
      }
      break;
    }
    case LCD_EVENT_SHOWIP:
    case LCD_EVENT_SHOWID:
      if (blanked) {
        *pMode = LCD_EVENT_SHOWTXID;
        g_lcd_showing_flag.store(0);
        break;
      }
      g_lcd_showing_flag.store(1);
      if (SequenceStep(*pMode == LCD_EVENT_SHOWIP, h)) {
        *pMode = LCD_EVENT_SHOWTXID;
        g_lcd_showing_flag.store(0);
      }
      break;
    case LCD_EVENT_ID:
    case LCD_EVENT_EDID:
    case LCD_EVENT_AUDIO:
      break;
    case LCD_EVENT_SETID:
      if (blanked) break;
      std::snprintf(text, sizeof text, "%03d", *pValue);
      BlinkStep(text, 500, h);
      break;
    case LCD_EVENT_SETEDID:
      if (blanked) break;
      std::snprintf(text, sizeof text, "E%02d", *pValue);
      BlinkStep(text, 500, h);
      break;
    case LCD_EVENT_SETAUDIO:
      if (blanked) break;
      BlinkStep(AudioText(*pValue), 500, h);
      break;
    case LCD_EVENT_SHOWME:
      if (blanked) break;
      std::snprintf(text, sizeof text, "%03d", ManualId());
      BlinkStep(text, 1000, h);
      break;
    default:
      MAIN_LOG("[%s]: unsupported event %d\n", *pMode);
      *pMode = LCD_EVENT_SHOWTXID;
      break;
  }
}

void Lcd_RunOnce() {
  int32_t mode;
  int32_t value;
  int32_t pending;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(s_lcdMutex);
    mode = s_request.mode;
    value = s_request.value;
    pending = s_request.pending;
    generation = s_request.generation;
    s_request.pending = 0;
  }
  const int32_t before = mode;
  MAIN_LcdShow_Proc(&mode, &value, &pending);
  if (mode != before) {
    // A request written while this pass ran (a key event) wins over the pass's own change.
    std::lock_guard<std::mutex> lock(s_lcdMutex);
    if (s_request.generation == generation) s_request.mode = mode;
  }
}

int32_t MAIN_LcdShow_start() {
  if (s_lcdRun.exchange(1) != 0) {
    MAIN_LOG("[%s]: LcdStart failed with %#x!\n", -1);
    return -1;
  }
  try {
    s_lcdThread = std::thread(LcdShowProc);
  } catch (const std::system_error& e) {
    s_lcdRun.store(0);
    MAIN_LOG("[%s]: LcdStart pthread_create err! s32Ret=%#x\n", e.code().value());
    MAIN_LOG("[%s]: LcdStart failed with %#x!\n", -1);
    return -1;
  }
  return 0;
}

int32_t LcdStop() {
  s_lcdRun.store(0);
  if (s_lcdThread.joinable()) s_lcdThread.join();
  return 0;
}

// ---- menu steps --------------------------------------------------------------------------

void MAIN_Key_ProcConfigMode() { Main_Set_LCD_String("CFN", 0); }

void MAIN_Key_ShowIP() { Lcd_Set_value(LCD_EVENT_SHOWIP, 0); }

void MAIN_Key_ShowID() { Lcd_Set_value(LCD_EVENT_SHOWID, ManualId()); }

void MAIN_Key_ProcShowID(int32_t id) {
  ShowNumber("%03d", id, true);
  Lcd_Set_value(LCD_EVENT_ID, id);
}

void MAIN_Key_ProcShowSettingID(int32_t id) {
  ShowNumber("%03d", id, true);
  Lcd_Set_value(LCD_EVENT_SETID, id);
}

int32_t MAIN_Key_ProcID(int32_t up, int32_t id) {
  if (up == 1) {
    id = (id >= LCD_ID_MAX || id < 1) ? 1 : id + 1;
  } else {
    id = (id <= 1 || id > LCD_ID_MAX) ? LCD_ID_MAX : id - 1;
  }
  ShowNumber("%03d", id, true);
  Lcd_Set_value(LCD_EVENT_SETID, id);
  return id;
}

void MAIN_Key_SaveID(int32_t id) {
  const LCD_HOOKS_S h = Hooks();
  if (id >= 1 && id <= LCD_ID_MAX) {
    const int32_t old = ManualId();
    // The ID is stored before the stream restarts, so the restarted stream carries it.
    MAIN_Word(g_stConfigAttr.stManual.s32ID).store(id);
    if (id != old) {
      MAIN_LOG("[%s]: %s: restart rtsp\n", __func__);
      if (const int32_t ret = h.stopStream(); ret != 0)
        MAIN_LOG("[%s]: MAIN_RtspServer_StopStream failed with %#x!\n", ret);
      if (const int32_t ret = h.startStream(); ret != 0)
        MAIN_LOG("[%s]: MAIN_RtspServer_StartStream failed with %#x!\n", ret);
    }
    h.saveRequest();
  }
  const int32_t now = ManualId();
  ShowNumber("%03d", now, true);
  Lcd_Set_value(LCD_EVENT_ID, now);
}

int32_t Lcd_PanelToEdidIndex(int32_t n) {
  if (n >= 0 && n <= 5) return n;
  if (n == 6) return EDID_INDEX_USER1;
  if (n == 7) return EDID_INDEX_USER2;
  if (n == 8) return EDID_INDEX_COPY;
  return -1;
}

int32_t Lcd_EdidIndexToPanel(int32_t index) {
  if (index >= 0 && index <= 5) return index;
  if (index == EDID_INDEX_USER1) return 6;
  if (index == EDID_INDEX_USER2) return 7;
  if (index == EDID_INDEX_COPY) return 8;
  return 0;
}

void MAIN_Key_ProcShowEDID(int32_t n) {
  ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_EDID, n);
}

void MAIN_Key_ProcShowSettingEDID(int32_t n) {
  ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_SETEDID, n);
}

int32_t MAIN_Key_ProcEDID(int32_t up, int32_t n) {
  const int32_t highest = EdidIndexWord() == EDID_INDEX_COPY ? 8 : 7;
  if (up == 1) {
    n = (n >= highest || n < 0) ? 0 : n + 1;
  } else {
    n = (n <= 0 || n > highest) ? highest : n - 1;
  }
  ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_SETEDID, n);
  return n;
}

void MAIN_Key_SaveEDID(int32_t n) {
  const LCD_HOOKS_S h = Hooks();
  const int32_t index = Lcd_PanelToEdidIndex(n);
  bool changed = false;
  if (index >= 0 && index != EdidIndexWord()) {
    MAIN_Word(g_stConfigAttr.stManual.s32Edid_index).store(index);
    changed = true;
  }
  ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_EDID, EdidIndexWord());
  if (const int32_t ret = h.applyEdid(); ret != 0) MAIN_LOG("[%s]: MAIN_SetEDID_preset failed with %#x!\n", ret);
  if (changed) h.saveRequest();
}

void MAIN_Key_ProcShowAudio(int32_t a) {
  Main_Set_LCD_String(AudioText(a), 0);
  Lcd_Set_value(LCD_EVENT_AUDIO, a);
}

void MAIN_Key_ProcShowSettingAudio(int32_t a) {
  Main_Set_LCD_String(AudioText(a), 0);
  Lcd_Set_value(LCD_EVENT_SETAUDIO, a);
}

int32_t MAIN_Key_ProcAudio(int32_t up, int32_t a) {
  (void)up;
  a = a == 1 ? 2 : 1;
  Main_Set_LCD_String(AudioText(a), 0);
  Lcd_Set_value(LCD_EVENT_SETAUDIO, a);
  return a;
}

void MAIN_Key_SaveAudio(int32_t a) {
  const LCD_HOOKS_S h = Hooks();
  const bool changed = a >= 0 && static_cast<uint32_t>(a) != AudioInput();
  if (changed) std::atomic_ref<uint32_t>(g_stConfigAttr.stMainAttr.u32Audioinput).store(static_cast<uint32_t>(a));
  const int32_t stored = static_cast<int32_t>(AudioInput());
  Main_Set_LCD_String(AudioText(stored), 0);
  Lcd_Set_value(LCD_EVENT_AUDIO, stored);
  if (changed) {
    h.saveRequest();
    h.audioSet(a != 1 ? 1 : 0);
  }
  if (a == 1) h.sleepMs(500);
  Lcd_Set_value(LCD_EVENT_SHOWTXID, ManualId());
}

// ---- menu handler ------------------------------------------------------------------------

void MAIN_KeyUpDownScan_Proc(int32_t event) {
  g_button_press_flag.store(1);
  if (s_menuRunning.exchange(1) != 0) {
    MAIN_LOG("[%s]: calling KeyUpDownScan_Proc\n");
    return;
  }
  struct Release {
    ~Release() { s_menuRunning.store(0); }
  } release;
  if (g_lcd_showing_flag.load() != 0) {
    MAIN_LOG("[%s]: lcd showing\n");
    return;
  }
  if (g_lcd_off_flag.load() != 0 && (event == KEY_UP_LONG_RELEASE || event == KEY_UP_SHORT)) {
    MAIN_LOG("[%s]: lcd off,wakeup lcd\n");
    return;
  }
  static const char* const kNames[] = {
      nullptr,
      "[%s]: KEY_UP_EVENT_UP\n",
      "[%s]: KEY_UP_EVENT_DOWN\n",
      "[%s]: KEY_UP_EVENT_LONG\n",
      "[%s]: KEY_DOWN_EVENT_UP\n",
      "[%s]: KEY_DOWN_EVENT_DOWN\n",
      "[%s]: KEY_DOWN_EVENT_LONG\n",
      "[%s]: KEY_UPDOWN_EVENT_DOWN\n",
      "[%s]: KEY_UPDOWN_EVENT_DOWN_LONG\n",
  };
  if (event < KEY_UP_LONG_RELEASE || event > KEY_BOTH_HOLD) {
    MAIN_LOG("[%s]: unsupported event %d\n", event);
    return;
  }
  MAIN_LOG(kNames[event]);
  const int32_t state = g_enKeyState.load();
  MAIN_LOG("[%s]: enKeyState=%d\n", state);

  switch (state) {
    case MAIN_KEY_SET_STATE_INIT:
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_SHOWID);
        MAIN_Key_ProcConfigMode();
      } else if (event == KEY_UP_HOLD) {
        MAIN_Key_ShowIP();
      } else if (event == KEY_DOWN_HOLD) {
        MAIN_Key_ShowID();
      }
      break;
    case MAIN_KEY_SET_STATE_SHOWID:
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_SETID);
        const int32_t id = ManualId();
        s_scratchId.store(id == 0 ? 1 : id);
        MAIN_Key_ProcShowSettingID(s_scratchId.load());
      } else if (event == KEY_UP_SHORT || event == KEY_DOWN_SHORT) {
        MAIN_Key_ProcShowID(ManualId());
      }
      break;
    case MAIN_KEY_SET_STATE_SETID:
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_SHOWEDID);
        MAIN_Key_SaveID(s_scratchId.load());
        s_scratchId.store(ManualId());
        s_scratchEdid.store(Lcd_EdidIndexToPanel(EdidIndexWord()));
      } else if (event == KEY_UP_SHORT) {
        s_scratchId.store(MAIN_Key_ProcID(1, s_scratchId.load()));
      } else if (event == KEY_DOWN_SHORT) {
        s_scratchId.store(MAIN_Key_ProcID(0, s_scratchId.load()));
      }
      break;
    case MAIN_KEY_SET_STATE_SHOWEDID:
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_SETEDID);
        MAIN_Key_ProcShowSettingEDID(s_scratchEdid.load());
      } else if (event == KEY_UP_SHORT || event == KEY_DOWN_SHORT) {
        MAIN_Key_ProcShowEDID(s_scratchEdid.load());
      }
      break;
    case MAIN_KEY_SET_STATE_SETEDID:
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_SHOWAUDIO);
        MAIN_Key_SaveEDID(s_scratchEdid.load());
      } else if (event == KEY_UP_SHORT) {
        s_scratchEdid.store(MAIN_Key_ProcEDID(1, s_scratchEdid.load()));
      } else if (event == KEY_DOWN_SHORT) {
        s_scratchEdid.store(MAIN_Key_ProcEDID(0, s_scratchEdid.load()));
      }
      break;
    case MAIN_KEY_SET_STATE_SHOWAUDIO:
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_SETAUDIO);
        s_scratchAudio.store(static_cast<int32_t>(AudioInput()));
        MAIN_Key_ProcShowSettingAudio(s_scratchAudio.load());
      } else if (event == KEY_UP_SHORT || event == KEY_DOWN_SHORT) {
        MAIN_Key_ProcShowAudio(static_cast<int32_t>(AudioInput()));
      }
      break;
    case MAIN_KEY_SET_STATE_SETAUDIO:
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
        MAIN_Key_SaveAudio(s_scratchAudio.load());
        s_scratchAudio.store(static_cast<int32_t>(AudioInput()));
      } else if (event == KEY_UP_SHORT) {
        s_scratchAudio.store(MAIN_Key_ProcAudio(1, s_scratchAudio.load()));
      } else if (event == KEY_DOWN_SHORT) {
        s_scratchAudio.store(MAIN_Key_ProcAudio(0, s_scratchAudio.load()));
      }
      break;
    default:
      g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
      break;
  }
}

// ---- test support ------------------------------------------------------------------------

void Lcd_SetHooks(const LCD_HOOKS_S* hooks) {
  std::lock_guard<std::mutex> lock(s_hooksMutex);
  s_hooks = kDefaultHooks;
  if (hooks == nullptr) return;
  if (hooks->nowMs) s_hooks.nowMs = hooks->nowMs;
  if (hooks->sleepMs) s_hooks.sleepMs = hooks->sleepMs;
  if (hooks->send) s_hooks.send = hooks->send;
  if (hooks->stopStream) s_hooks.stopStream = hooks->stopStream;
  if (hooks->startStream) s_hooks.startStream = hooks->startStream;
  if (hooks->saveRequest) s_hooks.saveRequest = hooks->saveRequest;
  if (hooks->applyEdid) s_hooks.applyEdid = hooks->applyEdid;
  if (hooks->audioSet) s_hooks.audioSet = hooks->audioSet;
}

void Lcd_ResetState() {
  {
    std::lock_guard<std::mutex> lock(s_lcdMutex);
    s_request = LcdRequest{};
  }
  s_state = LcdThreadState{};
  s_scratchId.store(0);
  s_scratchEdid.store(0);
  s_scratchAudio.store(0);
  s_menuRunning.store(0);
  g_lcd_showing_flag.store(0);
  g_lcd_off_flag.store(0);
  g_button_press_flag.store(0);
  g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
}
