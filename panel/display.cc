/*
 * Drives the front-panel three-digit display from a background thread. Other threads post a
 * request (mode, value, pending) with Lcd_Set_value under s_lcdMutex. The thread calls Lcd_RunOnce
 * about every 20 ms; it copies the request, runs MAIN_LcdShow_Proc on the copy, and writes a
 * changed mode back only if no newer request arrived, judged by a generation counter.
 * MAIN_LcdShow_Proc keeps its step counters and timers in s_state and reaches the clock, waits and
 * frame output only through the hooks in s_hooks, which tests can replace. The home timer returns
 * to the ID display, and the off timer blanks the display.
 */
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
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "panel/key.h"
#include "panel/led.h"
#include "panel/panel_menu.h"
#include "panel/panel_settings.h"

// Set to 1 while an IP or ID sequence is drawing; cleared when it ends, when blanking abandons it,
// or when the home timer fires.
std::atomic<int32_t> g_lcd_showing_flag{0};

namespace {

// ---- hooks -------------------------------------------------------------------------------

int64_t DefaultNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void DefaultSleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// The IR link, the main stream's restart, the EDID and the audio input are the application's
// (Lcd_SetHooks): until it gives them, those steps fail.
int32_t UnwiredSend(const uint8_t* /*frame*/, uint32_t /*len*/) { return -1; }
int32_t UnwiredStream() { return -1; }
int32_t DefaultSaveRequest() { return MAIN_CONFIG_Update(); }
int32_t UnwiredApplyEdid() { return -1; }
int32_t UnwiredAudioSet(int32_t /*analog*/) { return -1; }
int32_t UnwiredAudioInput(uint32_t /*input*/) { return -1; }

// Positional, so the order must match the members of LCD_HOOKS_S; stopStream and startStream share
// the same failing function.
constexpr LCD_HOOKS_S kDefaultHooks = {DefaultNowMs,       DefaultSleepMs,     UnwiredSend,
                                       UnwiredStream,      UnwiredStream,      DefaultSaveRequest,
                                       UnwiredApplyEdid,   UnwiredAudioSet,    UnwiredAudioInput};
std::mutex s_hooksMutex;
// Read only through Lcd_Hooks as a copy, so one pass uses one consistent set even if Lcd_SetHooks
// runs meanwhile.
LCD_HOOKS_S s_hooks = kDefaultHooks;

// ---- display request ---------------------------------------------------------------------

struct LcdRequest {
  int32_t mode = LCD_EVENT_NONE;
  int32_t value = 0;
  // Set by every Lcd_Set_value and taken by Lcd_RunOnce; a set flag restarts the mode at step 0
  // even when the mode itself is unchanged.
  int32_t pending = 0;
  uint64_t generation = 0;  // counts the writes of Lcd_Set_value
};
std::mutex s_lcdMutex;
LcdRequest s_request;

// Display-thread state.
struct LcdThreadState {
  // -1 matches no mode, so the first pass always treats its mode as new.
  int32_t lastMode = -1;
  // Position in an IP or ID sequence, or the count of blink toggles in an editor.
  int32_t step = 0;
  // -1 forces the home display to redraw the ID on its next pass.
  int32_t idShown = -1;
  bool homeFlag = false;
  int64_t homeStartMs = 0;
  // -1 makes the first pass treat the display-mode setting as changed and arm or cancel the off
  // timer.
  int32_t lcdModeSeen = -1;
  bool offFlag = false;
  int64_t offStartMs = 0;
  int64_t blinkMs = 0;  // time of the last blink toggle
};
LcdThreadState s_state;

std::thread s_lcdThread;
std::atomic<int32_t> s_lcdRun{0};

// Wakes a blanked display (the next home pass shows the ID again).
void WakeDisplay() {
  // Only a blanked display resets the step; waking a lit display leaves a running sequence where
  // it is.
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
    // Copied under the configuration mutex so the address is not read while another thread
    // rewrites it; the terminator is forced in case the stored string fills the buffer.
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
  // Each call draws one step and sleeps. Steps 0-4 blink the label (500 ms each, the last 1500
  // ms). The ID sequence ends at step 5 with the number shown 5 s. The IP sequence uses steps 5-8,
  // one octet each for 1.5 s, the first three with a trailing dot: "192." "168." "001." "010".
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
    Lcd_ShowNumber("%03d", Panel_ManualId(), false);
    h.sleepMs(5000);
    return true;
  }
  uint8_t octets[4];
  const bool valid = HostOctets(octets);
  const int32_t idx = step - 5;  // 0..3
  // A host string that is not IPv4 shows "---" in each octet step, and the sequence still ends
  // after step 8.
  if (!valid) {
    Main_Set_LCD_String_inLcdThread("---", 0);
  } else {
    Lcd_ShowNumber(idx < 3 ? "%03d." : "%03d", octets[idx < 4 ? idx : 3], false);
  }
  h.sleepMs(1500);
  return idx >= 3;
}

// Blinking editors: the text, then a blank, each for `periodMs`.
void BlinkStep(const char* text, int64_t periodMs, const LCD_HOOKS_S& h) {
  const int64_t now = h.nowMs();
  // Step 0 draws at once, so a new value appears without waiting; later toggles wait periodMs
  // since the previous one.
  if (s_state.step != 0 && now - s_state.blinkMs < periodMs) return;
  // Even steps show the text, odd steps a single blank.
  const bool showText = (s_state.step % 2) == 0;
  Main_Set_LCD_String_inLcdThread(showText ? text : " ", 0);
  s_state.blinkMs = now;
  ++s_state.step;
}

void LcdShowProc() {
  MAIN_SetThreadName("LcdShowProc");
  // Ends when LcdStop clears s_lcdRun or g_bRun is cleared; the 10 s liveness deadline exceeds the
  // longest single sleep in a pass (5 s).
  while (s_lcdRun.load() != 0 && g_bRun.load() != 0) {
    MAIN_Liveness_Beat("LcdShowProc", 10000);
    Lcd_RunOnce();
    Lcd_Hooks().sleepMs(20);
  }
}

}  // namespace

int32_t Main_Set_LCD_String_inLcdThread(const char* text, uint8_t parameter) {
  uint8_t frame[LCD_FRAME_LEN];
  // Returns -1 when the text cannot be encoded into a frame; otherwise the send hook's result, -1
  // while the IR link is unwired.
  if (NumLcd_FUNCTION(text, parameter, frame) != 0) return -1;
  const int32_t ret = Lcd_Hooks().send(frame, LCD_FRAME_LEN);
  if (ret != 0) MAIN_LOG("[%s]: display frame not sent: %#x\n", ret);
  return ret;
}

int32_t Main_Set_LCD_String(const char* text, uint8_t parameter) {
  // Mode NONE first, so the display thread stops drawing over this text; the NONE case only resets
  // its counters.
  Lcd_Set_value(LCD_EVENT_NONE, 0);
  return Main_Set_LCD_String_inLcdThread(text, parameter);
}

int32_t Lcd_ShowNumber(const char* fmt, int32_t v, bool direct) {
  char text[16];
  // Texts longer than 15 characters are truncated by snprintf.
  std::snprintf(text, sizeof text, fmt, v);
  return direct ? Main_Set_LCD_String(text, 0) : Main_Set_LCD_String_inLcdThread(text, 0);
}

const char* Lcd_AudioText(int32_t a) { return a == 1 ? "AHE" : "AEI"; }

void MAIN_Lcd_ShowHomeID() { Lcd_ShowNumber("%03d", Panel_ManualId(), false); }

void Lcd_Set_value(int32_t mode, int32_t value) {
  std::lock_guard<std::mutex> lock(s_lcdMutex);
  s_request.mode = mode;
  s_request.value = value;
  // Every call bumps the generation and sets pending, even with the same mode and value, so
  // repeating a request restarts its sequence.
  s_request.pending = 1;
  ++s_request.generation;
}

int32_t Lcd_Get_mode() {
  std::lock_guard<std::mutex> lock(s_lcdMutex);
  return s_request.mode;
}

void MAIN_LcdShow_Proc(int32_t* pMode, int32_t* pValue, int32_t* pPending) {
  // Any null pointer makes the pass do nothing.
  if (pMode == nullptr || pValue == nullptr || pPending == nullptr) return;
  const LCD_HOOKS_S h = Lcd_Hooks();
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
  const int32_t lcdMode = Panel_LcdMode();
  if (lcdMode != st.lcdModeSeen) {
    WakeDisplay();
    MAIN_LOG("[%s]: s32LcdMode=%d,s32LcdDisplayMode=%d\n", lcdMode, st.lcdModeSeen);
    st.lcdModeSeen = lcdMode;
    // Any setting but 1 cancels the off timer; WakeDisplay above relights the display whenever the
    // setting changes.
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
      MAIN_LOG("[%s]: txid_tmp=%d,g_stConfigAttr.stManual.s32ID=%d\n", st.idShown, Panel_ManualId());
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
    // The key state returns to its initial state, so an open menu edit is left unsaved.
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
      const int32_t id = Panel_ManualId();
      // Redrawn only when the ID changed, so the same frame is not resent every 20 ms.
      if (!blanked && id != st.idShown) {
        Lcd_ShowNumber("%03d", id, false);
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
    // These modes draw nothing here; the text last sent stays.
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
      BlinkStep(Lcd_AudioText(*pValue), 500, h);
      break;
    case LCD_EVENT_SHOWME:
      if (blanked) break;
      std::snprintf(text, sizeof text, "%03d", Panel_ManualId());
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
    // Cleared under the lock, so each request restarts the mode at most once.
    s_request.pending = 0;
  }
  const int32_t before = mode;
  MAIN_LcdShow_Proc(&mode, &value, &pending);
  if (mode != before) {
    // A request written while this pass ran (a key event) wins over the pass's own change.
    std::lock_guard<std::mutex> lock(s_lcdMutex);
    // Example: this pass ends the IP sequence and sets SHOWTXID, but a key handler called
    // Lcd_Set_value during the pass; the generation differs, so the handler's mode stays.
    if (s_request.generation == generation) s_request.mode = mode;
  }
}

int32_t MAIN_LcdShow_start() {
  // exchange makes a second start fail without creating another thread.
  if (s_lcdRun.exchange(1) != 0) {
    MAIN_LOG("[%s]: LcdStart failed with %#x!\n", -1);
    return -1;
  }
  try {
    s_lcdThread = std::thread(LcdShowProc);
  } catch (const std::system_error& e) {
    // Cleared again so a later start may retry.
    s_lcdRun.store(0);
    MAIN_LOG("[%s]: LcdStart pthread_create err! s32Ret=%#x\n", e.code().value());
    MAIN_LOG("[%s]: LcdStart failed with %#x!\n", -1);
    return -1;
  }
  return 0;
}

int32_t LcdStop() {
  s_lcdRun.store(0);
  // The thread sees the cleared flag only at its next loop check, so the join can wait for a whole
  // pass, including sequence sleeps of several seconds.
  if (s_lcdThread.joinable()) s_lcdThread.join();
  return 0;
}

// ---- hooks and state ---------------------------------------------------------------------

void Lcd_SetHooks(const LCD_HOOKS_S* hooks) {
  std::lock_guard<std::mutex> lock(s_hooksMutex);
  // Each call starts from the defaults, so a member left null here reverts even if an earlier call
  // set it; a null argument restores all defaults.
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
  if (hooks->audioInput) s_hooks.audioInput = hooks->audioInput;
}

LCD_HOOKS_S Lcd_Hooks() {
  std::lock_guard<std::mutex> lock(s_hooksMutex);
  return s_hooks;
}

void Lcd_ResetState() {
  {
    std::lock_guard<std::mutex> lock(s_lcdMutex);
    s_request = LcdRequest{};
  }
  // Resets the counters and timers, so the next pass treats its mode and the display-mode setting
  // as new.
  s_state = LcdThreadState{};
  g_lcd_showing_flag.store(0);
  g_lcd_off_flag.store(0);
  g_button_press_flag.store(0);
  PanelMenu_ResetState();
}
