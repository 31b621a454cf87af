// The HDMI source of the media benchmarks: the receiver reports a w x h timing at fps, and the
// capture record follows it, as the device's signal tracking would set it.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "platform/mi_snr.h"

inline void BenchLockSource(MEDIA_ATTR_S& m, uint32_t w, uint32_t h, uint32_t fps) {
  MI_SNR_CustVideoInfo_t info{};
  info.bsupport = 1;
  info.u16VideoWidth = static_cast<MI_U16>(w);
  info.u16VideoHeight = static_cast<MI_U16>(h);
  info.u8VideoFps = static_cast<MI_U8>(fps);
  MI_SNR_CustFunction(0, MI_SNR_CUST_SET_VIDEO_INFO, sizeof info, &info, E_MI_SNR_CUSTDATA_TO_USER);
  m.stViAttr = MEDIA_VI_ATTR_S{4, w, h, 2, fps, fps};
}
