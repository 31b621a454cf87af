// The virtual board's front-panel display: frames found in the byte stream, checksums,
// decoded text and the blink/off state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/boardsim/display_model.h"

namespace {

using boardsim::DisplayModel;

std::vector<uint8_t> Frame(uint8_t l, uint8_t m, uint8_t r) {
  std::vector<uint8_t> f = {0x00, 0x00, 0xFF, 0xFE, l, m, r, 0x08, 0, 0, 0, 0, 0, 0, 0};
  uint8_t sum = 0;
  for (size_t i = 0; i < 14; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[14] = static_cast<uint8_t>(-sum);
  return f;
}

TEST(DisplayModel, DecodesTextAndPoints) {
  struct Case {
    uint8_t codes[3];
    const char* text;
  } cases[] = {
      {{0x81, 0x81, 0xF3}, "001"}, {{0x9F, 0x19, 0xFE}, "IP ."}, {{0xF3, 0x21, 0x48}, "192."},
      {{0x8D, 0x1D, 0x91}, "CFN"}, {{0x0D, 0x81, 0xF1}, "E07"},  {{0x7F, 0x7F, 0x7F}, "---"},
      {{0xFF, 0xFF, 0xFF}, "   "}, {{0x2B, 0xFF, 0xFF}, "?  "}, {{0x12, 0xFF, 0xFF}, "H.  "},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayModel::DecodeDigits(c.codes), c.text);
}

TEST(DisplayModel, FindsFramesAmongOtherBytesAndRefusesBadChecksums) {
  DisplayModel d;
  std::vector<uint8_t> bytes = {0x12, 0x00, 0xAB};  // IR traffic before the frame
  auto f = Frame(0x81, 0x81, 0x25);                 // "005"
  bytes.insert(bytes.end(), f.begin(), f.end());
  auto bad = Frame(0xF3, 0xF3, 0xF3);
  bad[14] ^= 1;
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  // Fed one byte at a time, as a serial line may deliver it.
  for (uint8_t b : bytes) d.Feed(&b, 1, 1000);
  auto s = d.Get(1000);
  EXPECT_EQ(s.text, "005");
  EXPECT_TRUE(s.on);
  EXPECT_FALSE(s.blink);
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.bad, 1u);
  // A good frame right after the bad one is still found.
  auto g = Frame(0x49, 0x49, 0x49);
  d.Feed(g.data(), g.size(), 1100);
  EXPECT_EQ(d.Get(1100).text, "222");
}

TEST(DisplayModel, BlinkingAndOff) {
  DisplayModel d;
  auto lit = Frame(0x81, 0x81, 0x25);
  auto blank = Frame(0xFF, 0xFF, 0xFF);
  int64_t t = 0;
  for (int i = 0; i < 4; ++i) {
    d.Feed(lit.data(), lit.size(), t);
    t += 500;
    d.Feed(blank.data(), blank.size(), t);
    t += 500;
  }
  auto s = d.Get(t - 400);  // in a blank phase
  EXPECT_TRUE(s.blink);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.text, "005");
  // The blank stays: the display is off, not blinking.
  s = d.Get(t + 5000);
  EXPECT_FALSE(s.blink);
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.text, "   ");
  EXPECT_EQ(d.StatusJson(t + 5000).rfind("{\"text\": \"   \", \"on\": false, \"blink\": false", 0), 0u);
}

// A sequence shown faster than anyone polls the status is still all there, in order, bounded.
TEST(DisplayModel, RecentTextsKeepAFastSequenceAndStayBounded) {
  DisplayModel d;
  const uint8_t digits[] = {0x81, 0xF3, 0x49, 0x61, 0x33, 0x25, 0x05, 0xF1, 0x01, 0x21};  // 0..9
  int64_t t = 1000;
  auto show = [&](uint8_t l, uint8_t m, uint8_t r) {
    auto f = Frame(l, m, r);
    d.Feed(f.data(), f.size(), t);
    d.Feed(f.data(), f.size(), t);  // the device sends each text again and again
    t += 10;
  };
  show(0x9F, 0x19, 0xFE);  // "IP ."
  show(0xFF, 0xFF, 0xFF);  // blank
  show(0xF3, 0x21, 0x48);  // "192."
  auto s = d.Get(t);
  EXPECT_EQ(s.changes, 3u);
  EXPECT_EQ(s.recent, (std::vector<std::string>{"IP .", "   ", "192."}));
  EXPECT_NE(d.StatusJson(t).find("\"changes\": 3, \"recent\": [\"IP .\", \"   \", \"192.\"]}"), std::string::npos);
  for (int i = 0; i < 100; ++i) show(digits[i / 10], digits[i % 10], 0x81);
  s = d.Get(t);
  EXPECT_EQ(s.changes, 103u);
  ASSERT_EQ(s.recent.size(), DisplayModel::kHistory);
  EXPECT_EQ(s.recent.front(), "360");  // the 40th of the 100: the oldest of the last 64
  EXPECT_EQ(s.recent.back(), "990");
}

}  // namespace
