// The EDID walks: extension blocks by what block 0 announces and the buffer holds, data blocks
// of a CTA-861 extension by their headers, on good and on hostile EDIDs.
#include "hdmi/edid_blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hdmi/edid_test_util.h"

namespace {

using namespace edidtest;

TEST(EdidBlocks, ExtensionsAreThoseAnnouncedAndGivenWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    uint8_t announced;
    std::size_t count;
  };
  const Case cases[] = {
      {"one block, none announced", 128, 0, 0},
      {"one block, one announced", 128, 1, 0},
      {"two blocks, none announced (data present)", 256, 0, 0},
      {"two blocks, one announced", 256, 1, 1},
      {"two blocks, 255 announced", 256, 255, 1},
      {"three blocks, two announced", 384, 2, 2},
      {"four blocks, three announced", 512, 3, 3},
      {"four blocks, 255 announced", 512, 255, 3},
      {"a block and a half", 192, 1, 0},
      {"shorter than a block", 100, 1, 0},
  };
  std::vector<uint8_t> edid(512, 0x02);  // every block after block 0 looks like a CTA extension
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edid[126] = c.announced;
    EXPECT_EQ(EDID_ExtensionCount(edid.data(), c.size), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(EDID_Extension(edid.data(), c.size, i), edid.data() + 128 * (i + 1));
    EXPECT_EQ(EDID_Extension(edid.data(), c.size, c.count), nullptr);
    EXPECT_EQ(EDID_CtaExtension(edid.data(), c.size), c.count != 0 ? edid.data() + 128 : nullptr);
  }
  EXPECT_EQ(EDID_ExtensionCount(nullptr, 256), 0u);

  // The CTA extension is found behind another kind of extension, and only among those announced.
  edid[126] = 2;
  edid[128] = 0xF0;  // a block map
  EXPECT_EQ(EDID_CtaExtension(edid.data(), 384), edid.data() + 256);
  edid[126] = 1;
  EXPECT_EQ(EDID_CtaExtension(edid.data(), 384), nullptr);
}

struct Seen {
  int32_t offset;
  uint8_t tag;
  int32_t len;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Walk(const uint8_t* ext) {
  std::vector<Seen> out;
  for (EDID_CtaCursor c(ext); c.Valid(); c.Next()) {
    out.push_back({c.Offset(), c.Tag(), c.Len()});
    EXPECT_EQ(c.Payload(), ext + c.Offset() + 1);
  }
  return out;
}

TEST(EdidBlocks, DataBlocksStopAtTheEndOfTheAreaAndAtABlockRunningOver) {
  const Bytes vdb = {0x42, 0x90, 0x04};
  const Bytes adb = {0x23, 0x09, 0x07, 0x07};
  const Bytes hdmi = {0x65, 0x03, 0x0C, 0x00, 0x10, 0x00};
  struct Case {
    const char* name;
    Edid edid;
    std::vector<Seen> blocks;
  };
  std::vector<Case> cases;
  cases.push_back({"good", Build({vdb, adb, hdmi}), {{4, 2, 2}, {7, 1, 3}, {11, 3, 5}}});
  Edid e = Build({vdb, adb});
  e[130] = 4;
  cases.push_back({"d 4: no data blocks", e, {}});
  for (uint8_t d : {0, 1, 3}) {
    e[130] = d;
    cases.push_back({"d below 4: no data blocks", e, {}});
  }
  e = Build({vdb, adb});
  e[130] = 10;  // ends inside the audio block
  cases.push_back({"a length running past d", e, {{4, 2, 2}}});
  e = Build({vdb, {0x40}});  // a video block with no codes, the last byte before d
  cases.push_back({"an empty block ends the area exactly", e, {{4, 2, 2}, {7, 2, 0}}});
  e = Build(Filler(116));  // data blocks up to byte 119 of the extension
  e[130] = 200;            // d past the extension: the area ends at the checksum byte
  e[128 + 120] = 0x27;     // header and 7 bytes from 120: the last one is the checksum
  std::vector<Seen> filler = Walk(e.data() + 128);
  ASSERT_FALSE(filler.empty());
  ASSERT_EQ(filler.back().offset + 1 + filler.back().len, 120);  // stopped before that block
  cases.push_back({"d past the extension, a block over the checksum", e, filler});
  e[128 + 120] = 0x26;  // header and 6 bytes: ends at 126, the last byte of the area
  filler.push_back({120, 1, 6});
  cases.push_back({"d past the extension, the last block fits", e, filler});
  e.fill(0xFF);  // d 255, every header tag 7 and length 31
  cases.push_back({"all ones", e, {{4, 7, 31}, {36, 7, 31}, {68, 7, 31}}});
  e.fill(0x00);
  cases.push_back({"all zeros", e, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.edid.data() + 128), c.blocks);
  }
}

// Whatever the bytes, every block the cursor shows lies whole inside the data block area and
// the walk ends.
TEST(EdidBlocks, RandomExtensionsNeverLeadOutOfTheArea) {
  std::mt19937 rng(2024);
  for (int n = 0; n < 20000; ++n) {
    uint8_t ext[128];
    for (uint8_t& b : ext) b = static_cast<uint8_t>(rng());
    if (n % 2 != 0) ext[2] = static_cast<uint8_t>(rng() % 128);
    const int32_t end = EDID_CtaDataEnd(ext);
    ASSERT_GE(end, 4);
    ASSERT_LE(end, 127);
    int steps = 0;
    for (EDID_CtaCursor c(ext); c.Valid(); c.Next()) {
      ASSERT_GE(c.Offset(), 4);
      ASSERT_LE(c.Offset() + 1 + c.Len(), end) << n;
      ASSERT_LT(++steps, 128) << n;
    }
  }
}

}  // namespace
