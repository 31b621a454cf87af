// Video chain building blocks: encoder attribute tables and rounding, scaler port sizes,
// the input timing code, the video-input start checks, fetch threads and the teardown.
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/records.h"
#include "media/media.h"
#include "media/media_test_chain.h"
#include "platform/mi_sys.h"
#include "platform/mi_vif.h"
#include "platform/mi_vpe.h"
#include "platform/sim/mi_sim.h"
#include "support/test_support.h"

namespace {

// The value MI_VPE_GetChannelParam returns when scaler channel 0 does not exist. The scaler and
// teardown cases compare against it to prove that the channel was destroyed.
constexpr MI_S32 kVpeNoChannel = static_cast<MI_S32>(0xA0078001u);

// Each case starts from an initialised system and a record filled by MAIN_Media_DefConifg.
// TearDown takes down encoders 0 to 2, scaler channel 0 and the input, whatever state the case
// left. It ignores every return, so units that were never built do not fail the run.
class MediaVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp ends the case before its body runs if the system cannot be initialised.
    ASSERT_EQ(MI_SYS_Init(), 0);
    MAIN_Media_DefConifg(&m_);
  }
  void TearDown() override {
    // Teardown goes from the consumer back to the source. Each encoder's fetch thread stops before
    // the encoder stops receiving and is destroyed, then the scaler comes down, then the input
    // port before its device.
    for (int c = 0; c < 3; ++c) {
      HI_Media_Venc_Stop(c);
      MI_VENC_StopRecvPic(c);
      MI_VENC_DestroyChn(c);
    }
    MI_VPE_StopChannel(0);
    MI_VPE_DestroyChannel(0);
    MI_VIF_DisableChnPort(0, 0);
    MI_VIF_DisableDev(0);
  }
  testsupport::TempBoardRoot root_;
  MEDIA_ATTR_S m_{};
};

TEST(MediaDefaults, RecordTakesTheFixedLayoutAndTheConfiguredStreams) {
  // The two stream settings are global. They are saved here and written back at the end so that
  // other cases do not see the values set below.
  const STREAM_ATTR_S savedMain = g_stConfigAttr.stMainAttr;
  const STREAM_ATTR_S savedSub = g_stConfigAttr.stSubAttr;
  g_stConfigAttr.stMainAttr.u32Enctype = 0;
  g_stConfigAttr.stMainAttr.u32Width = 1280;
  g_stConfigAttr.stMainAttr.u32Height = 720;
  g_stConfigAttr.stMainAttr.u32Videobitrate = 6000;
  g_stConfigAttr.stSubAttr.u32Enctype = 2;  // any non-zero value is H.265
  g_stConfigAttr.stSubAttr.u32Width = 640;
  g_stConfigAttr.stSubAttr.u32Height = 360;
  g_stConfigAttr.stSubAttr.u32Videobitrate = 900;
  g_stConfigAttr.stMainAttr.u32Ratecontrol = 1;  // stored, never applied
  MEDIA_ATTR_S m;
  // The record is filled with 0x5A first, so any field the default fill leaves unwritten shows up
  // as a mismatch instead of happening to equal zero.
  std::memset(&m, 0x5A, sizeof m);
  ASSERT_EQ(MAIN_Media_DefConifg(&m), 0);
  const int32_t ids[] = {m.s32ViDev, m.s32ViChn, m.s32ViPort, m.s32VpeChn, m.s32VencVpeChn, m.s32MainVpePort,
                         m.s32SubVpePort, m.s32SnapVpePort, m.s32MainVencChn, m.s32SubVencChn, m.s32SnapVencChn};
  // The order follows ids above: device, channel and port of the input, the two scaler channels,
  // scaler ports 0, 1 and 2, and encoder channels 0, 1 and 2.
  const int32_t wantIds[] = {0, 0, 0, 0, 0, 0, 1, 2, 0, 1, 2};
  for (size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(ids[i], wantIds[i]) << "id " << i;
  EXPECT_EQ(m.u32VpePortCnt, 3u);
  EXPECT_EQ(m.stPoolPlan.u32PoolCnt, 3u);
  // 3456000 is 1920 × 1200 × 3 / 2 and 1152000 is a third of it. Pools 0 and 2 use the larger
  // block, with 10 and 1 blocks.
  EXPECT_EQ(m.stPoolPlan.au32BlkSize[0], 3456000u);
  EXPECT_EQ(m.stPoolPlan.au32BlkCnt[0], 10u);
  EXPECT_EQ(m.stPoolPlan.au32BlkSize[1], 1152000u);
  EXPECT_EQ(m.stPoolPlan.au32BlkCnt[1], 6u);
  EXPECT_EQ(m.stPoolPlan.au32BlkSize[2], 3456000u);
  EXPECT_EQ(m.stPoolPlan.au32BlkCnt[2], 1u);
  EXPECT_EQ(m.stViAttr.enIntfMode, 4);
  EXPECT_EQ(m.stViAttr.u32Width, 1920u);
  EXPECT_EQ(m.stViAttr.u32Height, 1200u);
  EXPECT_EQ(m.stViAttr.enScanMode, 0);
  EXPECT_EQ(m.stViAttr.u32SrcFps, 60u);
  EXPECT_EQ(m.stViAttr.u32DstFps, 60u);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(m.stVpePortSize.au32Width[p], 1920u);
    EXPECT_EQ(m.stVpePortSize.au32Height[p], 1200u);
  }
  EXPECT_EQ(m.stVpePortSize.bYuv422, 0);
  EXPECT_EQ(m.enInputFormat, 12);
  struct Want {
    const MEDIA_VENC_ATTR_S* r;
    MEDIA_VENC_ATTR_S v;
  };
  // Each record is compared as raw bytes, so the braces must follow the field order of
  // MEDIA_VENC_ATTR_S. The main record takes 1280x720 and 6000 from the main setting. The sub
  // record takes 640x360, 900 and H.265 from the sub setting. The snapshot record copies the main
  // size and bit rate but is JPEG with CBR. All three keep the 1920x1200 maximum at 60.
  const Want wants[] = {
      {&m.stMainVencAttr, {MEDIA_VENC_H264, MEDIA_RC_VBR, 1920, 1200, 1280, 720, 60, 60, 60, 6000}},
      {&m.stSubVencAttr, {MEDIA_VENC_H265, MEDIA_RC_VBR, 1920, 1200, 640, 360, 60, 60, 60, 900}},
      {&m.stSnapVencAttr, {MEDIA_VENC_JPEG, MEDIA_RC_CBR, 1920, 1200, 1280, 720, 60, 60, 60, 6000}},
  };
  for (const Want& w : wants) EXPECT_EQ(std::memcmp(w.r, &w.v, sizeof w.v), 0);
  g_stConfigAttr.stMainAttr = savedMain;
  g_stConfigAttr.stSubAttr = savedSub;
}

// --- encoder attribute at creation ----------------------------------------------------------------

struct FillCase {
  int32_t chn;
  MEDIA_VENC_ATTR_S rec;
  // eType and rcMode are the SDK values expected in the filled attribute; bufSize is the expected
  // buffer size in bytes.
  MI_U32 eType, picW, picH, maxW, maxH, bufSize, rcMode;
  MI_U32 rcWords[7];  // the rate-control words after the mode, in their order
};

// Rounding works like this: 1366 goes up to 1368, the next multiple of 8, and 767 goes up to 768.
// In the second row the maximum 1919x1199 also rounds up to 1920x1200, and the buffer uses those
// rounded maxima. Channel 0 gets width × height × 2, channel 1 width × height, and the snapshot 0.
// Bit rates in kbit/s become bit/s words, so 8192 becomes 8192000. Main VBR gets QP words 16 and
// 12, and AVBR gets 40 and 12 on either channel.
TEST(MediaVencAttr, CreationTableFillsSizesRoundingAndRateControl) {
  const FillCase cases[] = {
      // 1366 wide: up to a multiple of 8 for both codecs; odd heights up to even.
      {0, {MEDIA_VENC_H264, MEDIA_RC_VBR, 1920, 1200, 1366, 767, 60, 60, 60, 8192}, 2, 1368, 768, 1920, 1200,
       1920 * 1200 * 2, 2, {60, 1, 60, 1, 8192000, 16, 12}},
      {0, {MEDIA_VENC_H265, MEDIA_RC_VBR, 1919, 1199, 1366, 768, 60, 60, 60, 8192}, 3, 1368, 768, 1920, 1200,
       1920 * 1200 * 2, 9, {60, 1, 60, 1, 8192000, 16, 12}},
      // Other channels: single buffer, VBR QP 30/15.
      {1, {MEDIA_VENC_H264, MEDIA_RC_VBR, 1920, 1200, 640, 360, 30, 25, 30, 1024}, 2, 640, 360, 1920, 1200,
       1920 * 1200, 2, {30, 1, 25, 1, 1024000, 30, 15}},
      {1, {MEDIA_VENC_H265, MEDIA_RC_CBR, 1920, 1200, 640, 360, 30, 30, 30, 1024}, 3, 640, 360, 1920, 1200,
       1920 * 1200, 8, {30, 1, 30, 1, 1024000, 1, 0}},
      {0, {MEDIA_VENC_H264, MEDIA_RC_CBR, 1920, 1200, 1280, 720, 50, 50, 50, 4000}, 2, 1280, 720, 1920, 1200,
       1920 * 1200 * 2, 1, {50, 1, 50, 1, 4000000, 1, 0}},
      {0, {MEDIA_VENC_H264, MEDIA_RC_FIXQP, 1920, 1200, 1280, 720, 50, 50, 50, 4000}, 2, 1280, 720, 1920, 1200,
       1920 * 1200 * 2, 4, {50, 50, 1, 20, 23, 0, 0}},
      {1, {MEDIA_VENC_H265, MEDIA_RC_FIXQP, 1920, 1200, 1280, 720, 50, 50, 50, 4000}, 3, 1280, 720, 1920, 1200,
       1920 * 1200, 10, {50, 50, 1, 20, 22, 0, 0}},
      {1, {MEDIA_VENC_H264, MEDIA_RC_AVBR, 1920, 1200, 1280, 720, 60, 60, 60, 3000}, 2, 1280, 720, 1920, 1200,
       1920 * 1200, 5, {60, 1, 60, 1, 3000000, 40, 12}},
      {0, {MEDIA_VENC_H265, MEDIA_RC_AVBR, 1920, 1200, 1280, 720, 60, 60, 60, 3000}, 3, 1280, 720, 1920, 1200,
       1920 * 1200 * 2, 11, {60, 1, 60, 1, 3000000, 40, 12}},
      // Snapshot: always 240x240, no buffer, MJPEG fixed QP with the quality in u32FrameRate.
      {2, {MEDIA_VENC_JPEG, MEDIA_RC_CBR, 1920, 1200, 1920, 1080, 60, 60, 60, 20480}, 4, 240, 240, 1920, 1200, 0, 7,
       {60, 1, 60, 0, 0, 0, 0}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "chn " << c.chn << " type " << c.rec.enType << " rc " << c.rec.enRcMode);
    MI_VENC_ChnAttr_t a;
    // Media_Venc_FillAttr only fills the SDK attribute, so no channel has to exist for this call.
    ASSERT_EQ(Media_Venc_FillAttr(c.chn, &c.rec, &a), 0);
    EXPECT_EQ(a.stVeAttr.eType, c.eType);
    // Rows for both video codecs are checked through the stAttrH264e member.
    if (c.eType == E_MI_VENC_MODTYPE_JPEGE) {
      EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicWidth, c.picW);
      EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicHeight, c.picH);
      EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32MaxPicWidth, c.maxW);
      EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32MaxPicHeight, c.maxH);
      EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32BufSize, c.bufSize);
      EXPECT_EQ(a.stVeAttr.stAttrJpeg.bByFrame, 1);
    } else {
      EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicWidth, c.picW);
      EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicHeight, c.picH);
      EXPECT_EQ(a.stVeAttr.stAttrH264e.u32MaxPicWidth, c.maxW);
      EXPECT_EQ(a.stVeAttr.stAttrH264e.u32MaxPicHeight, c.maxH);
      EXPECT_EQ(a.stVeAttr.stAttrH264e.u32BufSize, c.bufSize);
      EXPECT_EQ(a.stVeAttr.stAttrH264e.bByFrame, 1);
      EXPECT_EQ(a.stVeAttr.stAttrH264e.u32Profile, 0u);
    }
    EXPECT_EQ(a.stRcAttr.eRcMode, c.rcMode);
    // The rate-control attribute is read as a flat run of 32-bit words after the one-word mode.
    // Each row's rcWords therefore lists the words of the union member that mode uses, in their
    // declared order.
    const MI_U32* words = reinterpret_cast<const MI_U32*>(&a.stRcAttr) + 1;
    // Only as many words as the mode's member holds are compared: 3 for mode 7, 5 for modes 4 and
    // 10, 6 for modes 1 and 8, and 7 for the rest. So the final 0 in the CBR rows is never
    // checked.
    const size_t n = c.rcMode == 7 ? 3 : (c.rcMode == 4 || c.rcMode == 10) ? 5 : (c.rcMode == 1 || c.rcMode == 8) ? 6 : 7;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(words[i], c.rcWords[i]) << "word " << i;
  }
}

TEST(MediaVencAttr, UnknownCodecOrModeIsRefused) {
  MI_VENC_ChnAttr_t a;
  // Type 3 is a codec that creation refuses. After that the codec is valid but the rate-control
  // mode is 4, which Media_Venc_FillAttr refuses as well.
  MEDIA_VENC_ATTR_S r{3, MEDIA_RC_VBR, 1920, 1200, 1280, 720, 60, 60, 60, 4000};
  // The simulator's call counter must not move, which proves that all three refusals happen before
  // the SDK is touched.
  const uint64_t before = misim::CallCount();
  EXPECT_EQ(HI_Media_Venc_CreateChn(0, &r), -1);
  r.enType = MEDIA_VENC_H264;
  r.enRcMode = 4;
  EXPECT_EQ(Media_Venc_FillAttr(0, &r, &a), -1);
  EXPECT_EQ(HI_Media_Venc_CreateChn(0, &r), -1);
  EXPECT_EQ(misim::CallCount(), before) << "refused before any SDK call";
}

// --- attribute change on a running channel --------------------------------------------------------

TEST_F(MediaVideo, SetAttrRoundsH264DownAndH265UpAndKeepsReadBackWords) {
  struct Case {
    int32_t type;
    uint32_t w, h;
    MI_U32 expectW, expectH;
  };
  // On a change, H.264 rounds the width down to a multiple of 8 and the height down to even: 1366
  // becomes 1360 and 767 becomes 766. H.265 rounds up to 1368 and 768. This differs from creation,
  // which took 1366 up to 1368 for both codecs, as checked below.
  const Case cases[] = {
      {MEDIA_VENC_H264, 1366, 767, 1360, 766},
      {MEDIA_VENC_H265, 1366, 767, 1368, 768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    MEDIA_VENC_ATTR_S r{c.type, MEDIA_RC_VBR, 1920, 1200, 1366, 768, 60, 60, 60, 8192};
    ASSERT_EQ(HI_Media_Venc_CreateChn(1, &r), 0);
    MI_VENC_ChnAttr_t a{};
    ASSERT_EQ(MI_VENC_GetChnAttr(1, &a), 0);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicWidth, 1368u);
    r.u32Width = c.w;
    r.u32Height = c.h;
    r.u32Gop = 30;
    r.u32SrcFrameRate = 30;
    r.u32BitRate = 2048;
    // The change keeps the maximum size and the created QP limits. It only replaces the size, GOP,
    // source rate and bit rate; here 2048 kbit/s becomes 2048000.
    ASSERT_EQ(HI_Media_Venc_SetAttr(1, &r), 0);
    ASSERT_EQ(MI_VENC_GetChnAttr(1, &a), 0);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicWidth, c.expectW);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicHeight, c.expectH);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32MaxPicWidth, 1920u);
    const MI_VENC_AttrVbr_t& v = a.stRcAttr.stAttrH264Vbr;
    EXPECT_EQ(v.u32Gop, 30u);
    EXPECT_EQ(v.u32SrcFrmRateNum, 30u);
    EXPECT_EQ(v.u32SrcFrmRateDen, 1u);
    EXPECT_EQ(v.u32MaxBitRate, 2048000u);
    // Sub-channel QP limits stay as created.
    EXPECT_EQ(v.u32MaxQp, 30u);
    EXPECT_EQ(v.u32MinQp, 15u);
    // Receiving again after the change.
    MI_VENC_ChnStat_t st{};
    ASSERT_EQ(MI_VENC_Query(1, &st), 0);
    // Destroying channel 1 lets the next row create it again with the other codec.
    ASSERT_EQ(HI_Media_Venc_DestroyChn(1), 0);
  }
}

TEST_F(MediaVideo, SetAttrSwitchesRateControlModesAndWritesJpegBackUnchanged) {
  MEDIA_VENC_ATTR_S r{MEDIA_VENC_H265, MEDIA_RC_VBR, 1920, 1200, 1280, 720, 60, 60, 60, 4000};
  ASSERT_EQ(HI_Media_Venc_CreateChn(0, &r), 0);
  // Channel 0 was created as H.265, so each mode maps to the H.265 SDK value: CBR 8, fixed QP 10,
  // VBR 9 and AVBR 11. The value 7, which is not one of these, also lands on 11.
  const struct {
    int32_t rc;
    MI_U32 mode;
  } modes[] = {{MEDIA_RC_CBR, 8}, {MEDIA_RC_FIXQP, 10}, {MEDIA_RC_VBR, 9}, {MEDIA_RC_AVBR, 11}, {7, 11}};
  for (const auto& m : modes) {
    r.enRcMode = m.rc;
    ASSERT_EQ(HI_Media_Venc_SetAttr(0, &r), 0) << m.rc;
    MI_VENC_ChnAttr_t a{};
    ASSERT_EQ(MI_VENC_GetChnAttr(0, &a), 0);
    EXPECT_EQ(a.stRcAttr.eRcMode, m.mode) << m.rc;
  }
  MEDIA_VENC_ATTR_S j{MEDIA_VENC_JPEG, MEDIA_RC_CBR, 1920, 1200, 1920, 1080, 60, 60, 60, 8000};
  // The snapshot channel ignores the new width and source rate. It still reads back 240 wide with
  // source rate 60, and its JPEG quality factor reads 80.
  ASSERT_EQ(HI_Media_Venc_CreateChn(2, &j), 0);
  j.u32Width = 640;
  j.u32SrcFrameRate = 30;
  ASSERT_EQ(HI_Media_Venc_SetAttr(2, &j), 0);
  MI_VENC_ChnAttr_t a{};
  ASSERT_EQ(MI_VENC_GetChnAttr(2, &a), 0);
  EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicWidth, 240u);
  EXPECT_EQ(a.stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateNum, 60u);
  MI_VENC_ParamJpeg_t jp{};
  ASSERT_EQ(MI_VENC_GetJpegParam(2, &jp), 0);
  EXPECT_EQ(jp.u32Qfactor, 80u);
  // A channel that does not exist: the SDK's code comes back.
  EXPECT_NE(HI_Media_Venc_SetAttr(5, &r), 0);
}

// --- scaler ---------------------------------------------------------------------------------------

TEST_F(MediaVideo, SubPortHeight540IsProgrammedAs538OnChannel0Only) {
  // Widths per port come first, then heights, then the 422 flag. Port 0 is 1920x1080, port 1 is
  // 960x538 and port 2 is 240x240.
  MEDIA_VPE_PORT_S ports{{1920, 960, 240}, {1080, 538, 240}, 0};
  ASSERT_EQ(HI_Media_Vpss_Start(0, 3, &ports), 0);
  struct Case {
    int32_t port;
    uint32_t h;
    MI_U16 expect;
  };
  // Only port 1 of channel 0, when asked for height 540, is programmed as 538. Height 360 on port
  // 1 passes unchanged, and ports 0 and 2 keep 540. Width 960 is applied as given in every case.
  for (const Case& c : {Case{1, 540, 538}, Case{1, 360, 360}, Case{0, 540, 540}, Case{2, 540, 540}}) {
    ASSERT_EQ(HI_Media_Vpss_SetChannelRes(0, c.port, 960, c.h), 0);
    MI_VPE_PortMode_t mode{};
    ASSERT_EQ(MI_VPE_GetPortMode(0, c.port, &mode), 0);
    EXPECT_EQ(mode.u16Height, c.expect) << "port " << c.port << " height " << c.h;
    EXPECT_EQ(mode.u16Width, 960);
  }
  ASSERT_EQ(HI_Media_Vpss_Stop(0, 3), 0);
  // Stopping again: the "no channel" code counts as success for ports and destruction, but
  // the stop itself is reported.
  EXPECT_EQ(HI_Media_Vpss_Stop(0, 3), 0);
  MI_VPE_ChannelPara_t p{};
  // The parameter read returns the no-channel value, so the first stop did destroy the channel.
  EXPECT_EQ(MI_VPE_GetChannelParam(0, &p), kVpeNoChannel);
}

// --- input timing code ----------------------------------------------------------------------------

TEST(MediaTimingCode, TableOfInputs) {
  struct Case {
    uint32_t w, h, f;
    int32_t s, code;
  };
  // The rows show which inputs share a code. 1920x1080 at 59 gives 12, like 60. 1280x720 gives 8
  // at 24 or 60, 7 at 25 or 50, and 28 at 59. 720x576 gives 13 with scan 0 and 12 with scan 1.
  // 1364 and 1366 wide both give 19. 1000x500, which matches no listed size, falls back to 12.
  const Case cases[] = {
      {1920, 1080, 24, 0, 4},  {1920, 1080, 25, 0, 5},  {1920, 1080, 30, 0, 6},  {1920, 1080, 50, 0, 11},
      {1920, 1080, 60, 0, 12}, {1920, 1080, 60, 1, 12}, {1920, 1080, 59, 0, 12}, {1920, 540, 50, 1, 9},
      {1920, 540, 30, 1, 10},  {1920, 540, 60, 0, 10},  {1280, 720, 24, 0, 8},   {1280, 720, 60, 0, 8},
      {1280, 720, 25, 0, 7},   {1280, 720, 50, 0, 7},   {1280, 720, 59, 0, 28},  {720, 576, 50, 0, 13},
      {720, 576, 50, 1, 12},   {720, 288, 50, 1, 13},   {1440, 288, 50, 1, 13},  {1440, 288, 50, 0, 12},
      {720, 480, 60, 0, 14},   {720, 240, 60, 1, 14},   {1440, 240, 60, 1, 14},  {640, 480, 60, 0, 15},
      {800, 600, 60, 0, 16},   {1024, 768, 60, 0, 17},  {1280, 1024, 60, 0, 18}, {1364, 768, 60, 0, 19},
      {1366, 768, 60, 0, 19},  {1440, 900, 60, 0, 20},  {1280, 800, 60, 0, 21},  {1680, 1048, 60, 0, 22},
      {1680, 1050, 60, 0, 22}, {1600, 1200, 60, 0, 24}, {1920, 1200, 60, 0, 25}, {2560, 1440, 60, 0, 26},
      {1000, 500, 60, 0, 12},
  };
  for (const Case& c : cases) {
    int32_t code = 28;
    EXPECT_EQ(Main_Media_INTF4HW(c.w, c.h, c.f, c.s, &code), 0);
    EXPECT_EQ(code, c.code) << c.w << "x" << c.h << "@" << c.f << " scan " << c.s;
  }
}

TEST_F(MediaVideo, ViStartStoresTheTimingCodeAndRefusesUnknownInterfacesBeforeAnySdkCall) {
  // Interface modes 0, 5 and -1 are refused, and the call counter proves the refusal comes before
  // any SDK call. Mode 4, used below, is accepted.
  for (int32_t mode : {0, 5, -1}) {
    MEDIA_VI_ATTR_S vi{mode, 1280, 720, 2, 60, 60};
    const uint64_t before = misim::CallCount();
    EXPECT_EQ(HI_Media_Vi_Start(0, 0, 0, &vi), -1) << mode;
    EXPECT_EQ(misim::CallCount(), before) << "mode " << mode << " reached the SDK";
  }
  // With 1280x720 at 59, the start replaces input format 3 with 28, the same code the timing table
  // gives for that input.
  mediatest::StoreTiming(1280, 720, 59);
  m_.stViAttr = MEDIA_VI_ATTR_S{4, 1280, 720, 2, 59, 59};
  m_.enInputFormat = 3;
  ASSERT_EQ(MAIN_Media_Vi_Statr(&m_, 0), 0);
  EXPECT_EQ(m_.enInputFormat, 28);
  ASSERT_EQ(MAIN_Media_Vi_Stop(&m_), 0);
  // Stopping a stopped input is an error the callers expect.
  EXPECT_NE(MAIN_Media_Vi_Stop(&m_), 0);
  // A second start with 1920x1080 at 60 stores 12, which matches the table row for that input.
  m_.stViAttr = MEDIA_VI_ATTR_S{4, 1920, 1080, 1, 60, 60};
  ASSERT_EQ(MAIN_Media_Vi_Statr(&m_, 1), 0);
  EXPECT_EQ(m_.enInputFormat, 12);
}

// --- fetch threads --------------------------------------------------------------------------------

TEST_F(MediaVideo, FetchThreadStartAndStopAreIdempotent) {
  MEDIA_VENC_ATTR_S r{MEDIA_VENC_H264, MEDIA_RC_CBR, 1920, 1200, 640, 360, 30, 30, 30, 1000};
  ASSERT_EQ(HI_Media_Venc_CreateChn(1, &r), 0);
  EXPECT_EQ(HI_Media_Venc_Stop(1), 0) << "stopping a stopped channel";
  ASSERT_EQ(HI_Media_Venc_Start(1), 0);
  // The thread handle is kept to show that a second start reuses the running fetch thread instead
  // of creating another.
  const pthread_t first = g_thread[1];
  EXPECT_EQ(HI_Media_Venc_Start(1), 0);
  EXPECT_TRUE(pthread_equal(first, g_thread[1])) << "a second thread was started";
  EXPECT_EQ(g_bStart[1].load(), 1);
  // The thread wakes at least every 100 ms, so the stop ends it although no picture comes.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(HI_Media_Venc_Stop(1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(g_bStart[1].load(), 0);
  EXPECT_EQ(HI_Media_Venc_Stop(1), 0);
  // The thread gave its descriptor back.
  EXPECT_EQ(MI_VENC_CloseFd(1), -1);
}

// --- teardown -------------------------------------------------------------------------------------

TEST_F(MediaVideo, TeardownOfAFullChainLeavesNothingBehind) {
  // The snapshot record keeps its default, so the chain builds all three encoders. After
  // MAIN_Media_Stop every encoder is destroyed and unbound, and the scaler input is unbound too.
  m_.stMainVencAttr = MEDIA_VENC_ATTR_S{MEDIA_VENC_H264, MEDIA_RC_VBR, 1920, 1200, 640, 360, 30, 30, 30, 1000};
  m_.stSubVencAttr = MEDIA_VENC_ATTR_S{MEDIA_VENC_H264, MEDIA_RC_VBR, 1920, 1200, 320, 180, 30, 30, 30, 500};
  ASSERT_NO_FATAL_FAILURE(mediatest::BuildChain(m_, 640, 360, 30, nullptr));
  ASSERT_EQ(MAIN_Media_Stop(&m_), 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(g_bStart[c].load(), 0);
    MI_VENC_ChnAttr_t a;
    EXPECT_NE(MI_VENC_GetChnAttr(c, &a), 0) << "channel " << c << " still exists";
    // Encoder destination ports are given as module, device, channel and port. Channel 2 is looked
    // up on device 1 and the others on device 0.
    MI_SYS_ChnPort_t dst{E_MI_MODULE_ID_VENC, c == 2 ? 1u : 0u, static_cast<MI_U32>(c), 0}, src{};
    EXPECT_NE(MI_SYS_GetBindbyDest(&dst, &src), 0) << "channel " << c << " still bound";
  }
  MI_SYS_ChnPort_t vpeIn{E_MI_MODULE_ID_VPE, 0, 0, 0}, src{};
  EXPECT_NE(MI_SYS_GetBindbyDest(&vpeIn, &src), 0);
  MI_VPE_ChannelPara_t p{};
  EXPECT_EQ(MI_VPE_GetChannelParam(0, &p), kVpeNoChannel);
  // The same chain builds again.
  ASSERT_NO_FATAL_FAILURE(mediatest::BuildChain(m_, 640, 360, 30, nullptr));
  ASSERT_EQ(MAIN_Media_Stop(&m_), 0);
}

// Three states are taken down in turn: nothing built; input and scaler bound with no encoder; and
// those two plus a running sub encoder alone.
TEST_F(MediaVideo, TeardownWithUnitsMissing) {
  // Nothing built at all: the input stop fails and is reported.
  EXPECT_EQ(MAIN_Media_Stop(&m_), -1);
  // A build that failed after the scaler: no encoders exist. The input and the scaler still
  // come down, so the next build can create them again.
  mediatest::StoreTiming(640, 360, 30);
  m_.stViAttr = MEDIA_VI_ATTR_S{4, 640, 360, 2, 30, 30};
  ASSERT_EQ(MAIN_Media_Vi_Statr(&m_, 0), 0);
  MEDIA_VPE_PORT_S ports{{640, 320, 240}, {360, 180, 240}, 0};
  ASSERT_EQ(HI_Media_Vpss_Start(0, 3, &ports), 0);
  ASSERT_EQ(HI_Media_VI_BindVpss(0, 0, 0, 0), 0);
  EXPECT_EQ(MAIN_Media_Stop(&m_), 0);
  MI_VPE_ChannelPara_t p{};
  EXPECT_EQ(MI_VPE_GetChannelParam(0, &p), kVpeNoChannel);
  // The input start and the scaler creation only succeed again if the previous stop removed both.
  ASSERT_EQ(MAIN_Media_Vi_Statr(&m_, 0), 0) << "input left enabled";
  ASSERT_EQ(HI_Media_Vpss_Start(0, 3, &ports), 0) << "scaler left created";
  // Only the sub encoder exists and its fetch thread runs.
  MEDIA_VENC_ATTR_S sub{MEDIA_VENC_H264, MEDIA_RC_VBR, 1920, 1200, 320, 180, 30, 30, 30, 500};
  ASSERT_EQ(HI_Media_Venc_CreateChn(1, &sub), 0);
  ASSERT_EQ(HI_Media_Venc_Start(1), 0);
  // The stop clears the sub channel's start flag and destroys the channel, even though channels 0
  // and 2 were never created.
  EXPECT_EQ(MAIN_Media_Stop(&m_), 0);
  EXPECT_EQ(g_bStart[1].load(), 0);
  MI_VENC_ChnAttr_t a;
  EXPECT_NE(MI_VENC_GetChnAttr(1, &a), 0);
}

}  // namespace
