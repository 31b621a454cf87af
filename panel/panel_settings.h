// The stored settings the front panel reads (display thread and menu), each read as one word.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/records.h"

inline int32_t Panel_ManualId() { return MAIN_Word(g_stConfigAttr.stManual.s32ID).load(); }
inline int32_t Panel_EdidIndex() { return MAIN_Word(g_stConfigAttr.stManual.s32Edid_index).load(); }
inline int32_t Panel_LcdMode() { return MAIN_Word(g_stConfigAttr.stManual.s32LcdMode).load(); }
inline uint32_t Panel_AudioInput() {
  return std::atomic_ref<uint32_t>(g_stConfigAttr.stMainAttr.u32Audioinput).load();
}
