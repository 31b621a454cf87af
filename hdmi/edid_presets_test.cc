// The built-in presets, the receiver's default EDID, the index names and the fixed timings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hdmi/edid.h"
#include "hdmi/edid_test_util.h"

namespace {

using edidtest::Bytes;

// Defaulted equality compares only the active size and the pixel clock, so a 50 Hz and a 60 Hz
// timing that share both compare equal.
struct Timing {
  unsigned ha, va;
  unsigned clk;  // 10 kHz
  bool operator==(const Timing&) const = default;
};

// Decodes one detailed timing descriptor. The clock is little-endian in bytes 0-1. Each active
// size takes its low byte plus the high nibble of byte 4 or 7. Example: 02 3A 80 .. 71 38 .. 40
// gives clock 0x3A02 = 14850, width 0x780 = 1920 and height 0x438 = 1080.
Timing TimingAt(const uint8_t* p) {
  return {static_cast<unsigned>(p[2] | ((p[4] >> 4) << 8)), static_cast<unsigned>(p[5] | ((p[7] >> 4) << 8)),
          static_cast<unsigned>(p[0] | (p[1] << 8))};
}

// The 13-byte text field of a display descriptor, which starts after its 5-byte header.
std::string TextAt(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 5), 13); }

// "ZLK" from bytes 8-9.
std::string Manufacturer(const uint8_t* e) {
  // The ID is big-endian, and each letter is 5 bits added to '@', so the value 1 reads as 'A'.
  const unsigned id = (e[8] << 8) | e[9];
  return {static_cast<char>('@' + ((id >> 10) & 0x1F)), static_cast<char>('@' + ((id >> 5) & 0x1F)),
          static_cast<char>('@' + (id & 0x1F))};
}

// The 50 Hz constants equal their 60 Hz partners because Timing keeps no blanking; the
// refresh-rate test separates them.
const Timing k1080p60{1920, 1080, 14850}, k1080p50{1920, 1080, 14850}, k720p60{1280, 720, 7425},
    k720p50{1280, 720, 7425}, k576p50{720, 576, 2700}, k480p60{720, 480, 2700}, k1200rb{1920, 1200, 15400};

// The expected contents of one preset. hcm and vcm are bytes 21-22 of the base block, and standard
// is bytes 38-53.
struct Preset {
  uint8_t hcm, vcm;
  Bytes standard;           // 16 bytes
  Timing dtd1, dtd2;
  Bytes fourth;             // range limits bytes 5-9, or empty for manufacturer-defined
  Bytes vics;               // empty: no extension
  uint8_t tmds;
  std::vector<Timing> extDtds;
};

const Bytes kStdP0 = {0xD1, 0xC0, 0xA9, 0x40, 0x81, 0xC0, 0x81, 0x00, 0x81, 0x80, 0x81, 0x40, 0x01, 0x01, 0x01, 0x01};
const Bytes kStdP1 = {0x81, 0xC0, 0x81, 0x00, 0x81, 0x80, 0x81, 0x40, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
const Bytes kStdP3 = {0xD1, 0xC0, 0xA9, 0x40, 0x81, 0x00, 0x81, 0xC0, 0x81, 0x80, 0x81, 0x40, 0x01, 0x01, 0x01, 0x01};
const Bytes kStdP4 = {0xD1, 0x00, 0xD1, 0xC0, 0xA9, 0xC0, 0x81, 0x00, 0x81, 0xC0, 0x81, 0x80, 0x81, 0x40, 0x01, 0x01};
const Bytes kStdP5 = {0xD1, 0x00, 0xD1, 0xC0, 0xA9, 0xC0, 0x81, 0xC0, 0x81, 0x00, 0x81, 0x80, 0x81, 0x40, 0x01, 0x01};
const Bytes kVicsA = {0x90, 31, 34, 33, 32, 4, 19, 18, 17, 3, 2, 1};
const Bytes kVicsB = {0x84, 19, 18, 17, 3, 2, 1};

// Indexed like Edid_4600M_Lib. The entries with an empty fourth and empty vics have no extension
// block and carry a manufacturer-defined fourth descriptor.
const Preset kPresets[EDID_PRESET_NUM] = {
    {89, 50, kStdP0, k1080p60, k1080p50, {49, 71, 30, 68, 15}, kVicsA, 0x1E, {k1080p60, k1080p50, k720p60, k720p50}},
    {89, 50, kStdP1, k720p60, k720p50, {56, 76, 30, 83, 17}, kVicsB, 0x0F, {k720p60, k720p50, k576p50, k480p60}},
    {51, 29, kStdP1, k720p60, k720p50, {}, {}, 0, {}},
    {89, 50, kStdP3, k1080p60, k720p60, {}, {}, 0, {}},
    {89, 50, kStdP4, k1200rb, k1080p60, {}, {}, 0, {}},
    {89, 50, kStdP5, k1200rb, k1080p60, {49, 71, 30, 68, 15}, kVicsA, 0x2D, {k1200rb, k1080p60, k1080p50, k720p60}},
};

TEST(EdidPresets, EachPresetHoldsTheContentOfItsIndex) {
  for (int i = 0; i < EDID_PRESET_NUM; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* e = Edid_4600M_Lib[i];
    const Preset& p = kPresets[i];
    EXPECT_EQ(IsEdidRight(e), 1);
    EXPECT_TRUE(edidtest::BlockSumZero(e));
    // common content
    EXPECT_EQ(Manufacturer(e), "ZLK");
    EXPECT_EQ(Bytes(e + 10, e + 20), (Bytes{0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 32, 28, 1, 3}));
    // The last two bytes are the same in every preset.
    EXPECT_EQ(Bytes(e + 20, e + 25), (Bytes{0x80, p.hcm, p.vcm, 120, 0x0A}));
    EXPECT_EQ(Bytes(e + 35, e + 38), (Bytes{0x21, 0x08, 0x00}));
    EXPECT_EQ(Bytes(e + 38, e + 54), p.standard);
    EXPECT_EQ(TimingAt(e + 54), p.dtd1);
    EXPECT_EQ(TimingAt(e + 72), p.dtd2);
    EXPECT_EQ(Bytes(e + 90, e + 95), (Bytes{0, 0, 0, 0xFC, 0}));
    EXPECT_EQ(TextAt(e + 90), "ZA Zurazazo\n ");
    if (!p.fourth.empty()) {
      // Tag 0xFD at byte 3 of the fourth descriptor slot marks it as range limits; its bytes 5-9
      // start at 113.
      EXPECT_EQ(e[108 + 3], 0xFD);
      EXPECT_EQ(Bytes(e + 113, e + 118), p.fourth);
    } else {
      // This is the header of the fourth descriptor slot. Its text must hold four characters, then
      // a newline, then space padding.
      EXPECT_EQ(Bytes(e + 108, e + 113), (Bytes{0, 0, 0, 0x00, 0}));
      const std::string text = TextAt(e + 108);
      EXPECT_EQ(text[4], '\n') << text;
      EXPECT_EQ(text.substr(5), std::string(8, ' '));
    }
    if (p.vics.empty()) {
      EXPECT_EQ(e[126], 0);
      // Without an extension, the whole second half of the 256-byte table must stay zero.
      for (int b = 128; b < 256; ++b) EXPECT_EQ(Edid_4600M_Lib[i][b], 0) << b;
      continue;
    }
    EXPECT_EQ(e[126], 1);
    EXPECT_TRUE(edidtest::BlockSumZero(e + 128));
    EXPECT_EQ(Bytes(e + 128, e + 130), (Bytes{0x02, 0x03}));
    // Bits 7-4 of byte 3 are all set. The low nibble is 4, matching the four DTDs listed for each
    // extension preset.
    EXPECT_EQ(e[131], 0xF4);
    edidtest::Edid copy;
    // Blocks needs an Edid array, so the raw table is copied into one.
    std::memcpy(copy.data(), e, 256);
    const auto blocks = edidtest::Blocks(copy);
    ASSERT_EQ(blocks.size(), 4u);
    // The video block header is tag 2 in the top three bits and the length below. kVicsA's 12
    // bytes give 0x4C.
    EXPECT_EQ(blocks[0].bytes[0], 0x40 | p.vics.size());
    EXPECT_EQ(Bytes(blocks[0].bytes.begin() + 1, blocks[0].bytes.end()), p.vics);
    EXPECT_EQ(blocks[1].bytes, (Bytes{0x23, 0x09, 0x04, 0x07}));
    EXPECT_EQ(blocks[2].bytes, (Bytes{0x83, 0x01, 0x00, 0x00}));
    EXPECT_EQ(blocks[3].bytes, (Bytes{0x67, 0x03, 0x0C, 0x00, 0x10, 0x00, 0xB8, p.tmds}));
    // Byte 130 is the offset of the first extension DTD, which must follow right after the 8-byte
    // vendor block.
    const int first = 128 + e[130];
    EXPECT_EQ(first, blocks[3].offset + 8);
    for (std::size_t t = 0; t < p.extDtds.size(); ++t) {
      EXPECT_EQ(TimingAt(e + first + 18 * t), p.extDtds[t]) << t;
    }
    // After four 18-byte DTDs (72 bytes), everything up to the checksum at 255 is zero.
    for (int b = first + 72; b < 255; ++b) EXPECT_EQ(e[b], 0) << b;
  }
}

TEST(EdidPresets, FixedTimingsAndTheRefreshRatesTheyCarry) {
  EXPECT_EQ(Bytes(g_au8Dtd1080p60, g_au8Dtd1080p60 + 18),
            (Bytes{0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0xFE, 0x1F, 0x11, 0x00,
                   0x00, 0x1E}));
  EXPECT_EQ(Bytes(g_au8Dtd1200p60, g_au8Dtd1200p60 + 18),
            (Bytes{0x28, 0x3C, 0x80, 0xA0, 0x70, 0xB0, 0x23, 0x40, 0x30, 0x20, 0x36, 0x00, 0xC4, 0x8E, 0x21, 0x00,
                   0x00, 0x1E}));
  // 50 and 60 Hz variants of the presets differ in their blanking, as they must
  const uint8_t* p0 = Edid_4600M_Lib[0];
  auto hz = [](const uint8_t* d) {
    // Each total is the active length plus blanking: the low bytes plus both nibbles of the shared
    // byte, shifted by 8. For the 1080p60 table this is 128+24+(7+1)·256 = 2200 and
    // 56+45+(4+0)·256 = 1125. So 14850·10000/(2200·1125) = 60.0.
    const unsigned ht = d[2] + d[3] + (((d[4] >> 4) + (d[4] & 0xF)) << 8);
    const unsigned vt = d[5] + d[6] + (((d[7] >> 4) + (d[7] & 0xF)) << 8);
    return (d[0] | (d[1] << 8)) * 10000.0 / (ht * vt);
  };
  EXPECT_NEAR(hz(p0 + 54), 60.0, 0.01);
  EXPECT_NEAR(hz(p0 + 72), 50.0, 0.01);
  // For 1920x1200 the totals are 2080 and 1235, so 154000000/2568800 ≈ 59.95 Hz, which is why the
  // tolerance is wider.
  EXPECT_NEAR(hz(g_au8Dtd1200p60), 60.0, 0.1);
}

TEST(EdidPresets, ReceiverDefaultEdid) {
  const uint8_t* e = Default_Edid_Block;
  EXPECT_EQ(IsEdidRight(e), 1);
  EXPECT_TRUE(edidtest::BlockSumZero(e));
  EXPECT_TRUE(edidtest::BlockSumZero(e + 128));
  EXPECT_EQ(Manufacturer(e), "ITE");
  // The product code is little-endian in bytes 10-11.
  EXPECT_EQ(e[10] | (e[11] << 8), 0x6602);
  EXPECT_EQ(TimingAt(e + 54), (Timing{3840, 2160, 29700}));
  bool named = false;
  for (int d = 54; d < 126; d += 18) {
    // Scans the four descriptor slots. A zero clock plus tag 0xFC marks a name descriptor. rfind
    // at position 0 is a prefix test, and the last matching slot decides.
    if (e[d] == 0 && e[d + 1] == 0 && e[d + 3] == 0xFC) named = TextAt(e + d).rfind("ITE6802\n", 0) == 0;
  }
  EXPECT_TRUE(named);
  edidtest::Edid copy;
  std::memcpy(copy.data(), e, 256);
  const auto blocks = edidtest::Blocks(copy);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].bytes, (Bytes{0x43, 4, 0x90, 3}));            // VICs 4, 16 (native), 3
  EXPECT_EQ(Bytes(blocks[1].bytes.begin(), blocks[1].bytes.begin() + 2), (Bytes{0x23, 0x09}));  // LPCM 2ch
  EXPECT_EQ(blocks[3].bytes[0] >> 5, 7);                               // colorimetry
  EXPECT_EQ(blocks[3].bytes[1], 5);
  EXPECT_EQ(Bytes(blocks[4].bytes.begin() + 1, blocks[4].bytes.begin() + 4), (Bytes{0x03, 0x0C, 0x00}));  // HDMI
}

TEST(EdidPresets, IndexNames) {
  const char* const names[EDID_INDEX_NUM] = {
      "HDMI 1080p@60Hz, Audio 2CH PCM", "HDMI 720p@60Hz, Audio 2CH PCM", "DVI 1280x1024@60Hz, Audio None",
      "DVI 1920x1080@60Hz, Audio None", "DVI 1920x1200@60Hz, Audio None", "HDMI 1920x1200p@60Hz, Audio 2CH PCM",
      "Copy EDID",                      "User EDID 1",                   "User EDID 2"};
  for (int i = 0; i < EDID_INDEX_NUM; ++i) EXPECT_STREQ(g_edid_str[i], names[i]) << i;
}

}  // namespace
