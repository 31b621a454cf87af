// Frames of the front-panel display: the three-digit seven-segment display is driven by 15-byte
// frames on the IR controller link, one segment code per digit and a checksum.
#pragma once

#include <cstdint>

constexpr uint32_t LCD_FRAME_LEN = 15;

// Builds a display frame from up to three characters of `text`. Returns 0, or -1 on a null
// argument.
int32_t NumLcd_FUNCTION(const char* text, uint8_t parameter, uint8_t frame[LCD_FRAME_LEN]);
