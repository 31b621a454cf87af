// Setters of the device, manual, miscellaneous and matrix blocks of the configuration record.
#include "config/settings.h"

#include "core/edid_index.h"
#include "core/log.h"

namespace {
void StoreWord(int32_t& field, int32_t v) { MAIN_Word(field).store(v); }
// 1 when the word changed, 0 when it held the value already.
int32_t StoreIfChanged(int32_t& field, int32_t v) {
  auto w = MAIN_Word(field);
  if (w.load() == v) return 0;
  w.store(v);
  return 1;
}
}  // namespace

int32_t CONFIG_SetAlias(std::string_view alias, std::size_t width) {
  // This is checked before anything is stored, so a refused text leaves the alias as it was.
  if (!MAIN_CONFIG_TextStorable(alias)) return -1;
  // A width of 0, or one wider than the field, means the whole field; a width of 32 keeps at most
  // 31 characters.
  if (width == 0 || width > sizeof DEV_ATTR_S::azAlias) width = sizeof DEV_ATTR_S::azAlias;
  MAIN_CONFIG_SetString(g_stConfigAttr.stDevAttr.azAlias, width, alias);
  return 0;
}

void CONFIG_SetDeviceId(std::string_view id) { MAIN_CONFIG_SetString(g_stConfigAttr.stDevAttr.azDeviceId, id); }

int32_t CONFIG_SetId(int32_t id) {
  // Both ends are inclusive: 762 is stored, while 763 and -1 are refused.
  if (id < 0 || id > CONFIG_ID_MAX) return -1;
  return StoreIfChanged(g_stConfigAttr.stManual.s32ID, id);
}

int32_t CONFIG_CheckId() {
  auto w = MAIN_Word(g_stConfigAttr.stManual.s32ID);
  // Only the upper bound is checked here; a negative stored ID is returned as it is.
  if (w.load() > CONFIG_ID_MAX) w.store(0);
  return w.load();
}

int32_t CONFIG_SetEdidIndex(int32_t index) {
  if (index < 0 || index > EDID_INDEX_USER2) {
    MAIN_LOG("[%s]: EDID index %d refused\n", index);
    return -1;
  }
  return StoreIfChanged(g_stConfigAttr.stManual.s32Edid_index, index);
}

// These three store any value without a range check.
void CONFIG_SetIrVoltage(int32_t v) { StoreWord(g_stConfigAttr.stManual.s32IrVoltage, v); }
void CONFIG_SetLcdMode(int32_t v) { StoreWord(g_stConfigAttr.stManual.s32LcdMode, v); }
void CONFIG_SetLedMode(int32_t v) { StoreWord(g_stConfigAttr.stManual.s32LedDisplayMode, v); }

int32_t CONFIG_SetHdcpMode(int32_t v) {
  if (v < 0 || v > 2) {
    MAIN_LOG("[%s]: hdcp mode %d refused (0-2)\n", v);
    return -1;
  }
  StoreWord(g_stConfigAttr.stMiscAttr.s32HdcpMode, v);
  return 0;
}

int32_t CONFIG_SetTelnetPort(int32_t port) {
  if (port < 1 || port > 65535) return -1;
  StoreWord(g_stConfigAttr.stMiscAttr.s32TelnetPort, port);
  return 0;
}

// The member pointer picks the word, as in CONFIG_SetMiscWord(&MISC_ATTR_S::bWeb, 1).
void CONFIG_SetMiscWord(int32_t MISC_ATTR_S::*field, int32_t v) { StoreWord(g_stConfigAttr.stMiscAttr.*field, v); }

void CONFIG_SetMiscText(char (MISC_ATTR_S::*field)[64], std::string_view v) {
  MAIN_CONFIG_SetString(g_stConfigAttr.stMiscAttr.*field, v);
}

void CONFIG_SetMatrixSource(CONFIG_MATRIX_E which, int32_t bound, std::string_view txId) {
  MATRIX_ATTR_S& m = g_stConfigAttr.stMatrixAttr;
  // Any value other than CONFIG_MATRIX_IR selects the serial binding; the ID text is stored
  // whatever `bound` is.
  if (which == CONFIG_MATRIX_IR) {
    StoreWord(m.s32IrSource, bound);
    MAIN_CONFIG_SetString(m.azIrSourceId, txId);
  } else {
    StoreWord(m.s32SerialSource, bound);
    MAIN_CONFIG_SetString(m.azSerialSourceId, txId);
  }
}
