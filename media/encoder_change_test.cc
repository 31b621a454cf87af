// The encoder change every settings path uses: values outside the device's limits are refused
// before anything is stored, and a change the encoder refuses leaves the old setting in place.
#include "media/encoder_change.h"

#include <gtest/gtest.h>

#include <cstring>

#include "librtsp/src/main_rtspserver.h"
#include "media/media_signal.h"
#include "support/test_support.h"

namespace {

// Compares the raw bytes, so a field that moved anywhere in the setting fails the check, whether
// or not a test names it.
bool SameWords(const STREAM_ATTR_S& a, const STREAM_ATTR_S& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class EncoderChange : public ::testing::Test {
 protected:
  // Each test starts from the same stored settings and encoder attributes, because the settings
  // and the media record are globals that every test changes.
  void SetUp() override {
    g_stConfigAttr = CONFIG_ATTR_S{};
    g_stMainServerAttr = MAIN_SERVER_ATTR_S{};
    STREAM_ATTR_S& main = g_stConfigAttr.stMainAttr;
    // A main setting within the limits, so the only value a case can be refused for is the one it
    // changes.
    main = STREAM_ATTR_S{1, 1, 1920, 1080, 60, 1, 8192, 1, 0, 48000, 128000, 1};
    g_stConfigAttr.stSubAttr = STREAM_ATTR_S{1, 0, 640, 360, 60, 1, 1024, 0, 1, 0, 0, 1};
    MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
    // The encoder attributes agree with the stored settings (1920x1080 at 8192 main, 640x360 at
    // 1024 sub), so any later difference comes from a change being applied.
    m.stMainVencAttr = MEDIA_VENC_ATTR_S{MEDIA_VENC_H265, MEDIA_RC_VBR, 1920, 1200, 1920, 1080, 60, 60, 60, 8192};
    m.stSubVencAttr = MEDIA_VENC_ATTR_S{MEDIA_VENC_H265, MEDIA_RC_VBR, 1920, 1200, 640, 360, 60, 60, 60, 1024};
    m.s32MainVencChn = 0;
    m.s32SubVencChn = 1;
    g_stRtspMainStream.bAudio = 1;
    g_stRtspSubStream.bAudio = 1;
  }
  // bViCapStart is a shared global that AChangeTheEncoderRefusesIsPutBack sets to 1; leaving it
  // set would send later tests down the encoder path.
  void TearDown() override { MAIN_Word(g_stMainServerAttr.bViCapStart).store(0); }
  testsupport::TempBoardRoot root_;
};

TEST_F(EncoderChange, ValuesOutsideTheLimitsAreRefusedAndNothingIsStored) {
  struct Case {
    int32_t chn;
    MEDIA_ENC_FIELD_E field;
    uint32_t value;
  };
  // Values just outside each limit: main bit rate 1023 and 20481 against an accepted 1024..20480,
  // frame rate 0 and 61 against 1..60, sub bit rate 255 and 2049.
  const Case cases[] = {
      {MEDIA_ENC_MAIN, MEDIA_FIELD_BITRATE, 0},        {MEDIA_ENC_MAIN, MEDIA_FIELD_BITRATE, 1023},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_BITRATE, 20481},    {MEDIA_ENC_MAIN, MEDIA_FIELD_BITRATE, 99999},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_FPS, 0},            {MEDIA_ENC_MAIN, MEDIA_FIELD_FPS, 61},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_FPS, 200},          {MEDIA_ENC_MAIN, MEDIA_FIELD_ENCTYPE, 2},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_RATECONTROL, 0},    {MEDIA_ENC_MAIN, MEDIA_FIELD_RATECONTROL, 3},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_AUDIOINPUT, 0},     {MEDIA_ENC_MAIN, MEDIA_FIELD_AUDIOINPUT, 3},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_AUDIOENABLE, 2},    {MEDIA_ENC_MAIN, MEDIA_FIELD_AUDIOCODEC, 7},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_AUDIOFREQ, 12345},  {MEDIA_ENC_MAIN, MEDIA_FIELD_AUDIOBITRATE, 320001},
      {MEDIA_ENC_MAIN, MEDIA_FIELD_BITRATE, 0xFFFFFFFFu},  // -1 from a request
      {MEDIA_ENC_SUB, MEDIA_FIELD_BITRATE, 255},       {MEDIA_ENC_SUB, MEDIA_FIELD_BITRATE, 2049},
      {MEDIA_ENC_SUB, MEDIA_FIELD_BITRATE, 20480},     {MEDIA_ENC_SUB, MEDIA_FIELD_FPS, 0},
      {MEDIA_ENC_SUB, MEDIA_FIELD_WIDTH, 318},         {MEDIA_ENC_SUB, MEDIA_FIELD_WIDTH, 641},
      {MEDIA_ENC_SUB, MEDIA_FIELD_WIDTH, 962},         {MEDIA_ENC_SUB, MEDIA_FIELD_HEIGHT, 178},
      {MEDIA_ENC_SUB, MEDIA_FIELD_HEIGHT, 361},        {MEDIA_ENC_SUB, MEDIA_FIELD_HEIGHT, 542},
  };
  for (const Case& c : cases) {
    // Taken inside the loop: the cases share one fixture, so each one must leave the stored
    // settings and the media record exactly as it found them.
    const STREAM_ATTR_S beforeMain = g_stConfigAttr.stMainAttr, beforeSub = g_stConfigAttr.stSubAttr;
    const MEDIA_ATTR_S beforeMedia = g_stMainServerAttr.stMainMediaAttr;
    STREAM_ATTR_S want = MEDIA_EncSetting(c.chn);
    // A good change of another field in the same request is not taken either.
    want.u32Videobitrate = c.chn == MEDIA_ENC_MAIN ? 4096 : 512;
    switch (c.field) {
      case MEDIA_FIELD_BITRATE: want.u32Videobitrate = c.value; break;
      case MEDIA_FIELD_FPS: want.u32Fps = c.value; break;
      case MEDIA_FIELD_ENCTYPE: want.u32Enctype = c.value; break;
      case MEDIA_FIELD_RATECONTROL: want.u32Ratecontrol = c.value; break;
      case MEDIA_FIELD_AUDIOINPUT: want.u32Audioinput = c.value; break;
      case MEDIA_FIELD_AUDIOENABLE: want.u32Audioenable = c.value; break;
      case MEDIA_FIELD_AUDIOCODEC: want.u32Audiocodec = c.value; break;
      case MEDIA_FIELD_AUDIOFREQ: want.u32Audiofreq = c.value; break;
      case MEDIA_FIELD_AUDIOBITRATE: want.u32Audiobitrate = c.value; break;
      case MEDIA_FIELD_WIDTH: want.u32Width = c.value; break;
      case MEDIA_FIELD_HEIGHT: want.u32Height = c.value; break;
      case MEDIA_FIELD_NONE: break;
    }
    // Names the channel, field and value, so a failing case can be told apart from the others.
    const std::string what = std::string(c.chn == MEDIA_ENC_MAIN ? "main " : "sub ") + MEDIA_EncFieldName(c.field) +
                             " " + std::to_string(c.value);
    // Preset to MEDIA_FIELD_NONE, so a refusal that does not report its field fails the check on
    // the next line.
    MEDIA_ENC_FIELD_E field = MEDIA_FIELD_NONE;
    EXPECT_EQ(MEDIA_EncChange(c.chn, want, &field), MEDIA_ENC_REFUSED) << what;
    EXPECT_EQ(field, c.field) << what;
    EXPECT_TRUE(SameWords(g_stConfigAttr.stMainAttr, beforeMain)) << what;
    EXPECT_TRUE(SameWords(g_stConfigAttr.stSubAttr, beforeSub)) << what;
    // Compared byte for byte as well: a refused change must not have reached the encoder
    // attributes.
    EXPECT_EQ(std::memcmp(&g_stMainServerAttr.stMainMediaAttr, &beforeMedia, sizeof beforeMedia), 0) << what;
  }
}

// The front panel's audio input: only within the limits, and nothing else of the stream moves.
TEST_F(EncoderChange, AudioInputAloneIsCheckedAndStored) {
  // Taken once: the cases run in order and each one sees the value the one before it stored.
  const STREAM_ATTR_S before = g_stConfigAttr.stMainAttr;
  struct Case {
    uint32_t input;
    int32_t result;
    uint32_t stored;
  };
  // Traced: 0 and 3 are refused with 1 kept; 1 equals the stored value, so 0; 2 is stored with 1;
  // 1 is stored again with 1.
  for (const Case& c : {Case{0, -1, 1}, Case{3, -1, 1}, Case{1, 0, 1}, Case{2, 1, 2}, Case{1, 1, 1}}) {
    EXPECT_EQ(MEDIA_EncSetAudioInput(c.input), c.result) << c.input;
    EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audioinput, c.stored) << c.input;
  }
  // Only the audio input may differ, so it is copied back before the rest is compared.
  STREAM_ATTR_S after = g_stConfigAttr.stMainAttr;
  after.u32Audioinput = before.u32Audioinput;
  EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
}

TEST_F(EncoderChange, LimitsAreInclusiveAndAChangeIsStoredAndApplied) {
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  for (uint32_t kbps : {1024u, 20480u}) {
    STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_MAIN);
    want.u32Videobitrate = kbps;
    // Frame rate 1 goes with 1024 and 60 with 20480, so the lower and upper ends of both limits
    // are accepted.
    want.u32Fps = kbps == 1024 ? 1 : 60;
    ASSERT_EQ(MEDIA_EncChange(MEDIA_ENC_MAIN, want, nullptr), MEDIA_ENC_OK) << kbps;
    EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Videobitrate, kbps);
    EXPECT_EQ(m.stMainVencAttr.u32BitRate, kbps);
    EXPECT_EQ(m.stMainVencAttr.u32FrameRate, want.u32Fps);
  }
  STREAM_ATTR_S sub = MEDIA_EncSetting(MEDIA_ENC_SUB);
  sub.u32Width = 960;
  sub.u32Height = 540;
  sub.u32Videobitrate = 2048;
  sub.u32Enctype = 0;
  ASSERT_EQ(MEDIA_EncChange(MEDIA_ENC_SUB, sub, nullptr), MEDIA_ENC_OK);
  EXPECT_EQ(m.stSubVencAttr.u32Width, 960u);
  EXPECT_EQ(m.stSubVencAttr.u32Height, 540u);
  EXPECT_EQ(m.stSubVencAttr.enType, MEDIA_VENC_H264);
  EXPECT_EQ(m.stSubVencAttr.u32BitRate, 2048u);

  // A bad value stored by an older firmware does not block a change of another field.
  g_stConfigAttr.stMainAttr.u32Fps = 0;
  STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_MAIN);
  want.u32Videobitrate = 4096;
  EXPECT_EQ(MEDIA_EncChange(MEDIA_ENC_MAIN, want, nullptr), MEDIA_ENC_OK);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Videobitrate, 4096u);
}

TEST_F(EncoderChange, AChangeTheEncoderRefusesIsPutBack) {
  // A captured signal, but no encoder channel to take the new attributes (the sub stream's
  // number is one the SDK does not have at all, so re-creating it fails too).
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  m.s32MainVencChn = 9;
  m.s32SubVencChn = 99;
  m.stViAttr.u32Width = 1920;
  m.stViAttr.u32Height = 1080;
  const STREAM_ATTR_S beforeMain = g_stConfigAttr.stMainAttr, beforeSub = g_stConfigAttr.stSubAttr;
  const MEDIA_VENC_ATTR_S beforeMainVenc = m.stMainVencAttr, beforeSubVenc = m.stSubVencAttr;

  STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_MAIN);
  want.u32Videobitrate = 4096;
  want.u32Audioenable = 0;
  EXPECT_EQ(MEDIA_EncChange(MEDIA_ENC_MAIN, want, nullptr), MEDIA_ENC_FAILED);
  // A new codec re-creates the channel, which fails the same way.
  STREAM_ATTR_S sub = MEDIA_EncSetting(MEDIA_ENC_SUB);
  sub.u32Enctype = 0;
  // 320x180 together with a new codec, so the sub channel has to be re-created.
  sub.u32Width = 320;
  sub.u32Height = 180;
  EXPECT_EQ(MEDIA_EncChange(MEDIA_ENC_SUB, sub, nullptr), MEDIA_ENC_FAILED);

  EXPECT_TRUE(SameWords(g_stConfigAttr.stMainAttr, beforeMain));
  EXPECT_TRUE(SameWords(g_stConfigAttr.stSubAttr, beforeSub));
  // The encoder attributes are restored as well as the stored settings.
  EXPECT_EQ(std::memcmp(&m.stMainVencAttr, &beforeMainVenc, sizeof beforeMainVenc), 0);
  EXPECT_EQ(std::memcmp(&m.stSubVencAttr, &beforeSubVenc, sizeof beforeSubVenc), 0);
  EXPECT_EQ(g_stRtspMainStream.bAudio, 1);
}

// The control protocol's operations go through the same routine: the datagram that used to
// store a bit rate or frame rate of 0 changes nothing.
TEST_F(EncoderChange, ControlProtocolValuesOutsideTheLimitsChangeNothing) {
  const STREAM_ATTR_S beforeMain = g_stConfigAttr.stMainAttr, beforeSub = g_stConfigAttr.stSubAttr;
  // A main request that is valid apart from its frame rate and bit rate.
  const auto mainRequest = [](int32_t fps, int32_t kbps) {
    PROTOCOL_ENC_PARAMS_S p{};
    p.s32EncType = 2;
    p.s32Fps = fps;
    p.s32RateControl = 1;
    p.s32Bitrate = kbps;
    p.s32AudioInput = 1;
    p.s32AudioFreq = 48000;
    p.s32AudioBitrate = 128000;
    p.s32AudioEnable = 1;
    return p;
  };
  // Each pair has one bad value: bit rate 0, frame rate 0, 200 or -1, bit rate 99999.
  for (auto [fps, kbps] : {std::pair{60, 0}, {0, 8192}, {200, 8192}, {60, 99999}, {-1, 8192}}) {
    PROTOCOL_ENC_PARAMS_S p = mainRequest(fps, kbps);
    EXPECT_NE(Main_Protocolserver_setEncodeparams(nullptr, &p), 0) << fps << " " << kbps;
  }
  // Each sub request has one field outside the limits, judged against the case list above: bit
  // rate 0, frame rate 0, bit rate 20480, width 641, and a 1000x500 size.
  PROTOCOL_ENC_SUBPARAMS_S bad[] = {
      {2, 60, 1, 0, 0, 0, 1, 640, 360},      {2, 0, 1, 1024, 0, 0, 1, 640, 360},
      {2, 60, 1, 20480, 0, 0, 1, 640, 360},  {2, 60, 1, 512, 0, 0, 1, 641, 360},
      {2, 60, 1, 512, 0, 0, 1, 1000, 500},
  };
  for (PROTOCOL_ENC_SUBPARAMS_S& p : bad) EXPECT_NE(Main_Protocolserver_setEncodeSubparams(nullptr, &p), 0);
  EXPECT_TRUE(SameWords(g_stConfigAttr.stMainAttr, beforeMain));
  EXPECT_TRUE(SameWords(g_stConfigAttr.stSubAttr, beforeSub));

  // A valid request after the refused ones is stored, so the refusals leave the path usable.
  PROTOCOL_ENC_PARAMS_S good = mainRequest(30, 4096);
  EXPECT_EQ(Main_Protocolserver_setEncodeparams(nullptr, &good), 0);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Fps, 30u);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Videobitrate, 4096u);
}

}  // namespace
