// Audio capture and encoding: the AAC-LC encoder, the AAC queue and its thread, the raw
// consumer's routing by codec, and the input selection with the capture it starts or keeps.
#include "media/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/records.h"
#include "media/audio_test_util.h"
#include "media/media.h"
#include "media/media_signal.h"
#include "panel/gpio.h"
#include "platform/mi_ai.h"
#include "platform/sim/mi_sim.h"

namespace {

using audiotest::Channel;
using audiotest::Peak;
using audiotest::WaitFor;

// Builds one 1024-sample interleaved stereo frame (2048 values, 4096 bytes) of amplitude-16000
// sines. Using the absolute sample index start+i keeps each tone's phase continuous across frames;
// for example, frame n=2 starts at sample 2048.
std::vector<int16_t> ToneFrame(uint64_t start, double leftHz, double rightHz, uint32_t rate) {
  std::vector<int16_t> f(2048);
  for (uint64_t i = 0; i < 1024; ++i) {
    f[2 * i] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * leftHz * (start + i) / rate)));
    f[2 * i + 1] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * rightHz * (start + i) / rate)));
  }
  return f;
}

// Encodes 150 frames with 1000 Hz on the left and 2500 Hz on the right. It checks each ADTS
// header, the bit rate and the frame count, then decodes the stream and confirms each channel's
// tone in the last second.
TEST(AacEncoder, StereoLcAdtsAtTheConfiguredBitRateDecodesToEachChannelsTone) {
  ASSERT_EQ(AAC_Init(2, 48000), 0);
  ASSERT_EQ(AAC_Ready(), 1);
  audiotest::AacDecoder dec(true);
  std::vector<int16_t> pcm;
  size_t bytes = 0;
  int frames = 0;
  constexpr int kFrames = 150;  // 3.2 s
  for (int n = 0; n < kFrames; ++n) {
    std::vector<int16_t> in = ToneFrame(static_cast<uint64_t>(n) * 1024, 1000, 2500, 48000);
    MI_AUDIO_Frame_t f{};
    f.eSoundmode = E_MI_AUDIO_SOUND_MODE_STEREO;
    f.apVirAddr[0] = in.data();
    // The frame is 4096 bytes: 1024 samples × 2 channels × 2 bytes.
    f.u32Len = 4096;
    f.u32Seq = static_cast<MI_U32>(n);
    MI_AUDIO_Frame_t out{};
    ASSERT_EQ(AAC_Ai_CopyFrame(&out, &f), 0);
    ASSERT_NE(out.apVirAddr[0], nullptr);
    // The copy carries the input frame's descriptor fields, so the sequence number comes through
    // unchanged.
    EXPECT_EQ(out.u32Seq, f.u32Seq) << "the payload keeps the frame's descriptor";
    const auto* a = static_cast<const uint8_t*>(out.apVirAddr[0]);
    // An empty output is allowed while the encoder fills its delay. Such passes are neither
    // counted nor decoded.
    if (out.u32Len > 0) {
      ++frames;
      bytes += out.u32Len;
      ASSERT_GE(out.u32Len, 7u);
      EXPECT_EQ(a[0], 0xFF);
      // The mask 0xF6 keeps the sync nibble, the ID bit and the two layer bits, and drops
      // protection_absent. 0xF0 therefore means ID 0 (MPEG-4) and layer 0.
      EXPECT_EQ(a[1] & 0xF6, 0xF0) << "ADTS sync, MPEG-4, layer 0";
      // ADTS stores the profile as the object type minus one, so 1 is LC.
      EXPECT_EQ(a[2] >> 6, 1) << "profile LC";
      EXPECT_EQ((a[2] >> 2) & 0x0F, 3) << "48 kHz";
      // The three-bit channel configuration is split between the lowest bit of byte 2 and the top
      // two bits of byte 3.
      EXPECT_EQ(((a[2] & 1) << 2) | (a[3] >> 6), 2) << "two channels";
      // The 13-bit ADTS frame length counts the header and is spread over bytes 3 to 5. Matching
      // u32Len shows the encoder returns exactly one frame.
      const uint32_t adtsLen = ((a[3] & 3u) << 11) | (a[4] << 3) | (a[5] >> 5);
      EXPECT_EQ(adtsLen, out.u32Len) << "one whole ADTS frame per captured frame";
      ASSERT_TRUE(dec.Decode(a, out.u32Len, &pcm));
    }
    // The test owns the encoder's output buffer and frees it on every pass, including the empty
    // ones.
    std::free(out.apVirAddr[0]);
  }
  EXPECT_GE(frames, kFrames - 3) << "each 1024-sample frame yields a frame after the encoder's delay";
  // The bit rate is measured over the play time of the emitted frames only. For example, 147
  // frames last 147 × 1024 / 48000 ≈ 3.136 s.
  const double kbps = bytes * 8.0 / (frames * 1024.0 / 48000.0) / 1000.0;
  EXPECT_NEAR(kbps, 131.072, 15.0);
  EXPECT_EQ(dec.channels, 2);
  EXPECT_EQ(dec.rate, 48000);
  EXPECT_EQ(dec.aot, 2);
  ASSERT_GT(pcm.size(), 48000u * 2);
  // The last 96000 values are the final second of both channels (48000 each), well past the
  // decoder's start-up.
  std::vector<int16_t> second(pcm.end() - 96000, pcm.end());
  // Decoy frequencies sit around the real tones, so Peak must single out the true one on each
  // channel.
  const std::vector<double> cand = {600, 1000, 1500, 2500, 3750};
  EXPECT_EQ(Peak(Channel(second, 0), cand, 48000), 1000);
  EXPECT_EQ(Peak(Channel(second, 1), cand, 48000), 2500);
}

// Both a frame with no data pointer and a null output descriptor are refused with -1.
TEST(AacEncoder, RefusesMissingInput) {
  ASSERT_EQ(AAC_Init(2, 48000), 0);
  MI_AUDIO_Frame_t f{};
  MI_AUDIO_Frame_t out{};
  EXPECT_EQ(AAC_Ai_CopyFrame(&out, &f), -1) << "no data";
  EXPECT_EQ(AAC_Ai_CopyFrame(nullptr, &f), -1);
}

// --- AAC queue and thread -------------------------------------------------------------------------

std::mutex g_aencMu;
// These are the sequence numbers handed to the AAC notify callback. The callback runs on the
// encoder thread, so every access takes g_aencMu.
std::vector<uint32_t> g_aencSeqs;
int32_t CountAenc(int32_t, MI_AUDIO_Frame_t* f) {
  std::lock_guard<std::mutex> lock(g_aencMu);
  g_aencSeqs.push_back(f->u32Seq);
  return 0;
}
size_t AencCalls() {
  std::lock_guard<std::mutex> lock(g_aencMu);
  return g_aencSeqs.size();
}

// Makes a zeroed queue entry with a 16-byte payload. seq identifies which entry reached the
// consumer.
AAC_FRAME_S* NewEntry(uint32_t seq) {
  auto* e = static_cast<AAC_FRAME_S*>(std::calloc(1, sizeof(AAC_FRAME_S)));
  e->stFrame.apVirAddr[0] = std::malloc(16);
  e->stFrame.u32Len = 16;
  e->stFrame.u32Seq = seq;
  return e;
}

// The thread is stopped and the queue emptied first, so exactly the three entries 100 to 102 are
// stale. Once the thread starts they must be purged, leaving only the later entry 7 to be
// delivered.
TEST(AacQueue, EntriesLeftBeforeTheThreadStartsArePurgedAndLaterOnesDelivered) {
  HI_Media_Aenc_Stop(0);
  AAC_LIST_DelAll();
  {
    std::lock_guard<std::mutex> lock(g_aencMu);
    g_aencSeqs.clear();
  }
  HI_MEDIA_Aenc_RegisterNotify(CountAenc);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(AAC_LIST_Add(NewEntry(100 + i)), 0);
  ASSERT_EQ(AAC_LIST_Count(), 3u);
  ASSERT_EQ(HI_Media_Aenc_Start(0), 0);
  EXPECT_TRUE(WaitFor([] { return AAC_LIST_Count() == 0; }));
  ASSERT_EQ(AAC_LIST_Add(NewEntry(7)), 0);
  EXPECT_TRUE(WaitFor([] { return AencCalls() == 1; }));
  // Stopping the thread before reading means no late delivery can race the checks below.
  HI_Media_Aenc_Stop(0);
  std::lock_guard<std::mutex> lock(g_aencMu);
  ASSERT_EQ(g_aencSeqs.size(), 1u) << "stale entries never reach the consumer";
  EXPECT_EQ(g_aencSeqs[0], 7u);
  EXPECT_EQ(AAC_LIST_Count(), 0u);
}

// Covers the queue without its thread: a get on an empty queue waits once and returns null, a
// delete of null returns 0, and a get returns the head without removing it.
TEST(AacQueue, GetWaitsOnceAndDeleteOfNullOnlyUnlocks) {
  HI_Media_Aenc_Stop(0);
  AAC_LIST_DelAll();
  EXPECT_EQ(AAC_LIST_GetOneFram(), nullptr) << "an empty queue after one wait gives nothing";
  EXPECT_EQ(AAC_LIST_DelOneFram(nullptr), 0);
  AAC_FRAME_S* e = NewEntry(1);
  ASSERT_EQ(AAC_LIST_Add(e), 0);
  EXPECT_EQ(AAC_LIST_GetOneFram(), e);
  EXPECT_EQ(AAC_LIST_Count(), 1u) << "taking the first entry leaves it queued";
  EXPECT_EQ(AAC_LIST_DelOneFram(e), 0);
  EXPECT_EQ(AAC_LIST_Count(), 0u);
}

// --- capture on the virtual board ---------------------------------------------------------------

std::mutex g_aiMu;
std::vector<int16_t> g_aiSamples;
std::vector<uint32_t> g_aiSeqs;
// u32Len is in bytes; halving it gives the number of interleaved int16 values to append.
int32_t CollectAi(int32_t, int32_t, MI_AUDIO_Frame_t* f) {
  std::lock_guard<std::mutex> lock(g_aiMu);
  const auto* s = static_cast<const int16_t*>(f->apVirAddr[0]);
  g_aiSamples.insert(g_aiSamples.end(), s, s + f->u32Len / 2);
  g_aiSeqs.push_back(f->u32Seq);
  return 0;
}
void ClearAi() {
  std::lock_guard<std::mutex> lock(g_aiMu);
  g_aiSamples.clear();
  g_aiSeqs.clear();
}
size_t AiFrames() {
  std::lock_guard<std::mutex> lock(g_aiMu);
  return g_aiSeqs.size();
}

// The fixture works on a temporary board root with fake GPIO value files. It sets main codec 1 and
// sub codec 0, starts media once per process, and resets every capture state word to no sample.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    audiotest::MakePins(root_, {5, 6, 13, 62, 65});
    testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio13/value"), "7\n");
    // Strap 65 high: a board of type 0 or 1, whose line 13 is not an audio line.
    testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio65/value"), "1\n");
    GPIO_CloseAll();
    // This is static so the frame list's init flag persists across tests in the process.
    static int32_t listInit = 0;
    MAIN_Media_Frame_Init(&listInit);
    g_stConfigAttr.stMainAttr.u32Audiocodec = 1;
    g_stConfigAttr.stSubAttr.u32Audiocodec = 0;
    MAIN_Media_DefConifg(&Media());
    // The audio output is opened once per process, as on the device.
    ASSERT_EQ(audiotest::StartMediaOnce(&Media()), 0);
    g_enCurrentRunSample.store(AUDIO_NO_SAMPLE);
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
    MAIN_Word(g_stMainServerAttr.enSample).store(AUDIO_NO_SAMPLE);
    g_audioinput_status.store(0);
    g_enBoardType.store(0);
    ClearAi();
  }
  // Stops the capture and the AAC thread and empties both lists. It then puts back the program's
  // AENC callback in place of CountAenc, so later tests see the program's consumer.
  void TearDown() override {
    MAIN_Audio_CaptureOps()->pfnStop();
    HI_Media_Aenc_Stop(0);
    AAC_LIST_DelAll();
    MEDIA_LIST_DelAll();
    HI_MEDIA_Aenc_RegisterNotify(MAIN_Media_Aenc_GetAENCStreamProc);
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
    GPIO_CloseAll();
  }
  static MEDIA_ATTR_S& Media() { return g_stMainServerAttr.stMainMediaAttr; }
  // Starts the capture as the signal tracker does for HDMI audio.
  void StartHdmiCapture(int32_t rate) {
    // The rate is set before pfnStart, and only afterwards are the tracker's state words updated
    // to match.
    const MEDIA_AUDIO_CAPTURE_OPS_S* ops = MAIN_Audio_CaptureOps();
    ops->pfnSetSampleRate(rate);
    ASSERT_EQ(ops->pfnStart(), 0);
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(1);
    MAIN_Word(g_stMainServerAttr.enSample).store(rate);
    g_enCurrentRunSample.store(rate);
  }
  // Tones of the last second collected by CollectAi.
  std::pair<double, double> Peaks() {
    std::lock_guard<std::mutex> lock(g_aiMu);
    // Takes at most one second of stereo (96000 values), rounded down to an even count so the
    // left/right split stays aligned; for example, 9999 becomes 9998.
    const size_t n = std::min<size_t>(g_aiSamples.size(), 48000 * 2) & ~size_t{1};
    std::vector<int16_t> tail(g_aiSamples.end() - static_cast<long>(n), g_aiSamples.end());
    const std::vector<double> cand = {misim::kHdmiToneLeftHz, misim::kHdmiToneRightHz, misim::kAnalogToneLeftHz,
                                      misim::kAnalogToneRightHz};
    return {Peak(Channel(tail, 0), cand, 48000), Peak(Channel(tail, 1), cand, 48000)};
  }
  testsupport::TempBoardRoot root_;
};

TEST_F(Capture, SelectionLinesPerBoardType) {
  struct Case {
    int32_t board;
    int32_t analog;
    int l5, l6, l13;  // -1: line 13 left alone (repeater reset on types 0 and 1)
    int32_t status;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 7, 1}, {1, 1, 1, 0, 7, 2}, {2, 0, 0, 1, 1, 1}, {3, 1, 1, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("board " + std::to_string(c.board) + " analog " + std::to_string(c.analog));
    // The marker is rewritten each time, so one case cannot hide behind the previous case's write.
    testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio13/value"), "7\n");
    g_enBoardType.store(c.board);
    g_enCurrentRunSample.store(48000);  // no capture restart here
    ASSERT_EQ(MAIN_Audio_set(c.analog, 0), 0);
    EXPECT_EQ(audiotest::ReadPin(root_, 5), c.l5);
    EXPECT_EQ(audiotest::ReadPin(root_, 6), c.l6);
    EXPECT_EQ(audiotest::ReadPin(root_, 13), c.l13);
    EXPECT_EQ(g_audioinput_status.load(), c.status);
    EXPECT_EQ(g_audio_switch.load(), 1);
  }
  EXPECT_EQ(MAIN_Audio_Mute(1), 0);
  EXPECT_EQ(audiotest::ReadPin(root_, 62), 1);
  EXPECT_EQ(MAIN_Audio_Mute(0), 0);
  EXPECT_EQ(audiotest::ReadPin(root_, 62), 0);
}

TEST_F(Capture, AnalogAt48kKeepsTheRunningCaptureAndHearsTheAnalogInput) {
  MAIN_Audio_set(0, 0);
  StartHdmiCapture(48000);
  HI_MEDIA_Ai_RegisterNotify(CollectAi);
  // Sixty frames give more than one second at 48 kHz for Peaks.
  ASSERT_TRUE(WaitFor([] { return AiFrames() >= 60; }));
  auto hdmi = Peaks();
  EXPECT_EQ(hdmi.first, misim::kHdmiToneLeftHz);
  EXPECT_EQ(hdmi.second, misim::kHdmiToneRightHz);

  MAIN_Audio_set(1, 0);
  ClearAi();
  // CollectAi stays registered, so frames keep arriving only if the capture was not replaced.
  ASSERT_TRUE(WaitFor([] { return AiFrames() >= 60; })) << "the same capture goes on (no new consumer)";
  auto analog = Peaks();
  EXPECT_EQ(analog.first, misim::kAnalogToneLeftHz);
  EXPECT_EQ(analog.second, misim::kAnalogToneRightHz);
  std::lock_guard<std::mutex> lock(g_aiMu);
  // The first frame after ClearAi already has a sequence number above 50, showing the count was
  // not reset.
  EXPECT_GT(g_aiSeqs.front(), 50u) << "frame numbers continue: the input was not restarted";
}

TEST_F(Capture, AnalogFromAnotherRateRestartsTheCaptureAt48k) {
  MAIN_Audio_set(0, 0);
  StartHdmiCapture(44100);
  HI_MEDIA_Ai_RegisterNotify(CollectAi);
  // Three frames are enough to show the 44.1 kHz capture is running before the switch.
  ASSERT_TRUE(WaitFor([] { return AiFrames() >= 3; }));
  MAIN_Audio_set(1, 0);
  MI_AUDIO_Attr_t attr{};
  ASSERT_EQ(MI_AI_GetPubAttr(0, &attr), 0);
  EXPECT_EQ(attr.eSamplerate, E_MI_AUDIO_SAMPLE_RATE_48000);
  EXPECT_EQ(Media().stAiAttr.enInSamplerate, 48000u);
  EXPECT_EQ(Media().stMainAudioAttr.u32SampleRate, 48000u);
  EXPECT_EQ(Media().stSubAudioAttr.u32SampleRate, 48000u);
  EXPECT_EQ(g_enCurrentRunSample.load(), 48000);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.enSample).load(), 48000);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bAiCapStart).load(), 1);
  EXPECT_EQ(g_bAiStart.load(), 1);
  // This baseline lets the check below require five new playback frames rather than counting old
  // ones.
  const uint64_t aoBefore = misim::AoFrameCount();
  ClearAi();
  EXPECT_TRUE(WaitFor([] { return misim::AoFrameCount() > 0; }));
  EXPECT_TRUE(WaitFor([aoBefore] { return misim::AoFrameCount() >= aoBefore + 5; }))
      << "the restarted capture feeds the program's consumer, which plays it back";
  // CollectAi receives nothing after ClearAi because the restart registered the program's own
  // consumer.
  EXPECT_EQ(AiFrames(), 0u) << "the program's consumer replaced the old one";
  EXPECT_EQ(MAIN_Audio_CaptureOps()->pfnIsAnalogInput(), 1);
}

// With PCM on both streams the capture fills only the media list. Switching the sub stream to AAC
// while the capture runs must start AAC delivery without a restart.
TEST_F(Capture, PcmOnBothStreamsQueuesPcmButNoAac) {
  MAIN_Audio_set(0, 0);
  Media().stMainAudioAttr.enAudioCodec = MEDIA_AUDIO_PCM;
  Media().stSubAudioAttr.enAudioCodec = MEDIA_AUDIO_PCM;
  {
    std::lock_guard<std::mutex> lock(g_aencMu);
    g_aencSeqs.clear();
  }
  StartHdmiCapture(48000);
  // CountAenc is registered after the start, so it observes the running capture's AAC output.
  HI_MEDIA_Aenc_RegisterNotify(CountAenc);
  ASSERT_TRUE(WaitFor([] { return MEDIA_LIST_AudioCount() >= 10; }));
  EXPECT_EQ(AAC_LIST_Count(), 0u);
  EXPECT_EQ(AencCalls(), 0u);
  // The same capture produces AAC as soon as one stream wants it.
  MAIN_Word(Media().stSubAudioAttr.enAudioCodec).store(MEDIA_AUDIO_AAC);
  EXPECT_TRUE(WaitFor([] { return AencCalls() >= 5; }));
}

}  // namespace

// --- the source's audio rate --------------------------------------------------------------------

namespace {

// Writes the simulated HDMI source's audio rate as "rate=N" into the board root.
void SourceRate(const testsupport::TempBoardRoot& root, int rate) {
  std::filesystem::create_directories(root.Host("/.boardsim"));
  testsupport::WriteFile(root.Host(misim::kHdmiAudioFile), "rate=" + std::to_string(rate) + "\n");
}

}  // namespace

TEST_F(Capture, SignalTrackingStartsAtTheSourceRateAndRestartsWhenItChanges) {
  // The capture ops are registered so that signal tracking can start and restart the capture.
  MEDIA_RegisterAudioCapture(MAIN_Audio_CaptureOps());
  g_stConfigAttr.stMainAttr.u32Width = 640;
  g_stConfigAttr.stMainAttr.u32Height = 360;
  g_stConfigAttr.stMainAttr.u32Fps = 30;
  g_stConfigAttr.stSubAttr.u32Width = 320;
  g_stConfigAttr.stSubAttr.u32Height = 180;
  MAIN_Media_DefConifg(&Media());
  MAIN_Audio_set(0, 0);
  SourceRate(root_, 44100);
  // The lock message matches the main stream's 640×360 at 30 fps.
  AVSOURCE_VIDEO_MSG_S lock{};
  lock.bsupport = 1;
  lock.u32Hactive = 640;
  lock.u32Vactive = 360;
  lock.u32Fps = 30;
  ASSERT_EQ(MAIN_AVSourceMsgCallback(EN_SIGNAL_LOCK, &lock), 0);

  struct Step {
    int sourceRate;
    int32_t expectRun;  // rate of the capture after the timer's pass
  };
  // Lock at 44.1 kHz, then the source switches to 32 kHz, then back to 48 kHz.
  const Step steps[] = {{44100, 44100}, {32000, 32000}, {48000, 48000}};
  for (const Step& s : steps) {
    SCOPED_TRACE("source at " + std::to_string(s.sourceRate));
    SourceRate(root_, s.sourceRate);
    // Each timer pass reads the source rate and restarts the capture whenever it differs from the
    // running rate.
    MAIN_Media_TimerThread(100);
    MI_AUDIO_Attr_t attr{};
    ASSERT_EQ(MI_AI_GetPubAttr(0, &attr), 0);
    EXPECT_EQ(static_cast<int32_t>(attr.eSamplerate), s.expectRun);
    EXPECT_EQ(MAIN_Word(g_stMainServerAttr.enSample).load(), s.expectRun);
    EXPECT_EQ(g_enCurrentRunSample.load(), s.expectRun);
    EXPECT_EQ(Media().stMainAudioAttr.u32SampleRate, static_cast<uint32_t>(s.expectRun));
    EXPECT_EQ(g_s32PcmSampleRate.load(), s.expectRun) << "PCM units carry the new rate word";
    const uint32_t before = MEDIA_LIST_AudioCount();
    // At least three new audio units must arrive, showing the capture restarted at the new rate.
    EXPECT_TRUE(WaitFor([before] { return MEDIA_LIST_AudioCount() >= before + 3; })) << "capture runs";
  }
  // Nothing changes while the rate stays.
  MAIN_Media_TimerThread(100);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.enSample).load(), 48000);

  AVSOURCE_VIDEO_MSG_S loss{};
  // After signal loss, one timer pass stops the capture and resets the rate to no sample.
  MAIN_AVSourceMsgCallback(EN_SIGNAL_NO_CONNECTION, &loss);
  MAIN_Media_TimerThread(100);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bAiCapStart).load(), 0);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.enSample).load(), AUDIO_NO_SAMPLE);
  MAIN_Media_TimerDeInit();
  // Cleared before the next test runs.
  g_s32StopSend.store(0);
}
