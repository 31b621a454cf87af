// Stream publisher and its application binding: slots, NAL unit intake with parameter-set
// capture, audio intake, the HDCP command unit, key-frame requests and stream information.
#include "media/audio.h"
#include "rtspserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "core/records.h"
#include "main_rtspserver.h"
#include "media/media.h"
#include "support/test_support.h"

namespace {

// Keeps a copy of each delivered unit's bytes beside its frame record, so a test can compare
// content after the sink call has returned without relying on the record's data pointer staying
// valid.
struct Seen {
  std::vector<uint8_t> data;
  RTSPSERVER_FRAME_S f;
};
// Filled by RecordVideo in delivery order, so index i is the i-th unit the publisher sent; SetUp
// empties both vectors before each test.
std::vector<Seen> g_video;
std::vector<Seen> g_audio;

// Stands in for the library's video observer once Observe has installed it; returning 0 reports
// the unit as taken.
int RecordVideo(void*, const RTSPSERVER_FRAME_S* f) {
  g_video.push_back({std::vector<uint8_t>(f->pu8Data, f->pu8Data + f->u32Len), *f});
  return 0;
}
int RecordAudio(void*, const RTSPSERVER_FRAME_S* f) {
  g_audio.push_back({std::vector<uint8_t>(f->pu8Data, f->pu8Data + f->u32Len), *f});
  return 0;
}

// Values Info reports as the stream's video and audio type: video 1 and 2 match the header's codec
// numbers (H.264, H.265), and audio 6 is AAC. Tests change them to make the settings disagree with
// the encoder, or to make audio sending fail (0).
uint32_t g_videoType = 1;
uint32_t g_audioType = 6;
// Kind 1 fills the video record; any other kind is treated as audio. Always returns 0, so the
// publisher never sees a failed lookup here.
int32_t Info(int32_t, int32_t kind, void* p) {
  if (kind == 1) {
    auto* v = static_cast<RTSPSERVER_VIDEO_INFO_S*>(p);
    *v = {1280, 720, 30, 4096, 0, 0, g_videoType};
  } else {
    auto* a = static_cast<RTSPSERVER_AUDIO_INFO_S*>(p);
    *a = {48000, 2, 0, 0, 0, 0, 131072, g_audioType};
  }
  return 0;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_video.clear();
    g_audio.clear();
    g_videoType = 1;
    g_audioType = 6;
    // Picks a port in 21000..29999 and retries up to 20 times while Init returns null, e.g.
    // because the port is taken. With pid 1000 the first try is 29999 - (13000 % 9000) = 25999,
    // and each retry moves it by 37.
    for (int attempt = 0; attempt < 20 && h_ == nullptr; ++attempt) {
      h_ = RtspServer_Init(static_cast<uint32_t>(30000 - 1 - (getpid() * 13 + attempt * 37) % 9000));
    }
    ASSERT_NE(h_, nullptr);
    // Init also publishes the handle through the global, which later tests expect to be cleared
    // again by DeInit.
    ASSERT_EQ(g_pstRtspserverAttr, h_);
    // Registered after Init so StartStream and frame sending can ask for the stream's video and
    // audio information.
    RtspServer_register(h_, Info);
  }
  // The DeInit test nulls h_ after releasing the publisher itself, so this call then gets a null
  // handle and must still return 0.
  void TearDown() override { EXPECT_EQ(RtspServer_DeInit(h_), 0); }

  // Replaces the library's observers of a slot by recorders.
  void Observe(int32_t id) {
    // Sinks exist only once StartStream has run, so Observe must follow it; the audio sink exists
    // only for streams started with audio.
    ASSERT_NE(h_->astStream[id].pstVideoSink, nullptr);
    h_->astStream[id].pstVideoSink->pfnFrame = RecordVideo;
    if (h_->astStream[id].pstAudioSink != nullptr) h_->astStream[id].pstAudioSink->pfnFrame = RecordAudio;
  }

  testsupport::TempBoardRoot root_;
  RTSPSERVER_ATTR_S* h_ = nullptr;
};

// Return codes traced here: StartStream gives 0 when it takes a slot, 1 when the slot is already
// in use and -1 for id 16 (one past the last slot); StopStream gives 1 for an unused slot;
// GetStreamInfo gives 1 for an unused slot and a count of 0 for a slot with no sessions.
TEST_F(PublisherTest, SlotsStartStopAndCount) {
  EXPECT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 1), 0);
  EXPECT_STREQ(h_->astStream[0].azPath, "live/main/av_stream");
  EXPECT_EQ(RtspServer_StartStream(h_, 0, "other", 0), 1);
  EXPECT_STREQ(h_->astStream[0].azName, "main/av_stream") << "a slot in use is left unchanged";
  EXPECT_EQ(RtspServer_StartStream(h_, 16, "x", 0), -1);
  EXPECT_EQ(RtspServer_StopStream(h_, 16), -1);
  EXPECT_EQ(RtspServer_StopStream(h_, 1), 1);
  int32_t n = -1;
  EXPECT_EQ(RtspServer_GetStreamInfo(h_, 0, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(RtspServer_GetStreamInfo(h_, 1, &n), 1);
  EXPECT_EQ(RtspServer_StopStream(h_, 0), 0);
  EXPECT_EQ(h_->astStream[0].bInUse, 0);
  EXPECT_EQ(h_->astStream[0].pstCallback, nullptr);
}

TEST_F(PublisherTest, VideoPacksAreSplitTypedAndCaptureParameterSets) {
  ASSERT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 0), 0);
  Observe(0);
  // Each unit keeps its four-byte start code, so the descriptors below are SPS 0..8, PPS 8..14,
  // SEI 14..20 and IDR 20..27.
  const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28,  // SPS
                                      0, 0, 0, 1, 0x68, 0xEE,              // PPS
                                      0, 0, 0, 1, 0x06, 0x05,              // SEI
                                      0, 0, 0, 1, 0x65, 0x88, 0x84};       // IDR
  RTSPSERVER_VPACK_S pack{};
  pack.pu8Addr = frame.data();
  pack.u32Len = static_cast<uint32_t>(frame.size());
  pack.u64PTS = 123456;
  pack.u32DataNum = 4;
  pack.astNalu[0] = {7, 0, 8};
  pack.astNalu[1] = {8, 8, 6};
  pack.astNalu[2] = {6, 14, 6};
  pack.astNalu[3] = {5, 20, 7};
  RTSPSERVER_VSTREAM_S st{42, 1, &pack, VIDEO_CODEC_H264};
  ASSERT_EQ(RtspServer_SendVFrame(h_, 0, &st), 0);
  ASSERT_EQ(g_video.size(), 4u);
  // The encoder's IDR type 5 comes out as NAL type 2; SPS, PPS and IDR are marked key but SEI is
  // not, and every unit carries the frame's PTS, sequence number and H.264 payload type 96.
  const uint32_t nal[] = {7, 8, 6, 2};
  const int32_t key[] = {1, 1, 0, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_video[i].f.u32NalType, nal[i]);
    EXPECT_EQ(g_video[i].f.bKey, key[i]);
    EXPECT_EQ(g_video[i].f.u32PayloadType, 96u);
    EXPECT_EQ(g_video[i].f.u64Pts, 123456u);
    EXPECT_EQ(g_video[i].f.u32Seq, 42u);
  }
  EXPECT_EQ(g_video[3].data, std::vector<uint8_t>(frame.begin() + 20, frame.end()));
  // The captured SPS is the 8-byte unit including its start code, as the memcmp from offset 0
  // shows.
  ASSERT_EQ(h_->astStream[0].u32SpsLen, 8u);
  EXPECT_EQ(std::memcmp(h_->astStream[0].au8Sps, frame.data(), 8), 0);
  EXPECT_EQ(h_->astStream[0].u32PpsLen, 6u);

  // The parameter-set getter hands out the captured sets instead of the defaults.
  RTSPSERVER_STREAM_CB_S* cb = h_->astStream[0].pstCallback;
  uint8_t sps[128], pps[128];
  uint32_t sl = 0, pl = 0;
  // The getter is reached through the callback record the slot received at StartStream.
  ASSERT_EQ(cb->stVideo.pfnGetParamSets(&cb->stVideo, sps, &sl, pps, &pl), 0);
  EXPECT_EQ(sl, 8u);
  EXPECT_EQ(pl, 6u);

  // Stop forgets them: the defaults come back after a restart.
  ASSERT_EQ(RtspServer_StopStream(h_, 0), 0);
  ASSERT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 0), 0);
  cb = h_->astStream[0].pstCallback;
  ASSERT_EQ(cb->stVideo.pfnGetParamSets(&cb->stVideo, sps, &sl, pps, &pl), 0);
  // After a stop and start the getter falls back to the 20-byte default SPS and the 8-byte default
  // PPS.
  EXPECT_EQ(sl, 20u);
  EXPECT_EQ(std::memcmp(sps, g_au8DefaultSps, 20), 0);
  EXPECT_EQ(pl, 8u);
}

TEST_F(PublisherTest, H265TypesAndUnknownTypeStopsTheCall) {
  g_videoType = 2;
  ASSERT_EQ(RtspServer_StartStream(h_, 1, "sub/av_stream", 0), 0);
  Observe(1);
  std::vector<uint8_t> buf(64, 0);
  RTSPSERVER_VPACK_S pack{};
  pack.pu8Addr = buf.data();
  pack.u32Len = 64;
  // VPS, SPS, PPS and prefix SEI pass through as 32, 33, 34 and 39; IDR 19 becomes 2 and trail 1
  // stays 1. Type 48 is unknown: sending stops there with -1, so the final unit is never sent.
  const uint32_t types[] = {32, 33, 34, 39, 19, 1, 48, 1};
  pack.u32DataNum = 8;
  for (uint32_t i = 0; i < 8; ++i) pack.astNalu[i] = {types[i], i * 8, 8};
  RTSPSERVER_VSTREAM_S st{1, 1, &pack, VIDEO_CODEC_H265};
  EXPECT_EQ(RtspServer_SendVFrame(h_, 1, &st), -1);
  ASSERT_EQ(g_video.size(), 6u) << "units before the unknown one stay sent";
  const uint32_t nal[] = {32, 33, 34, 39, 2, 1};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(g_video[i].f.u32NalType, nal[i]);
    // 98 is the H.265 payload type, against 96 for H.264.
    EXPECT_EQ(g_video[i].f.u32PayloadType, 98u);
  }
  EXPECT_EQ(h_->astStream[1].u32VpsLen, 8u);

  // Descriptors reaching outside their pack are refused, not read.
  g_video.clear();
  pack.u32DataNum = 1;
  // Offset 60 plus length 8 reaches byte 68 of a 64-byte pack.
  pack.astNalu[0] = {1, 60, 8};
  EXPECT_EQ(RtspServer_SendVFrame(h_, 1, &st), -1);
  EXPECT_TRUE(g_video.empty());
  // Unknown codec: nothing is sent, the call succeeds.
  st.enCodec = 3;
  pack.astNalu[0] = {1, 0, 8};
  EXPECT_EQ(RtspServer_SendVFrame(h_, 1, &st), 0);
  EXPECT_TRUE(g_video.empty());
}

// The settings may already name the next codec while the encoder still delivers the last one
// (a change in progress): each frame is published as the codec its encoder made it.
TEST_F(PublisherTest, FrameCodecComesFromTheFrameNotTheSettings) {
  g_videoType = 1;  // the settings say H.264
  ASSERT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 0), 0);
  Observe(0);
  const std::vector<uint8_t> unit = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01};
  RTSPSERVER_VPACK_S pack{};
  pack.pu8Addr = unit.data();
  pack.u32Len = static_cast<uint32_t>(unit.size());
  pack.u32DataNum = 1;
  // In H.265 the unit's first header byte 0x40 carries type 32 (VPS), which also makes the
  // publisher capture it as the slot's VPS.
  pack.astNalu[0] = {32, 0, pack.u32Len};  // an H.265 VPS; in H.264 terms an unknown type
  RTSPSERVER_VSTREAM_S st{5, 1, &pack, VIDEO_CODEC_H265};
  ASSERT_EQ(RtspServer_SendVFrame(h_, 0, &st), 0);
  ASSERT_EQ(g_video.size(), 1u);
  EXPECT_EQ(g_video[0].f.u32PayloadType, 98u);
  EXPECT_EQ(g_video[0].f.u32NalType, 32u);
  EXPECT_EQ(g_video[0].f.bKey, 1);
  EXPECT_EQ(h_->astStream[0].u32VpsLen, unit.size());
}

TEST_F(PublisherTest, FramesForMissingSlotsOrWithoutCallback) {
  std::vector<uint8_t> buf(16, 0);
  RTSPSERVER_VPACK_S pack{};
  pack.pu8Addr = buf.data();
  pack.u32Len = 16;
  pack.u32DataNum = 1;
  pack.astNalu[0] = {1, 0, 16};
  RTSPSERVER_VSTREAM_S st{1, 1, &pack, VIDEO_CODEC_H264};
  // An unused slot and a null handle are both silent successes; only a slot in use whose info
  // procedure was removed fails.
  EXPECT_EQ(RtspServer_SendVFrame(h_, 3, &st), 0) << "slot not in use";
  EXPECT_EQ(RtspServer_SendVFrame(nullptr, 0, &st), 0);
  ASSERT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 0), 0);
  // Clearing the info procedure after the stream started makes the next frame fail, so the
  // procedure is consulted while frames are sent and not only at start.
  RtspServer_register(h_, nullptr);
  EXPECT_EQ(RtspServer_SendVFrame(h_, 0, &st), -1);
}

TEST_F(PublisherTest, HdcpCommandUnit) {
  struct Case {
    uint32_t codec;
    uint8_t state;
    std::vector<uint8_t> unit;
    uint32_t nal;
  };
  // The last byte is the state plus 1 kept in 8 bits: 2 gives 3, 255 wraps to 0 and 0 gives 1. The
  // H.264 case uses the one-byte header 0x06 (type 6); the H.265 case uses the two-byte header
  // 0x4E 0x01 (type 39).
  const Case cases[] = {
      {1, 2, {0, 0, 0, 1, 0x06, 0xFF, 0xA5, 0x00, 3}, 6},
      {1, 255, {0, 0, 0, 1, 0x06, 0xFF, 0xA5, 0x00, 0}, 6},
      {2, 0, {0, 0, 0, 1, 0x4E, 0x01, 0xFF, 0xA5, 0x00, 1}, 39},
  };
  for (const Case& c : cases) {
    g_videoType = c.codec == 1 ? 2 : 1;  // the settings say otherwise: the encoder's codec counts
    ASSERT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 0), 0);
    Observe(0);
    g_video.clear();
    // The codec comes from the argument, so with the settings set to the other codec the payload
    // type still follows c.codec.
    EXPECT_EQ(RtspServer_SendVSEICmdFrame(h_, 0, c.codec, &c.state), 0);
    ASSERT_EQ(g_video.size(), 1u);
    EXPECT_EQ(g_video[0].data, c.unit);
    EXPECT_EQ(g_video[0].f.u32NalType, c.nal);
    EXPECT_EQ(g_video[0].f.bKey, 0);
    EXPECT_EQ(g_video[0].f.u64Pts, 0u);
    EXPECT_EQ(g_video[0].f.u32PayloadType, c.codec == 1 ? 96u : 98u);
    // Each case starts and stops the slot again, so the next case gets fresh sinks.
    ASSERT_EQ(RtspServer_StopStream(h_, 0), 0);
  }
}

TEST_F(PublisherTest, AudioFramesAacAndPcm) {
  ASSERT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 1), 0);
  Observe(0);
  uint8_t aac[20] = {0xFF, 0xF1};
  RTSPSERVER_AFRAME_S a{};
  a.apVirAddr[0] = aac;
  a.u32Len = sizeof aac;
  a.u64TimeStamp = 777;
  a.u32Seq = 9;
  EXPECT_EQ(RtspServer_SendAFrame(h_, 0, &a), 0);
  ASSERT_EQ(g_audio.size(), 1u);
  // AAC goes out with payload type 105 and keeps the frame's length and timestamp.
  EXPECT_EQ(g_audio[0].f.u32PayloadType, 105u);
  EXPECT_EQ(g_audio[0].f.u32Len, 20u);
  EXPECT_EQ(g_audio[0].f.u64Pts, 777u);
  g_audioType = 0;
  // With audio type 0 in the stream information, AAC frames are refused.
  EXPECT_EQ(RtspServer_SendAFrame(h_, 0, &a), -1);

  // PCM: channel 0, the output rate (little-endian) at L/2, and channel 1 for stereo.
  struct Case {
    int32_t mode;
    uint32_t expectLen;
  };
  // Input length L is 1024. Mono output is L bytes, stereo adds L/2 more (1536), which is channel
  // 1 read from byte 1024 of the 2048-byte buffer. Bytes 512..515 hold 44100 = 0xAC44 as 44 AC 00
  // 00.
  for (const Case c : {Case{0, 1024}, Case{1, 1536}}) {
    g_audio.clear();
    std::vector<uint8_t> pcm(2048, 0xAB);
    RTSPSERVER_AFRAME_S p{};
    p.apVirAddr[0] = pcm.data();
    p.u32Len = 1024;
    p.enSoundmode = c.mode;
    EXPECT_EQ(RtspServer_SendAPCMFrame(h_, 0, 44100, &p), 0);
    ASSERT_EQ(g_audio.size(), 1u);
    // PCM goes out with payload type 108, against 105 for AAC.
    EXPECT_EQ(g_audio[0].f.u32PayloadType, 108u);
    EXPECT_EQ(g_audio[0].f.u32Len, c.expectLen);
    EXPECT_EQ(g_audio[0].data[512], 0x44);
    EXPECT_EQ(g_audio[0].data[513], 0xAC);
    EXPECT_EQ(g_audio[0].data[514], 0x00);
    EXPECT_EQ(g_audio[0].data[515], 0x00);
  }
}

TEST_F(PublisherTest, RequestIdrSetsTheFlagOfMainAndSubOnly) {
  // The flags are globals shared with other tests, so they are zeroed first and flag 1 is zeroed
  // again at the end.
  g_bRequestIDR[0].store(0);
  g_bRequestIDR[1].store(0);
  ASSERT_EQ(RtspServer_StartStream(h_, 1, "sub/av_stream", 0), 0);
  ASSERT_EQ(RtspServer_StartStream(h_, 5, "five", 0), 0);
  RTSPSERVER_STREAM_CB_S* cb = h_->astStream[1].pstCallback;
  // The request on stream 1 reports -1 yet raises flag 1; stream 5 raises neither flag, as only
  // ids 0 and 1 have one.
  EXPECT_EQ(cb->stVideo.pfnRequestIdr(&cb->stVideo), -1);
  EXPECT_EQ(g_bRequestIDR[1].load(), 1);
  EXPECT_EQ(g_bRequestIDR[0].load(), 0);
  cb = h_->astStream[5].pstCallback;
  cb->stVideo.pfnRequestIdr(&cb->stVideo);
  EXPECT_EQ(g_bRequestIDR[0].load(), 0);
  g_bRequestIDR[1].store(0);
}

// Streams stop and start, and finally the publisher goes away, while a frame thread keeps
// delivering into the slot: every frame either lands in a live slot or is refused, none
// touches a freed observer or record (the sanitizer builds see any such access).
TEST_F(PublisherTest, StopsAndDeInitWhileFramesFlow) {
  ASSERT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", 1), 0);
  std::atomic<int> run{1};
  std::atomic<int> sent{0};
  // A copy of the handle: h_ is nulled after DeInit, while the thread keeps sending through this
  // pointer.
  RTSPSERVER_ATTR_S* const h = h_;
  // Each pass sends one H.264 IDR unit and one 32-byte PCM frame, so both the video and the audio
  // paths run against slots that are changing.
  std::thread frames([&] {
    std::vector<uint8_t> unit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    std::vector<uint8_t> pcm(64, 0);
    while (run.load()) {
      RTSPSERVER_VPACK_S pack{};
      pack.pu8Addr = unit.data();
      pack.u32Len = static_cast<uint32_t>(unit.size());
      pack.u32DataNum = 1;
      pack.astNalu[0] = {5, 0, static_cast<uint32_t>(unit.size())};
      RTSPSERVER_VSTREAM_S st{1, 1, &pack, VIDEO_CODEC_H264};
      RtspServer_SendVFrame(h, 0, &st);
      RTSPSERVER_AFRAME_S a{};
      a.apVirAddr[0] = pcm.data();
      a.u32Len = 32;
      RtspServer_SendAPCMFrame(h, 0, 48000, &a);
      sent.fetch_add(1);
    }
  });
  // Waits until the frame thread has finished n more passes; the cap of 20000 yields keeps a
  // stalled thread from hanging the test.
  auto framesPass = [&](int n) {
    const int target = sent.load() + n;
    for (int i = 0; i < 20000 && sent.load() < target; ++i) std::this_thread::yield();
  };
  for (int i = 0; i < 30; ++i) {
    framesPass(3);
    EXPECT_EQ(RtspServer_StopStream(h_, 0), 0);
    framesPass(3);
    // i % 2 alternates starting with and without audio, so the audio sink is created and removed
    // while PCM frames keep coming.
    EXPECT_EQ(RtspServer_StartStream(h_, 0, "main/av_stream", i % 2), 0);
  }
  framesPass(3);
  EXPECT_EQ(RtspServer_DeInit(h_), 0);
  h_ = nullptr;
  framesPass(3);
  run.store(0);
  frames.join();
  // DeInit must clear the global handle as well as release the publisher.
  EXPECT_EQ(g_pstRtspserverAttr, nullptr);
}

TEST(MainRtspServer, StreamInfoFromTheSettings) {
  testsupport::TempBoardRoot root;
  // Sets the global settings directly: main has enctype 1 and audio codec 1, sub keeps enctype 0
  // and audio codec 0.
  g_stConfigAttr.stMainAttr = STREAM_ATTR_S{};
  g_stConfigAttr.stMainAttr.u32Enctype = 1;
  g_stConfigAttr.stMainAttr.u32Width = 1920;
  g_stConfigAttr.stMainAttr.u32Height = 1080;
  g_stConfigAttr.stMainAttr.u32Fps = 60;
  g_stConfigAttr.stMainAttr.u32Videobitrate = 8192;
  g_stConfigAttr.stMainAttr.u32Audiocodec = 1;
  g_stConfigAttr.stMainAttr.u32Audiofreq = 44100;
  g_stConfigAttr.stMainAttr.u32Audioenable = 1;
  g_stConfigAttr.stSubAttr = STREAM_ATTR_S{};
  g_stConfigAttr.stSubAttr.u32Width = 640;
  g_stConfigAttr.stSubAttr.u32Audiocodec = 0;

  RTSPSERVER_VIDEO_INFO_S v{};
  EXPECT_EQ(MAIN_Rtspserver_StreamInfo(0, 1, &v), 0);
  EXPECT_EQ(v.u32Width, 1920u);
  EXPECT_EQ(v.u32FrameRate, 60u);
  EXPECT_EQ(v.u32BitRate, 8192u);
  // Settings enctype 1 maps to video type 2 (H.265), and enctype 0 (sub) maps to type 1 (H.264).
  EXPECT_EQ(v.enType, 2u);
  EXPECT_EQ(MAIN_Rtspserver_StreamInfo(1, 1, &v), 0);
  EXPECT_EQ(v.u32Width, 640u);
  EXPECT_EQ(v.enType, 1u);
  v.u32Width = 1;
  // Ids other than 0 and 1 still return 0 but leave the record as it was.
  EXPECT_EQ(MAIN_Rtspserver_StreamInfo(7, 1, &v), 0);
  EXPECT_EQ(v.u32Width, 1u) << "other ids leave the record untouched";

  // Audio comes from the media block: the formats follow the settings, the rate is the one the
  // capture runs at (not the configured u32Audiofreq).
  MAIN_Media_Audio_DefConfig(&g_stMainServerAttr.stMainMediaAttr);
  g_stMainServerAttr.stMainMediaAttr.stMainAudioAttr.u32SampleRate = 44100;
  g_stConfigAttr.stMainAttr.u32Audiofreq = 32000;
  RTSPSERVER_AUDIO_INFO_S a{};
  EXPECT_EQ(MAIN_Rtspserver_StreamInfo(0, 2, &a), 0);
  EXPECT_EQ(a.u32SampleRate, 44100u);
  EXPECT_EQ(a.u32Channels, 2u);
  EXPECT_EQ(a.u32BitRate, 131072u);
  EXPECT_EQ(a.enType, 6u) << "AAC";
  EXPECT_EQ(MAIN_Rtspserver_StreamInfo(1, 2, &a), 0);
  // Audio codec 0 in the sub settings gives type 7, against 6 for codec 1.
  EXPECT_EQ(a.enType, 7u) << "raw PCM";

  MAIN_RTSP_STREAM_S m{}, s{};
  // The defaults map main to id 0 with audio and sub to id 1 without, matching the names the
  // stream tests use.
  MAIN_RtspServer_DefConfig(&m, &s);
  EXPECT_EQ(m.s32StreamId, 0);
  EXPECT_STREQ(m.azName, "main/av_stream");
  EXPECT_EQ(m.bAudio, 1);
  EXPECT_EQ(s.s32StreamId, 1);
  EXPECT_STREQ(s.azName, "sub/av_stream");
  EXPECT_EQ(s.bAudio, 0);
}

// The media side's part of the binding, recording what the binding asks of it.
struct FakeMediaSide {
  // All members are static so the plain function pointers in kFakeMediaOps can reach them.
  static inline std::atomic<int> hasSource{0};
  static inline int detaches = 0;
  static inline MAIN_RTSP_SERVER_S* server = nullptr;
  static inline bool detachedBeforeTheServerWent = false;
  static int HasSource() { return hasSource.load(); }
  static void DetachSink() {
    ++detaches;
    // Records whether the binding had already marked itself down (bInit 0) while still holding its
    // publisher when it asked for the detach.
    detachedBeforeTheServerWent = server->bInit == 0 && server->pstServer != nullptr;
  }
};
const MAIN_RTSP_MEDIA_OPS_S kFakeMediaOps{FakeMediaSide::HasSource, FakeMediaSide::DetachSink};

TEST(MainRtspServer, BindingStartsAndStopsStreamsOnce) {
  testsupport::TempBoardRoot root;
  MAIN_RTSP_SERVER_S srv{};
  FakeMediaSide::detaches = 0;
  FakeMediaSide::server = &srv;
  MAIN_RtspServer_SetMediaOps(&kFakeMediaOps);
  MAIN_RTSP_STREAM_S m{}, s{};
  MAIN_RtspServer_DefConfig(&m, &s);
  // Before Init the binding refuses to start a stream.
  EXPECT_EQ(MAIN_RtspServer_StartStream(&srv, &m), -1) << "not initialised";
  for (int attempt = 0; attempt < 20 && !srv.bInit; ++attempt) {
    // The multiplier and step differ from the fixture's so these tests usually try other ports
    // first.
    g_u32RtspPort = static_cast<uint32_t>(30000 - 1 - (getpid() * 17 + attempt * 53) % 9000);
    MAIN_RtspServer_Init(&srv);
  }
  ASSERT_EQ(srv.bInit, 1);
  // A second Init on a running binding returns 0 and leaves it running.
  EXPECT_EQ(MAIN_RtspServer_Init(&srv), 0);
  EXPECT_EQ(MAIN_RtspServer_StartStream(&srv, &m), 0);
  EXPECT_EQ(m.bStart, 1);
  EXPECT_EQ(MAIN_RtspServer_StartStream(&srv, &s), 0);
  EXPECT_EQ(MAIN_RtspServer_GetStreamInfo(&srv, &m), 0);
  EXPECT_EQ(MAIN_RtspServer_StopStream(&srv, &m), 0);
  EXPECT_EQ(m.bStart, 0);
  // Stopping a stream that is already stopped still returns 0.
  EXPECT_EQ(MAIN_RtspServer_StopStream(&srv, &m), 0);
  // A stream the publisher cannot take is reported to the caller, not taken as published.
  MAIN_RTSP_STREAM_S bad = m;
  bad.s32StreamId = RTSPSERVER_MAX_STREAM;
  // Id 16 is out of range for the publisher, so StartStream returns -1 and bStart stays 0.
  EXPECT_EQ(MAIN_RtspServer_StartStream(&srv, &bad), -1);
  EXPECT_EQ(bad.bStart, 0);
  EXPECT_EQ(MAIN_RtspServer_deInit(&srv), 0);
  EXPECT_EQ(srv.bInit, 0);
  EXPECT_EQ(srv.pstServer, nullptr);
  // No frame may reach a publisher that is going away: the sink is detached first, once.
  EXPECT_EQ(FakeMediaSide::detaches, 1);
  EXPECT_TRUE(FakeMediaSide::detachedBeforeTheServerWent);
  MAIN_RtspServer_SetMediaOps(nullptr);
  g_u32RtspPort = RTSPSERVER_PORT;
}

// The media timer restarts a stream around rewriting its settings (stop, write, start) while
// players describe it: the worker reads the settings only while the stream is in service, so
// it never reads them half written (the ThreadSanitizer build checks the ordering).
TEST(MainRtspServer, SettingsRewrittenAroundARestartWhilePlayersDescribe) {
  testsupport::TempBoardRoot root;
  g_stConfigAttr.stMainAttr = STREAM_ATTR_S{};
  g_stConfigAttr.stMainAttr.u32Width = 1280;
  g_stConfigAttr.stMainAttr.u32Height = 720;
  g_stConfigAttr.stMainAttr.u32Fps = 25;
  g_stConfigAttr.stMainAttr.u32Videobitrate = 4096;
  MAIN_RTSP_SERVER_S srv{};
  FakeMediaSide::server = &srv;
  MAIN_RTSP_STREAM_S m{}, s{};
  MAIN_RtspServer_DefConfig(&m, &s);
  m.bAudio = 0;
  FakeMediaSide::hasSource.store(1);  // a source with a signal: the streams are described
  MAIN_RtspServer_SetMediaOps(&kFakeMediaOps);
  for (int attempt = 0; attempt < 20 && !srv.bInit; ++attempt) {
    g_u32RtspPort = static_cast<uint32_t>(30000 - 1 - (getpid() * 19 + attempt * 41) % 9000);
    MAIN_RtspServer_Init(&srv);
  }
  ASSERT_EQ(srv.bInit, 1);
  ASSERT_EQ(MAIN_RtspServer_StartStream(&srv, &m), 0);
  std::atomic<int> run{1};
  std::thread timer([&] {
    // Stops after 200 restarts even if run is still set; each restart writes the frame rate
    // between stop and start, alternating 30 and 25.
    for (uint32_t i = 0; run.load() && i < 200; ++i) {
      MAIN_RtspServer_StopStream(&srv, &m);
      g_stConfigAttr.stMainAttr.u32Fps = i % 2 ? 30 : 25;
      MAIN_RtspServer_StartStream(&srv, &m);
    }
  });
  int described = 0;
  for (int i = 0; i < 40; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_u32RtspPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A minimal DESCRIBE for the main stream's path, which StartStream places under "live/".
    const std::string req = "DESCRIBE rtsp://127.0.0.1/live/main/av_stream RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[2048];
    pollfd pf{fd, POLLIN, 0};
    // Reads until the headers are complete and either the SDP has reached its rtpmap line or the
    // status is not 200; the status code starts at offset 9, after "RTSP/1.0 ".
    while (poll(&pf, 1, 5000) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.find("\r\n\r\n") != std::string::npos &&
          (reply.find("a=rtpmap") != std::string::npos || reply.compare(9, 3, "200") != 0))
        break;
    }
    close(fd);
    // At least 12 bytes ensure the three status digits at offset 9 are present before atoi reads
    // them.
    ASSERT_GE(reply.size(), 12u);
    const int code = std::atoi(reply.c_str() + 9);
    // 404 is accepted because a request may arrive while the timer has the stream stopped.
    EXPECT_TRUE(code == 200 || code == 404) << reply;
    if (code == 200) {
      ++described;
      // Only the two rates the timer writes may appear, so a described stream never shows another
      // value.
      EXPECT_TRUE(reply.find("a=framerate:25\r\n") != std::string::npos ||
                  reply.find("a=framerate:30\r\n") != std::string::npos)
          << reply;
    }
  }
  run.store(0);
  timer.join();
  // At least one of the 40 requests must have found the stream in service.
  EXPECT_GT(described, 0);
  EXPECT_EQ(MAIN_RtspServer_deInit(&srv), 0);
  MAIN_RtspServer_SetMediaOps(nullptr);
  // Restores the shared globals so later tests start from the defaults.
  FakeMediaSide::hasSource.store(0);
  g_u32RtspPort = RTSPSERVER_PORT;
}

}  // namespace
