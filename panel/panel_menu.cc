/*
 * Runs the front-panel key menu as a state machine held in g_enKeyState. MAIN_KeyUpDownScan_Proc
 * takes one key event, checks that it may run, and uses the current state to pick a step function.
 * Holding both keys moves to the next state, saving on leaving an editor; short up and down
 * presses either step the scratch value or redisplay it. The step functions write text and events
 * to the display, and the save steps act through the Lcd_Hooks callbacks. Scratch values live in
 * atomics between events, and PanelMenu_ResetState returns everything to the home state.
 */
#include "panel/panel_menu.h"

#include "config/settings.h"
#include "core/edid_index.h"
#include "core/log.h"
#include "core/records.h"
#include "panel/display.h"
#include "panel/key.h"
#include "panel/led.h"
#include "panel/panel_settings.h"

// Starts at the home state; the handler moves it one step per both-keys hold and wraps SETAUDIO
// back to INIT.
std::atomic<int32_t> g_enKeyState{MAIN_KEY_SET_STATE_INIT};

namespace {

// Menu scratch values kept between key events.
std::atomic<int32_t> s_scratchId{0};
// Panel EDID number, 0..8, being edited; a panel number, not a stored index.
std::atomic<int32_t> s_scratchEdid{0};
std::atomic<int32_t> s_scratchAudio{0};
// Nonzero while a handler call is running, so an overlapping call returns at once.
std::atomic<int32_t> s_menuRunning{0};

}  // namespace

// ---- menu steps --------------------------------------------------------------------------

void MAIN_Key_ProcConfigMode() { Main_Set_LCD_String("CFN", 0); }

void MAIN_Key_ShowIP() { Lcd_Set_value(LCD_EVENT_SHOWIP, 0); }

void MAIN_Key_ShowID() { Lcd_Set_value(LCD_EVENT_SHOWID, Panel_ManualId()); }

void MAIN_Key_ProcShowID(int32_t id) {
  Lcd_ShowNumber("%03d", id, true);
  Lcd_Set_value(LCD_EVENT_ID, id);
}

void MAIN_Key_ProcShowSettingID(int32_t id) {
  Lcd_ShowNumber("%03d", id, true);
  Lcd_Set_value(LCD_EVENT_SETID, id);
}

namespace {

// One step of an editor's value within [low, high], wrapping round at either end; a value
// outside the range starts again at the end it steps from.
int32_t WrapStep(bool up, int32_t v, int32_t low, int32_t high) {
  // Up from 762 in [1, 762] wraps to 1; up from 0, below the range, gives 1.
  if (up) return (v >= high || v < low) ? low : v + 1;
  // Down from 1 wraps to 762; down from 900, above the range, gives 762.
  return (v <= low || v > high) ? high : v - 1;
}

}  // namespace

int32_t MAIN_Key_ProcID(int32_t up, int32_t id) {
  id = WrapStep(up == 1, id, 1, LCD_ID_MAX);
  Lcd_ShowNumber("%03d", id, true);
  Lcd_Set_value(LCD_EVENT_SETID, id);
  return id;
}

// IDs outside 1..LCD_ID_MAX store nothing and call no hooks, but the stored ID is still shown.
void MAIN_Key_SaveID(int32_t id) {
  const LCD_HOOKS_S h = Lcd_Hooks();
  if (id >= 1 && id <= LCD_ID_MAX) {
    const int32_t old = Panel_ManualId();
    // The ID is stored before the stream restarts, so the restarted stream carries it.
    CONFIG_SetId(id);
    // The stream is restarted only when the ID actually changes; an unchanged ID is still saved.
    if (id != old) {
      MAIN_LOG("[%s]: %s: restart rtsp\n", __func__);
      if (const int32_t ret = h.stopStream(); ret != 0)
        MAIN_LOG("[%s]: MAIN_RtspServer_StopStream failed with %#x!\n", ret);
      if (const int32_t ret = h.startStream(); ret != 0)
        MAIN_LOG("[%s]: MAIN_RtspServer_StartStream failed with %#x!\n", ret);
    }
    h.saveRequest();
  }
  // The display shows what is stored, so a rejected ID leaves the old one on screen.
  const int32_t now = Panel_ManualId();
  Lcd_ShowNumber("%03d", now, true);
  Lcd_Set_value(LCD_EVENT_ID, now);
}

// Panel numbers 0..5 are stored indices themselves; 6, 7 and 8 map to the named indices.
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
  // Unknown indices show as panel number 0.
  return 0;
}

void MAIN_Key_ProcShowEDID(int32_t n) {
  Lcd_ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_EDID, n);
}

void MAIN_Key_ProcShowSettingEDID(int32_t n) {
  Lcd_ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_SETEDID, n);
}

int32_t MAIN_Key_ProcEDID(int32_t up, int32_t n) {
  // E08 is offered only when the copy index is already stored; otherwise up from E07 wraps to E00.
  const int32_t highest = Panel_EdidIndex() == EDID_INDEX_COPY ? 8 : 7;
  n = WrapStep(up == 1, n, 0, highest);
  Lcd_ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_SETEDID, n);
  return n;
}

void MAIN_Key_SaveEDID(int32_t n) {
  const LCD_HOOKS_S h = Lcd_Hooks();
  const int32_t index = Lcd_PanelToEdidIndex(n);
  // A panel number with no index stores nothing, and a save is requested only when the setter
  // returns 1 for a changed value.
  const bool changed = index >= 0 && CONFIG_SetEdidIndex(index) == 1;
  Lcd_ShowNumber("E%02d", n, true);
  Lcd_Set_value(LCD_EVENT_EDID, Panel_EdidIndex());
  // The preset is applied even when nothing changed or the number was rejected.
  if (const int32_t ret = h.applyEdid(); ret != 0) MAIN_LOG("[%s]: MAIN_SetEDID_preset failed with %#x!\n", ret);
  if (changed) h.saveRequest();
}

void MAIN_Key_ProcShowAudio(int32_t a) {
  Main_Set_LCD_String(Lcd_AudioText(a), 0);
  Lcd_Set_value(LCD_EVENT_AUDIO, a);
}

void MAIN_Key_ProcShowSettingAudio(int32_t a) {
  Main_Set_LCD_String(Lcd_AudioText(a), 0);
  Lcd_Set_value(LCD_EVENT_SETAUDIO, a);
}

int32_t MAIN_Key_ProcAudio(int32_t up, int32_t a) {
  (void)up;
  // Toggles between 1 and 2 whichever key is pressed; any value other than 1 becomes 1, e.g. 7
  // becomes 1.
  a = a == 1 ? 2 : 1;
  Main_Set_LCD_String(Lcd_AudioText(a), 0);
  Lcd_Set_value(LCD_EVENT_SETAUDIO, a);
  return a;
}

void MAIN_Key_SaveAudio(int32_t a) {
  const LCD_HOOKS_S h = Lcd_Hooks();
  // The hook's result 1 marks a changed setting; only then is the change saved and the audio path
  // switched.
  const bool changed = a >= 0 && h.audioInput(static_cast<uint32_t>(a)) == 1;
  const int32_t stored = static_cast<int32_t>(Panel_AudioInput());
  Main_Set_LCD_String(Lcd_AudioText(stored), 0);
  Lcd_Set_value(LCD_EVENT_AUDIO, stored);
  if (changed) {
    h.saveRequest();
    h.audioSet(a != 1 ? 1 : 0);
  }
  // Choosing input 1 waits 500 ms whether or not it changed, before the ID is shown.
  if (a == 1) h.sleepMs(500);
  Lcd_Set_value(LCD_EVENT_SHOWTXID, Panel_ManualId());
}

// ---- menu handler ------------------------------------------------------------------------

void MAIN_KeyUpDownScan_Proc(int32_t event) {
  // Set before any check, so even a rejected event counts as a press.
  g_button_press_flag.store(1);
  // exchange both tests and claims the flag; the Release destructor clears it on every return
  // after this point.
  if (s_menuRunning.exchange(1) != 0) {
    MAIN_LOG("[%s]: calling KeyUpDownScan_Proc\n");
    return;
  }
  struct Release {
    ~Release() { s_menuRunning.store(0); }
  } release;
  // While the display is playing a sequence, keys are ignored and the state stays put.
  if (g_lcd_showing_flag.load() != 0) {
    MAIN_LOG("[%s]: lcd showing\n");
    return;
  }
  // With the display off, these two up-key events only wake it and carry no menu action.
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
  // kNames is indexed by the event, so every event up to KEY_BOTH_HOLD needs an entry.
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
        const int32_t id = Panel_ManualId();
        // A stored ID of 0 opens the editor at 1, the lowest valid ID.
        s_scratchId.store(id == 0 ? 1 : id);
        MAIN_Key_ProcShowSettingID(s_scratchId.load());
      } else if (event == KEY_UP_SHORT || event == KEY_DOWN_SHORT) {
        MAIN_Key_ProcShowID(Panel_ManualId());
      }
      break;
    case MAIN_KEY_SET_STATE_SETID:
      // The state advances before the save, so the save's display events belong to the EDID stage.
      if (event == KEY_BOTH_HOLD) {
        g_enKeyState.store(MAIN_KEY_SET_STATE_SHOWEDID);
        MAIN_Key_SaveID(s_scratchId.load());
        s_scratchId.store(Panel_ManualId());
        // The EDID editor starts from the stored index shown as a panel number.
        s_scratchEdid.store(Lcd_EdidIndexToPanel(Panel_EdidIndex()));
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
        s_scratchAudio.store(static_cast<int32_t>(Panel_AudioInput()));
        MAIN_Key_ProcShowSettingAudio(s_scratchAudio.load());
      } else if (event == KEY_UP_SHORT || event == KEY_DOWN_SHORT) {
        MAIN_Key_ProcShowAudio(static_cast<int32_t>(Panel_AudioInput()));
      }
      break;
    case MAIN_KEY_SET_STATE_SETAUDIO:
      if (event == KEY_BOTH_HOLD) {
        // The last hold saves the audio choice and returns to home.
        g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
        MAIN_Key_SaveAudio(s_scratchAudio.load());
        s_scratchAudio.store(static_cast<int32_t>(Panel_AudioInput()));
      } else if (event == KEY_UP_SHORT) {
        s_scratchAudio.store(MAIN_Key_ProcAudio(1, s_scratchAudio.load()));
      } else if (event == KEY_DOWN_SHORT) {
        s_scratchAudio.store(MAIN_Key_ProcAudio(0, s_scratchAudio.load()));
      }
      break;
    default:
      // An unknown state resets the menu to home without acting on the event.
      g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
      break;
  }
}

// Also clears the running flag, so a handler left mid-call cannot block later events.
void PanelMenu_ResetState() {
  s_scratchId.store(0);
  s_scratchEdid.store(0);
  s_scratchAudio.store(0);
  s_menuRunning.store(0);
  g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
}
