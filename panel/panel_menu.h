// The menu of the panel keys: a walk through the device ID, the EDID selection and the audio
// source, each shown, then edited with the up and down keys and saved with both keys held.
// The texts go to the display (panel/display.h); the saves reach outside the panel through
// the display's hooks (LCD_HOOKS_S).
#pragma once

#include <atomic>
#include <cstdint>

// Menu states (g_enKeyState).
enum : int32_t {
  MAIN_KEY_SET_STATE_INIT = 1,
  MAIN_KEY_SET_STATE_SHOWID = 2,
  MAIN_KEY_SET_STATE_SETID = 3,
  MAIN_KEY_SET_STATE_SHOWEDID = 4,
  MAIN_KEY_SET_STATE_SETEDID = 5,
  MAIN_KEY_SET_STATE_SHOWAUDIO = 6,
  MAIN_KEY_SET_STATE_SETAUDIO = 7,
};

constexpr int32_t LCD_ID_MAX = 762;

extern std::atomic<int32_t> g_enKeyState;  // menu state

// Panel-key handler of the menu (attached by MAIN_KeyUpDownScan_start).
void MAIN_KeyUpDownScan_Proc(int32_t event);

// Menu steps.
void MAIN_Key_ProcConfigMode();
void MAIN_Key_ShowIP();
void MAIN_Key_ShowID();
void MAIN_Key_ProcShowID(int32_t id);
void MAIN_Key_ProcShowSettingID(int32_t id);
int32_t MAIN_Key_ProcID(int32_t up, int32_t id);
void MAIN_Key_SaveID(int32_t id);
void MAIN_Key_ProcShowEDID(int32_t n);
void MAIN_Key_ProcShowSettingEDID(int32_t n);
int32_t MAIN_Key_ProcEDID(int32_t up, int32_t n);
void MAIN_Key_SaveEDID(int32_t n);
void MAIN_Key_ProcShowAudio(int32_t a);
void MAIN_Key_ProcShowSettingAudio(int32_t a);
int32_t MAIN_Key_ProcAudio(int32_t up, int32_t a);
void MAIN_Key_SaveAudio(int32_t a);

// Panel EDID number <-> s32Edid_index.
int32_t Lcd_PanelToEdidIndex(int32_t n);  // -1 when n is not a panel number
int32_t Lcd_EdidIndexToPanel(int32_t index);

// Forgets the menu state and its scratch values (part of Lcd_ResetState).
void PanelMenu_ResetState();
