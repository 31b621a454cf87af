// Front-panel display: the texts shown on the three-digit display (panel/display_frame.h
// codes them) and the display thread "LcdShowProc" (home display, IP and ID sequences,
// blinking editors, home and off timers). The menu of the panel keys is panel/panel_menu.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "panel/display_frame.h"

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

constexpr int64_t LCD_TIMEOUT_MS = 89999;  // home and off timers fire after more than this

extern std::atomic<int32_t> g_lcd_showing_flag;  // an IP or ID sequence is running

// Shows `text` and stops the display thread managing the display (mode 0).
int32_t Main_Set_LCD_String(const char* text, uint8_t parameter);
// Shows `text` without touching the display mode (start-up and the display thread).
int32_t Main_Set_LCD_String_inLcdThread(const char* text, uint8_t parameter);

// Shows `v` formatted by `fmt` (one %d), directly (Main_Set_LCD_String) or from the display
// thread (Main_Set_LCD_String_inLcdThread).
int32_t Lcd_ShowNumber(const char* fmt, int32_t v, bool direct);
// The display text of an audio source: "AHE" for 1 (HDMI), "AEI" otherwise (analog).
const char* Lcd_AudioText(int32_t a);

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
  // Stores the main stream's audio input (1 HDMI, 2 external) through its owner: 1 changed,
  // 0 unchanged, -1 refused.
  int32_t (*audioInput)(uint32_t input);
};
void Lcd_SetHooks(const LCD_HOOKS_S* hooks);
// The hooks in force (a copy).
LCD_HOOKS_S Lcd_Hooks();
// Forgets the display-thread state, the request, the menu scratch values and the panel flags.
void Lcd_ResetState();
