// The generic list, the PCM queue and its sender, the video consumer with the send gate and
// the snapshot file.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/main.h"
#include "core/records.h"
#include "media/audio.h"
#include "media/media.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Polls the condition every 5 ms until it holds or the limit (5 s by default) passes. The
// condition is checked once more after the deadline, so one that turns true during the last sleep
// still counts.
template <typename Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

// --- generic list ---------------------------------------------------------------------------------

std::vector<LIST_NODE_S*> Walk(LIST_NODE_S* head) {
  std::vector<LIST_NODE_S*> v;
  for (LIST_NODE_S* n = head->pstNext; n != head; n = n->pstNext) {
    EXPECT_EQ(n->pstNext->pstPrev, n) << "broken back link";
    v.push_back(n);
  }
  return v;
}

// The trailing comments give the expected order after each step. add_list_node puts a node at the
// front and add_list_tail_node puts it at the back. insert_list_node places the node before the
// anchor with flag 0 and after it with flag 1. The head's pstPrev is always the last node.
TEST(MediaList, OperationsKeepACircularListAroundTheHead) {
  LIST_NODE_S head;
  LIST_NODE_S a{}, b{}, c{}, d{}, stranger{};
  ASSERT_EQ(init_list_head(&head), 0);
  EXPECT_STREQ(head.azName, "head");
  EXPECT_TRUE(list_empty(&head));
  EXPECT_EQ(head.pstNext, &head);
  EXPECT_EQ(head.pstPrev, &head);
  ASSERT_EQ(add_list_tail_node(&head, &a), 0);         // a
  ASSERT_EQ(add_list_node(&head, &b), 0);              // b a
  ASSERT_EQ(add_list_tail_node(&head, &c), 0);         // b a c
  ASSERT_EQ(insert_list_node(&head, &a, &d, 0), 0);    // b d a c
  EXPECT_EQ(Walk(&head), (std::vector<LIST_NODE_S*>{&b, &d, &a, &c}));
  EXPECT_EQ(head.pstPrev, &c);
  // A node that was never added is refused. So is a node deleted a second time.
  EXPECT_EQ(del_list_node(&head, &stranger), -1);
  EXPECT_EQ(del_list_node(&head, &d), 0);
  EXPECT_EQ(del_list_node(&head, &d), -1) << "deleted twice";
  ASSERT_EQ(insert_list_node(&head, &c, &d, 1), 0);    // b a c d
  EXPECT_EQ(Walk(&head), (std::vector<LIST_NODE_S*>{&b, &a, &c, &d}));
  EXPECT_EQ(head.pstPrev, &d);
  for (LIST_NODE_S* n : {&a, &b, &c, &d}) EXPECT_EQ(del_list_node(&head, n), 0);
  EXPECT_TRUE(list_empty(&head));
  // Null nodes are refused everywhere.
  EXPECT_EQ(init_list_head(nullptr), -1);
  EXPECT_EQ(add_list_node(&head, nullptr), -1);
  EXPECT_EQ(add_list_tail_node(nullptr, &a), -1);
  EXPECT_EQ(insert_list_node(&head, nullptr, &a, 1), -1);
  EXPECT_EQ(del_list_node(&head, nullptr), -1);
  EXPECT_TRUE(list_empty(&head));
  EXPECT_EQ(deinit_list_head(&head), 0);
}

// --- PCM frame copy -------------------------------------------------------------------------------

TEST(MediaPcm, CopyDeinterleavesIntoTwoPlanesAndNeverReadsPastTheSource) {
  // Interleaved stereo: 1024 left and right pairs make 2048 words, or 4096 bytes. Left sample i
  // holds i and right sample i holds -i-1, so each copied word shows its channel and index.
  std::vector<int16_t> src(2048);
  for (int i = 0; i < 1024; ++i) {
    src[2 * i] = static_cast<int16_t>(i);           // left
    src[2 * i + 1] = static_cast<int16_t>(-i - 1);  // right
  }
  MEDIA_AUDIO_FRAME_S f{16, 1, reinterpret_cast<uint8_t*>(src.data()), 4096, 0, 1234, 7};
  MEDIA_FRAME_S e{};
  ASSERT_EQ(HI_MEDIA_Ai_CopyFrame(&e, &f), 0);
  ASSERT_NE(e.stFrame.pu8Data, f.pu8Data);
  const auto* d = reinterpret_cast<const int16_t*>(e.stFrame.pu8Data);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(d[i], i);
    ASSERT_EQ(d[2048 + i], -i - 1);
  }
  // There are 2048 source words, so the copy loop stops at i = 1023. The rest of the first plane
  // stays as calloc left it, all zero.
  for (int i = 1024; i < 2048; ++i) ASSERT_EQ(d[i], 0);
  // Timestamp and sequence come over from the source frame unchanged; only the data pointer,
  // length and plane size are replaced.
  EXPECT_EQ(e.stFrame.u64TimeStamp, 1234u);
  EXPECT_EQ(e.stFrame.u32Seq, 7u);
  std::free(e.stFrame.pu8Data);
  // A short frame fills what it has and leaves the rest zero.
  f.u32Len = 8;  // two stereo samples
  // With 8 bytes there are only 4 words, so only i = 0 and 1 pass the 2*i+1 < 4 test. Left gets
  // d[0..1] = 0, 1 and right gets d[2048..2049] = -1, -2. d[2] and d[2050] stay zero.
  ASSERT_EQ(HI_MEDIA_Ai_CopyFrame(&e, &f), 0);
  d = reinterpret_cast<const int16_t*>(e.stFrame.pu8Data);
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(d[2049], -2);
  EXPECT_EQ(d[2050], 0);
  std::free(e.stFrame.pu8Data);
  f.pu8Data = nullptr;
  EXPECT_EQ(HI_MEDIA_Ai_CopyFrame(&e, &f), -1);
}

// --- PCM queue and sender ---------------------------------------------------------------------------

struct SentPcm {
  int32_t stream;
  int32_t rate;
  // The first left sample of the sent frame. Queue stores its marker there, so the test can check
  // frame order.
  int16_t firstLeft;
};
std::mutex g_pcmMu;
std::vector<SentPcm> g_pcmSent;
// The codec each stream reports. The sender sends to a stream only when this is 5.
int32_t g_codec[2] = {5, 5};
std::atomic<int> g_sendDelayMs{0};
std::atomic<int> g_sendsStarted{0};

// The start is counted before the optional sleep, so a test can see that a send has begun while it
// is still running.
int32_t SendPcm(void*, int32_t stream, int32_t rate, const MEDIA_AUDIO_FRAME_S* f) {
  g_sendsStarted.fetch_add(1);
  if (g_sendDelayMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_sendDelayMs.load()));
  std::lock_guard<std::mutex> lock(g_pcmMu);
  g_pcmSent.push_back({stream, rate, reinterpret_cast<const int16_t*>(f->pu8Data)[0]});
  return 0;
}
// Masking with 1 keeps the index inside the two-entry table.
int32_t Codec(void*, int32_t stream) { return g_codec[stream & 1]; }

class MediaPcmQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the list head is set up by the first test only. Later calls see the flag already
    // at 1 and return 0 without setting it up again.
    static int32_t s_init = 0;
    ASSERT_EQ(MAIN_Media_Frame_Init(&s_init), 0);
    ASSERT_EQ(s_init, 1);
    // Clears any frames a previous test left in the queue before the sink is installed.
    MEDIA_LIST_DelAll();
    {
      std::lock_guard<std::mutex> lock(g_pcmMu);
      g_pcmSent.clear();
    }
    MEDIA_FRAME_SINK_S sink{};
    sink.pfnSendAPCMFrame = SendPcm;
    sink.pfnGetAudioCodec = Codec;
    sink.pPublisher = this;
    MEDIA_SetFrameSink(&sink);
    MAIN_Word(g_stMainServerAttr.bPcmSend).store(1);
    // A rate other than the 48000 default, so the checks show the rate reaches the sink from this
    // variable.
    g_s32PcmSampleRate.store(44100);
  }
  void TearDown() override {
    // The sender is stopped before the purge. Its stop callback sets the wake flag, which releases
    // a sender blocked waiting on an empty queue.
    MAIN_Media_Frame_Stop();
    MEDIA_LIST_DelAll();
    MEDIA_SetFrameSink(nullptr);
    g_s32StopSend.store(0);
    g_sendDelayMs.store(0);
  }
  static void Queue(int16_t marker) {
    std::vector<int16_t> src(2048, 0);
    src[0] = marker;
    MEDIA_AUDIO_FRAME_S f{16, 1, reinterpret_cast<uint8_t*>(src.data()), 4096, 0, 0, 0};
    // Taken with calloc because the ring frees deleted entries and their data with std::free.
    auto* e = static_cast<MEDIA_FRAME_S*>(std::calloc(1, sizeof(MEDIA_FRAME_S)));
    ASSERT_NE(e, nullptr);
    // Marked as audio so that MEDIA_LIST_AudioCount counts the entry.
    e->u32Type = MEDIA_FRAME_TYPE_AUDIO;
    ASSERT_EQ(HI_MEDIA_Ai_CopyFrame(e, &f), 0);
    ASSERT_EQ(MEDIA_LIST_Add(e), 0);
  }
  size_t Sent() {
    std::lock_guard<std::mutex> lock(g_pcmMu);
    return g_pcmSent.size();
  }
};

TEST_F(MediaPcmQueue, SenderSendsToPcmStreamsOnlyWhileTheGateIsOpen) {
  struct Case {
    int32_t gate, mainCodec, subCodec;
    std::vector<int32_t> streams;  // streams that receive each frame
  };
  // Each row gives the gate, the main and sub codecs, and the streams that should receive every
  // frame. Only codec 5 on a stream, with the gate set to 1, leads to a send.
  const Case cases[] = {
      {1, 5, 5, {0, 1}}, {1, 5, 4, {0}}, {1, 4, 5, {1}}, {1, 4, 4, {}}, {0, 5, 5, {}},
  };
  ASSERT_EQ(MAIN_Media_Frame_Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gate " << c.gate << " codecs " << c.mainCodec << "/" << c.subCodec);
    {
      std::lock_guard<std::mutex> lock(g_pcmMu);
      g_pcmSent.clear();
    }
    g_s32StopSend.store(c.gate);
    g_codec[0] = c.mainCodec;
    g_codec[1] = c.subCodec;
    for (int16_t i = 1; i <= 3; ++i) Queue(i);
    // Every entry is deleted, sent or not.
    ASSERT_TRUE(WaitFor([] { return MEDIA_LIST_Count() == 0; }));
    // The audio counter is expected to fall with each deleted entry, whether or not it was sent.
    EXPECT_EQ(MEDIA_LIST_AudioCount(), 0u);
    std::lock_guard<std::mutex> lock(g_pcmMu);
    // Frames are sent main stream first, then sub. With streams {0,1}, entries 0, 1 and 2 are
    // stream 0 marker 1, stream 1 marker 1 and stream 0 marker 2, as the index arithmetic below
    // expects. An empty row records nothing, so the loop never takes a modulo by zero.
    ASSERT_EQ(g_pcmSent.size(), 3 * c.streams.size());
    for (size_t i = 0; i < g_pcmSent.size(); ++i) {
      EXPECT_EQ(g_pcmSent[i].stream, c.streams[i % c.streams.size()]);
      EXPECT_EQ(g_pcmSent[i].rate, 44100);
      EXPECT_EQ(g_pcmSent[i].firstLeft, static_cast<int16_t>(1 + i / c.streams.size())) << "order";
    }
  }
}

TEST_F(MediaPcmQueue, PurgeWaitsForTheFrameBeingSentAndEmptiesTheQueue) {
  g_s32StopSend.store(1);
  g_codec[0] = 5;
  // Only the main stream is PCM here, so each frame makes one send, and each send takes 300 ms.
  g_codec[1] = 4;
  g_sendDelayMs.store(300);
  // All five frames are queued before the sender starts, so the first send begins with frames
  // still waiting behind it.
  for (int16_t i = 1; i <= 5; ++i) Queue(i);
  EXPECT_EQ(MEDIA_LIST_Count(), 5u);
  EXPECT_EQ(MEDIA_LIST_AudioCount(), 5u);
  g_sendsStarted.store(0);
  ASSERT_EQ(MAIN_Media_Frame_Start(), 0);
  ASSERT_TRUE(WaitFor([] { return g_sendsStarted.load() > 0; })) << "first frame not being sent";
  // The sender is inside the send of frame 1 (it takes 300 ms); the purge waits for it.
  size_t sentAtPurge = 0;
  {
    // The sender holds this lock from reading the front entry until that entry is deleted. Taking
    // the lock here therefore waits for frame 1's send and its deletion to finish.
    std::lock_guard<std::mutex> lock(g_mediaListFrame_mutex);
    sentAtPurge = Sent();
    EXPECT_GE(sentAtPurge, 1u) << "the purge did not wait for the frame being sent";
    // Under the lock no frame is mid-send, so every recorded send has already been removed from
    // the queue.
    EXPECT_EQ(MEDIA_LIST_Count(), 5u - sentAtPurge) << "a sent frame was not deleted";
    MEDIA_LIST_DelAll();
  }
  EXPECT_EQ(MEDIA_LIST_Count(), 0u);
  EXPECT_EQ(MEDIA_LIST_AudioCount(), 0u);
  // Longer than one 300 ms send, so a purged frame still being sent would have been recorded by
  // now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Sent(), sentAtPurge) << "purged frames were sent";
  // The sender keeps working after the purge.
  g_sendDelayMs.store(0);
  const size_t before = Sent();
  Queue(42);
  ASSERT_TRUE(WaitFor([&] { return Sent() == before + 1; }));
}

// --- video consumer and snapshot --------------------------------------------------------------------

std::atomic<int> g_vFrames[3];
int32_t SendV(void*, const MEDIA_VIDEO_FRAME_S* f) {
  g_vFrames[f->s32Chn].fetch_add(1);
  return 0;
}

class MediaConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& n : g_vFrames) n.store(0);
    g_snap_file.store(0);
  }
  void TearDown() override {
    MEDIA_SetFrameSink(nullptr);
    g_s32StopSend.store(0);
    MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
  }
  // A stream of two packs; the second one starts its data at an offset.
  MI_VENC_Stream_t Stream(const char* a, const char* b) {
    // The strings live in the fixture because the packs point into them. A later Stream call
    // overwrites them, along with the packs_ entries that every stream from this fixture shares.
    data_[0] = a;
    data_[1] = b;
    for (int i = 0; i < 2; ++i) {
      packs_[i] = MI_VENC_Pack_t{};
      packs_[i].pu8Addr = reinterpret_cast<MI_U8*>(data_[i].data());
      packs_[i].u32Len = static_cast<MI_U32>(data_[i].size());
    }
    // With offset 2, "cdef" contributes "ef". A snapshot of this stream is therefore "ab" followed
    // by "ef".
    packs_[1].u32Offset = 2;
    MI_VENC_Stream_t s{};
    s.pstPack = packs_;
    s.u32PackCount = 2;
    return s;
  }
  testsupport::TempBoardRoot root_;
  std::string data_[2];
  MI_VENC_Pack_t packs_[2];
};

TEST_F(MediaConsumer, VideoGoesToThePublisherOnlyWithASinkAndAnOpenGate) {
  MI_VENC_Stream_t s = Stream("ab", "cdef");
  // Sink callbacks are looked up only when a sink is set. With none set, the frame is dropped and
  // 0 is still returned.
  EXPECT_EQ(MAIN_Media_Venc_GetVENCStreamProc(0, &s), 0);  // no publisher yet
  MEDIA_FRAME_SINK_S sink{};
  sink.pfnSendVFrame = SendV;
  sink.pPublisher = this;
  MEDIA_SetFrameSink(&sink);
  g_s32StopSend.store(0);
  EXPECT_EQ(MAIN_Media_Venc_GetVENCStreamProc(0, &s), 0);
  EXPECT_EQ(g_vFrames[0].load(), 0);
  g_s32StopSend.store(1);
  EXPECT_EQ(MAIN_Media_Venc_GetVENCStreamProc(0, &s), 0);
  // Channels 0 and 1 each go to the publisher once, now that there is a sink and the gate is 1.
  EXPECT_EQ(MAIN_Media_Venc_GetVENCStreamProc(1, &s), 0);
  EXPECT_EQ(g_vFrames[0].load(), 1);
  EXPECT_EQ(g_vFrames[1].load(), 1);
  // The publisher stops the gate when the cable goes.
  EXPECT_EQ(MAIN_AVSourceStopStream(nullptr, 0), 0);
  EXPECT_EQ(g_s32StopSend.load(), 0);
  EXPECT_EQ(MAIN_Media_Venc_GetVENCStreamProc(0, &s), 0);
  EXPECT_EQ(g_vFrames[0].load(), 1);
  // Channel 2 is the snapshot, whatever the gate.
  EXPECT_EQ(MAIN_Media_Venc_GetVENCStreamProc(2, &s), 0);
  EXPECT_EQ(g_vFrames[2].load(), 0);
  EXPECT_EQ(testsupport::ReadFile(root_.Host("/tmp/snap.jpg")), "abef");
}

TEST_F(MediaConsumer, SnapshotIsPublishedWholeWithMode0777AndAFailedWriteKeepsTheLastOne) {
  // The offset of 2 skips "xx", so the file should read "JPEGDATA".
  MI_VENC_Stream_t s = Stream("JPEG", "xxDATA");
  ASSERT_EQ(HI_Media_Save_SnapShot(&s), 0);
  EXPECT_EQ(testsupport::ReadFile(root_.Host("/tmp/snap.jpg")), "JPEGDATA");
  // The picture is written to the temporary name first and then renamed, so no temporary file is
  // left behind.
  EXPECT_FALSE(testsupport::FileExists(root_.Host("/tmp/snaptmp.jpg")));
  struct stat st{};
  ASSERT_EQ(stat(root_.Host("/tmp/snap.jpg").c_str(), &st), 0);
  // Only the permission bits are compared. chmod sets 0777 exactly, whatever the process umask is.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(g_snap_file.load(), 1);
  // The temporary file cannot be created: the published picture and the flag stay.
  ASSERT_EQ(mkdir(root_.Host("/tmp/snaptmp.jpg").c_str(), 0755), 0);
  MI_VENC_Stream_t s2 = Stream("NEW", "xxPIC");
  EXPECT_EQ(HI_Media_Save_SnapShot(&s2), -1);
  EXPECT_EQ(testsupport::ReadFile(root_.Host("/tmp/snap.jpg")), "JPEGDATA");
  EXPECT_EQ(g_snap_file.load(), 1);
  // A pack whose offset lies beyond its length contributes nothing instead of overrunning.
  rmdir(root_.Host("/tmp/snaptmp.jpg").c_str());
  MI_VENC_Stream_t s3 = Stream("OK", "zz");
  // This changes the packs_ entry that s3 points to. Offset 50 is past the length of 2, so the
  // pack is skipped rather than read out of range.
  packs_[1].u32Offset = 50;
  ASSERT_EQ(HI_Media_Save_SnapShot(&s3), 0);
  EXPECT_EQ(testsupport::ReadFile(root_.Host("/tmp/snap.jpg")), "OK");
}

TEST_F(MediaConsumer, SupervisionRemovesTheSnapshotWhileVideoIsDown) {
  MI_VENC_Stream_t s = Stream("JP", "xxEG");
  ASSERT_EQ(HI_Media_Save_SnapShot(&s), 0);
  // While video runs the file stays (the passes ask for new pictures instead).
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);
  // Two passes, so the file is seen to survive repeated passes and not just the first.
  MAIN_Supervise_Pass();
  MAIN_Supervise_Pass();
  EXPECT_TRUE(testsupport::FileExists(root_.Host("/tmp/snap.jpg")));
  EXPECT_EQ(g_snap_file.load(), 1);
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
  MAIN_Supervise_Pass();
  EXPECT_FALSE(testsupport::FileExists(root_.Host("/tmp/snap.jpg")));
  EXPECT_EQ(g_snap_file.load(), 0);
}

// --- everything else the publisher gets ---------------------------------------------------------

std::mutex g_sinkMu;
std::vector<std::string> g_sinkCalls;
void Note(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  g_sinkCalls.push_back(s);
}
int32_t NoteStart(void*, int32_t chn) {
  Note("start " + std::to_string(chn));
  // The -1 lets the test check that a refusal from the publisher reaches the caller.
  return chn == 1 ? -1 : 0;  // the publisher refuses the sub stream
}
int32_t NoteStop(void*, int32_t chn) {
  Note("stop " + std::to_string(chn));
  return 0;
}
int32_t NoteAac(void*, int32_t stream, const MI_AUDIO_Frame_t* f) {
  Note("aac " + std::to_string(stream) + " " + std::to_string(f->u32Len));
  return 0;
}
int32_t NoteHdcp(void*, int32_t chn, uint32_t codec, uint8_t state) {
  Note("hdcp " + std::to_string(chn) + " " + std::to_string(codec) + " " + std::to_string(state));
  return 0;
}

// Stream control, AAC frames and the HDCP notice reach the publisher only through the sink.
TEST_F(MediaConsumer, StreamControlAacAndHdcpNoticeGoThroughTheSink) {
  g_sinkCalls.clear();
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // The codecs are saved so the end of the test can restore them. The checks before that point do
  // not abort the test.
  const int32_t savedMain = m.stMainAudioAttr.enAudioCodec, savedSub = m.stSubAudioAttr.enAudioCodec;
  m.stMainAudioAttr.enAudioCodec = MEDIA_AUDIO_AAC;
  m.stSubAudioAttr.enAudioCodec = MEDIA_AUDIO_PCM;
  // Only the frame's length, 8, appears in the recorded call.
  uint8_t data[8] = {0xFF, 0xF1};
  MI_AUDIO_Frame_t f{};
  f.apVirAddr[0] = data;
  f.u32Len = sizeof data;
  // Without a sink nothing is published: the calls succeed and do nothing.
  EXPECT_EQ(MEDIA_StartStream(0), 0);
  EXPECT_EQ(MEDIA_StopStream(1), 0);
  EXPECT_EQ(MAIN_Media_Aenc_GetAENCStreamProc(0, &f), 0);
  MEDIA_SendHdcpNotice(1);
  EXPECT_TRUE(g_sinkCalls.empty());

  MEDIA_FRAME_SINK_S sink{};
  sink.pfnStartStream = NoteStart;
  sink.pfnStopStream = NoteStop;
  sink.pfnSendAFrame = NoteAac;
  sink.pfnSendHdcpNotice = NoteHdcp;
  sink.pPublisher = this;
  MEDIA_SetFrameSink(&sink);
  EXPECT_EQ(MEDIA_StopStream(0), 0);
  EXPECT_EQ(MEDIA_StartStream(1), -1) << "the publisher's refusal comes back";
  // AAC frames go to the streams whose audio is AAC only.
  EXPECT_EQ(MAIN_Media_Aenc_GetAENCStreamProc(0, &f), 0);
  // A null frame is refused with -1 and records nothing.
  EXPECT_EQ(MAIN_Media_Aenc_GetAENCStreamProc(0, nullptr), -1);
  // The notice is a unit of the main encoder's codec: with no encoder channel there is none.
  EXPECT_EQ(MEDIA_VencCodec(0), static_cast<uint32_t>(VIDEO_CODEC_NONE));
  MEDIA_SendHdcpNotice(1);
  // Only stream 0 is AAC, so there is a single "aac" entry. The stop and start calls appear in the
  // order they were made.
  EXPECT_EQ(g_sinkCalls, (std::vector<std::string>{"stop 0", "start 1", "aac 0 8"}));
  m.stMainAudioAttr.enAudioCodec = savedMain;
  m.stSubAudioAttr.enAudioCodec = savedSub;
}

}  // namespace
