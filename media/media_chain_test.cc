// End-to-end runs of the video chain on the virtual board: capture, scaling, encoding,
// fetching, the consumer and the snapshot file.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/main.h"
#include "core/records.h"
#include "media/media.h"
#include "media/media_test_chain.h"
#include "platform/sim/mi_sim.h"
#include "support/test_support.h"

namespace {

struct Picture {
  std::vector<uint8_t> bytes;  // all packs, in order
  std::vector<uint32_t> nalTypes;
  uint64_t pts = 0;
  bool key = false;
  uint32_t codec = VIDEO_CODEC_NONE;  // as the frame record carries it
};

std::mutex g_mu;
std::vector<Picture> g_main;
int g_snapCalls = 0;
std::vector<std::vector<uint8_t>> g_snaps;

int32_t SinkVFrame(void*, const MEDIA_VIDEO_FRAME_S* f) {
  if (f->s32Chn != 0) return 0;
  const MI_VENC_Stream_t* s = f->pstStream;
  Picture p;
  p.codec = f->enCodec;
  for (MI_U32 i = 0; i < s->u32PackCount; ++i) {
    const MI_VENC_Pack_t& k = s->pstPack[i];
    p.bytes.insert(p.bytes.end(), k.pu8Addr + k.u32Offset, k.pu8Addr + k.u32Len);
    p.nalTypes.push_back(k.stDataType.enH264EType);
    p.pts = k.u64PTS;
  }
  p.key = s->bKeyFrame != 0;
  std::lock_guard<std::mutex> lock(g_mu);
  g_main.push_back(std::move(p));
  return 0;
}

// The device's consumer, watched on the way through for the snapshot channel.
int32_t Consumer(int32_t chn, MI_VENC_Stream_t* s) {
  if (chn == 2) {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_snapCalls;
    std::vector<uint8_t> b;
    for (MI_U32 i = 0; i < s->u32PackCount; ++i) b.insert(b.end(), s->pstPack[i].pu8Addr, s->pstPack[i].pu8Addr + s->pstPack[i].u32Len);
    g_snaps.push_back(std::move(b));
  }
  return MAIN_Media_Venc_GetVENCStreamProc(chn, s);
}

// Width and height of a baseline JPEG from its SOF0 segment; false when there is none.
bool JpegSize(const std::vector<uint8_t>& j, int* w, int* h) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 9 < j.size()) {
    if (j[i] != 0xFF) return false;
    const uint8_t marker = j[i + 1];
    const size_t len = (static_cast<size_t>(j[i + 2]) << 8) | j[i + 3];
    if (marker == 0xC0 || marker == 0xC1) {
      *h = (j[i + 5] << 8) | j[i + 6];
      *w = (j[i + 7] << 8) | j[i + 8];
      return true;
    }
    i += 2 + len;
  }
  return false;
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

bool IsParamSet(int type, uint32_t t) { return type == MEDIA_VENC_H265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8); }
bool IsSlice(int type, uint32_t t) { return type == MEDIA_VENC_H265 ? t <= 21 : (t == 1 || t == 5); }

struct ChainCase {
  const char* name;
  int32_t enType;
};

class ChainRun : public ::testing::TestWithParam<ChainCase> {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_main.clear();
      g_snaps.clear();
      g_snapCalls = 0;
    }
    ASSERT_EQ(HI_Media_Init(&m_.stPoolPlan), 0);
    MEDIA_FRAME_SINK_S sink{};
    sink.pfnSendVFrame = SinkVFrame;
    sink.pPublisher = this;
    MEDIA_SetFrameSink(&sink);
    g_s32StopSend.store(1);
  }
  void TearDown() override {
    MAIN_Media_Stop(&m_);  // whatever a failed test left running
    MEDIA_SetFrameSink(nullptr);
    g_s32StopSend.store(0);
    MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
  }
  testsupport::TempBoardRoot root_;
  MEDIA_ATTR_S m_{};
};

TEST_P(ChainRun, StreamsDecodeKeepGopAndRateAndSnapshotsFollowRequests) {
  const ChainCase& c = GetParam();
  MAIN_Media_DefConifg(&m_);
  const uint32_t kGop = 30;
  const uint32_t kKbps = 2000;
  m_.stMainVencAttr = MEDIA_VENC_ATTR_S{c.enType, MEDIA_RC_CBR, 1920, 1200, 1280, 720, kGop, 30, 30, kKbps};
  m_.stSubVencAttr = MEDIA_VENC_ATTR_S{c.enType, MEDIA_RC_VBR, 1920, 1200, 320, 180, kGop, 30, 30, 256};
  m_.stSnapVencAttr.u32Width = 1280;
  m_.stSnapVencAttr.u32Height = 720;
  ASSERT_NO_FATAL_FAILURE(mediatest::BuildChain(m_, 1280, 720, 30, Consumer));
  EXPECT_EQ(m_.enInputFormat, 8);
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);

  // Let the JPEG channel's start-up picture pass, then ask for snapshots one by one.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_snapCalls = 0;
    g_snaps.clear();
  }
  // Without a request the JPEG channel stays quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_snapCalls, 0) << "pictures without a request";
  }
  // The supervision loop asks for a snapshot on every second pass while video runs.
  const int kRequests = 3;
  for (int pass = 0; pass < 2 * kRequests; ++pass) {
    MAIN_Supervise_Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
  // Enough pictures for the GOP and rate checks below (more than 150, over 10 s of capture
  // time); a busy machine takes longer to get there.
  EXPECT_TRUE(testsupport::WaitUntil(
      [] {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_main.size() > 150u && g_main.back().pts - g_main.front().pts > 10200000u;
      },
      60000));
  // Video stops: the supervision pass removes the snapshot.
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
  EXPECT_EQ(MAIN_Media_Stop(&m_), 0);
  EXPECT_TRUE(testsupport::FileExists(root_.Host("/tmp/snap.jpg")));
  EXPECT_EQ(g_snap_file.load(), 1);
  MAIN_Supervise_Pass();
  EXPECT_FALSE(testsupport::FileExists(root_.Host("/tmp/snap.jpg")));
  EXPECT_EQ(g_snap_file.load(), 0);

  std::vector<Picture> pics;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    pics = g_main;
    // Exactly one 240x240 JPEG per request.
    EXPECT_EQ(g_snapCalls, kRequests);
    for (const auto& j : g_snaps) {
      int w = 0, h = 0;
      ASSERT_TRUE(JpegSize(j, &w, &h));
      EXPECT_EQ(w, 240);
      EXPECT_EQ(h, 240);
    }
  }
  ASSERT_GT(pics.size(), 150u);

  // Key frames every kGop pictures, each behind its parameter sets; time stamps rise.
  for (size_t i = 0; i < pics.size(); ++i) {
    const Picture& p = pics[i];
    EXPECT_EQ(p.key, i % kGop == 0) << "picture " << i;
    EXPECT_EQ(p.codec, c.enType == MEDIA_VENC_H265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264) << "picture " << i;
    ASSERT_FALSE(p.nalTypes.empty());
    if (p.key) {
      if (c.enType == MEDIA_VENC_H265) {
        ASSERT_GE(p.nalTypes.size(), 4u);
        EXPECT_EQ(p.nalTypes[0], 32u);
        EXPECT_EQ(p.nalTypes[1], 33u);
        EXPECT_EQ(p.nalTypes[2], 34u);
      } else {
        ASSERT_GE(p.nalTypes.size(), 3u);
        EXPECT_EQ(p.nalTypes[0], 7u);
        EXPECT_EQ(p.nalTypes[1], 8u);
      }
    } else {
      for (uint32_t t : p.nalTypes) {
        EXPECT_FALSE(IsParamSet(c.enType, t));
      }
    }
    EXPECT_TRUE(IsSlice(c.enType, p.nalTypes.back()));
    if (i > 0) {
      EXPECT_GT(p.pts, pics[i - 1].pts);
    }
  }

  // Capture follows the frame rate of the locked timing (30 Hz): the typical distance
  // between pictures is 33 ms (dropped pictures on a loaded PC only make some gaps longer).
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < pics.size(); ++i) gaps.push_back(pics[i].pts - pics[i - 1].pts);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<ptrdiff_t>(gaps.size() / 2), gaps.end());
  const uint64_t medianGap = gaps[gaps.size() / 2];
  EXPECT_GT(medianGap, 25000u);
  // Under a sanitizer the software encoder falls behind and drops pictures: the upper bound
  // is checked by the plain build only.
  if (!testsupport::kInstrumented) {
    EXPECT_LT(medianGap, 45000u);
  }

  // CBR over 10 s: within 15 % of the target. Rate control spends bit rate / frame rate on
  // each encoded picture, so pictures dropped on a loaded PC do not change the measure.
  const uint64_t t0 = pics.front().pts;
  uint64_t bytes = 0;
  size_t n = 0;
  for (const Picture& p : pics) {
    if (p.pts - t0 >= 10000000u) break;
    bytes += p.bytes.size();
    ++n;
  }
  ASSERT_GT(n, 100u) << "too few pictures in 10 s";
  const double seconds = static_cast<double>(n) / 30.0;
  const double kbps = bytes * 8.0 / 1000.0 / seconds;
  EXPECT_NEAR(kbps, kKbps, kKbps * 0.15) << "measured " << kbps << " kbit/s";
  RecordProperty("kbps", std::to_string(kbps));

  // The packs written out as an elementary stream decode at the configured size.
  const std::string es = root_.Host(c.enType == MEDIA_VENC_H265 ? "/tmp/main.h265" : "/tmp/main.h264");
  {
    std::ofstream f(es, std::ios::binary);
    for (const Picture& p : pics) f.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
  }
  const std::string probe = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + es + "' 2>&1");
  const std::string codec = c.enType == MEDIA_VENC_H265 ? "hevc" : "h264";
  EXPECT_EQ(probe, codec + ",1280,720," + std::to_string(pics.size()) + "\n");

  // Each decoded picture carries its capture time, equal to the stream's PTS.
  const AVCodec* dec = avcodec_find_decoder(c.enType == MEDIA_VENC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  ASSERT_NE(dec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  size_t decoded = 0, matched = 0;
  for (size_t i = 0; i < pics.size() && i < 120; ++i) {
    av_new_packet(pkt, static_cast<int>(pics[i].bytes.size()));
    std::copy(pics[i].bytes.begin(), pics[i].bytes.end(), pkt->data);
    pkt->pts = static_cast<int64_t>(pics[i].pts);
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, fr) == 0) {
      ++decoded;
      uint64_t stamp = 0;
      if (misim::ReadStamp(fr->data[0], fr->linesize[0], fr->width, fr->height, &stamp) &&
          stamp == (static_cast<uint64_t>(fr->pts) & 0xFFFFFFFFFFFFull)) {
        ++matched;
      }
    }
  }
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  EXPECT_GT(decoded, 100u);
  EXPECT_GE(matched, decoded * 95 / 100);
}

// A player that starts between key frames asks for one: the next pictures bring a key frame
// behind its parameter sets, long before the GOP would. A channel that is not there has
// nothing to key and the request is no failure.
TEST_P(ChainRun, KeyFrameRequestIsServedAtTheNextPictures) {
  const ChainCase& c = GetParam();
  misim::SetVencMode(misim::VencMode::kLive);
  MAIN_Media_DefConifg(&m_);
  const uint32_t kGop = 600;  // 20 s: a key frame within the run can only come from the request
  m_.stMainVencAttr = MEDIA_VENC_ATTR_S{c.enType, MEDIA_RC_CBR, 1920, 1200, 320, 180, kGop, 30, 30, 500};
  m_.stSubVencAttr = MEDIA_VENC_ATTR_S{c.enType, MEDIA_RC_VBR, 1920, 1200, 320, 180, kGop, 30, 30, 256};
  EXPECT_EQ(HI_Media_Venc_RequestIDR(m_.s32MainVencChn), 0) << "no channel yet";
  ASSERT_NO_FATAL_FAILURE(mediatest::BuildChain(m_, 320, 180, 30, Consumer));
  auto count = [] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_main.size();
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count() >= 5; }, 20000)) << "no pictures";
  const size_t asked = count();
  ASSERT_EQ(HI_Media_Venc_RequestIDR(m_.s32MainVencChn), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count() >= asked + 10; }, 20000));
  EXPECT_EQ(MAIN_Media_Stop(&m_), 0);
  misim::SetVencMode(misim::VencMode::kAuto);

  std::lock_guard<std::mutex> lock(g_mu);
  ASSERT_TRUE(g_main[0].key);
  size_t keys = 0;
  for (size_t i = 1; i < g_main.size(); ++i) {
    if (!g_main[i].key) continue;
    ++keys;
    // Pictures already in the encoder when the request came may leave before the key frame.
    EXPECT_LE(i, asked + 4) << "key frame only at picture " << i;
    ASSERT_FALSE(g_main[i].nalTypes.empty());
    EXPECT_TRUE(IsParamSet(c.enType, g_main[i].nalTypes[0]));
  }
  EXPECT_EQ(keys, 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChainRun,
                         ::testing::Values(ChainCase{"H264", MEDIA_VENC_H264}, ChainCase{"H265", MEDIA_VENC_H265}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
