// Display frames: segment codes, decimal points and the checksum.
#include "panel/panel_test_fixture.h"

namespace {

TEST(DisplayFrame, CharactersPointsAndChecksum) {
  struct Case {
    const char* text;
    std::array<uint8_t, 3> codes;
  } cases[] = {
      {"005", {0x81, 0x81, 0x25}},
      {"888", {0x01, 0x01, 0x01}},
      {"IP .", {0x9F, 0x19, 0xFE}},   // blank with the point
      {"192.", {0xF3, 0x21, 0x48}},   // point on the right digit
      {" . . .", {0xFE, 0xFE, 0xFE}},
      {".12", {0xFE, 0xF3, 0x49}},    // a leading point takes the left digit
      {"..", {0xFE, 0xFE, 0xFF}},     // a point after a bare point takes the next digit
      {"CFN", {0x8D, 0x1D, 0x91}},
      {"E07", {0x0D, 0x81, 0xF1}},
      {"AHE", {0x11, 0x13, 0x0D}},
      {"Id .", {0x9F, 0x43, 0xFE}},
      {"x1", {0xFF, 0xF3, 0xFF}},     // unknown characters are blank
      {"12345", {0xF3, 0x49, 0x61}},  // beyond three digits nothing is written
      {"", {0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const Frame f = Build(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f[1], 0x00);
    EXPECT_EQ(f[2], 0xFF);
    EXPECT_EQ(f[3], 0xFE);
    EXPECT_EQ((std::array<uint8_t, 3>{f[4], f[5], f[6]}), c.codes);
    EXPECT_EQ(f[7], 0x08);
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
  }
  Frame f{};
  EXPECT_EQ(NumLcd_FUNCTION(nullptr, 0, f.data()), -1);
}

}  // namespace
