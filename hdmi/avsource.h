// HDMI input abstraction (AV source): the timing record of a lock notification and the signal
// states shared by the notification and the sensor mailbox.
#pragma once

#include <cstdint>

// Signal states.
constexpr int32_t EN_SIGNAL_NO_CONNECTION = 0;
constexpr int32_t EN_SIGNAL_LOCK = 2;

// Timing record of a notification: 12 words, all zero in a loss notification.
struct AVSOURCE_VIDEO_MSG_S {
  uint32_t bsupport;     // low byte 1 in every lock notification, other bytes 0
  uint32_t u32Vtotal;    // total lines
  uint32_t u32Vactive;   // active lines (per field for interlaced input)
  uint32_t u32Htotal;    // total pixels per line
  uint32_t u32Hactive;   // active pixels per line
  uint32_t u32HsyncW;    // horizontal sync width
  uint32_t u32VsyncW;    // vertical sync width
  uint32_t u32HBP;       // horizontal back porch
  uint32_t u32HFP;       // horizontal front porch
  uint32_t u32PixelClk;  // pixel clock, kHz
  uint32_t u32Fps;       // pixel clock x 1000 / (u32Htotal x u32Vtotal)
  uint32_t u32Interlace; // 1 interlaced, 0 progressive
};
static_assert(sizeof(AVSOURCE_VIDEO_MSG_S) == 48, "12 words");
