// avctl edid: reading EDID files, the checks before filtering, the summary and the commands.
#include "edid_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/log.h"
#include "hdmi/edid.h"
#include "support/test_support.h"

namespace {

using avctl::CheckEdid;
using avctl::DescribeEdid;
using avctl::EdidCommand;
using avctl::ParseEdidData;

// The first n bytes of built-in preset i; two blocks by default.
std::vector<uint8_t> PresetBytes(int i, std::size_t n = EDID_BLOCK_LEN) {
  return std::vector<uint8_t>(Edid_4600M_Lib[i], Edid_4600M_Lib[i] + n);
}

// Formats bytes as uppercase hex, each with prefix, separated by sep, with a newline after every
// 16th byte. It builds the text forms that ParseEdidData must accept.
std::string HexText(const std::vector<uint8_t>& b, const char* sep, const char* prefix = "") {
  std::string s;
  char buf[8];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", prefix, b[i]);
    s += buf;
    s += (i % 16 == 15) ? "\n" : sep;
  }
  return s;
}

// Stores -1 in g_bFileDebugOn once before any test runs.
struct Quiet : ::testing::Environment {
  void SetUp() override { g_bFileDebugOn.store(-1); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

// Preset 0 in binary and in four hex layouts must parse back to the same 256 bytes.
TEST(AvctlEdidInput, BinaryAndHexFormsReadTheSame) {
  const std::vector<uint8_t> p0 = PresetBytes(0);
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"binary", std::string(p0.begin(), p0.end())},
      {"hex with spaces", HexText(p0, " ")},
      {"hex with 0x and commas", HexText(p0, ", ", "0x")},
      {"hex with colons and a comment", "# sink EDID\n" + HexText(p0, ":")},
      {"one hex run", [&] {
         std::string s = HexText(p0, "");
         s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got;
    std::string error;
    ASSERT_TRUE(ParseEdidData(c.data, got, error)) << error;
    EXPECT_EQ(got, p0);
  }
}

TEST(AvctlEdidInput, MalformedFilesAreRefusedWithAReason) {
  const std::vector<uint8_t> p0 = PresetBytes(0);
  struct Case {
    const char* name;
    std::string data;
    const char* reason;
  };
  // The expected reasons follow the parse path. Empty and short data are binary and fail the size
  // check. 384 hex bytes pass ParseHex and fail the same check. 640 hex bytes hit ParseHex's
  // 512-byte cap.
  const Case cases[] = {
      {"empty", "", "0 bytes"},
      {"short binary", std::string(100, '\0'), "100 bytes"},
      {"three blocks", std::string(384, '\0'), "384 bytes"},
      {"odd hex digit", "00 ff f", "not a pair"},
      {"not hex", "00 ff zz", "'z'"},
      {"hex of 3 blocks", HexText(std::vector<uint8_t>(384, 0), " "), "384 bytes"},
      {"hex of 5 blocks", HexText(std::vector<uint8_t>(640, 0), " "), "too many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got;
    std::string error;
    EXPECT_FALSE(ParseEdidData(c.data, got, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(AvctlEdidCheck, RefusesWhatTheDeviceRefuses) {
  // Each damaged copy breaks one check: byte 0 the header, byte 20 the block 0 sum, byte 140 the
  // block 1 sum. The 128-byte cut of preset 0 keeps a byte 126 that announces one extension.
  // Preset 3 announces none, so it passes at both sizes.
  std::vector<uint8_t> badHead = PresetBytes(0);
  badHead[0] = 0x01;
  std::vector<uint8_t> badSum0 = PresetBytes(0);
  badSum0[20] ^= 0x01;
  std::vector<uint8_t> badSum1 = PresetBytes(0);
  badSum1[140] ^= 0x01;
  std::vector<uint8_t> missingExt = PresetBytes(0, 128);
  struct Case {
    const char* name;
    std::vector<uint8_t> edid;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {"preset", PresetBytes(0), true, ""},
      {"one block", PresetBytes(3, 128), true, ""},
      {"one block in 256 bytes", PresetBytes(3), true, ""},
      {"header", badHead, false, "header"},
      {"block 0", badSum0, false, "block 0"},
      {"block 1", badSum1, false, "block 1"},
      {"extension missing", missingExt, false, "announces 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(CheckEdid(c.edid, error), c.ok);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(AvctlEdidShow, SummaryNamesWhatTheEdidHolds) {
  // The expected lines are decoded from preset 0, and both checksums read as right.
  const std::string p0 = DescribeEdid(PresetBytes(0));
  for (const char* want : {"Manufacturer: ZLK, product 0x0001, serial 1", "week 32 of 2018",
                           "Monitor name: ZA Zurazazo", "DTD 1: 1920x1080p 60.00 Hz, 148.50 MHz (preferred)",
                           "Range limits: 49-71 Hz V, 30-68 kHz H, max 150 MHz",
                           "Video: 16 (1920x1080p60, native), 31 (1920x1080p50)",
                           "Audio: LPCM, 2 channels, 48 kHz, 16/20/24 bit", "Speakers: 0x01",
                           "HDMI vendor block: physical address 1.0.0.0, flags 0xb8, max TMDS 150 MHz",
                           "Checksum block 0: 0x45 (right)", "Checksum block 1: 0x5d (right)"}) {
    EXPECT_NE(p0.find(want), std::string::npos) << want << "\n" << p0;
  }
  // Preset 2 cut to one block: its descriptor with tag 0x00 takes the manufacturer-defined branch,
  // and no block 1 is described.
  const std::string p2 = DescribeEdid(PresetBytes(2, 128));
  EXPECT_NE(p2.find("Manufacturer-defined descriptor 0x00"), std::string::npos) << p2;
  EXPECT_EQ(p2.find("Block 1"), std::string::npos) << p2;

  // damage shows, and never crashes the summary
  std::vector<uint8_t> bad = PresetBytes(0);
  bad[132] = 0x5F;  // video block running past the data block area
  // Timing offset 200 lies past the block, so that warning must appear, and the edits leave the
  // block 1 checksum wrong.
  bad[130] = 200;
  const std::string b = DescribeEdid(bad);
  EXPECT_NE(b.find("lies past the block"), std::string::npos) << b;
  EXPECT_NE(b.find("Checksum block 1: 0x5d (wrong)"), std::string::npos) << b;
}

// With d = 8 the area ends right after the block, so VICs 16, 31 and 4 print. With d = 7 the block
// is cut, which is reported as damage with no video line. d = 4 leaves an empty area and d = 0
// none. For d = 200 the block is expected to print with no damage.
TEST(AvctlEdidShow, TheDataBlockAreaEndsTheWalk) {
  // One video block (header at 4, three VICs) and then the area's end at d.
  struct Case {
    uint8_t d;
    bool damaged;
  } cases[] = {{8, false}, {7, true}, {4, false}, {0, false}, {200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.d));
    std::vector<uint8_t> e = PresetBytes(0);
    // Zeroes block 1 past its header so only the planted block remains. The block 1 checksum is
    // then wrong, and the summary still prints.
    std::fill(e.begin() + 128 + 4, e.end(), 0);
    e[128 + 2] = c.d;
    e[128 + 4] = 0x43;  // video, 3 bytes
    e[128 + 5] = 16;
    e[128 + 6] = 31;
    e[128 + 7] = 4;
    const std::string out = DescribeEdid(e);
    EXPECT_EQ(out.find("runs past the data block area (damaged)") != std::string::npos, c.damaged) << out;
    EXPECT_EQ(out.find("Video: 16") != std::string::npos, c.d == 8 || c.d == 200) << out;
  }
}

TEST(AvctlEdidShow, HdmiForumHdrAndCompressedAudioAreNamed) {
  std::vector<uint8_t> e = PresetBytes(0);
  // 22 bytes. An audio block of two descriptors; the 0x0F byte gives format 1, 7 + 1 channels. A
  // 7-byte block with TMDS byte 0x78, 120 * 5 = 600 MHz. A 6-byte extended block with tag 6 and
  // EOTF mask 0x0D.
  const uint8_t blocks[] = {0x26, 0x0F, 0x7F, 0x07, 0x15, 0x07, 0x50,  // 8ch LPCM, AC-3
                            0x67, 0xD8, 0x5D, 0xC4, 0x01, 0x78, 0x88, 0x03,  // HDMI Forum, 600 MHz
                            0xE6, 0x06, 0x0D, 0x01, 0x78, 0x50, 0x30};
  std::memcpy(e.data() + 132, blocks, sizeof blocks);
  // The timing offset goes just past the blocks, 4 + 22 = 26, so they fill the data block area
  // exactly.
  e[130] = 4 + sizeof blocks;
  const std::string s = DescribeEdid(e);
  for (const char* want : {"Audio: LPCM, 8 channels", "Audio: AC-3, 6 channels", "max 640 kbit/s",
                           "HDMI Forum block: version 1, max TMDS 600 MHz",
                           "HDR static metadata block: SDR, SMPTE ST 2084, HLG"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  }
}

class AvctlEdidCommand : public ::testing::Test {
 protected:
  // Clears both streams so each call's output can be searched on its own.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return EdidCommand(args, out_, err_);
  }
  std::string Path(const std::string& name) const { return root_.path() + "/" + name; }
  testsupport::TempBoardRoot root_;
  std::ostringstream out_, err_;
};

TEST_F(AvctlEdidCommand, PresetsWritesEveryPresetAndTheDefault) {
  ASSERT_EQ(Run({"presets", Path("p")}), 0) << err_.str();
  for (int i = 0; i < EDID_PRESET_NUM; ++i) {
    const std::string data = testsupport::ReadFile(Path("p/preset" + std::to_string(i) + ".bin"));
    // Each preset file must hold one or two blocks, as its byte 126 says, and match the table byte
    // for byte; default.bin holds two.
    const std::size_t n = Edid_4600M_Lib[i][126] ? 256 : 128;
    ASSERT_EQ(data.size(), n) << i;
    EXPECT_EQ(0, std::memcmp(data.data(), Edid_4600M_Lib[i], n)) << i;
  }
  const std::string def = testsupport::ReadFile(Path("p/default.bin"));
  ASSERT_EQ(def.size(), 256u);
  EXPECT_EQ(0, std::memcmp(def.data(), Default_Edid_Block, 256));
}

TEST_F(AvctlEdidCommand, FilterWritesTheDeviceResultForHexInput) {
  std::vector<uint8_t> e = PresetBytes(0);
  // Clock bytes 08 E8 give 0xE808 = 59400 tens of kHz, 594 MHz. The checksum is adjusted by the
  // change: the old bytes 02 3A (148.5 MHz) come out and the new ones go in, so the input still
  // passes CheckEdid.
  e[54] = 0x08;  // preferred timing 594 MHz
  e[55] = 0xE8;
  e[127] = static_cast<uint8_t>(e[127] - 0x08 + 0x02 - 0xE8 + 0x3A);
  testsupport::WriteFile(Path("in.hex"), HexText(e, " "));
  ASSERT_EQ(Run({"filter", Path("in.hex"), Path("out.bin")}), 0) << err_.str();
  const std::string got = testsupport::ReadFile(Path("out.bin"));
  ASSERT_EQ(got.size(), 256u);
  uint8_t expect[256];
  std::memcpy(expect, e.data(), 256);
  // The command's output must equal the filter chain run directly, and the preferred timing must
  // become g_au8Dtd1080p60.
  EDID_Filte4k(expect);
  EXPECT_EQ(0, std::memcmp(got.data(), expect, 256));
  EXPECT_EQ(0, std::memcmp(got.data() + 54, g_au8Dtd1080p60, 18));
}

TEST_F(AvctlEdidCommand, UsageAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  // 256 bytes of 0x01 count as binary and have the right size, so only the header check fails.
  testsupport::WriteFile(Path("bad.bin"), std::string(256, '\x01'));
  const Case cases[] = {
      {{}, 2, "usage: avctl edid COMMAND"},
      {{"frobnicate"}, 2, "usage: avctl edid COMMAND"},
      {{"filter", Path("in.bin")}, 2, "usage: avctl edid filter IN OUT"},
      {{"show"}, 2, "usage: avctl edid show FILE"},
      {{"presets"}, 2, "usage: avctl edid presets DIR"},
      {{"show", Path("missing.bin")}, 1, "cannot open"},
      {{"filter", Path("bad.bin"), Path("out.bin")}, 1, "header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(Run(c.args), c.code);
    EXPECT_NE(err_.str().find(c.err), std::string::npos) << err_.str();
  }
  // No refused filter may create OUT.
  EXPECT_FALSE(testsupport::FileExists(Path("out.bin")));
}

}  // namespace
