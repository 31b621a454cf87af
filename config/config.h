// The configuration file /etc/app.ini, the deferred save and the factory reset.
#pragma once

#include <cstdint>
#include <string>

#include <signal.h>

#include "core/records.h"

// --- configuration file -------------------------------------------------------------------

// Loads `path` into the dictionary, or creates it from defaults built from `mac`.
int32_t Config_init(const char* path, const char* mac);
// Fills the records from the dictionary (Missing-key defaults for absent keys).
int32_t Config_get(CONFIG_ATTR_S* record, CONFIG_ATTR_NEW_S* edid, const char* mac);
// Writes every stored field into the dictionary and the dictionary to the file.
int32_t Config_set(const CONFIG_ATTR_S* record, const CONFIG_ATTR_NEW_S* edid);
// Rewrites the file from defaults; the records in memory stay as they are.
int32_t Config_reset(const char* mac);
// Fills `record` with the new-file defaults.
void Config_default(CONFIG_ATTR_S* record, CONFIG_ATTR_NEW_S* edid, const char* mac);
// Drops the dictionary (tests only; the device loads once).
void Config_deinit();

// Decodes a text of hexadecimal pairs into a 256-byte EDID block.
void Config_DecodeEdid(const char* text, uint8_t* block);

int32_t MAIN_CONFIG_Init();
int32_t MAIN_CONFIG_Recv(CONFIG_ATTR_S* record, CONFIG_ATTR_NEW_S* edid);
int32_t MAIN_CONFIG_Save_all(const CONFIG_ATTR_S* record, const CONFIG_ATTR_NEW_S* edid);
int32_t MAIN_CONFIG_Reset();

// --- deferred save ------------------------------------------------------------------------

// Requests a save of the whole record 2 s from now (replacing a pending request).
int32_t MAIN_CONFIG_Update();
// Notification of the save timer.
void MAIN_CONFIG_SaveTimerProc(union sigval argument);
// Sets the save inhibit (first steps of the factory reset).
void MAIN_CONFIG_InhibitSave();
int32_t MAIN_CONFIG_SaveInhibited();

// The board's part of the factory reset, given by the application at start-up (the
// configuration knows nothing of LEDs, displays, EDIDs or the watchdog). Any entry may be null.
struct CONFIG_RESET_OPS_S {
  void (*pfnStatusLed)(int32_t value);  // status LED mode (3: three blinks)
  void (*pfnShowText)(const char* text);  // text on the front-panel display
  void (*pfnRestoreEdid)();               // the HDMI input's default EDID to the source
  void (*pfnRestart)();                   // restart of the board (through the watchdog)
};
void MAIN_CONFIG_RegisterResetOps(const CONFIG_RESET_OPS_S* ops);

// The factory reset: the default file with saves inhibited, then the restart of the board.
void MAIN_FACTORY_RESET();

constexpr const char* CONFIG_FILE_PATH = "/etc/app.ini";
