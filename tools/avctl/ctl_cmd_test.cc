// avctl's controller helpers: stream settings from KEY=VALUE words, the words of "get", and the
// framing it shares with the devices.
#include "ctl_cmd.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "ctl_link.h"

namespace {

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
  const std::string out = Apply(false, {"bitrate=8000", "enctype=h264", "audioenable=0", "audiocodec=aac"}, &error);
  EXPECT_EQ(out, R"({"fps":"60","bitrate":"8000","enctype":"H264","audioenable":0,"audiocodec":"AAC"})") << error;
  EXPECT_EQ(Apply(true, {"width=640", "height=360"}, &error),
            R"({"enctype":"H265","fps":"60","bitrate":"20480","audioenable":1,"width":640,"height":360})");
}

TEST(AvctlStreamSettings, BadWordsAreRefusedWithAReason) {
  struct Case {
    bool sub;
    const char* word;
    const char* reason;
  };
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

TEST(AvctlGet, WordsOfTheSettings) {
  EXPECT_EQ(avctl::GetCommandWord("main"), "config get tx params");
  EXPECT_EQ(avctl::GetCommandWord("alias"), "config get device");
  EXPECT_EQ(avctl::GetCommandWord("edid"), "config get tx indexedid");
  EXPECT_EQ(avctl::GetCommandWord("colour"), "");
}

TEST(AvctlLink, FramingRoundTrip) {
  const std::string text = "{\"ack\":{\"cmd\":\"x\"}}";
  EXPECT_EQ(avctl::UnframeDatagram(avctl::FrameText(text).data(), avctl::FrameText(text).size()), text);
  EXPECT_EQ(avctl::UnframeDatagram("", 0), "");
}

}  // namespace
