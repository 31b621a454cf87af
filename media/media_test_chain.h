// Helpers of the media tests: the video start sequence as the signal tracker runs it, fed
// by a timing stored directly in the sensor mailbox.
#pragma once

#include <gtest/gtest.h>

#include "media/media.h"
#include "platform/mi_snr.h"

namespace mediatest {

inline void StoreTiming(uint32_t w, uint32_t h, uint32_t fps, bool lock = true) {
  MI_SNR_CustVideoInfo_t info{};
  info.bsupport = lock ? 1 : 0;
  info.u16VideoWidth = static_cast<MI_U16>(w);
  info.u16VideoHeight = static_cast<MI_U16>(h);
  info.u8VideoFps = static_cast<MI_U8>(fps);
  info.u32Width = w;
  info.u32Height = h;
  ASSERT_EQ(MI_SNR_CustFunction(0, MI_SNR_CUST_SET_VIDEO_INFO, sizeof info, &info, E_MI_SNR_CUSTDATA_TO_USER), 0);
}

// Builds input, scaler, the three encoders with their fetch threads and the bindings for a
// progressive input of w x h at fps, with the sizes already in the record's encoder records.
inline void BuildChain(MEDIA_ATTR_S& m, uint32_t w, uint32_t h, uint32_t fps, MEDIA_VENC_STREAM_CB consumer) {
  StoreTiming(w, h, fps);
  m.stViAttr = MEDIA_VI_ATTR_S{4, w & ~3u, h & ~3u, 2, fps, fps};
  ASSERT_EQ(MAIN_Media_Vi_Statr(&m, 0), 0);
  m.stVpePortSize.au32Width[0] = m.stMainVencAttr.u32Width;
  m.stVpePortSize.au32Height[0] = m.stMainVencAttr.u32Height;
  m.stVpePortSize.au32Width[1] = m.stSubVencAttr.u32Width;
  m.stVpePortSize.au32Height[1] = m.stSubVencAttr.u32Height == 540 ? 538 : m.stSubVencAttr.u32Height;
  m.stVpePortSize.au32Width[2] = 240;
  m.stVpePortSize.au32Height[2] = 240;
  ASSERT_EQ(HI_Media_Vpss_Start(m.s32VpeChn, m.u32VpePortCnt, &m.stVpePortSize), 0);
  ASSERT_EQ(HI_MEDIA_Venc_RegisterNotify(consumer), 0);
  ASSERT_EQ(HI_Media_Venc_CreateChn(m.s32MainVencChn, &m.stMainVencAttr), 0);
  ASSERT_EQ(HI_Media_Venc_Start(m.s32MainVencChn), 0);
  ASSERT_EQ(HI_Media_Venc_CreateChn(m.s32SubVencChn, &m.stSubVencAttr), 0);
  ASSERT_EQ(HI_Media_Venc_Start(m.s32SubVencChn), 0);
  ASSERT_EQ(HI_Media_Venc_CreateChn(m.s32SnapVencChn, &m.stSnapVencAttr), 0);
  ASSERT_EQ(HI_Media_Venc_Start(m.s32SnapVencChn), 0);
  ASSERT_EQ(HI_Media_VI_BindVpss(m.s32ViDev, m.s32ViChn, m.s32ViPort, m.s32VpeChn), 0);
  ASSERT_EQ(HI_Media_Venc_BindVpss(m.s32MainVencChn, m.s32VencVpeChn, m.s32MainVpePort), 0);
  ASSERT_EQ(HI_Media_Venc_BindVpss(m.s32SubVencChn, m.s32VencVpeChn, m.s32SubVpePort), 0);
  ASSERT_EQ(HI_Media_Venc_BindVpss(m.s32SnapVencChn, m.s32VencVpeChn, m.s32SnapVpePort), 0);
}

}  // namespace mediatest
