// Front-panel display and menu: the three-digit seven-segment display driven by 15-byte
// frames on the IR controller link, the display thread "LcdShowProc" (home display, IP and ID
// sequences, blinking editors, home and off timers) and the menu of the panel keys (ID, EDID
// selection, audio source).
#pragma once

#include <atomic>
#include <cstdint>

// Display modes (the mode argument of Lcd_Set_value).
enum : int32_t {
  LCD_EVENT_NONE = 0,
  LCD_EVENT_SHOWTXID = 1,
  LCD_EVENT_SHOWIP = 2,
  LCD_EVENT_SHOWID = 3,
  LCD_EVENT_ID = 4,
  LCD_EVENT_SETID = 5,
  LCD_EVENT_EDID = 6,
  LCD_EVENT_SETEDID = 7,
  LCD_EVENT_AUDIO = 8,
  LCD_EVENT_SETAUDIO = 9,
  LCD_EVENT_SHOWME = 10,
};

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

constexpr uint32_t LCD_FRAME_LEN = 15;
constexpr int32_t LCD_ID_MAX = 762;
constexpr int64_t LCD_TIMEOUT_MS = 89999;  // home and off timers fire after more than this

extern std::atomic<int32_t> g_lcd_showing_flag;  // an IP or ID sequence is running
extern std::atomic<int32_t> g_enKeyState;        // menu state

// Builds a display frame from up to three characters of `text`. Returns 0, or -1 on a null
// argument.
int32_t NumLcd_FUNCTION(const char* text, uint8_t parameter, uint8_t frame[LCD_FRAME_LEN]);

// Shows `text` and stops the display thread managing the display (mode 0).
int32_t Main_Set_LCD_String(const char* text, uint8_t parameter);
// Shows `text` without touching the display mode (start-up and the display thread).
int32_t Main_Set_LCD_String_inLcdThread(const char* text, uint8_t parameter);

// Shows s32ID as "%03d" (start-up steps).
void MAIN_Lcd_ShowHomeID();

// Sets the display request (mode, value, pending) under the display mutex.
void Lcd_Set_value(int32_t mode, int32_t value);
// Current request mode (status and tests).
int32_t Lcd_Get_mode();

// One pass of the display procedure on a copy of the request; may change *pMode.
void MAIN_LcdShow_Proc(int32_t* pMode, int32_t* pValue, int32_t* pPending);

// One pass of the display thread: copies the request under the display mutex (taking its
// pending flag), runs MAIN_LcdShow_Proc on the copy and writes a mode change back unless a
// newer request arrived meanwhile.
void Lcd_RunOnce();

// Starts the display thread. 0 or -1.
int32_t MAIN_LcdShow_start();
// Stops and joins the display thread.
int32_t LcdStop();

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

// What the display and the menu reach outside the panel. The clock, the waits, the main stream
// and the save request have the device's own defaults; the IR link (send), the EDID and the
// audio input are given by the application at start-up and fail (-1) until then. Tests replace
// any of them. A null member keeps its default.
struct LCD_HOOKS_S {
  int64_t (*nowMs)();                                 // monotonic clock
  void (*sleepMs)(int64_t ms);                        // waits of the display thread and menu
  int32_t (*send)(const uint8_t* frame, uint32_t len);  // one whole frame to the IR link
  int32_t (*stopStream)();
  int32_t (*startStream)();
  int32_t (*saveRequest)();
  int32_t (*applyEdid)();
  int32_t (*audioSet)(int32_t analog);
};
void Lcd_SetHooks(const LCD_HOOKS_S* hooks);
// Forgets the display-thread state, the request, the menu scratch values and the panel flags.
void Lcd_ResetState();
