// The EDID checks and the filter chain EDID_Filte4k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/log.h"
#include "hdmi/edid.h"
#include "hdmi/edid_test_util.h"

namespace {

using namespace edidtest;

// Three bytes long, so an extension holding only this block has d = 4 + 3 = 7, and every extension
// built from it has a video data block.
const Bytes kVdb = {0x42, 0x90, 0x04};             // VIC 16 (native), 4
// Already in the form the filter writes for speakers (the audio test expects these same bytes
// out), so it passes through unchanged and, placed last, shows that blocks behind a shortened or
// removed block moved down intact.
const Bytes kSpeakerMarker = {0x83, 0x01, 0x00, 0x00};
// Clocks are in 10 kHz units, so 7425 is 74.25 MHz and 14850 is 148.5 MHz. Both are at or below
// the 154 MHz limit, so the filter keeps them, and where they sit after filtering shows how the
// timings moved.
const Bytes k720p = Dtd(7425, 1280, 720);
const Bytes k1080p = Dtd(14850, 1920, 1080);

// Offsets are absolute in the 256-byte buffer, so an extension offset is read as 128 plus the
// offset.
Bytes Slice(const Edid& e, int from, std::size_t n) { return Bytes(e.begin() + from, e.begin() + from + n); }
// Lets raw tables such as g_au8Dtd1080p60 compare equal to a Slice.
Bytes Of(const uint8_t* p, std::size_t n) { return Bytes(p, p + n); }

// The invariant every filter result must keep: each 128-byte block sums to zero modulo 256, and d
// at byte 130 points inside the extension.
void ExpectWellFormed(const Edid& e) {
  EXPECT_TRUE(BlockSumZero(e.data()));
  EXPECT_TRUE(BlockSumZero(e.data() + 128));
  EXPECT_LE(e[130], 127);
}

// The filter logs every change; these tests look at the bytes.
class QuietLog : public ::testing::Environment {
 public:
  // Runs once before all tests and stores -1, the same value the manage tests restore in TearDown
  // after turning file logging on with 1.
  void SetUp() override { g_bFileDebugOn.store(-1); }
};
// gtest owns the environment once it is added; the static initialiser registers it before any test
// runs.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLog);

// Takes the EDID by value because the filter rewrites the buffer in place, so the caller keeps its
// input for comparison.
Edid Filtered(Edid e) {
  EDID_Filte4k(e.data());
  return e;
}

TEST(EdidCheck, HeadAndChecksumRules) {
  // Preset 0 carries an extension block and preset 3 is a single block, as the case names below
  // rely on.
  Edid twoBlocks{};
  std::copy(Edid_4600M_Lib[0], Edid_4600M_Lib[0] + 256, twoBlocks.begin());
  Edid oneBlock{};
  std::copy(Edid_4600M_Lib[3], Edid_4600M_Lib[3] + 256, oneBlock.begin());

  struct Case {
    const char* name;
    Edid edid;
    int32_t head, sum, right;
  };
  std::vector<Case> cases;
  cases.push_back({"preset with extension", twoBlocks, 1, 1, 1});
  cases.push_back({"one block", oneBlock, 1, 1, 1});
  Edid e = oneBlock;
  e[200] = 0x77;  // block 1 is not part of a one-block EDID
  cases.push_back({"one block, rubbish behind it", e, 1, 1, 1});
  e = twoBlocks;
  e[200] ^= 0x01;
  // One flipped bit breaks only block 1's sum; with an extension present the checksum check covers
  // it, so both sum and right drop to 0.
  cases.push_back({"extension damaged", e, 1, 0, 0});
  e = twoBlocks;
  e[127] = static_cast<uint8_t>(e[127] + 1);  // each block wrong, both together right
  e[255] = static_cast<uint8_t>(e[255] - 1);
  cases.push_back({"sum of both blocks decides", e, 1, 1, 1});
  e = oneBlock;
  e[0] = 0x01;
  // A valid header starts with 0x00, so setting it to 0x01 adds one, and lowering byte 127 by one
  // keeps the sum at zero: only the header check fails.
  e[127] = static_cast<uint8_t>(e[127] - 1);
  cases.push_back({"bad header", e, 0, 1, 0});
  e = Edid{};
  // All zeros sum to zero, so the checksum passes and only the header check rejects an empty slot.
  cases.push_back({"empty slot", e, 0, 1, 0});
  // In this table IsEdidRight is 1 exactly where head and sum are both 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckEdidHead(c.edid.data()), c.head);
    EXPECT_EQ(IsCheckSumRight(c.edid.data()), c.sum);
    EXPECT_EQ(IsEdidRight(c.edid.data()), c.right);
  }
}

// Step 1: the two timings of block 0.
TEST(EdidFilter, BaseTimingsAbove154MHzBecome1080p60) {
  struct Case {
    // Pixel clocks in 10 kHz units; replace1 and replace2 say whether slot 54 or slot 72 should
    // come out as g_au8Dtd1080p60.
    uint16_t clk1, clk2;
    bool replace1, replace2;
  };
  const Case cases[] = {
      {59400, 14850, true, false},  // 4K60 preferred
      {15400, 15401, false, true},  // the limit itself stays
      {29700, 0, true, false},      // a display descriptor is no timing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clk1);
    const Bytes d1 = Dtd(c.clk1, 3840, 2160);
    Bytes d2 = Dtd(c.clk2, 1920, 1080);
    // A zero clock marks a display descriptor rather than a timing, so this slot must pass through
    // untouched even though the timing before it is replaced.
    if (c.clk2 == 0) d2 = {0, 0, 0, 0xFC, 0, 'N', 'A', 'M', 'E', 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    // d1 and d2 become block 0's two timing slots at offsets 54 and 72, where the checks below
    // read them back.
    const Edid out = Filtered(Build({kVdb}, {k720p}, d1, d2));
    EXPECT_EQ(Slice(out, 54, 18), c.replace1 ? Of(g_au8Dtd1080p60, 18) : d1);
    EXPECT_EQ(Slice(out, 72, 18), c.replace2 ? Of(g_au8Dtd1080p60, 18) : d2);
    ExpectWellFormed(out);
  }
}

// Step 2.
TEST(EdidFilter, EstablishedTimingsKeepOnly640_800_1024AtSixty) {
  Edid e = Build({kVdb});
  // Sets every bit of the three established-timing bytes so each bit the filter clears shows in
  // the result; FixChecksums keeps the edited input well-formed before filtering.
  e[35] = 0xFF;
  e[36] = 0xFF;
  e[37] = 0xFF;
  FixChecksums(e);
  const Edid out = Filtered(e);
  EXPECT_EQ(out[35], 0x21);
  EXPECT_EQ(out[36], 0x08);
  EXPECT_EQ(out[37], 0x7F);
}

// Step 3.
TEST(EdidFilter, VideoCodesAbove62BecomeVic16KeepingTheNativeFlag) {
  const Bytes vdb = {0x47, 0x61, 0x90, 0xC1, 0x3F, 0x3E, 0x04, 0xE1};
  // The video block starts at byte 132, right after the 4-byte extension header, which is where
  // the check reads its 8 bytes. Codes are rewritten in place, so the length byte stays 0x47.
  const Edid out = Filtered(Build({vdb, kSpeakerMarker}, {k720p}));
  // 97 -> 16; 16N stays; native 65 -> 16N; 63 -> 16; 62 and 4 stay; 0xE1 -> native 16
  EXPECT_EQ(Slice(out, 132, 8), (Bytes{0x47, 0x10, 0x90, 0x90, 0x10, 0x3E, 0x04, 0x90}));
}

TEST(EdidFilter, VideoCodesAreTakenFromTheVideoBlockWhereverItStands) {
  // An HDMI Forum block in first place: its OUI must survive step 3 so step 7 finds it, and
  // the video block behind it is the one whose codes change.
  const Bytes hf = {0x67, 0xD8, 0x5D, 0xC4, 0x01, 0x78, 0x88, 0x03};
  // Step 7 removes the 8-byte HDMI Forum block and leaves only the 3-byte video block, so d falls
  // to 4 + 3.
  const Edid out = Filtered(Build({hf, {0x42, 0x61, 0x04}}, {k720p}));
  const auto blocks = Blocks(out);
  // ASSERT rather than EXPECT because blocks[0] is read next.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes, (Bytes{0x42, 0x10, 0x04}));
  EXPECT_EQ(out[130], 4 + 3);
  ExpectWellFormed(out);
}

// Steps 4 and 5.
TEST(EdidFilter, AudioBecomesTwoChannelPcmAndSpeakersFrontPair) {
  struct Case {
    const char* name;
    Bytes audio;
    Bytes expect;
  };
  const Case cases[] = {
      {"8ch LPCM, AC-3, DTS", {0x29, 0x0F, 0x7F, 0x07, 0x15, 0x07, 0x50, 0x3D, 0x07, 0xC0},
       {0x23, 0x09, 0x07, 0x07}},
      {"one descriptor", {0x23, 0x09, 0x04, 0x07}, {0x23, 0x09, 0x07, 0x07}},
      {"shorter than a descriptor stays", {0x22, 0x09, 0x04}, {0x22, 0x09, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has more speaker bits set than the front pair the filter keeps, so the change is visible.
    const Bytes speakers = {0x83, 0x4F, 0x00, 0x00};
    const Edid in = Build({kVdb, c.audio, speakers}, {k1080p, k720p});
    const Edid out = Filtered(in);
    const auto blocks = Blocks(out);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].bytes, c.expect);
    EXPECT_EQ(blocks[2].bytes, (Bytes{0x83, 0x01, 0x00, 0x00}));
    // Bytes the audio block lost: 10 - 4 = 6 for the first case and 0 for the other two. d falls
    // by the same amount.
    const int shrink = static_cast<int>(c.audio.size() - c.expect.size());
    EXPECT_EQ(out[130], in[130] - shrink);
    // the second timing moved down with the blocks; the first slot now holds 1920x1200
    EXPECT_EQ(Slice(out, 128 + out[130], 18), Of(g_au8Dtd1200p60, 18));
    // k720p was the second extension timing; it now sits 18 bytes after the replaced first slot.
    EXPECT_EQ(Slice(out, 128 + out[130] + 18, 18), k720p);
    // The bytes freed at the end, up to but not including the checksum byte 255, are zero. With
    // shrink 6 that is bytes 249 to 254; with shrink 0 the slice is empty.
    EXPECT_EQ(Slice(out, 255 - shrink, static_cast<std::size_t>(shrink)), Bytes(static_cast<std::size_t>(shrink), 0));
    ExpectWellFormed(out);
  }
}

// Step 6.
TEST(EdidFilter, HdmiVendorBlockCutTo165MHzAndSevenBytes) {
  struct Case {
    const char* name;
    Bytes vsdb;
    Bytes expect;
  };
  // A block is never lengthened: the case without a TMDS byte keeps its seven bytes, and the
  // length-12 block loses the five bytes after its TMDS byte.
  const Case cases[] = {
      {"no TMDS byte", {0x66, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x80}, {0x66, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x80}},
      {"TMDS 300 MHz", {0x67, 0x03, 0x0C, 0x00, 0x10, 0x00, 0xB8, 0x3C},
       {0x67, 0x03, 0x0C, 0x00, 0x10, 0x00, 0xB8, 0x21}},
      {"length 12 with latencies",
       {0x6C, 0x03, 0x0C, 0x00, 0x20, 0x00, 0x80, 0x2D, 0xC0, 0x15, 0x15, 0x1B, 0x1B},
       {0x67, 0x03, 0x0C, 0x00, 0x20, 0x00, 0x80, 0x21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Edid in = Build({kVdb, c.vsdb, kSpeakerMarker}, {k1080p, k720p});
    const Edid out = Filtered(in);
    const auto blocks = Blocks(out);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].bytes, c.expect);
    EXPECT_EQ(blocks[2].bytes, kSpeakerMarker);  // moved down behind the shortened block
    // For the length-12 case 13 - 8 = 5 bytes go. The other cases keep their size, so d is
    // unchanged for them.
    const int shrink = static_cast<int>(c.vsdb.size() - c.expect.size());
    EXPECT_EQ(out[130], in[130] - shrink);
    // Step 12 turns the first extension timing into 1200p60, so only the second one, k720p, shows
    // where the timings moved.
    EXPECT_EQ(Slice(out, 128 + out[130] + 18, 18), k720p);
    ExpectWellFormed(out);
  }
}

// Steps 7 to 11: blocks that go, blocks that stay.
TEST(EdidFilter, RemovesHdmi20Y420HdrColorimetryAndVendorVideoBlocks) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    bool removed;
  };
  const Bytes hf = {0x67, 0xD8, 0x5D, 0xC4, 0x01, 0x78, 0x88, 0x03};
  const Bytes hdr = {0xE6, 0x06, 0x0D, 0x01, 0x78, 0x50, 0x30};
  const Bytes colorimetry = {0xE3, 0x05, 0xC3, 0x00};
  const Bytes y420 = {0xE3, 0x0E, 0x65, 0x66};
  const Bytes y420map = {0xE2, 0x0F, 0x1F};
  const Bytes dolby = {0xEB, 0x01, 0x46, 0xD0, 0x00, 0x48, 0x03, 0x76, 0x82, 0x5E, 0x6D, 0x95};
  const Bytes hdr10plus = {0xE5, 0x01, 0x8B, 0x84, 0x90, 0x01};
  const Case cases[] = {
      {"HDMI Forum", {hf}, true},
      {"HDR static metadata", {hdr}, true},
      {"colorimetry", {colorimetry}, true},
      {"4:2:0 video", {y420}, true},
      {"4:2:0 capability map", {y420map}, true},
      {"4:2:0 blocks side by side", {y420, y420map}, true},
      {"Dolby Vision", {dolby}, true},
      {"Dolby Vision next to HDR10+", {dolby, hdr10plus}, true},
      {"video capability stays", {{0xE2, 0x00, 0xCF}}, false},
      {"other vendor block stays", {{0x64, 0x01, 0x02, 0x03, 0x04}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> blocks = {kVdb};
    blocks.insert(blocks.end(), c.blocks.begin(), c.blocks.end());
    blocks.push_back(kSpeakerMarker);
    const Edid in = Build(blocks, {k1080p, k720p});
    const Edid out = Filtered(in);
    std::size_t size = 0;
    // Total size of the blocks under test. When they go, d falls by exactly this many bytes: for
    // example 8 for the HDMI Forum case, or 12 + 6 = 18 for Dolby Vision next to HDR10+.
    for (const Bytes& b : c.blocks) size += b.size();
    const auto got = Blocks(out);
    // When the blocks are removed, only kVdb and the speaker marker remain; otherwise every block
    // built stays.
    ASSERT_EQ(got.size(), c.removed ? 2u : blocks.size());
    EXPECT_EQ(got.back().bytes, kSpeakerMarker);
    EXPECT_EQ(out[130], c.removed ? in[130] - size : in[130]);
    EXPECT_EQ(Slice(out, 128 + out[130] + 18, 18), k720p);
    ExpectWellFormed(out);
  }
}

// Step 12.
TEST(EdidFilter, ExtensionTimingsStartWith1200p60AndStayAtOrBelow154MHz) {
  const Bytes k4k30 = Dtd(29700, 3840, 2160);
  // 4K30 runs at 297 MHz, above the limit. The 720p in the first slot is overwritten by 1200p60,
  // both 4K30 slots become 1080p60, and k1080p stays.
  const Edid out = Filtered(Build({kVdb}, {k720p, k4k30, k1080p, k4k30}));
  // d counts from the start of the extension at byte 128.
  const int first = 128 + out[130];
  EXPECT_EQ(Slice(out, first, 18), Of(g_au8Dtd1200p60, 18));
  EXPECT_EQ(Slice(out, first + 18, 18), Of(g_au8Dtd1080p60, 18));
  EXPECT_EQ(Slice(out, first + 36, 18), k1080p);
  EXPECT_EQ(Slice(out, first + 54, 18), Of(g_au8Dtd1080p60, 18));
}

TEST(EdidFilter, TimingOffsetsFrom106To109LeaveTheExtensionTimingsAlone) {
  for (int d = 105; d <= 109; ++d) {
    SCOPED_TRACE(d);
    std::vector<Bytes> blocks = {kVdb};
    // Filler gives blocks of the asked total size, so with the 4-byte header and kVdb the built d
    // equals the loop value, as the ASSERT below confirms.
    for (const Bytes& f : Filler(d - 4 - static_cast<int>(kVdb.size()))) blocks.push_back(f);
    Edid in = Build(blocks);
    ASSERT_EQ(in[130], d);
    // Arbitrary bytes from d to byte 254; byte 255 is left for FixChecksums.
    for (int i = 128 + d; i < 255; ++i) in[i] = static_cast<uint8_t>(0xA0 + i % 7);  // whatever follows
    FixChecksums(in);
    const Edid out = Filtered(in);
    EXPECT_EQ(out[130], d);
    // With d = 105 the first timing starts at 128 + 105 = 233 and is replaced by 1200p60. For 106
    // to 109, the 127 - d bytes from d through 254 come out as they went in.
    if (d == 105) {
      EXPECT_EQ(Slice(out, 233, 18), Of(g_au8Dtd1200p60, 18));
    } else {
      EXPECT_EQ(Slice(out, 128 + d, static_cast<std::size_t>(127 - d)), Slice(in, 128 + d, static_cast<std::size_t>(127 - d)));
    }
    ExpectWellFormed(out);
  }
}

TEST(EdidFilter, FourKTelevisionComesOutAsA1080pSink) {
  // The fixture must already pass IsEdidRight, or a failing check after filtering would say
  // nothing about the filter.
  const Edid tv = LoadFixture("tv4k.hex");
  ASSERT_TRUE(IsEdidRight(tv.data()));
  const Edid out = Filtered(tv);
  ExpectWellFormed(out);
  EXPECT_EQ(Slice(out, 54, 18), Of(g_au8Dtd1080p60, 18));  // 594 MHz preferred timing
  const auto blocks = Blocks(out);
  std::vector<Bytes> expect = {
      {0x4D, 0x10, 0x10, 0x10, 0x10, 0x10, 0x90, 0x1F, 0x04, 0x13, 0x03, 0x12, 0x10, 0x10},
      {0x23, 0x09, 0x07, 0x07},
      {0x83, 0x01, 0x00, 0x00},
      {0x67, 0x03, 0x0C, 0x00, 0x10, 0x00, 0xB8, 0x21},
      {0xE2, 0x00, 0xCF},
  };
  ASSERT_EQ(blocks.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(blocks[i].bytes, expect[i]) << i;
  // 4 + 14 + 4 + 4 + 8 + 3 = 37, so the 1200p60 slot starts at byte 165 and the zero padding
  // starts at 183.
  EXPECT_EQ(out[130], 4 + 14 + 4 + 4 + 8 + 3);
  EXPECT_EQ(Slice(out, 128 + out[130], 18), Of(g_au8Dtd1200p60, 18));
  // everything behind the timing is padding
  for (int i = 128 + out[130] + 18; i < 255; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(EdidFilter, OneBlockEdidKeepsItsTimingsAndGetsBothChecksums) {
  Edid e{};
  std::copy(Edid_4600M_Lib[3], Edid_4600M_Lib[3] + 256, e.begin());
  const Edid out = Filtered(e);
  EXPECT_TRUE(IsEdidRight(out.data()));
  // Byte 127, the checksum, is left out of the comparison; the loop below shows bytes 128 to 254
  // come out zero.
  EXPECT_EQ(Slice(out, 0, 127), Slice(e, 0, 127));
  for (int i = 128; i < 255; ++i) EXPECT_EQ(out[i], 0) << i;
}

// Damaged or hostile extensions: every move stays inside the buffer, the result is
// well-formed and the bytes before the damage are kept.
TEST(EdidFilter, DamagedExtensionsStayInsideTheBufferAndComeOutWellFormed) {
  struct Case {
    const char* name;
    Edid edid;
  };
  std::vector<Case> cases;
  Edid e = Build({kVdb});
  // d = 200 points past byte 255 of the buffer.
  e[130] = 200;  // d past the extension
  cases.push_back({"d past the extension", e});
  // Filler(112) ends the blocks at byte 128 + 4 + 112 = 244. Raising d to 127 makes the block walk
  // read one more header there.
  e = Build(Filler(112));
  e[130] = 127;
  e[244] = 0x3F;  // an audio block behind the others whose length runs past byte 255
  cases.push_back({"audio block past the end", e});
  e = Build({kVdb, {0x7F, 0x03, 0x0C, 0x00, 0x10, 0x00, 0xB8, 0x3C}});  // HDMI block, length 31
  cases.push_back({"HDMI block longer than the area", e});
  // The block declares 31 bytes, but only 3 follow, so its length runs past d.
  e = Build({kVdb, {0x7F, 0xD8, 0x5D, 0xC4}});
  cases.push_back({"HDMI Forum block longer than the area", e});
  // A d of 1 to 3 is shorter than the 4-byte header itself; the check below requires such
  // extensions to come out unchanged through byte 254.
  for (int d = 1; d <= 3; ++d) {
    e = Build({kVdb});
    e[130] = static_cast<uint8_t>(d);
    cases.push_back({"d below 4", e});
  }
  // Fills in place, reusing e after the d loop.
  e.fill(0xFF);
  cases.push_back({"all ones", e});
  e.fill(0x00);
  cases.push_back({"all zeros", e});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Edid out = Filtered(c.edid);
    ExpectWellFormed(out);
    // The tag and revision bytes 128 and 129 pass through in every case, damaged or not.
    EXPECT_EQ(out[128], c.edid[128]);
    EXPECT_EQ(out[129], c.edid[129]);
    if (c.edid[130] < 4) {
      EXPECT_EQ(Slice(out, 128, 127), Slice(c.edid, 128, 127));
    }
  }
}

TEST(EdidFilter, RandomExtensionsNeverBreakTheInvariants) {
  // Fixed seed, so a failing n can be replayed.
  std::mt19937 rng(12345);
  for (int n = 0; n < 20000; ++n) {
    Edid e{};
    for (auto& b : e) b = static_cast<uint8_t>(rng());
    // keep d mostly inside the extension so the block walks have something to do
    if (n % 4 != 0) e[130] = static_cast<uint8_t>(rng() % 128);
    // A copy, so e keeps the input d for the shrink check.
    Edid out = e;
    EDID_Filte4k(out.data());
    ASSERT_TRUE(BlockSumZero(out.data())) << n;
    ASSERT_TRUE(BlockSumZero(out.data() + 128)) << n;
    ASSERT_LE(out[130], 127) << n;
    // d only ever shrinks (blocks are removed, never added)
    ASSERT_LE(out[130], std::min<int>(e[130], 127)) << n;
  }
}

// A second pass must be a no-op for both fixtures, so running the filter over an already filtered
// EDID leaves it as it is.
TEST(EdidFilter, FilteringTwiceChangesNothingMore) {
  const Edid once = Filtered(LoadFixture("tv4k.hex"));
  EXPECT_EQ(Filtered(once), once);
  const Edid avr = Filtered(LoadFixture("avr1080.hex"));
  EXPECT_EQ(Filtered(avr), avr);
}

}  // namespace
