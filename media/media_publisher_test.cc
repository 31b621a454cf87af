// The pipeline's frames reaching the device's stream publisher: the conversion of encoder
// streams, and a player receiving the main stream of a running chain over RTSP on loopback.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/media.h"
#include "media/media_publisher.h"
#include "media/media_test_chain.h"
#include "support/test_support.h"

namespace {

// One conversion case: the encoder unit types of the packs, whether the frame is H.265, and the
// publisher types expected out, in order.
struct PackCase {
  std::vector<uint32_t> types;   // encoder units, in order
  int32_t h265;
  std::vector<uint32_t> expect;  // publisher types of the packs handed on
};

TEST(MediaPublisher, StreamConversionKeepsKnownUnitsWithTheirBytes) {
  const PackCase cases[] = {
      {{7, 8, 5}, 0, {7, 8, 5}},
      {{12, 1, 9, 6}, 0, {1, 6}},            // filler data and delimiters stay behind
      {{32, 33, 34, 20}, 1, {32, 33, 34, 19}},  // IDR without leading pictures is an IDR
      {{35, 1, 0, 40}, 1, {1, 1, 39}},
  };
  for (const PackCase& c : cases) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<MI_VENC_Pack_t> packs(c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) {
      // Each pack is six bytes: a four-byte start code, then two bytes that differ per pack. Hence
      // each expected length is 6 and each output pack starts with the start code.
      data.push_back({0, 0, 0, 1, static_cast<uint8_t>(0x40 + i), static_cast<uint8_t>(i)});
      packs[i] = MI_VENC_Pack_t{};
      packs[i].pu8Addr = data[i].data();
      packs[i].u32Len = static_cast<MI_U32>(data[i].size());
      packs[i].u64PTS = 1000 + i;
      packs[i].stDataType.enH264EType = c.types[i];
    }
    MI_VENC_Stream_t s{};
    s.pstPack = packs.data();
    s.u32PackCount = static_cast<MI_U32>(packs.size());
    s.u32Seq = 77;
    // Eight output slots exceed every case's pack count, so no case is cut short by maxPacks.
    std::vector<RTSPSERVER_VPACK_S> out(8);
    RTSPSERVER_VSTREAM_S st{};
    const uint32_t codec = c.h265 != 0 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    const MEDIA_VIDEO_FRAME_S frame{0, codec, &s};
    ASSERT_EQ(Media_ToPublisherStream(&frame, out.data(), out.size(), &st), static_cast<int32_t>(c.expect.size()));
    EXPECT_EQ(st.u32Seq, 77u);
    EXPECT_EQ(st.enCodec, codec);
    ASSERT_EQ(st.u32PackCount, c.expect.size());
    for (size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(st.pstPack[i].u32DataNum, 1u);
      EXPECT_EQ(st.pstPack[i].astNalu[0].enType, c.expect[i]);
      EXPECT_EQ(st.pstPack[i].astNalu[0].u32Offset, 0u);
      EXPECT_EQ(st.pstPack[i].astNalu[0].u32Length, 6u);
      EXPECT_EQ(std::memcmp(st.pstPack[i].pu8Addr, "\0\0\0\1", 4), 0);
    }
  }
  // A pack's data offset is honoured and one beyond its length drops the pack; the output
  // array is never overrun.
  uint8_t d[12] = {9, 9, 0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5};
  MI_VENC_Pack_t p[3] = {};
  for (auto& k : p) {
    k.pu8Addr = d;
    k.u32Len = sizeof d;
    k.u32Offset = 2;
    k.stDataType.enH264EType = 5;
  }
  // Offset 40 lies past the 12-byte buffer, so this pack is skipped. Pack 0 then fills the single
  // slot and pack 2 finds none, so 1 is returned.
  p[1].u32Offset = 40;
  MI_VENC_Stream_t s{};
  s.pstPack = p;
  s.u32PackCount = 3;
  RTSPSERVER_VPACK_S out[1];
  RTSPSERVER_VSTREAM_S st{};
  MEDIA_VIDEO_FRAME_S frame{0, VIDEO_CODEC_H264, &s};
  ASSERT_EQ(Media_ToPublisherStream(&frame, out, 1, &st), 1);
  EXPECT_EQ(out[0].pu8Addr, d + 2);
  EXPECT_EQ(out[0].u32Len, 10u);
  // A frame whose encoder could not name its codec is not published.
  frame.enCodec = VIDEO_CODEC_NONE;
  EXPECT_EQ(Media_ToPublisherStream(&frame, out, 1, &st), -1);
  frame.enCodec = VIDEO_CODEC_H264;
  // A null pack array with a non-zero pack count counts as bad input.
  s.pstPack = nullptr;
  EXPECT_EQ(Media_ToPublisherStream(&frame, out, 1, &st), -1);
}

// Runs a shell command and returns everything it wrote to stdout, or an empty string when the pipe
// cannot be opened.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

TEST(MediaPublisher, PlayerReceivesTheMainStreamOfARunningChain) {
  testsupport::TempBoardRoot root;
  // Saves the main stream's configuration to restore at the end, since the test rewrites it for a
  // 640x360, 30 fps stream without audio.
  const STREAM_ATTR_S savedMain = g_stConfigAttr.stMainAttr;
  g_stConfigAttr.stMainAttr.u32Enctype = 0;
  g_stConfigAttr.stMainAttr.u32Width = 640;
  g_stConfigAttr.stMainAttr.u32Height = 360;
  g_stConfigAttr.stMainAttr.u32Fps = 30;
  g_stConfigAttr.stMainAttr.u32Videobitrate = 1000;
  g_stConfigAttr.stMainAttr.u32Audioenable = 0;
  MAIN_RtspServer_DefConfig(&g_stRtspMainStream, &g_stRtspSubStream);
  g_stRtspMainStream.bAudio = 0;
  MAIN_RtspServer_SetMediaOps(MAIN_Media_PublisherOps());
  // Tries up to 20 ports until the server initialises. Each port lies between 21000 and 29999 and
  // is offset by the process id, so concurrent test processes tend to pick different ones.
  for (int attempt = 0; attempt < 20 && !g_stRtspServer.bInit; ++attempt) {
    g_u32RtspPort = static_cast<uint32_t>(30000 - 1 - (getpid() * 19 + attempt * 59) % 9000);
    MAIN_RtspServer_Init(&g_stRtspServer);
  }
  ASSERT_EQ(g_stRtspServer.bInit, 1);
  ASSERT_EQ(MAIN_RtspServer_StartStream(&g_stRtspServer, &g_stRtspMainStream), 0);
  // Registered after the stream has started, so the sink's callbacks already find an initialised
  // server and handle.
  ASSERT_EQ(MAIN_Media_RegisterPublisher(), 0);

  const struct {
    uint32_t enctype;
    int32_t type;
    const char* expect;
  } codecs[] = {{0, MEDIA_VENC_H264, "h264,640,360\n"}, {1, MEDIA_VENC_H265, "hevc,640,360\n"}};
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(g_u32RtspPort) + "/live/main/av_stream";
  for (const auto& c : codecs) {
    // What the publisher announces. A whole-word store: the RTSP worker reads the word while the
    // previous probe's connection may still be served.
    std::atomic_ref<uint32_t>(g_stConfigAttr.stMainAttr.u32Enctype).store(c.enctype);
    MEDIA_ATTR_S m{};
    MAIN_Media_DefConifg(&m);
    ASSERT_EQ(HI_Media_Init(&m.stPoolPlan), 0);
    m.stMainVencAttr = MEDIA_VENC_ATTR_S{c.type, MEDIA_RC_CBR, 1920, 1200, 640, 360, 30, 30, 30, 1000};
    m.stSubVencAttr = MEDIA_VENC_ATTR_S{c.type, MEDIA_RC_VBR, 1920, 1200, 320, 180, 30, 30, 30, 300};
    ASSERT_NO_FATAL_FAILURE(mediatest::BuildChain(m, 640, 360, 30, MAIN_Media_Venc_GetVENCStreamProc));
    // Set after the chain is built so the publisher's source check passes while ffprobe connects,
    // and cleared again before the chain stops.
    g_s32StopSend.store(1);
    // timeout limits the probe to 60 seconds; stderr is merged in, so any error text shows in the
    // failed comparison.
    const std::string probe = RunCommand("timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
                                         "-show_entries stream=codec_name,width,height -of csv=p=0 '" + url + "' 2>&1");
    g_s32StopSend.store(0);
    EXPECT_EQ(MAIN_Media_Stop(&m), 0);
    EXPECT_EQ(probe, c.expect);
  }
  // Teardown runs in reverse order: sink, stream, server, media ops. Then the default port and the
  // saved main configuration are restored.
  MEDIA_SetFrameSink(nullptr);
  MAIN_RtspServer_StopStream(&g_stRtspServer, &g_stRtspMainStream);
  MAIN_RtspServer_deInit(&g_stRtspServer);
  MAIN_RtspServer_SetMediaOps(nullptr);
  g_u32RtspPort = RTSPSERVER_PORT;
  g_stConfigAttr.stMainAttr = savedMain;
}

}  // namespace
