/*
 * Tests how source requests are parsed and how the HDMI input behaves on a temporary board root.
 * The first test runs each control-word case through ParseSourceWords and the control socket's
 * CheckCtlRequest, and each run-option spec through ParseSourceOption and ParseCommandLine,
 * expecting both paths to accept and reject the same inputs. The second test starts an HdmiInput,
 * applies a plug request and reads StatusJson. It then drives the GPIO 12 value file low to reset
 * the receiver model, unplugs and stops, checking the register, the 5V state and the device node
 * along the way.
 */
#include "tools/boardsim/hdmi_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "tools/boardsim/options.h"

namespace boardsim {
namespace {

// Splits on whitespace, so "" gives an empty word list, which must be rejected like any other
// malformed request.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> w;
  std::istringstream in(s);
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

TEST(SourceRequests, ParsedFromControlWordsAndTheRunOption) {
  // Failing cases give only the words and ok; the other fields keep their defaults and are never
  // compared, because the loop skips them when ok is false.
  struct Case {
    const char* words;
    bool ok;
    bool plug = false;
    uint32_t w = 0, h = 0, rate = 0;
    bool interlace = false, hdcp = false, force = false;
    int audio = 0;
  } cases[] = {
      {"plug 1920x1080@60", true, true, 1920, 1080, 60, false, false, false},
      {"plug 1920x1080@60i hdcp", true, true, 1920, 1080, 60, true, true, false},
      {"plug 2560x1440@60 force hdcp", true, true, 2560, 1440, 60, false, true, true},
      {"unplug", true, false, 0, 0, 0, false, false, false},
      {"plug", false},
      {"plug 1920x1080", false},
      {"plug 1921x1080@60", false},       // not a timing the source knows
      {"plug 1920x1080@71", false},
      {"plug 1920x1080@60 hdcp hdcp", false},
      {"plug 1920x1080@60 audio", false},
      {"unplug now", false},
      {"audio 44100", true, false, 0, 0, 0, false, false, false, 44100},
      {"audio 32000", true, false, 0, 0, 0, false, false, false, 32000},
      {"audio 22050", false},
      {"audio", false},
      {"audio 48000 48000", false},
      {"wiggle", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string err;
    auto r = ParseSourceWords(Words(c.words), &err);
    // ASSERT rather than EXPECT, because the checks below dereference r.
    ASSERT_EQ(r.has_value(), c.ok) << c.words << ": " << err;
    // The control socket applies the same check.
    EXPECT_EQ(CheckCtlRequest(std::string("source ") + c.words).empty(), c.ok) << c.words;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.words;
      continue;
    }
    EXPECT_EQ(r->plug, c.plug);
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_EQ(r->rate, c.rate);
    EXPECT_EQ(r->interlace, c.interlace);
    EXPECT_EQ(r->hdcp, c.hdcp);
    EXPECT_EQ(r->ignoreEdid, c.force);
    EXPECT_EQ(r->audioRate, c.audio) << c.words;
  }

  // Options join their parts with commas and no spaces, so a trailing comma or a space before
  // "hdcp" fails; the empty spec fails while "none" passes.
  const std::pair<const char*, bool> options[] = {
      {"none", true}, {"1920x1080@60", true}, {"1280x720@50,hdcp", true}, {"1920x1080@60i,force", true},
      {"", false},    {"1920x1080@60,", false}, {"1920x1080@60 hdcp", false}, {"off", false},
  };
  for (const auto& [spec, ok] : options) {
    std::string err;
    EXPECT_EQ(ParseSourceOption(spec, &err).has_value(), ok) << spec << ": " << err;
    auto cl = ParseCommandLine({"run", "--dir", "d", "--source", spec});
    EXPECT_EQ(cl.command.has_value(), ok) << spec;
  }
  // A null error pointer must be accepted.
  auto none = ParseSourceOption("none", nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->plug);
  auto run = ParseCommandLine({"run", "--dir", "d"});
  ASSERT_TRUE(run.command);
  EXPECT_EQ(std::get<RunOptions>(*run.command).source, "none") << "the board starts with no cable plugged";
}

TEST(HdmiInputBoard, ResetLineStatusAndPowerLoss) {
  testsupport::TempBoardRoot root;
  std::filesystem::create_directories(root.Host("/dev"));
  std::filesystem::create_directories(root.Host("/sys/class/gpio/gpio12"));
  // The reset line starts high, so the receiver is out of reset when Start begins watching it.
  testsupport::WriteFile(root.Host("/sys/class/gpio/gpio12/value"), "1\n");
  HdmiInput in(root.path());
  in.Start();
  EXPECT_TRUE(testsupport::FileExists(root.Host("/dev/i2c-1")));

  auto plug = ParseSourceWords({"plug", "1280x720@60", "hdcp"}, nullptr);
  ASSERT_TRUE(plug);
  in.Apply(*plug);
  EXPECT_TRUE(in.Model().Power5V());
  EXPECT_TRUE(in.Model().Hdcp());
  std::string st = in.StatusJson();
  EXPECT_NE(st.find("\"source\": \"1280x720@60\""), std::string::npos) << st;
  EXPECT_NE(st.find("\"hdcp\": true"), std::string::npos) << st;
  EXPECT_NE(st.find("\"hot_plug\": false"), std::string::npos) << "no receiver driver raised it: " << st;
  const auto edid = st.find("\"edid\": \"");
  ASSERT_NE(edid, std::string::npos);
  // edid + 9 skips the nine characters of "edid": " so that the distance to the next quote is the
  // hex length: 256 bytes give 512 digits.
  EXPECT_EQ(st.find('"', edid + 9) - (edid + 9), 512u) << "256 bytes in hex";

  // Raise hot-plug as the driver does, then pull the reset line low: the receiver is reset.
  ASSERT_TRUE(in.Model().Write(hwmodels::It6616Model::ADDR7_HDMI, 0x0F, 0x00));
  // before is read after writing 0, and the test expects the reset to bring the register back to
  // that value.
  const uint8_t before = in.Model().PeekHdmi(0x0F);
  ASSERT_TRUE(in.Model().Write(hwmodels::It6616Model::ADDR7_HDMI, 0x0F, 0x01));
  ASSERT_NE(in.Model().PeekHdmi(0x0F), before);
  // (The watch samples the line every 10 ms: let it see the high level first.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testsupport::WriteFile(root.Host("/sys/class/gpio/gpio12/value"), "0\n");
  // The watch thread resets the model on its own schedule, so the test polls for up to 5 seconds
  // instead of checking once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (in.Model().PeekHdmi(0x0F) != before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(in.Model().PeekHdmi(0x0F), before) << "register back at its power-on value";
  EXPECT_TRUE(in.Model().Power5V()) << "the source stays plugged";

  // Dereferenced without a check because "unplug" alone is a valid request.
  in.Apply(*ParseSourceWords({"unplug"}, nullptr));
  EXPECT_FALSE(in.Model().Power5V());
  st = in.StatusJson();
  EXPECT_NE(st.find("\"source\": null"), std::string::npos) << st;
  in.Stop();
  // Stop removes the served i2c-1 node.
  EXPECT_FALSE(testsupport::FileExists(root.Host("/dev/i2c-1")));
}

}  // namespace
}  // namespace boardsim
