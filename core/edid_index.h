// Values of the stored EDID choice (s32Edid_index of the manual record) beyond the built-in
// presets 0..5: the copy of the display's EDID and the two user EDIDs. The HDMI input and the
// front panel's menu both read them.
#pragma once

#include <cstdint>

constexpr int32_t EDID_INDEX_COPY = 6;
constexpr int32_t EDID_INDEX_USER1 = 7;
constexpr int32_t EDID_INDEX_USER2 = 8;
