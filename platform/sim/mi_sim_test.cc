// The media SDK stand-in on its own: bindings, the sensor mailbox, the stream discipline of
// the encoders, independent and resizable scaler ports, and the picture time stamp.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mi_snr.h"
#include "platform/mi_sys.h"
#include "platform/mi_venc.h"
#include "platform/mi_vif.h"
#include "platform/mi_vpe.h"
#include "platform/sim/mi_sim.h"
#include "platform/sim/replay_cache.h"

namespace {

using namespace std::chrono_literals;

// Builds a port from its fields in the order module, device, channel, port.
MI_SYS_ChnPort_t P(MI_ModuleId_e m, MI_U32 d, MI_U32 c, MI_U32 p) { return MI_SYS_ChnPort_t{m, d, c, p}; }

// Stores a timing in the mailbox as a bridge would. With support set, the state becomes 2, and
// MailboxFps returns fps when it lies in 1..120.
void StoreTiming(uint32_t w, uint32_t h, uint32_t fps, uint8_t support) {
  MI_SNR_CustVideoInfo_t info{};
  info.bsupport = support;
  info.u16VideoWidth = static_cast<MI_U16>(w);
  info.u16VideoHeight = static_cast<MI_U16>(h);
  info.u8VideoFps = static_cast<MI_U8>(fps);
  info.u32Width = w;
  info.u32Height = h;
  ASSERT_EQ(MI_SNR_CustFunction(0, MI_SNR_CUST_SET_VIDEO_INFO, sizeof info, &info, E_MI_SNR_CUSTDATA_TO_USER), 0);
}

TEST(MiSimSys, BindTableAcceptsTheChainTopologyOnly) {
  ASSERT_EQ(MI_SYS_Init(), 0);
  const MI_SYS_ChnPort_t vif = P(E_MI_MODULE_ID_VIF, 0, 0, 0);
  const MI_SYS_ChnPort_t vpeIn = P(E_MI_MODULE_ID_VPE, 0, 0, 0);
  const MI_SYS_ChnPort_t vpe1 = P(E_MI_MODULE_ID_VPE, 0, 0, 1);
  const MI_SYS_ChnPort_t venc = P(E_MI_MODULE_ID_VENC, 0, 3, 0);
  MI_SYS_ChnPort_t src{};
  // With no binding on the VPE input, the lookup reports that it does not exist.
  EXPECT_NE(MI_SYS_GetBindbyDest(&vpeIn, &src), 0);
  ASSERT_EQ(MI_SYS_BindChnPort2(&vif, &vpeIn, 60, 60, E_MI_SYS_BIND_TYPE_REALTIME, 0), 0);
  // The same destination is refused even from the same source, because a destination has only one
  // source.
  EXPECT_NE(MI_SYS_BindChnPort2(&vif, &vpeIn, 60, 60, E_MI_SYS_BIND_TYPE_REALTIME, 0), 0) << "destination bound twice";
  ASSERT_EQ(MI_SYS_GetBindbyDest(&vpeIn, &src), 0);
  EXPECT_EQ(src.eModId, E_MI_MODULE_ID_VIF);
  EXPECT_EQ(src.u32ChnId, 0u);
  // Port 1 is a separate output from port 0, so it can feed an encoder of its own.
  ASSERT_EQ(MI_SYS_BindChnPort2(&vpe1, &venc, 60, 60, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), 0);
  // Wrong direction, unknown module, bad bind type, null.
  EXPECT_NE(MI_SYS_BindChnPort2(&venc, &vpe1, 60, 60, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), 0);
  const MI_SYS_ChnPort_t ai = P(E_MI_MODULE_ID_AI, 0, 0, 0);
  // The AI port passes the range check, but AI is not part of the picture chain, so the bind is
  // refused as unsupported.
  EXPECT_NE(MI_SYS_BindChnPort2(&ai, &vpeIn, 60, 60, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), 0);
  // 9 lies outside the bind-type range.
  EXPECT_NE(MI_SYS_BindChnPort2(&vpe1, &venc, 60, 60, static_cast<MI_SYS_BindType_e>(9), 0), 0);
  EXPECT_NE(MI_SYS_BindChnPort2(nullptr, &venc, 60, 60, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), 0);
  // Unbinding needs the exact pair.
  EXPECT_NE(MI_SYS_UnBindChnPort(&vif, &venc), 0);
  EXPECT_EQ(MI_SYS_UnBindChnPort(&vpe1, &venc), 0);
  EXPECT_NE(MI_SYS_UnBindChnPort(&vpe1, &venc), 0);
  EXPECT_EQ(MI_SYS_UnBindChnPort(&vif, &vpeIn), 0);
  EXPECT_NE(MI_SYS_GetBindbyDest(&vpeIn, &src), 0);
  // The user depth 0 is within the queue depth 5. A user depth of 6 exceeds the queue depth and is
  // refused.
  EXPECT_EQ(MI_SYS_SetChnOutputPortDepth(&vpe1, 0, 5), 0);
  EXPECT_NE(MI_SYS_SetChnOutputPortDepth(&vpe1, 6, 5), 0);
}

TEST(MiSimSnr, MailboxKeepsStateAndLastVideoInfo) {
  MI_U32 n = 0;
  ASSERT_EQ(MI_SNR_QueryResCount(0, &n), 0);
  ASSERT_GE(n, 1u);
  MI_SNR_Res_t res{};
  ASSERT_EQ(MI_SNR_GetRes(0, 0, &res), 0);
  EXPECT_GT(res.stOutputSize.u16Width, 0);
  // n equals the table count, so it is one past the last valid index.
  EXPECT_NE(MI_SNR_GetRes(0, n, &res), 0);
  EXPECT_NE(MI_SNR_GetRes(1, 0, &res), 0) << "only pad 0 exists";

  // Support set gives state 2, and the later read returns the same fields.
  ASSERT_NO_FATAL_FAILURE(StoreTiming(1920, 1080, 60, 1));
  int32_t state = -1;
  ASSERT_EQ(MI_SNR_CustFunction(0, MI_SNR_CUST_GET_STATE, 4, &state, E_MI_SNR_CUSTDATA_TO_USER), 0);
  EXPECT_EQ(state, 2);
  MI_SNR_CustVideoInfo_t info{};
  ASSERT_EQ(MI_SNR_CustFunction(0, MI_SNR_CUST_GET_VIDEO_INFO, sizeof info, &info, E_MI_SNR_CUSTDATA_TO_USER), 0);
  EXPECT_EQ(info.bsupport, 1);
  EXPECT_EQ(info.u16VideoWidth, 1920);
  EXPECT_EQ(info.u16VideoHeight, 1080);
  EXPECT_EQ(info.u8VideoFps, 60);
  EXPECT_EQ(info.u32Height, 1080u);
  // An all-zero store with support clear drops the state to 0.
  ASSERT_NO_FATAL_FAILURE(StoreTiming(0, 0, 0, 0));
  ASSERT_EQ(MI_SNR_CustFunction(0, MI_SNR_CUST_GET_STATE, 4, &state, E_MI_SNR_CUSTDATA_TO_USER), 0);
  EXPECT_EQ(state, 0);
  // Short buffers and unknown commands are refused, nothing is overrun.
  uint8_t small[8] = {};
  // Eight bytes is shorter than the video info, so the size check refuses the call before any
  // copy.
  EXPECT_NE(MI_SNR_CustFunction(0, MI_SNR_CUST_GET_VIDEO_INFO, sizeof small, small, E_MI_SNR_CUSTDATA_TO_USER), 0);
  EXPECT_NE(MI_SNR_CustFunction(0, MI_SNR_CUST_SET_VIDEO_INFO, 23, &info, E_MI_SNR_CUSTDATA_TO_DRIVER), 0);
  EXPECT_NE(MI_SNR_CustFunction(0, 3, sizeof info, &info, E_MI_SNR_CUSTDATA_TO_USER), 0);
  // A null data pointer is refused before the command is looked at.
  EXPECT_NE(MI_SNR_CustFunction(0, MI_SNR_CUST_GET_STATE, 4, nullptr, E_MI_SNR_CUSTDATA_TO_USER), 0);
}

TEST(MiSimStamp, SurvivesScalingAndRejectsDamage) {
  const int w = 1280, h = 720;
  // A uniform grey picture, so only the stamp carries information.
  std::vector<uint8_t> y(static_cast<size_t>(w) * h, 90);
  const uint64_t t = 0x0000123456789ABCull;
  misim::WriteStamp(y.data(), w, w, h, t);
  uint64_t got = 0;
  ASSERT_TRUE(misim::ReadStamp(y.data(), w, w, h, &got));
  EXPECT_EQ(got, t);
  // Scaled down to the snapshot size.
  const int sw = 240, sh = 240;
  std::vector<uint8_t> s(static_cast<size_t>(sw) * sh);
  // Bilinear scaling from 1280x720 to 240x240 changes both the scale and the aspect ratio.
  // ReadStamp must still return the same value.
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_GRAY8, sw, sh, AV_PIX_FMT_GRAY8, SWS_BILINEAR, nullptr, nullptr, nullptr);
  ASSERT_NE(sws, nullptr);
  const uint8_t* sp[1] = {y.data()};
  const int ss[1] = {w};
  uint8_t* dp[1] = {s.data()};
  const int ds[1] = {sw};
  sws_scale(sws, sp, ss, 0, h, dp, ds);
  sws_freeContext(sws);
  ASSERT_TRUE(misim::ReadStamp(s.data(), sw, sw, sh, &got));
  EXPECT_EQ(got, t);
  // One flipped cell breaks the check word.
  std::memset(y.data() + static_cast<size_t>(h / 48) * w + w / 64, 250, 4);
  std::memset(y.data() + static_cast<size_t>(h / 48) * w + (w / 32) * 5 + w / 64 - 2, 0, 4);
  for (int line = 0; line < h / 24; ++line) {
    uint8_t* cell = y.data() + static_cast<size_t>(line) * w + (w / 32) * 3;
    for (int x = 0; x < w / 32; ++x) cell[x] = static_cast<uint8_t>(cell[x] > 125 ? 16 : 235);
  }
  EXPECT_FALSE(misim::ReadStamp(y.data(), w, w, h, &got));
  // The same buffer is read as a 16x16 picture, which ReadStamp refuses outright.
  EXPECT_FALSE(misim::ReadStamp(y.data(), w, 16, 16, &got)) << "too small to carry a stamp";
}

// A small running chain: input 640x360 at 30, scaler ports 0 (320x180) and 2 (240x240), an
// H.264 encoder on port 0 (channel 3) and a JPEG encoder on port 2 (channel 4).
class MiSimChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MI_SYS_Init(), 0);
    // The timing goes into the mailbox before capture is set up, so the input runs at 640x360 and
    // 30 from the start.
    ASSERT_NO_FATAL_FAILURE(StoreTiming(640, 360, 30, 1));
    MI_VIF_DevAttr_t dev{4, 3, 0, 2, 0, {}};
    ASSERT_EQ(MI_VIF_SetDevAttr(0, &dev), 0);
    ASSERT_EQ(MI_VIF_EnableDev(0), 0);
    MI_VIF_ChnPortAttr_t vp{};
    vp.stCapRect = {0, 0, 640, 360};
    vp.stDestSize = {640, 360};
    vp.ePixFormat = E_MI_SYS_PIXEL_FRAME_YUV422_UYVY;
    ASSERT_EQ(MI_VIF_SetChnPortAttr(0, 0, &vp), 0);
    ASSERT_EQ(MI_VIF_EnableChnPort(0, 0), 0);
    MI_VPE_ChannelAttr_t ca{};
    ca.u16MaxW = 640;
    ca.u16MaxH = 360;
    ca.ePixFmt = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    ca.eRunningMode = E_MI_VPE_RUN_REALTIME_MODE;
    ASSERT_EQ(MI_VPE_CreateChannel(0, &ca), 0);
    ASSERT_EQ(MI_VPE_StartChannel(0), 0);
    // Port modes are set before the ports are enabled. SetPort asserts, so a failure inside it
    // ends SetUp as well.
    SetPort(0, 320, 180);
    SetPort(2, 240, 240);
    ASSERT_EQ(MI_VPE_EnablePort(0, 0), 0);
    ASSERT_EQ(MI_VPE_EnablePort(0, 2), 0);
    MI_VENC_ChnAttr_t a{};
    a.stVeAttr.eType = E_MI_VENC_MODTYPE_H264E;
    a.stVeAttr.stAttrH264e = MI_VENC_AttrH26x_t{640, 360, 640 * 360, 0, 1, 320, 180, 0, 0};
    a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264CBR;
    a.stRcAttr.stAttrH264Cbr = MI_VENC_AttrCbr_t{10, 1, 30, 1, 300000, 1};
    ASSERT_EQ(MI_VENC_CreateChn(3, &a), 0);
    MI_VENC_ChnAttr_t j{};
    j.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    j.stVeAttr.stAttrJpeg = MI_VENC_AttrJpeg_t{640, 360, 0, 1, 240, 240, 0, 0};
    j.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
    j.stRcAttr.stAttrMjpegFixQp = MI_VENC_AttrMjpegFixQp_t{30, 1, 80};
    ASSERT_EQ(MI_VENC_CreateChn(4, &j), 0);
    // 9 lies outside the VENC device range checked by ValidPort. If GetChnDevid left either value
    // untouched, the binds below would fail.
    MI_U32 dev3 = 9, dev4 = 9;
    ASSERT_EQ(MI_VENC_GetChnDevid(3, &dev3), 0);
    ASSERT_EQ(MI_VENC_GetChnDevid(4, &dev4), 0);
    // vpeIn and vpe0 are the same port. The table tells the two apart only by the side they sit
    // on, source or destination.
    const MI_SYS_ChnPort_t vif = P(E_MI_MODULE_ID_VIF, 0, 0, 0), vpeIn = P(E_MI_MODULE_ID_VPE, 0, 0, 0);
    const MI_SYS_ChnPort_t vpe0 = P(E_MI_MODULE_ID_VPE, 0, 0, 0), vpe2 = P(E_MI_MODULE_ID_VPE, 0, 0, 2);
    const MI_SYS_ChnPort_t e3 = P(E_MI_MODULE_ID_VENC, dev3, 3, 0), e4 = P(E_MI_MODULE_ID_VENC, dev4, 4, 0);
    // The VIF binding uses channel 0 port 0 as a destination, and the next one uses it as a
    // source. There is no clash, because uniqueness is checked on destinations only.
    ASSERT_EQ(MI_SYS_BindChnPort2(&vif, &vpeIn, 60, 60, E_MI_SYS_BIND_TYPE_REALTIME, 0), 0);
    ASSERT_EQ(MI_SYS_BindChnPort2(&vpe0, &e3, 60, 60, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), 0);
    ASSERT_EQ(MI_SYS_BindChnPort2(&vpe2, &e4, 60, 60, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), 0);
  }
  // Results are ignored because a test may already have stopped or destroyed these channels.
  // Receiving is stopped before each channel is destroyed.
  void TearDown() override {
    for (MI_VENC_CHN c : {3u, 4u}) {
      MI_VENC_StopRecvPic(c);
      MI_VENC_DestroyChn(c);
    }
    MI_VIF_DisableChnPort(0, 0);
    MI_VIF_DisableDev(0);
    MI_VPE_StopChannel(0);
    MI_VPE_DestroyChannel(0);
  }
  static void SetPort(MI_U32 port, MI_U16 w, MI_U16 h) {
    MI_VPE_PortMode_t m{};
    m.u16Width = w;
    m.u16Height = h;
    m.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    ASSERT_EQ(MI_VPE_SetPortMode(0, port, &m), 0);
  }
  // Waits until a stream is ready on the channel's descriptor.
  static bool Readable(int fd, int ms) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    // Splits the milliseconds into seconds and microseconds; for example, 2500 becomes {2,
    // 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Only one descriptor is in the set, so a result of 1 means it is ready. A timeout or an error
    // gives false.
    return select(fd + 1, &r, nullptr, nullptr, &tv) == 1;
  }
  struct Got {
    std::vector<uint8_t> bytes;
    bool key;
  };
  // Queries the pack count first to size the array, because GetStream refuses too few slots. All
  // packs are joined into one buffer, and the result is false when nothing waits.
  static bool Read(MI_VENC_CHN c, Got* g) {
    MI_VENC_ChnStat_t st{};
    if (MI_VENC_Query(c, &st) != 0 || st.u32CurPacks == 0) return false;
    std::vector<MI_VENC_Pack_t> packs(st.u32CurPacks);
    MI_VENC_Stream_t s{};
    s.pstPack = packs.data();
    s.u32PackCount = st.u32CurPacks;
    if (MI_VENC_GetStream(c, &s, 1000) != 0) return false;
    g->bytes.clear();
    for (MI_U32 i = 0; i < s.u32PackCount; ++i) g->bytes.insert(g->bytes.end(), packs[i].pu8Addr, packs[i].pu8Addr + packs[i].u32Len);
    g->key = s.bKeyFrame != 0;
    return MI_VENC_ReleaseStream(c, &s) == 0;
  }
};

TEST_F(MiSimChain, StreamDisciplineDescriptorAndReceiveLimits) {
  const int fd = MI_VENC_GetFd(3);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd, 200)) << "readable before the encoder receives";
  // A limit of two waiting streams is set before receiving starts, so the backlog check further
  // down expects exactly two.
  ASSERT_EQ(MI_VENC_SetMaxStreamCnt(3, 2), 0);
  ASSERT_EQ(MI_VENC_StartRecvPic(3), 0);
  ASSERT_TRUE(Readable(fd, 5000));
  MI_VENC_ChnStat_t st{};
  ASSERT_EQ(MI_VENC_Query(3, &st), 0);
  ASSERT_GE(st.u32CurPacks, 3u) << "SPS, PPS and the slice of the first key frame";
  std::vector<MI_VENC_Pack_t> packs(st.u32CurPacks);
  MI_VENC_Stream_t s{};
  s.pstPack = packs.data();
  // One slot is fewer than the stream's packs, so the call fails and the stream stays queued for
  // the next call.
  s.u32PackCount = 1;
  EXPECT_NE(MI_VENC_GetStream(3, &s, 0), 0) << "too few pack slots";
  s.u32PackCount = st.u32CurPacks;
  ASSERT_EQ(MI_VENC_GetStream(3, &s, 0), 0);
  EXPECT_TRUE(s.bKeyFrame);
  // The first pack begins with an Annex B start code and has NAL type 7, the SPS.
  EXPECT_EQ(std::memcmp(packs[0].pu8Addr, "\0\0\0\1", 4), 0);
  EXPECT_EQ(packs[0].stDataType.enH264EType, 7u);
  EXPECT_TRUE(packs[st.u32CurPacks - 1].bFrameEnd);
  // The time stamp is in microseconds on the NowUs clock, so it cannot lie in the future.
  EXPECT_GT(packs[0].u64PTS, 0u);
  EXPECT_LE(packs[0].u64PTS, misim::NowUs());
  MI_VENC_Stream_t again = s;
  // The stream is still held, so a second read fails until it is released.
  EXPECT_NE(MI_VENC_GetStream(3, &again, 0), 0) << "a second read before the release";
  MI_VENC_Stream_t wrong = s;
  // A release must match the sequence of the stream handed out, and a second release of the same
  // stream fails.
  wrong.u32Seq += 1;
  EXPECT_NE(MI_VENC_ReleaseStream(3, &wrong), 0);
  ASSERT_EQ(MI_VENC_ReleaseStream(3, &s), 0);
  EXPECT_NE(MI_VENC_ReleaseStream(3, &s), 0) << "released twice";
  // Nobody reads for a while: at most two streams wait, the rest is dropped and counted.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(MI_VENC_Query(3, &st), 0);
  EXPECT_EQ(st.u32LeftStreamFrames, 2u);
  misim::VencStats vs{};
  ASSERT_TRUE(misim::GetVencStats(3, &vs));
  EXPECT_GT(vs.u64DroppedOutput + vs.u64DroppedInput, 10u);
  misim::CaptureStats cs{};
  ASSERT_TRUE(misim::GetCaptureStats(&cs));
  EXPECT_GT(cs.u64Captured, 20u);
  ASSERT_EQ(MI_VENC_StopRecvPic(3), 0);
  // Receiving is stopped before the reset, so no new stream can arrive after it.
  ASSERT_EQ(MI_VENC_ResetChn(3), 0);
  EXPECT_FALSE(Readable(fd, 0)) << "a reset clears the waiting streams";
  EXPECT_EQ(MI_VENC_CloseFd(3), 0);
  // The first close gives up the descriptor, and the second finds none and returns -1.
  EXPECT_EQ(MI_VENC_CloseFd(3), -1);
  // The JPEG channel: a limit of two pictures gives exactly two, then it stops by itself.
  MI_VENC_RecvPicParam_t two{2};
  ASSERT_EQ(MI_VENC_StartRecvPicEx(4, &two), 0);
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(MI_VENC_Query(4, &st), 0);
  EXPECT_EQ(st.u32LeftStreamFrames, 2u);
  Got g;
  ASSERT_TRUE(Read(4, &g));
  // Bytes 0xFF 0xD8 are the JPEG start-of-image marker.
  EXPECT_EQ(g.bytes[0], 0xFF);
  EXPECT_EQ(g.bytes[1], 0xD8);
  ASSERT_TRUE(Read(4, &g));
  // Both pictures have been read and no third is made, so Query reports no packs.
  EXPECT_FALSE(Read(4, &g));
  EXPECT_NE(MI_VENC_DestroyChn(99), 0);
}

TEST_F(MiSimChain, PortsScaleIndependentlyAndResizeWhileRunning) {
  ASSERT_EQ(MI_VENC_StartRecvPic(3), 0);
  ASSERT_EQ(MI_VENC_StartRecvPic(4), 0);
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  // Feeds one stream to the decoder and keeps the size of the last frame it yields. It returns
  // false when the decoder holds the picture back.
  auto decodeSize = [&](const Got& g, int* w, int* h) {
    av_new_packet(pkt, static_cast<int>(g.bytes.size()));
    std::memcpy(pkt->data, g.bytes.data(), g.bytes.size());
    bool any = false;
    if (avcodec_send_packet(ctx, pkt) == 0) {
      while (avcodec_receive_frame(ctx, fr) == 0) {
        *w = fr->width;
        *h = fr->height;
        any = true;
      }
    }
    av_packet_unref(pkt);
    return any;
  };
  const int fd = MI_VENC_GetFd(3);
  Got g;
  int w = 0, h = 0;
  ASSERT_TRUE(Readable(fd, 5000));
  ASSERT_TRUE(Read(3, &g));
  ASSERT_TRUE(decodeSize(g, &w, &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  // Resize port and encoder while everything runs.
  ASSERT_NO_FATAL_FAILURE(SetPort(0, 480, 270));
  MI_VENC_ChnAttr_t a{};
  ASSERT_EQ(MI_VENC_GetChnAttr(3, &a), 0);
  a.stVeAttr.stAttrH264e.u32PicWidth = 480;
  a.stVeAttr.stAttrH264e.u32PicHeight = 270;
  ASSERT_EQ(MI_VENC_StopRecvPic(3), 0);
  ASSERT_EQ(MI_VENC_SetChnAttr(3, &a), 0);
  ASSERT_EQ(MI_VENC_StartRecvPic(3), 0);
  MI_VPE_PortMode_t pm{};
  ASSERT_EQ(MI_VPE_GetPortMode(0, 0, &pm), 0);
  EXPECT_EQ(pm.u16Width, 480);
  bool resized = false;
  // Pictures at the old size that are already queued come out first, so up to 60 are read looking
  // for 480x270.
  for (int i = 0; i < 60 && !resized; ++i) {
    if (!Readable(fd, 2000) || !Read(3, &g)) continue;
    if (decodeSize(g, &w, &h) && w == 480 && h == 270) resized = true;
  }
  EXPECT_TRUE(resized) << "last decoded size " << w << "x" << h;
  // The codec of a channel is fixed.
  a.stVeAttr.eType = E_MI_VENC_MODTYPE_H265E;
  a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H265CBR;
  EXPECT_NE(MI_VENC_SetChnAttr(3, &a), 0);
  // The JPEG channel on port 2 stays at 240x240 throughout.
  const int jfd = MI_VENC_GetFd(4);
  ASSERT_TRUE(Readable(jfd, 5000));
  ASSERT_TRUE(Read(4, &g));
  const AVCodec* jdec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* jctx = avcodec_alloc_context3(jdec);
  ASSERT_EQ(avcodec_open2(jctx, jdec, nullptr), 0);
  av_new_packet(pkt, static_cast<int>(g.bytes.size()));
  std::memcpy(pkt->data, g.bytes.data(), g.bytes.size());
  ASSERT_EQ(avcodec_send_packet(jctx, pkt), 0);
  av_packet_unref(pkt);
  ASSERT_EQ(avcodec_receive_frame(jctx, fr), 0);
  EXPECT_EQ(fr->width, 240);
  EXPECT_EQ(fr->height, 240);
  uint64_t stamp = 0;
  // The stamp written at capture must survive scaling to 240x240 and JPEG coding.
  EXPECT_TRUE(misim::ReadStamp(fr->data[0], fr->linesize[0], fr->width, fr->height, &stamp));
  avcodec_free_context(&jctx);
  MI_VENC_CloseFd(3);
  MI_VENC_CloseFd(4);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

// The replay cache keeps the most recently used GOPs within both of its limits.
TEST(ReplayCache, LeastRecentlyUsedGoesFirstWithinEntriesAndBytes) {
  // The cache holds at most 3 entries and 100 bytes.
  misim::ReplayCache<int> cache(3, 100);
  auto v = [](int x) { return std::make_shared<const int>(x); };
  cache.Store("a", v(1), 10);
  cache.Store("b", v(2), 10);
  cache.Store("c", v(3), 10);
  // Find refreshes recency, so the least recently used order becomes b, c, a.
  ASSERT_TRUE(cache.Find("a"));  // now the most recently used
  cache.Store("d", v(4), 10);    // four entries: b goes
  EXPECT_FALSE(cache.Find("b"));
  EXPECT_TRUE(cache.Find("a") && cache.Find("c") && cache.Find("d"));
  // The byte total is a, c and d at 10 bytes each, 30 in all.
  EXPECT_EQ(cache.Bytes(), 30u);

  // The total becomes 30 - 10 + 20 = 40, and c becomes the most recently used.
  cache.Store("c", v(33), 20);  // replaced, not doubled
  EXPECT_EQ(*cache.Find("c"), 33);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Bytes(), 40u);

  // Before this store the order is a, d, c, with 40 bytes. Adding 75 gives 115. Dropping a leaves
  // 105 and dropping d leaves 95, so c and e remain.
  cache.Store("e", v(5), 75);  // 115 bytes: the least recently used go until 100 hold
  EXPECT_LE(cache.Bytes(), 100u);
  EXPECT_TRUE(cache.Find("e"));
  EXPECT_FALSE(cache.Find("a"));
  EXPECT_FALSE(cache.Find("d"));
  EXPECT_EQ(*cache.Find("c"), 33);

  // 101 bytes exceeds the limit on its own. The entry is not stored, and c and e stay, so the size
  // is still 2.
  cache.Store("huge", v(6), 101);  // never fits: not kept, nothing else dropped
  EXPECT_FALSE(cache.Find("huge"));
  EXPECT_EQ(cache.Size(), 2u);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
}

// Replay mode: the channel codes one GOP live, then replays it with live time stamps. Every
// picture must decode (including across the switch), key frames keep the GOP distance, a
// key-frame request is honoured, and a new setting is coded anew (and a known one replayed at
// once from the cache).
TEST_F(MiSimChain, ReplayKeepsGopDecodesAndFollowsSettings) {
  misim::SetVencMode(misim::VencMode::kReplay);
  misim::ClearVencReplayCache();
  // The destructor restores auto mode and empties the cache even when an ASSERT leaves the test
  // early.
  struct Restore {
    ~Restore() {
      misim::SetVencMode(misim::VencMode::kAuto);
      misim::ClearVencReplayCache();
    }
  } restore;
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  int decodeErrors = 0;
  // Counts a refused packet or a frame flagged as damaged as a decode error. Returns the number of
  // frames the packet produced.
  auto decode = [&](const Got& g, int* w, int* h) {
    av_new_packet(pkt, static_cast<int>(g.bytes.size()));
    std::memcpy(pkt->data, g.bytes.data(), g.bytes.size());
    int frames = 0;
    if (avcodec_send_packet(ctx, pkt) != 0) ++decodeErrors;
    while (avcodec_receive_frame(ctx, fr) == 0) {
      if (fr->decode_error_flags != 0 || (fr->flags & AV_FRAME_FLAG_CORRUPT)) ++decodeErrors;
      *w = fr->width;
      *h = fr->height;
      ++frames;
    }
    av_packet_unref(pkt);
    return frames;
  };
  struct Pic {
    std::vector<uint8_t> bytes;
    bool key;
    uint64_t pts;
    bool replayed;
    // Bytes not in filler NAL units, used for the rate check below.
    size_t sent;  // bytes of the units a publisher sends (not the filler)
  };
  const int fd = MI_VENC_GetFd(3);
  // Works like Read, but also takes the PTS from the first pack and samples VencReplaying when the
  // picture is read.
  auto next = [&](Pic* p) {
    MI_VENC_ChnStat_t st{};
    if (!Readable(fd, 3000) || MI_VENC_Query(3, &st) != 0 || st.u32CurPacks == 0) return false;
    std::vector<MI_VENC_Pack_t> packs(st.u32CurPacks);
    MI_VENC_Stream_t s{};
    s.pstPack = packs.data();
    s.u32PackCount = st.u32CurPacks;
    if (MI_VENC_GetStream(3, &s, 1000) != 0) return false;
    p->bytes.clear();
    p->sent = 0;
    for (MI_U32 i = 0; i < s.u32PackCount; ++i) {
      p->bytes.insert(p->bytes.end(), packs[i].pu8Addr, packs[i].pu8Addr + packs[i].u32Len);
      if (packs[i].stDataType.enH264EType != E_MI_VENC_H264E_NALU_FILLER) p->sent += packs[i].u32Len;
    }
    p->key = s.bKeyFrame != 0;
    p->pts = packs[0].u64PTS;
    p->replayed = misim::VencReplaying(3);
    return MI_VENC_ReleaseStream(3, &s) == 0;
  };
  ASSERT_EQ(MI_VENC_SetMaxStreamCnt(3, 8), 0);
  ASSERT_EQ(MI_VENC_StartRecvPic(3), 0);
  // GOP 10: GOPs are coded live until one holds the rate (the encoder's first GOP spends its
  // full rate buffer and may not), then that GOP is replayed; read until 25 pictures replayed.
  std::vector<Pic> pics;
  int w = 0, h = 0, decoded = 0;
  size_t first = 0;  // the first replayed picture
  // Stops after 100 pictures, or 25 pictures past the first replayed one.
  while (pics.size() < 100 && (first == 0 || pics.size() < first + 25)) {
    Pic p;
    ASSERT_TRUE(next(&p)) << "picture " << pics.size();
    // Replayed pictures must still carry live time, within 2 s of now, and strictly increase.
    EXPECT_NEAR(static_cast<double>(p.pts), static_cast<double>(misim::NowUs()), 2e6) << "live time stamp";
    if (!pics.empty()) {
      EXPECT_GT(p.pts, pics.back().pts);
    }
    decoded += decode(Got{p.bytes, p.key}, &w, &h);
    // A first index of 0 means none has been found yet. A replay starting at picture 0 would
    // therefore leave first at 0 and trip the ASSERT below.
    if (first == 0 && p.replayed) first = pics.size();
    pics.push_back(std::move(p));
  }
  ASSERT_GT(first, 0u) << "never replayed";
  EXPECT_EQ(first % 10, 0u) << "replay starts at a key frame";
  EXPECT_EQ(decodeErrors, 0);
  // One frame fewer is allowed because the decoder may still hold the last one.
  EXPECT_GE(decoded, static_cast<int>(pics.size()) - 1);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  for (size_t i = 0; i < pics.size(); ++i) {
    // Every tenth picture is a key frame, both live and replayed, including across the switch.
    EXPECT_EQ(pics[i].key, i % 10 == 0) << "picture " << i;
  }
  EXPECT_FALSE(pics[5].replayed);
  // The replayed pictures repeat the recorded GOP byte for byte.
  EXPECT_EQ(pics[first].bytes, pics[first + 10].bytes);
  EXPECT_EQ(pics[first + 3].bytes, pics[first + 23].bytes);
  EXPECT_NE(pics[first + 3].bytes, pics[first + 4].bytes);
  // The GOP that repeats holds the CBR rate: 300 kbit/s over 10 pictures at 30 per second.
  size_t gopBytes = 0;
  for (size_t i = first; i < first + 10; ++i) gopBytes += pics[i].sent;
  // 300000 / 8 = 37500 bytes per second. Times 10 gives 375000, divided by 30 gives 12500 bytes
  // per GOP, and times 103/100 gives a cap of 12875 bytes.
  EXPECT_LE(gopBytes, 300000 / 8 * 10 / 30 * 103 / 100) << "the replayed GOP spends more than the rate";

  // A key-frame request goes back to the GOP's key frame: one shows up where the GOP has none
  // (pictures already queued before the request may come first).
  ASSERT_EQ(MI_VENC_RequestIdr(3, 1), 0);
  // For example, after 57 pictures the next is at place 7 of its GOP.
  size_t pos = pics.size() % 10;  // place in the GOP of the next picture without a request
  bool honoured = false;
  for (int i = 0; i < 30 && !honoured; ++i) {
    Pic p;
    ASSERT_TRUE(next(&p));
    decode(Got{p.bytes, p.key}, &w, &h);
    // Every key frame must be the recorded GOP's key frame byte for byte. It counts as honoured
    // only at a place other than 0, and the picture after it is place 1.
    if (p.key) {
      EXPECT_EQ(p.bytes, pics[first].bytes);
      honoured = pos != 0;
      pos = 1;
    } else {
      pos = (pos + 1) % 10;
    }
  }
  EXPECT_TRUE(honoured) << "no key frame off the GOP's own places";
  EXPECT_EQ(decodeErrors, 0);

  // A new size is coded live again, then replayed; the old size comes back from the cache.
  auto resize = [&](MI_U16 nw, MI_U16 nh) {
    ASSERT_NO_FATAL_FAILURE(SetPort(0, nw, nh));
    MI_VENC_ChnAttr_t a{};
    ASSERT_EQ(MI_VENC_GetChnAttr(3, &a), 0);
    a.stVeAttr.stAttrH264e.u32PicWidth = nw;
    a.stVeAttr.stAttrH264e.u32PicHeight = nh;
    ASSERT_EQ(MI_VENC_StopRecvPic(3), 0);
    ASSERT_EQ(MI_VENC_SetChnAttr(3, &a), 0);
    ASSERT_EQ(MI_VENC_StartRecvPic(3), 0);
  };
  // Reads up to 60 pictures until one decodes at the wanted size. It reports whether that first
  // picture was already a replay.
  auto untilSize = [&](int ww, int hh, bool* replayedAtOnce) {
    for (int i = 0; i < 60; ++i) {
      Pic p;
      if (!next(&p)) continue;
      if (decode(Got{p.bytes, p.key}, &w, &h) > 0 && w == ww && h == hh) {
        *replayedAtOnce = p.replayed;
        return true;
      }
    }
    return false;
  };
  bool replayed = true;
  ASSERT_NO_FATAL_FAILURE(resize(480, 270));
  ASSERT_TRUE(untilSize(480, 270, &replayed));
  // The new size is coded live first.
  EXPECT_FALSE(replayed) << "a new setting is coded first";
  ASSERT_NO_FATAL_FAILURE(resize(320, 180));
  ASSERT_TRUE(untilSize(320, 180, &replayed));
  // 320x180 was recorded before, so it replays from the cache at once.
  EXPECT_TRUE(replayed) << "a known setting replays from the cache";
  MI_VENC_CloseFd(3);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

}  // namespace
