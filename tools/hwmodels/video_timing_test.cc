/*
 * Checks the standard timing table against known pixel clocks, VICs and rates, round-trips an EDID
 * made by BuildEdid through ParseEdid and EdidOffers, and round-trips user timing names through
 * ParseTimingName, FindStandardTiming and TimingName. Each test stands alone and only reads the
 * shared timing table.
 */
#include "tools/hwmodels/video_timing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hwmodels::BuildEdid;
using hwmodels::EdidLayout;
using hwmodels::FindStandardTiming;
using hwmodels::ParseEdid;
using hwmodels::VideoTiming;

TEST(VideoTimingTest, StandardTimingsHaveTheirNominalRates) {
  struct Case {
    uint32_t w, h, rate;
    bool interlace;
    uint32_t pclk;
    uint8_t vic;
  };
  const Case cases[] = {
      {640, 480, 60, false, 25175, 1},      {720, 480, 60, false, 27000, 2},
      {1280, 720, 60, false, 74250, 4},     {1280, 720, 50, false, 74250, 19},
      {1920, 1080, 60, false, 148500, 16},  {1920, 1080, 50, false, 148500, 31},
      {1920, 1080, 30, false, 74250, 34},   {1920, 1080, 60, true, 74250, 5},
      {1920, 1080, 50, true, 74250, 20},    {1366, 768, 60, false, 85500, 0},
      {1920, 1200, 60, false, 154000, 0},   {2560, 1440, 60, false, 241500, 0},
      {3840, 2160, 30, false, 297000, 95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.rate));
    const VideoTiming* t = FindStandardTiming(c.w, c.h, c.rate, c.interlace);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->u32PclkKhz, c.pclk);
    EXPECT_EQ(t->u8Vic, c.vic);
    EXPECT_EQ(t->Rate(), c.rate);
  }
  // FrameLines is 2 * VTotal + 1 for interlaced timings, so 1125 lines per frame means each 1080i
  // field has a VTotal of 562 lines.
  EXPECT_EQ(FindStandardTiming(1920, 1080, 60, true)->FrameLines(), 1125u);
  // Lookup needs an exact match: the table has no 1080i timing at 24 Hz, and 61 is not rounded to
  // 60.
  EXPECT_EQ(FindStandardTiming(1920, 1080, 24, true), nullptr);
  EXPECT_EQ(FindStandardTiming(1920, 1080, 61, false), nullptr);
}

TEST(VideoTimingTest, BuiltEdidParsesBack) {
  EdidLayout layout;
  // The order matters because dtds[0] is the preferred timing and the parser returns them in
  // order. Only three fit in block 0, so the fourth goes into the CTA extension, and the count of
  // 4 shows that both blocks were read.
  layout.dtds = {*FindStandardTiming(1920, 1080, 60, true), *FindStandardTiming(1366, 768, 60, false),
               *FindStandardTiming(1920, 1200, 60, false), *FindStandardTiming(2560, 1440, 60, false)};
  // In a CTA video data block the top bit marks a native VIC. The parser masks it off, so 0x84
  // comes back as plain 4 (checked by the vics expectation below).
  layout.vics = {16, 0x84 /* VIC 4, native */};
  const auto e = BuildEdid(layout);
  const auto info = ParseEdid(e);
  ASSERT_TRUE(info.bValid);
  ASSERT_EQ(info.dtds.size(), 4u) << "three in block 0, one in the extension";
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const VideoTiming& a = layout.dtds[i];
    const VideoTiming& b = info.dtds[i];
    EXPECT_EQ(b.u16HActive, a.u16HActive);
    EXPECT_EQ(b.Height(), a.Height());
    EXPECT_EQ(b.HTotal(), a.HTotal());
    EXPECT_EQ(b.VTotal(), a.VTotal());
    EXPECT_EQ(b.u32PclkKhz, a.u32PclkKhz);
    EXPECT_EQ(b.bInterlace, a.bInterlace);
    EXPECT_EQ(b.bHPos, a.bHPos);
    EXPECT_EQ(b.bVPos, a.bVPos);
    EXPECT_EQ(b.Rate(), a.Rate());
  }
  EXPECT_EQ(info.vics, (std::vector<uint8_t>{16, 4}));
  EXPECT_TRUE(info.bHdmi);
  // 720p60 is offered only through VIC 4 in the video data block, and 2560x1440 only as a detailed
  // timing. 720p50 (VIC 19) is in neither list.
  EXPECT_TRUE(hwmodels::EdidOffers(info, *FindStandardTiming(1280, 720, 60, false)));
  EXPECT_TRUE(hwmodels::EdidOffers(info, *FindStandardTiming(2560, 1440, 60, false)));
  EXPECT_FALSE(hwmodels::EdidOffers(info, *FindStandardTiming(1280, 720, 50, false)));

  // Without the extension block, the VICs and the HDMI flag have nowhere to go, so they come back
  // empty or false even though the layout still lists them.
  layout.cta = false;
  const auto one = ParseEdid(BuildEdid(layout));
  EXPECT_TRUE(one.bValid);
  EXPECT_FALSE(one.bHdmi);
  EXPECT_TRUE(one.vics.empty());

  auto bad = e;
  // Byte 20 lies inside block 0 (bytes 0 to 127). Flipping one bit there breaks that block's
  // checksum.
  bad[20] ^= 1;  // block-0 checksum broken
  EXPECT_FALSE(ParseEdid(bad).bValid);
}

TEST(VideoTimingTest, TimingNames) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t w, h, rate;
    bool interlace;
  };
  const Case cases[] = {
      {"1920x1080@60", true, 1920, 1080, 60, false},
      {"1920x1080@60i", true, 1920, 1080, 60, true},
      {"3840x2160@30", true, 3840, 2160, 30, false},
      {"1920x1080", false, 0, 0, 0, false},
      {"1920x1080@", false, 0, 0, 0, false},
      {"1920x1080@60p", false, 0, 0, 0, false},
      {"1920x1080@60i ", false, 0, 0, 0, false},
      {"x1080@60", false, 0, 0, 0, false},
      {"0x1080@60", false, 0, 0, 0, false},
      {"1920*1080@60", false, 0, 0, 0, false},
      {"99999999999x1080@60", false, 0, 0, 0, false},
      {"", false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The outputs start at 7 so that a refused name can be shown to leave them unwritten.
    uint32_t w = 7, h = 7, r = 7;
    bool il = false;
    ASSERT_EQ(hwmodels::ParseTimingName(c.text, &w, &h, &r, &il), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w, 7u) << "outputs untouched on refusal";
      continue;
    }
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(r, c.rate);
    EXPECT_EQ(il, c.interlace);
    const VideoTiming* t = FindStandardTiming(w, h, r, il);
    ASSERT_NE(t, nullptr);
    // The name must come back exactly as typed, so every accepted case has to be in TimingName's
    // own form.
    EXPECT_EQ(hwmodels::TimingName(*t), c.text);
  }
}

}  // namespace
