// Signal tracking: the timing screen, frame-rate normalisation, the picture size rules, the
// notification into the mailbox, the audio restart decisions and a real rebuild on the
// virtual board's media stand-in.
#include "media/media_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/records.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/audio.h"
#include "media/media.h"
#include "panel/led.h"
#include "platform/mi_snr.h"
#include "platform/sim/mi_sim.h"
#include "support/test_support.h"

namespace {

// Each refused case crosses a single limit by one step (255 or 1921 wide, 127 or 1201 high, 71
// fps), apart from 2560 x 1440 and the 100-line case, so the accepted edges 256, 1920, 128, 1200
// and 70 are proven inclusive.
TEST(SignalRules, TimingScreenKeepsTheEncoderLimits) {
  struct Case {
    uint32_t w, h, fps;
    bool ok;
  } cases[] = {
      {1920, 1080, 60, true}, {1920, 1200, 60, true}, {256, 128, 24, true},  {1920, 1200, 70, true},
      {255, 720, 60, false},  {1921, 1080, 60, false}, {2560, 1440, 60, false}, {1280, 127, 60, false},
      {1280, 1201, 60, false}, {1920, 1080, 71, false}, {720, 100, 60, false},
  };
  for (const Case& c : cases) {
    // The streamed timing names the failing case, since one loop covers all of them.
    EXPECT_EQ(MAIN_TimingSupported(c.w, c.h, c.fps), c.ok) << c.w << "x" << c.h << "@" << c.fps;
  }
}

// The pairs pin the snapping: 55, 59 and 62 become 60; 45 and 54 become 50; 28 and 34 become 30;
// 26 becomes 25; 20 becomes 24. Values between the bands (63, 44, 35, 27, 19) and 0 and 75 pass
// through unchanged.
TEST(SignalRules, FrameRateNormalisation) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {55, 60}, {59, 60}, {62, 60}, {63, 63}, {45, 50}, {54, 50}, {28, 30}, {34, 30}, {35, 35}, {44, 44},
      {27, 27}, {25, 25}, {26, 25}, {20, 24}, {24, 24}, {19, 19}, {0, 0},   {75, 75},
  };
  // The input rate is streamed so that a failure names the case.
  for (const auto& [in, out] : cases) EXPECT_EQ(MAIN_CheckFps(in), out) << in;
}

// Video input sizes round down to a multiple of 4 on both sides (1366 to 1364, 1023 x 767 to 1020
// x 764). The main size then doubles interlaced heights only while the result stays within 1080
// lines, which is why 600 interlaced stays 600.
TEST(SignalRules, MainAndSubSizes) {
  struct Case {
    uint32_t w, h;
    int32_t interlace;
    uint32_t viW, viH, mainW, mainH;
  } cases[] = {
      {1920, 1080, 0, 1920, 1080, 1920, 1080},
      {1920, 1200, 0, 1920, 1200, 1920, 1080},  // 1200 lines encoded as 1080
      {1366, 768, 0, 1364, 768, 1364, 768},     // widths rounded down to a multiple of 4
      {1920, 540, 1, 1920, 540, 1920, 1080},    // two fields per picture
      {720, 288, 1, 720, 288, 720, 576},
      {720, 240, 1, 720, 240, 720, 480},
      {1920, 600, 1, 1920, 600, 1920, 600},     // doubling would exceed 1080 lines
      {1023, 767, 0, 1020, 764, 1020, 764},
  };
  // The main size is derived from the rounded input, not the raw timing, as the widths 1364 and
  // 1020 show.
  for (const Case& c : cases) {
    const MEDIA_SIZE_S vi = MAIN_Media_ViSize(c.w, c.h);
    EXPECT_EQ(vi.u32Width, c.viW) << c.w << "x" << c.h;
    EXPECT_EQ(vi.u32Height, c.viH) << c.w << "x" << c.h;
    const MEDIA_SIZE_S main = MAIN_Media_MainSize(vi, c.interlace);
    EXPECT_EQ(main.u32Width, c.mainW) << c.w << "x" << c.h;
    EXPECT_EQ(main.u32Height, c.mainH) << c.w << "x" << c.h;
  }

  struct SubCase {
    uint32_t viW, viH, cfgW, cfgH, w, h;
    bool clamped;
  } subs[] = {
      {1920, 1080, 960, 540, 960, 540, false},
      {640, 480, 960, 540, 640, 480, true},   // larger than the input: the input size
      {1920, 400, 960, 540, 1920, 400, true}, // one side too large is enough
      {960, 540, 960, 540, 960, 540, false},
  };
  for (const SubCase& s : subs) {
    // The flag starts at the opposite of the expected value, so the check below fails unless
    // MAIN_Media_SubSize writes it in every case.
    bool clamped = !s.clamped;
    // The first argument is the rounded input rectangle; the configured size is 960 x 540 in each
    // case except the one where it equals the input.
    const MEDIA_SIZE_S sub = MAIN_Media_SubSize({s.viW, s.viH}, s.cfgW, s.cfgH, &clamped);
    EXPECT_EQ(sub.u32Width, s.w);
    EXPECT_EQ(sub.u32Height, s.h);
    EXPECT_EQ(clamped, s.clamped);
  }
  // Only 540 is changed on the scaler port; 480 and an already reduced 538 pass through.
  EXPECT_EQ(MAIN_Media_SubPortHeight(540), 538u);
  EXPECT_EQ(MAIN_Media_SubPortHeight(480), 480u);
  EXPECT_EQ(MAIN_Media_SubPortHeight(538), 538u);
}

// A restart is needed whenever streams run at a different rate, and also on a first start (current
// is the no-audio value) when the rate differs from the configured input rate.
TEST(SignalRules, AudioRestartDecisions) {
  struct Case {
    int32_t current, rate, configuredIn;
    bool restart;
  } cases[] = {
      {48000, 48000, 48000, false},              // already running at that rate
      {MEDIA_NO_AUDIO_SAMPLE, 48000, 48000, false},  // first start at the configured rate
      {MEDIA_NO_AUDIO_SAMPLE, 48000, 44100, true},   // first start at another rate
      {44100, 48000, 48000, true},               // rate changed since the streams started
      {32000, 44100, 44100, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MAIN_Audio_RestartNeeded(c.current, c.rate, c.configuredIn), c.restart)
        << c.current << " -> " << c.rate << " (configured " << c.configuredIn << ")";
  }
}

// --- notification into the mailbox --------------------------------------------------------------

MI_SNR_CustVideoInfo_t Mailbox(int32_t* state) {
  // The mailbox state word is read back through the sensor custom call, four bytes into a 32-bit
  // word.
  MI_U32 s = 0;
  EXPECT_EQ(MI_SNR_CustFunction(0, MI_SNR_CUST_GET_STATE, 4, &s, E_MI_SNR_CUSTDATA_TO_USER), 0);
  *state = static_cast<int32_t>(s);
  MI_SNR_CustVideoInfo_t info{};
  // The whole video info record is copied out, so the test sees exactly what the callback stored.
  EXPECT_EQ(MI_SNR_CustFunction(0, MI_SNR_CUST_GET_VIDEO_INFO, sizeof info, &info, E_MI_SNR_CUSTDATA_TO_USER), 0);
  return info;
}

// Builds a receiver message that claims support; the callback's own timing screen decides what is
// refused.
AVSOURCE_VIDEO_MSG_S Lock(uint32_t w, uint32_t h, uint32_t fps, uint32_t interlace = 0) {
  AVSOURCE_VIDEO_MSG_S m{};
  m.bsupport = 1;
  m.u32Hactive = w;
  m.u32Vactive = h;
  m.u32Fps = fps;
  m.u32Interlace = interlace;
  return m;
}

class Notification : public ::testing::Test {
 protected:
  // The callback writes these globals, and other tests in the same process read them, so they are
  // reset after every test.
  void TearDown() override {
    g_enBoardType.store(BOARD_TYPE_BUTT);
    g_video_incompatible.store(0);
    g_s32StopSend.store(0);
  }
  testsupport::TempBoardRoot root_;
};

TEST_F(Notification, LockStoresTheTimingAndUnsupportedKeepsTheLoss) {
  // Board type 2 is one where the incompatibility word is written; the repeater test below shows
  // types 0 and 1 leave it alone.
  g_enBoardType.store(2);
  AVSOURCE_VIDEO_MSG_S none{};
  // Loss of connection is stored and leaves the send gate closed.
  ASSERT_EQ(MAIN_AVSourceMsgCallback(EN_SIGNAL_NO_CONNECTION, &none), 0);
  int32_t state = -1;
  Mailbox(&state);
  EXPECT_EQ(state, EN_SIGNAL_NO_CONNECTION);
  EXPECT_EQ(g_s32StopSend.load(), 0);

  // A 2560-wide or 71 fps timing is refused: nothing stored, the gate stays closed, the LED
  // word tells the user.
  for (const AVSOURCE_VIDEO_MSG_S& bad : {Lock(2560, 1440, 60), Lock(1920, 1080, 71), Lock(720, 100, 60)}) {
    // A copy is made because the callback takes a non-const pointer, while the loop variable is
    // const.
    AVSOURCE_VIDEO_MSG_S m = bad;
    ASSERT_EQ(MAIN_AVSourceMsgCallback(EN_SIGNAL_LOCK, &m), 0);
    Mailbox(&state);
    // The state stays at no connection, so a refused timing never replaces the stored loss.
    EXPECT_EQ(state, EN_SIGNAL_NO_CONNECTION) << bad.u32Hactive << "@" << bad.u32Fps;
    EXPECT_EQ(g_video_incompatible.load(), 1);
    EXPECT_EQ(g_s32StopSend.load(), 0);
  }

  // 61 Hz from the receiver is stored as 60; 59 stays 59 (the timer normalises it).
  for (const auto& [fps, stored] : {std::pair<uint32_t, uint32_t>{61, 60}, {59, 59}}) {
    // 1920 x 540 interlaced is inside the limits, so it is stored as a lock with both fps values.
    AVSOURCE_VIDEO_MSG_S m = Lock(1920, 540, fps, 1);
    ASSERT_EQ(MAIN_AVSourceMsgCallback(EN_SIGNAL_LOCK, &m), 0);
    const MI_SNR_CustVideoInfo_t info = Mailbox(&state);
    EXPECT_EQ(state, EN_SIGNAL_LOCK);
    EXPECT_EQ(info.u16VideoWidth, 1920);
    EXPECT_EQ(info.u16VideoHeight, 540);
    // 61 is trimmed to 60 by the callback, while 59 is stored as received.
    EXPECT_EQ(info.u8VideoFps, stored);
    EXPECT_EQ(info.u16Interlace, 1);
    // The 32-bit width field is filled as well as the 16-bit one.
    EXPECT_EQ(info.u32Width, 1920u);
    EXPECT_EQ(g_video_incompatible.load(), 0);
    // A supported lock clears the incompatibility word and opens the send gate.
    EXPECT_EQ(g_s32StopSend.load(), 1);
  }
}

TEST_F(Notification, IncompatibleWordIsLeftAloneOnRepeaterBoards) {
  // Even a 2560-wide timing, refused on board type 2, must not set the word on these two board
  // types.
  for (const int32_t type : {0, 1}) {
    g_enBoardType.store(type);
    g_video_incompatible.store(0);
    AVSOURCE_VIDEO_MSG_S m = Lock(2560, 1440, 60);
    MAIN_AVSourceMsgCallback(EN_SIGNAL_LOCK, &m);
    EXPECT_EQ(g_video_incompatible.load(), 0) << "board type " << type;
  }
}

// --- audio messages -------------------------------------------------------------------------------

struct FakeCapture {
  // Counters and settings the fake capture reads and records; inRate is the configured input rate
  // the handler compares against.
  int starts = 0, stops = 0, analog = 0, inRate = 48000, startResult = 0, lastRate = 0;
};
// Global because the operations table holds captureless lambdas, which can reach state only
// through a global.
FakeCapture g_cap;

// In order, the entries report the analog input flag and the input rate, stop the capture, record
// the rate to use, and start it with the chosen result; the last entry is left null.
const MEDIA_AUDIO_CAPTURE_OPS_S kFakeOps{
    [] { return g_cap.analog; },
    [] { return g_cap.inRate; },
    [] {
      ++g_cap.stops;
      return 0;
    },
    [](int32_t r) { g_cap.lastRate = r; },
    [] {
      ++g_cap.starts;
      return g_cap.startResult;
    },
    nullptr,
};

class AudioMessages : public ::testing::Test {
 protected:
  // Each test starts with no audio running, so the first start is a first start in
  // MAIN_Audio_RestartNeeded terms.
  void SetUp() override {
    g_cap = FakeCapture{};
    MEDIA_RegisterAudioCapture(&kFakeOps);
    MAIN_Word(g_stMainServerAttr.enSample).store(MEDIA_NO_AUDIO_SAMPLE);
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
    g_enCurrentRunSample.store(MEDIA_NO_AUDIO_SAMPLE);
  }
  void TearDown() override {
    // Unregistering keeps later tests from calling the fake, whose state this fixture no longer
    // resets.
    MEDIA_RegisterAudioCapture(nullptr);
    MAIN_Word(g_stMainServerAttr.enSample).store(MEDIA_NO_AUDIO_SAMPLE);
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
    g_enCurrentRunSample.store(MEDIA_NO_AUDIO_SAMPLE);
  }
  // The device channel is always 0, matching the message layout.
  static int32_t Send(int32_t op, int32_t rate) {
    MEDIA_AUDIO_MSG_S a{op, 0, rate};
    return MAIN_AVSource_MsgProc(MEDIA_MSG_AUDIO, &a);
  }
  testsupport::TempBoardRoot root_;
};

TEST_F(AudioMessages, StartSameRateStopAndNoAudio) {
  // A first start at the configured 48000 starts capture once, records the rate and marks capture
  // started.
  ASSERT_EQ(Send(MEDIA_OPERATE_START, 48000), 0);
  EXPECT_EQ(g_cap.starts, 1);
  EXPECT_EQ(g_cap.lastRate, 48000);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.enSample).load(), 48000);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bAiCapStart).load(), 1);
  EXPECT_EQ(g_enCurrentRunSample.load(), 48000);

  // The rate already running: nothing happens.
  ASSERT_EQ(Send(MEDIA_OPERATE_START, 48000), 0);
  // The same rate again must neither start nor stop the capture.
  EXPECT_EQ(g_cap.starts, 1);
  EXPECT_EQ(g_cap.stops, 0);

  // A new rate stops the capture and starts it again at that rate.
  ASSERT_EQ(Send(MEDIA_OPERATE_START, 44100), 0);
  // Changing to 44100 gives one stop and one more start, and the running rate follows.
  EXPECT_EQ(g_cap.stops, 1);
  EXPECT_EQ(g_cap.starts, 2);
  EXPECT_EQ(g_enCurrentRunSample.load(), 44100);

  // Above 48 kHz means no audio: a stop.
  ASSERT_EQ(Send(MEDIA_OPERATE_START, MEDIA_NO_AUDIO_SAMPLE), 0);
  // 48001 is handled as a stop even though it arrives as a start operation.
  EXPECT_EQ(g_cap.stops, 2);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bAiCapStart).load(), 0);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.enSample).load(), MEDIA_NO_AUDIO_SAMPLE);
  // Stop with nothing running does nothing.
  ASSERT_EQ(Send(MEDIA_OPERATE_STOP, MEDIA_NO_AUDIO_SAMPLE), 0);
  // A stop with capture already off leaves the stop count at 2.
  EXPECT_EQ(g_cap.stops, 2);
}

TEST_F(AudioMessages, AnalogInputFailedStartAndMissingCapture) {
  g_cap.analog = 1;
  // With the analog input selected, the HDMI audio message returns success but does nothing.
  ASSERT_EQ(Send(MEDIA_OPERATE_START, 48000), 0);
  EXPECT_EQ(g_cap.starts, 0) << "messages are ignored on the analog input";

  g_cap.analog = 0;
  g_cap.startResult = -1;
  // A failed start is passed back as -1, and neither the started flag nor the running rate moves.
  EXPECT_EQ(Send(MEDIA_OPERATE_START, 48000), -1);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bAiCapStart).load(), 0);
  EXPECT_EQ(g_enCurrentRunSample.load(), MEDIA_NO_AUDIO_SAMPLE);

  // Without an audio capture the message is refused cleanly and nothing changes.
  MEDIA_RegisterAudioCapture(nullptr);
  // With no capture registered the handler returns 0 and leaves the sample rate at the no-audio
  // value.
  EXPECT_EQ(Send(MEDIA_OPERATE_START, 48000), 0);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.enSample).load(), MEDIA_NO_AUDIO_SAMPLE);
}

// --- a real rebuild on the media stand-in ---------------------------------------------------------

class VideoMessages : public ::testing::Test {
 protected:
  // The configured settings are saved because the handlers rewrite them, as the fps check below
  // shows.
  void SetUp() override {
    savedMain_ = g_stConfigAttr.stMainAttr;
    savedSub_ = g_stConfigAttr.stSubAttr;
    g_stConfigAttr.stMainAttr.u32Width = 1920;
    g_stConfigAttr.stMainAttr.u32Height = 1080;
    // 75 fps is above what a 60 fps input can give, so the start below must clamp it.
    g_stConfigAttr.stMainAttr.u32Fps = 75;
    g_stConfigAttr.stMainAttr.u32Videobitrate = 4000;
    g_stConfigAttr.stSubAttr.u32Width = 960;
    g_stConfigAttr.stSubAttr.u32Height = 540;
    g_stConfigAttr.stSubAttr.u32Videobitrate = 1000;
    MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
    // The media attributes get their defaults before the pools are created from their plan.
    MAIN_Media_DefConifg(&m);
    ASSERT_EQ(HI_Media_Init(&m.stPoolPlan), 0);
  }
  void TearDown() override {
    // Teardown always stops the chain, even if the test failed midway, with sizes left at all
    // ones.
    MEDIA_VIDEO_MSG_S stop{MEDIA_OPERATE_STOP, 0, 4, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 0, 0};
    MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &stop);
    g_stConfigAttr.stMainAttr = savedMain_;
    g_stConfigAttr.stSubAttr = savedSub_;
    g_s32StopSend.store(0);
  }
  testsupport::TempBoardRoot root_;
  STREAM_ATTR_S savedMain_{}, savedSub_{};
};

TEST_F(VideoMessages, StartBuildsTheChainForTheTimingAndStopTearsItDown) {
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // 1920 x 1200: main at 1080 lines, the configured frame rate of 75 clamped to 60.
  MEDIA_VIDEO_MSG_S start{MEDIA_OPERATE_START, 0, 4, 1920, 1200, 60, 0};
  // 1920 x 1200 progressive at 60 fps is sent as a start message.
  ASSERT_EQ(MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &start), 0);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bViCapStart).load(), 1);
  EXPECT_EQ(g_data_status.load(), 1);
  EXPECT_EQ(g_s32StopSend.load(), 1);
  EXPECT_EQ(m.stViAttr.u32Width, 1920u);
  EXPECT_EQ(m.stViAttr.u32Height, 1200u);
  // Progressive input gives scan mode 2 here, interlaced gives 1 in the rebuild below.
  EXPECT_EQ(m.stViAttr.enScanMode, 2);
  EXPECT_EQ(m.stMainVencAttr.u32Width, 1920u);
  EXPECT_EQ(m.stMainVencAttr.u32Height, 1080u);
  // Port 0 carries the main picture, so its height follows the 1080-line main size rather than the
  // 1200-line input.
  EXPECT_EQ(m.stVpePortSize.au32Height[0], 1080u);
  // The configured 75 fps is rewritten to the input's 60, and the GOP length follows the frame
  // rate.
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Fps, 60u);
  EXPECT_EQ(m.stMainVencAttr.u32Gop, 60u);
  EXPECT_EQ(m.stSubVencAttr.u32Width, 960u);
  EXPECT_EQ(m.stSubVencAttr.u32Height, 540u);
  // The sub port programs 538 lines for the 540-line sub picture.
  EXPECT_EQ(m.stVpePortSize.au32Height[1], 538u);

  // The chain really encodes: pictures reach the main encoder.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  misim::VencStats st{};
  while (std::chrono::steady_clock::now() < until) {
    if (misim::GetVencStats(0, &st) && st.u64Encoded > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(st.u64Encoded, 0u);

  // A second start while built rebuilds at the new size: 1920 x 540 interlaced at 30.
  MEDIA_VIDEO_MSG_S interlaced{MEDIA_OPERATE_START, 0, 4, 1920, 540, 30, 1};
  ASSERT_EQ(MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &interlaced), 0);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bViCapStart).load(), 1);
  EXPECT_EQ(m.stViAttr.enScanMode, 1);
  EXPECT_EQ(m.stMainVencAttr.u32Width, 1920u);
  EXPECT_EQ(m.stMainVencAttr.u32Height, 1080u);
  // The encoder's source rate is 60 while its output rate is the message's 30, and the GOP follows
  // the output rate.
  EXPECT_EQ(m.stMainVencAttr.u32SrcFrameRate, 60u);
  EXPECT_EQ(m.stMainVencAttr.u32FrameRate, 30u);
  EXPECT_EQ(m.stMainVencAttr.u32Gop, 30u);
  EXPECT_EQ(m.enInputFormat, 10);
  EXPECT_EQ(m.stSubVencAttr.u32Height, 540u);
  EXPECT_EQ(m.stVpePortSize.au32Height[1], 538u);

  // A small input clamps the sub picture to the input.
  MEDIA_VIDEO_MSG_S small{MEDIA_OPERATE_START, 0, 4, 640, 480, 60, 0};
  // A 640 x 480 input is smaller than the configured 960 x 540, so the sub picture takes the input
  // size.
  ASSERT_EQ(MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &small), 0);
  EXPECT_EQ(m.stSubVencAttr.u32Width, 640u);
  EXPECT_EQ(m.stSubVencAttr.u32Height, 480u);

  MEDIA_VIDEO_MSG_S stop{MEDIA_OPERATE_STOP, 0, 4, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 0, 0};
  // A stop clears the capture flag and the data status and destroys the main encoder.
  ASSERT_EQ(MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &stop), 0);
  EXPECT_EQ(MAIN_Word(g_stMainServerAttr.bViCapStart).load(), 0);
  EXPECT_EQ(g_data_status.load(), 0);
  // GetVencStats returns false once channel 0 no longer exists.
  EXPECT_FALSE(misim::GetVencStats(0, &st)) << "main encoder destroyed";
}

TEST_F(VideoMessages, EncoderParameterChangesFromTheControlProtocol) {
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // A 1280 x 720 input is large enough for every accepted sub size below.
  MEDIA_VIDEO_MSG_S start{MEDIA_OPERATE_START, 0, 4, 1280, 720, 60, 0};
  ASSERT_EQ(MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &start), 0);
  misim::VencStats st{};

  // Sub stream: a valid size larger than the input is kept in the settings but the encoder
  // takes the input size; a size outside the limits refuses the whole request.
  struct SubCase {
    int32_t w, h;
    uint32_t cfgW, cfgH, encW, encH;
    bool taken;
  } subs[] = {
      {960, 540, 960, 540, 960, 540, true},
      {640, 361, 960, 540, 960, 540, false},    // odd height
      {1000, 500, 960, 540, 960, 540, false},   // too wide
      {320, 180, 320, 180, 320, 180, true},
  };
  // The bitrate rises by 100 per case, so each accepted case applies a distinct value and a
  // refused case must leave the previous one in place.
  int32_t bitrate = 500;
  int32_t applied = 0;
  for (const SubCase& c : subs) {
    // Fields in order: H.264 codec, 30 fps, rate control 1, bitrate, 48000 Hz audio at 128, audio
    // on, then the requested size.
    PROTOCOL_ENC_SUBPARAMS_S p{1, 30, 1, bitrate, 48000, 128, 1, c.w, c.h};
    // Acceptance is compared as a boolean, since the exact error code is not pinned.
    ASSERT_EQ(Main_Protocolserver_setEncodeSubparams(nullptr, &p) == 0, c.taken) << c.w << "x" << c.h;
    if (c.taken) applied = bitrate;
    EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Width, c.cfgW) << c.w << "x" << c.h;
    EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Height, c.cfgH) << c.w << "x" << c.h;
    EXPECT_EQ(m.stSubVencAttr.u32Width, c.encW) << c.w << "x" << c.h;
    EXPECT_EQ(m.stSubVencAttr.u32Height, c.encH) << c.w << "x" << c.h;
    EXPECT_EQ(m.stSubVencAttr.u32BitRate, static_cast<uint32_t>(applied));
    EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Videobitrate, static_cast<uint32_t>(applied));
    // The stored codec is the protocol value minus one, so H.264 (1) is stored as 0.
    EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Enctype, 0u);
    bitrate += 100;
  }

  // Main stream: a new codec recreates the main encoder; the settings follow the request.
  const int32_t oldType = m.stMainVencAttr.enType;
  // Zeroed so that fields the handler may read but the test does not set are defined.
  PROTOCOL_ENC_PARAMS_S p{};
  // The opposite codec to the one now running is requested, forcing the main encoder to be
  // recreated.
  p.s32EncType = oldType == MEDIA_VENC_H264 ? 2 : 1;
  p.s32Fps = 30;
  p.s32RateControl = 2;
  p.s32Bitrate = 3000;
  p.s32AudioInput = 1;
  p.s32AudioFreq = 48000;
  p.s32AudioBitrate = 128;
  p.s32AudioEnable = 1;
  ASSERT_EQ(Main_Protocolserver_setEncodeparams(nullptr, &p), 0);
  EXPECT_NE(m.stMainVencAttr.enType, oldType);
  // Rate control 2 maps to variable bit rate.
  EXPECT_EQ(m.stMainVencAttr.enRcMode, MEDIA_RC_VBR);
  EXPECT_EQ(m.stMainVencAttr.u32BitRate, 3000u);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Enctype, static_cast<uint32_t>(p.s32EncType - 1));
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Fps, 30u);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Videobitrate, 3000u);
  // Channel 0 exists again after the codec change.
  ASSERT_TRUE(misim::GetVencStats(0, &st)) << "main encoder recreated";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop also ends if the encoder disappears, and the check after it then fails on a zero
  // count.
  while (std::chrono::steady_clock::now() < until && misim::GetVencStats(0, &st) && st.u64Encoded == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(st.u64Encoded, 0u) << "the new main encoder encodes";
}

// The publisher's worker asks for a stream's size, rate and codec to answer a player while the
// control protocol rewrites them: every word it reads is one of the values written (the
// ThreadSanitizer build checks that the writes are whole-word stores).
TEST_F(VideoMessages, StreamInfoReadWhileTheControlProtocolRewritesTheEncoders) {
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // The running codec is requested again, so the requests below change only the settings and never
  // rebuild an encoder.
  const int32_t mainType = m.stMainVencAttr.enType == MEDIA_VENC_H264 ? 1 : 2;  // no encoder rebuild
  // One request pair of the control protocol: the large or the small set of values.
  auto request = [&](bool big) {
    // Each value pair (30 or 25 fps, 1000 or 500, 960 x 540 or 320 x 180) is distinct, so any torn
    // or mixed word read shows as a value outside the pair.
    PROTOCOL_ENC_SUBPARAMS_S sub{1, big ? 30 : 25, 1, big ? 1000 : 500, 48000, 128, 1, big ? 960 : 320, big ? 540 : 180};
    ASSERT_EQ(Main_Protocolserver_setEncodeSubparams(nullptr, &sub), 0);
    PROTOCOL_ENC_PARAMS_S p{};
    p.s32EncType = mainType;
    p.s32Fps = big ? 60 : 50;
    p.s32RateControl = 2;
    p.s32Bitrate = big ? 4000 : 3000;
    p.s32AudioInput = 1;
    p.s32AudioFreq = 48000;
    p.s32AudioBitrate = 128;
    p.s32AudioEnable = 1;
    ASSERT_EQ(Main_Protocolserver_setEncodeparams(nullptr, &p), 0);
  };
  // The checks after the run read this flag as the last request applied.
  bool big = true;
  const int reads = testsupport::WritesWhileReading(request, [] {
    RTSPSERVER_VIDEO_INFO_S v{};
    // Stream 1 is checked against the sub request's values and stream 0 against the main
    // request's.
    MAIN_Rtspserver_StreamInfo(1, 1, &v);
    EXPECT_TRUE(v.u32Width == 960 || v.u32Width == 320) << v.u32Width;
    EXPECT_TRUE(v.u32Height == 540 || v.u32Height == 180) << v.u32Height;
    EXPECT_TRUE(v.u32FrameRate == 30 || v.u32FrameRate == 25) << v.u32FrameRate;
    EXPECT_TRUE(v.u32BitRate == 1000 || v.u32BitRate == 500) << v.u32BitRate;
    MAIN_Rtspserver_StreamInfo(0, 1, &v);
    EXPECT_TRUE(v.u32FrameRate == 60 || v.u32FrameRate == 50) << v.u32FrameRate;
    EXPECT_TRUE(v.u32BitRate == 4000 || v.u32BitRate == 3000) << v.u32BitRate;
  }, &big);
  // At least 20 reads must overlap the writes for the test to show anything.
  EXPECT_GE(reads, 20) << "the worker read while the settings changed";
  // After the run the sub encoder holds the size of the last request.
  EXPECT_EQ(m.stSubVencAttr.u32Width, big ? 960u : 320u) << "the last request holds";
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Fps, big ? 60u : 50u);
}

}  // namespace
