// avctl's controller helpers: stream settings from KEY=VALUE words, the words of "get", and the
// framing it shares with the devices.
#include "ctl_cmd.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "ctl_link.h"

namespace {

// Starts from a fixed main-stream object whose enctype, fps and bitrate are strings and
// audioenable a number, and returns it unformatted after the words are applied. It returns an
// empty string whenever ApplyStreamSettings refuses, so a refusal shows as "" plus the reason left
// in `error`.
std::string Apply(bool sub, const std::vector<std::string>& words, std::string* error) {
  cJSON* tx = cJSON_Parse(R"({"enctype":"H265","fps":"60","bitrate":"20480","audioenable":1})");
  std::string out;
  if (avctl::ApplyStreamSettings(tx, sub, words, *error)) {
    char* t = cJSON_PrintUnformatted(tx);
    out = t;
    cJSON_free(t);
  }
  cJSON_Delete(tx);
  return out;
}

TEST(AvctlStreamSettings, ValuesKeepTheTypesTheDeviceReads) {
  std::string error;
  // Each changed member moves to the end in the order applied (fps stays first), bitrate stays a
  // string, audioenable stays a number, and codec names come back upper-case.
  const std::string out = Apply(false, {"bitrate=8000", "enctype=h264", "audioenable=0", "audiocodec=aac"}, &error);
  EXPECT_EQ(out, R"({"fps":"60","bitrate":"8000","enctype":"H264","audioenable":0,"audiocodec":"AAC"})") << error;
  // On the sub stream width and height are new members and are added as numbers after the existing
  // ones.
  EXPECT_EQ(Apply(true, {"width=640", "height=360"}, &error),
            R"({"enctype":"H265","fps":"60","bitrate":"20480","audioenable":1,"width":640,"height":360})");
}

TEST(AvctlStreamSettings, BadWordsAreRefusedWithAReason) {
  struct Case {
    bool sub;
    const char* word;
    const char* reason;
  };
  // Each case gives a word and a piece of text the reason must contain: a word without a key or
  // "=", a value of the wrong kind, or a key the chosen stream does not take (width is sub-only,
  // encres and audiocodec main-only).
  const Case cases[] = {
      {false, "bitrate", "KEY=VALUE"},           {false, "=5", "KEY=VALUE"},
      {false, "bitrate=fast", "whole number"},   {false, "bitrate=-1", "whole number"},
      {false, "enctype=MPEG2", "H264 or H265"},  {false, "ratecontrol=ABR", "CBR or VBR"},
      {false, "width=640", "unknown main"},      {true, "encres=2", "unknown sub"},
      {true, "audiocodec=AAC", "unknown sub"},   {false, "colour=red", "unknown"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Apply(c.sub, {c.word}, &error), "") << c.word;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.word << ": " << error;
  }
}

TEST(AvctlStreamSettings, ValuesOutsideTheDeviceLimitsAreNotSent) {
  struct Case {
    bool sub;
    const char* word;
    const char* limit;  // "" when the value is taken
  };
  // Limits are inclusive at both ends: main bitrate 1024 to 20480, sub bitrate 256 to 2048, sub
  // width 320 to 960 and height 180 to 540, both even, so 641 and 541 fail while 960 passes.
  const Case cases[] = {
      {false, "bitrate=0", "1024 to 20480"},  {false, "bitrate=1023", "1024 to 20480"},
      {false, "bitrate=1024", ""},            {false, "bitrate=20480", ""},
      {false, "bitrate=20481", "1024 to 20480"}, {false, "bitrate=99999", "1024 to 20480"},
      {false, "fps=0", "1 to 60"},            {false, "fps=60", ""},
      {false, "fps=200", "1 to 60"},          {true, "bitrate=2049", "256 to 2048"},
      {true, "bitrate=256", ""},              {true, "width=641", "320 to 960, even"},
      {true, "height=541", "180 to 540, even"}, {true, "width=960", ""},
      {false, "audioenable=2", "0 to 1"},     {false, "audioinput=3", "1 to 2"},
      {false, "audiofreq=12345", "32000, 44100 or 48000"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::string out = Apply(c.sub, {c.word}, &error);
    // An empty `limit` marks a value that must be accepted.
    if (*c.limit == '\0') {
      EXPECT_NE(out, "") << c.word << ": " << error;
    } else {
      EXPECT_EQ(out, "") << c.word;
      EXPECT_NE(error.find(c.limit), std::string::npos) << c.word << ": " << error;
    }
  }
}

TEST(AvctlGet, WordsOfTheSettings) {
  EXPECT_EQ(avctl::GetCommandWord("main"), "config get tx params");
  EXPECT_EQ(avctl::GetCommandWord("alias"), "config get device");
  EXPECT_EQ(avctl::GetCommandWord("edid"), "config get tx indexedid");
  EXPECT_EQ(avctl::GetCommandWord("colour"), "");
}

TEST(AvctlLink, FramingRoundTrip) {
  const std::string text = "{\"ack\":{\"cmd\":\"x\"}}";
  // FrameText is called twice, so this also relies on framing the same text giving the same bytes;
  // an empty datagram decodes to an empty string.
  EXPECT_EQ(avctl::UnframeDatagram(avctl::FrameText(text).data(), avctl::FrameText(text).size()), text);
  EXPECT_EQ(avctl::UnframeDatagram("", 0), "");
}

}  // namespace
