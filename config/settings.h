// The setters of the configuration record's device, manual, miscellaneous and matrix blocks
// (stDevAttr, stManual, stMiscAttr, stMatrixAttr): every writer outside the settings file's
// load, defaults and factory reset goes through them. Words are stored whole (other threads
// poll them), texts under the record lock; a value outside its range is refused and nothing
// is stored. Anyone may read the blocks directly. The caller asks for the deferred save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/records.h"

// --- device (stDevAttr) --------------------------------------------------------------------

// The alias, cut to `width` - 1 characters (the control protocol keeps 31). -1 and nothing
// stored for a text the settings file could not read back (MAIN_CONFIG_TextStorable).
int32_t CONFIG_SetAlias(std::string_view alias, std::size_t width = sizeof DEV_ATTR_S::azAlias);
// The device ID text (the interface's MAC address as 12 hexadecimal digits).
void CONFIG_SetDeviceId(std::string_view id);

// --- manual settings (stManual) ------------------------------------------------------------

constexpr int32_t CONFIG_ID_MAX = 762;
// The device's ID, 0 to CONFIG_ID_MAX. 1 changed, 0 unchanged, -1 refused.
int32_t CONFIG_SetId(int32_t id);
// Start-up: a stored ID above CONFIG_ID_MAX becomes 0. Returns the ID.
int32_t CONFIG_CheckId();
// The EDID choice: a preset 0-5 or EDID_INDEX_COPY/USER1/USER2. 1 changed, 0 unchanged,
// -1 refused.
int32_t CONFIG_SetEdidIndex(int32_t index);
void CONFIG_SetIrVoltage(int32_t v);
void CONFIG_SetLcdMode(int32_t v);
void CONFIG_SetLedMode(int32_t v);

// --- miscellaneous (stMiscAttr) ------------------------------------------------------------

// The repeater's HDCP mode on its second output, 0-2. 0, or -1 refused.
int32_t CONFIG_SetHdcpMode(int32_t v);
// The telnet server's port (it goes onto the server's command line), 1-65535. 0, or -1
// refused.
int32_t CONFIG_SetTelnetPort(int32_t port);
// A switch or mode word of the block (bWeb, bHttps, bSsh, bTelnet, bDot1x, bPorts,
// s32StreamDbg, s32RxHdcpMode, s32FileDebug).
void CONFIG_SetMiscWord(int32_t MISC_ATTR_S::*field, int32_t v);
// A text of the block (802.1X identity and password, web account name and stored password),
// cut to 63 characters.
void CONFIG_SetMiscText(char (MISC_ATTR_S::*field)[64], std::string_view v);

// --- matrix bindings (stMatrixAttr) --------------------------------------------------------

enum CONFIG_MATRIX_E { CONFIG_MATRIX_SERIAL = 0, CONFIG_MATRIX_IR = 1 };
// Binds the serial or IR source to the transmitter `txId` (bound 1) or records it unbound.
void CONFIG_SetMatrixSource(CONFIG_MATRIX_E which, int32_t bound, std::string_view txId);
