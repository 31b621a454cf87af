// RS-232 command language: exact answers, line assembly over chunks and junk, and the requests
// that reach other devices.
#include "app/rs232_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "upgrade/identity.h"
#include "core/records.h"
#include "serial/main_uart.h"
#include "support/test_support.h"
#include "upgrade/flash.h"
#include "upgrade/image_check.h"
#include "upgrade/image_info.h"

namespace {

// Tests the RS-232 command language by pushing text through MAIN_PARSE_RS232 and comparing what
// reaches the writer. Capture collects every answer, and kFakeOps records each request to another
// device in g_calls instead of sending it. SetUp points the RS-232 record's command buffer at a
// zeroed local array with nothing held and sets this encoder's ID to 1. TearDown restores the
// default writer and requests and clears the buffer pointer. Rs232FlashTest adds a fake flash
// layout under the temporary board root so that SET MAC also rewrites the parameter area.
std::string g_out;
// Each entry holds a request name and its two arguments, in the order sent; the fakes return 0, so
// every request counts as sent.
std::vector<std::tuple<std::string, int32_t, int32_t>> g_calls;

// Appends exactly len bytes, so several answers produced during one Feed are joined in order.
void Capture(const char* text, std::size_t len) { g_out.append(text, len); }

int32_t Rec(const char* what, int32_t a, int32_t b) {
  g_calls.emplace_back(what, a, b);
  return 0;
}
// The initializer is positional, so its order must follow the struct's fields (switch, rxid,
// scale, perm, txid, edid, copy); if the struct were reordered, calls would be recorded under the
// wrong names.
const RS232_REMOTE_OPS_S kFakeOps{
    [](int32_t a, int32_t b) { return Rec("switch", a, b); },   [](int32_t a, int32_t b) { return Rec("rxid", a, b); },
    [](int32_t a, int32_t b) { return Rec("scale", a, b); },    [](int32_t a, int32_t b) { return Rec("perm", a, b); },
    [](int32_t a, int32_t b) { return Rec("txid", a, b); },     [](int32_t a, int32_t b) { return Rec("edid", a, b); },
    [](int32_t a, int32_t b) { return Rec("copy", a, b); }};

class Rs232Test : public ::testing::Test {
 protected:
  // The buffer starts zeroed with a held length of 0, so no partial line carries over from an
  // earlier test. With the own ID at 1, "SET ENC 12 ..." names another encoder and goes out as a
  // request.
  void SetUp() override {
    g_out.clear();
    g_calls.clear();
    RS232_SetWriter(Capture);
    RS232_SetRemoteOps(&kFakeOps);
    MAIN_UART_S& u = g_stMainServerAttr.stHalAttr.stUartA;
    std::fill(std::begin(buf_), std::end(buf_), 0);
    u.pu8CmdBuf = buf_;
    u.u32CmdLen = 0;
    u.u32Reserved = 0;
    g_stConfigAttr.stManual.s32ID = 1;
  }
  // buf_ is destroyed with the fixture, so the record must not keep pointing at it.
  void TearDown() override {
    RS232_SetWriter(nullptr);
    RS232_SetRemoteOps(nullptr);
    g_stMainServerAttr.stHalAttr.stUartA.pu8CmdBuf = nullptr;
  }
  // Feeds chunks; returns what the port was sent.
  std::string Feed(std::initializer_list<std::string> chunks) {
    g_out.clear();
    // Each chunk is a separate call, the same way the relay hands over reads, so lines split
    // across calls are exercised.
    for (const std::string& c : chunks) MAIN_PARSE_RS232(reinterpret_cast<const uint8_t*>(c.data()), c.size(), -1);
    return g_out;
  }
  // Bytes the assembler holds for a line whose CR has not yet arrived.
  uint32_t Held() const { return g_stMainServerAttr.stHalAttr.stUartA.u32CmdLen; }

  testsupport::TempBoardRoot root_;
  uint8_t buf_[UART_CMD_BUF_LEN];
};

// Every case is fed alone, and an empty reply means nothing was written. 763 is one above
// RS232_ID_MAX; SWITCH 0 means no source; RESOLUTION 19 is the last of g_res_str's 20 entries, so
// 20 is refused; PERMISSION 45 covers encoders 001~045. 4294967301 is 2^32 + 5, which would become
// 5 if cut to 32 bits, so the case checks that it is refused instead.
TEST_F(Rs232Test, ExactAnswers) {
  const struct {
    const char* line;
    const char* reply;
  } kCases[] = {
      {"set dec 5 switch 3 all\r", "[SUCCESS]Set decoder 005 from encoder 003.\r\n\r\n"},
      {"SET DEC 5 SWITCH 0 ALL\r", "[SUCCESS]Set decoder 005 no source.\r\n\r\n"},
      {"SET DEC 0 ID 4\r", "[ERROR]DEC range 1~762.\r\n\r\n"},
      {"SET DEC 763 ID 4\r", "[ERROR]DEC range 1~762.\r\n\r\n"},
      {"SET DEC 5 ID 763\r", "[ERROR]ID range 1~762.\r\n\r\n"},
      {"SET DEC 5 ID 12\r", "[SUCCESS]Set decoder 005 ID to 012.\r\n\r\n"},
      {"SET DEC 5 SWITCH 763 ALL\r", "[ERROR]ID range 0~762.\r\n\r\n"},
      {"SET DEC 7 OUTPUT RESOLUTION 19\r", "[SUCCESS]Set decoder 007 resolution to 1920x1200@60Hz.\r\n\r\n"},
      {"SET DEC 7 OUTPUT RESOLUTION 20\r",
       "[ERROR]DEC parameter out of range. Type \"HELP\" for more information.\r\n\r\n"},
      {"SET DEC 7 PERMISSION 0\r", "[SUCCESS]Set decoder 007 permission to all encoder.\r\n\r\n"},
      {"SET DEC 7 PERMISSION 1\r", "[SUCCESS]Set decoder 007 permission to encoder 001.\r\n\r\n"},
      {"SET DEC 7 PERMISSION 45\r", "[SUCCESS]Set decoder 007 permission to encoder 001~045.\r\n\r\n"},
      {"SET ENC 12 EDID DEFAULT 6\r", "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.\r\n\r\n"},
      {"SET ENC 12 EDID DEFAULT 9\r", "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.\r\n\r\n"},
      {"SET ENC 12 EDID DEFAULT 7\r", "[SUCCESS]Set encoder 012 edid to User EDID 1.\r\n\r\n"},
      {"SET ENC 12 EDID COPY 3\r", "[SUCCESS]Copy decoder 003 edid to encoder 012.\r\n\r\n"},
      {"SET ENC 12 EDID COPY 0\r", "[ERROR]Copy decoder range 1~762.\r\n\r\n"},
      {"SET ENC 0 ID 3\r", "[ERROR]ENC range 1~762.\r\n\r\n"},
      {"SET ENC 12 ID 3\r", "[SUCCESS]Set encoder 012 ID to 003.\r\n\r\n"},
      {"SETDEC 5 ID 4\r", "[SUCCESS]Set decoder 005 ID to 004.\r\n\r\n"},
      // Numbers far beyond the ranges are refused, never wrapped into range.
      {"SET DEC 4294967301 ID 4\r", "[ERROR]DEC range 1~762.\r\n\r\n"},
      {"SET DEC 5 ID 99999999999999999999\r", "[ERROR]ID range 1~762.\r\n\r\n"},
      // No answer at all: unknown or incomplete commands.
      {"FOO\r", ""},
      {"SET DEC 5\r", ""},
      {"SET DEC X ID 4\r", ""},
      {"SET DEC 5 SWITCH 3\r", ""},
      {"SET DEC 5 OUTPUT 3\r", ""},
      {"GET\r\n", ""},
  };
  // Feed clears g_out first, so each case's answer is compared on its own.
  for (const auto& c : kCases) EXPECT_EQ(Feed({c.line}), c.reply) << c.line;
}

TEST_F(Rs232Test, RequestsReachOtherDevicesOnlyWhenInRange) {
  // Of these nine lines, "DEC 0" and "EDID DEFAULT 6" are refused; each of the other seven should
  // send exactly one request, with the device ID first.
  Feed({"set dec 5 switch 3 all\r", "SET DEC 0 ID 4\r", "SET DEC 9 ID 10\r", "SET DEC 9 OUTPUT RESOLUTION 6\r",
        "SET DEC 9 PERMISSION 20\r", "SET ENC 12 ID 13\r", "SET ENC 12 EDID DEFAULT 2\r", "SET ENC 12 EDID COPY 4\r",
        "SET ENC 12 EDID DEFAULT 6\r"});
  const std::vector<std::tuple<std::string, int32_t, int32_t>> want{
      {"switch", 5, 3}, {"rxid", 9, 10}, {"scale", 9, 6}, {"perm", 9, 20},
      {"txid", 12, 13}, {"edid", 12, 2}, {"copy", 12, 4}};
  // Comparing the whole vector also checks the order and that no extra request was sent.
  EXPECT_EQ(g_calls, want);
}

TEST_F(Rs232Test, OwnEncoderIdChangesLocally) {
  // With the own ID equal to the command's encoder, the change is made in the local configuration
  // and nothing is sent.
  g_stConfigAttr.stManual.s32ID = 12;
  EXPECT_EQ(Feed({"SET ENC 12 ID 40\r"}), "[SUCCESS]Set encoder 012 ID to 040.\r\n\r\n");
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 40);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Rs232Test, LinesAcrossChunksAndJunk) {
  // A command in three chunks is answered once its CR arrives.
  EXPECT_EQ(Feed({"SET D", "EC 5 ID"}), "");
  // The held bytes "SET DEC 5 ID" plus " 4" complete the line only when the separate CR chunk
  // arrives.
  EXPECT_EQ(Feed({" 4", "\r"}), "[SUCCESS]Set decoder 005 ID to 004.\r\n\r\n");
  // A following LF is a blank at the start of the next line.
  EXPECT_EQ(Feed({"\nSET DEC 6 ID 4\r\n"}), "[SUCCESS]Set decoder 006 ID to 004.\r\n\r\n");
  // 70 bytes without CR in one chunk are thrown away; the CR that follows ends nothing.
  EXPECT_EQ(Feed({std::string(70, 'x'), "SET DEC 5 ID 4\r"}), "[SUCCESS]Set decoder 005 ID to 004.\r\n\r\n");
  // 60 bytes stay and are completed by a later CR.
  EXPECT_EQ(Feed({"SET DEC 8 ID 4" + std::string(46, ' ')}), "");
  // 14 bytes of "SET DEC 8 ID 4" plus 46 spaces make 60; the trailing spaces must not spoil the
  // command.
  EXPECT_EQ(Held(), 60u);
  EXPECT_EQ(Feed({"\r"}), "[SUCCESS]Set decoder 008 ID to 004.\r\n\r\n");
  // Several commands in one chunk, junk between them.
  EXPECT_EQ(Feed({"SET DEC 1 ID 2\rFOO BAR\r\x01\x02SET DEC 3 ID 4\r"}),
            "[SUCCESS]Set decoder 001 ID to 002.\r\n\r\n[SUCCESS]Set decoder 003 ID to 004.\r\n\r\n");
}

TEST_F(Rs232Test, ZeroBytesCannotHideTheEndOfALine) {
  // The length 16 is given explicitly because constructing from the literal alone would stop at
  // the embedded zero byte.
  const std::string chunk("SET DEC 5 ID 4\0\r", 16);
  EXPECT_EQ(Feed({chunk}), "[SUCCESS]Set decoder 005 ID to 004.\r\n\r\n");
  // The CR consumed the whole line, zero byte included, so nothing is left over.
  EXPECT_EQ(Held(), 0u);
}

TEST_F(Rs232Test, OverlongInputIsRefusedAndTheStreamResynchronises) {
  // A chunk larger than the whole buffer: refused, and the rest of that line up to its CR is
  // not taken for a command.
  EXPECT_EQ(Feed({std::string(3000, 'A')}), "[ERROR]Command too long\r\n\r\n");
  // Only the second command is answered: "SET DEC 1 ID 2" is taken as the tail of the refused line
  // that ends at the first CR.
  EXPECT_EQ(Feed({"SET DEC 1 ID 2\rSET DEC 3 ID 4\r"}), "[SUCCESS]Set decoder 003 ID to 004.\r\n\r\n");
  // A chunk larger than the buffer whose last line is whole: the next command works at once.
  EXPECT_EQ(Feed({std::string(3000, 'B') + "\r", "SET DEC 3 ID 5\r"}),
            "[ERROR]Command too long\r\n\r\n[SUCCESS]Set decoder 003 ID to 005.\r\n\r\n");
  // A line beyond the command limit that arrives with its CR.
  EXPECT_EQ(Feed({"SET DEC 5 ID 4" + std::string(300, ' ') + "\rSET DEC 3 ID 6\r"}),
            "[ERROR]Command too long\r\n\r\n[SUCCESS]Set decoder 003 ID to 006.\r\n\r\n");
  // Buffered bytes plus a chunk beyond the buffer: the buffer starts again with the chunk.
  EXPECT_EQ(Feed({"SET DEC 1 ID 1\r" + std::string(1500, 'z'), std::string(1000, 'y') + "\rSET DEC 2 ID 2\r"}),
            "[SUCCESS]Set decoder 001 ID to 001.\r\n\r\n[ERROR]Command too long\r\n\r\n"
            "[SUCCESS]Set decoder 002 ID to 002.\r\n\r\n");
  // However the chunks arrive, the held count stays inside the buffer and its last byte stays 0.
  EXPECT_LT(Held(), UART_CMD_BUF_LEN);
  EXPECT_EQ(buf_[UART_CMD_BUF_LEN - 1], 0);
}

TEST_F(Rs232Test, MacCommands) {
  // Hex digits are lowered in the answer and in /etc/mac.
  EXPECT_EQ(Feed({"SET MAC AA:BB:CC:DD:EE:FE\r"}), "[SUCCESS]Set MAC aa:bb:cc:dd:ee:fe\r\n\r\n");
  EXPECT_EQ(testsupport::ReadFile(root_.Host("/etc/mac")), "aa:bb:cc:dd:ee:fe");
  EXPECT_EQ(Feed({"GET MAC\r"}), "[SUCCESS]MAC is aa:bb:cc:dd:ee:fe.\r\n\r\n");
  EXPECT_EQ(Feed({"!MAC GET\r"}), "[SUCCESS]MAC is aa:bb:cc:dd:ee:fe.\r\n\r\n");
  // The "!MAC" form keeps the separator and case as given, and its answers have no
  // [SUCCESS]/[ERROR] prefix.
  EXPECT_EQ(Feed({"!MAC SET 02-11-22-33-44-55\r"}), "Set MAC 02-11-22-33-44-55\r\n\r\n");
  EXPECT_EQ(Feed({"!MAC SET 02:11:22\r"}), "Set MAC FORMAT ERROR\r\n\r\n");
  // The bad inputs are, in order: a non-hex digit, mixed separators, commas, a group address (low
  // bit of the first octet set), broadcast, all zeros, five groups, and a three-digit last group.
  for (const char* bad : {"AA-BB-CC-DD-EE-FG", "AA:BB-CC:DD:EE:FF", "AA,BB,CC,DD,EE,FF", "01:00:5E:00:00:01",
                          "FF:FF:FF:FF:FF:FF", "00:00:00:00:00:00", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF0"}) {
    EXPECT_EQ(Feed({std::string("SET MAC ") + bad + "\r"}), "[ERROR]MAC format error\r\n\r\n") << bad;
  }
  // Refused inputs leave the file as the last successful "!MAC SET" wrote it.
  EXPECT_EQ(testsupport::ReadFile(root_.Host("/etc/mac")), "02-11-22-33-44-55");
}

// The board's flash with its parameter area: the description with valid checksums, and
// something beyond it that must survive.
class Rs232FlashTest : public Rs232Test {
 protected:
  // /proc/mtd lists two partitions, "all" and "param"; mtd1 holds a 0xFF-filled area with the
  // image description at its start, its two CRCs, and a marker at offset 4000. FlashInit runs only
  // after these files exist.
  void SetUp() override {
    Rs232Test::SetUp();
    std::filesystem::create_directories(root_.Host("/proc"));
    testsupport::WriteFile(root_.Host("/proc/mtd"),
                           "dev:    size   erasesize  name\n"
                           "mtd0: 01ff0000 00010000 \"all\"\n"
                           "mtd1: 00010000 00010000 \"param\"\n");
    testsupport::WriteFile(root_.Host("/dev/mtd0"), "");
    std::filesystem::resize_file(root_.Host("/dev/mtd0"), 0x1ff0000);  // sparse, never read
    std::string area(IMAGE_PARAM_SIZE, '\xFF');
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    std::strcpy(info.ii_sn, "SN123");
    std::strcpy(info.ii_mac, "02:00:00:00:00:01");
    std::strcpy(info.ii_name_hybrid, "KTR-A4700HYTX");
    std::memcpy(area.data(), &info, sizeof info);
    // Each CRC covers every byte from the start of the area up to its own field.
    PutCrc(area, offsetof(ImageInfo_S, ii_crc));
    PutCrc(area, offsetof(ImageInfo_S, ii_crc_hybrid));
    area.replace(4000, 8, "KEEPME!!");
    testsupport::WriteFile(root_.Host("/dev/mtd1"), area);
    ASSERT_EQ(FlashInit(), 0);
  }
  void TearDown() override {
    FlashDestroy();
    Rs232Test::TearDown();
  }
  // Seeds the CRC with 0xFFFFFFFF over bytes [0, at) and stores it most significant byte first: i
  // = 0 takes bits 31..24.
  static void PutCrc(std::string& a, size_t at) {
    const uint32_t crc = getCrc32(0xFFFFFFFFu, a.data(), static_cast<uint32_t>(at));
    for (int i = 0; i < 4; ++i) a[at + i] = static_cast<char>(crc >> (24 - 8 * i));
  }
  // Recomputes the CRC in a copy and checks that the stored four bytes match.
  static bool CrcHolds(const std::string& a, size_t at) {
    std::string copy = a;
    PutCrc(copy, at);
    return copy.compare(at, 4, a, at, 4) == 0;
  }
};

// Besides the new MAC, the serial number, both CRCs, the marker beyond the description and
// /etc/mac must all come out right.
TEST_F(Rs232FlashTest, SetMacKeepsTheParameterAreaValid) {
  EXPECT_EQ(Feed({"SET MAC 02:AB:CD:EF:00:11\r"}), "[SUCCESS]Set MAC 02:ab:cd:ef:00:11\r\n\r\n");
  const std::string area = testsupport::ReadFile(root_.Host("/dev/mtd1"));
  ASSERT_EQ(area.size(), IMAGE_PARAM_SIZE);
  EXPECT_STREQ(area.c_str() + offsetof(ImageInfo_S, ii_mac), "02:ab:cd:ef:00:11");
  EXPECT_STREQ(area.c_str() + offsetof(ImageInfo_S, ii_sn), "SN123");
  EXPECT_TRUE(CrcHolds(area, offsetof(ImageInfo_S, ii_crc)));
  EXPECT_TRUE(CrcHolds(area, offsetof(ImageInfo_S, ii_crc_hybrid)));
  EXPECT_EQ(area.substr(4000, 8), "KEEPME!!");
  EXPECT_EQ(testsupport::ReadFile(root_.Host("/etc/mac")), "02:ab:cd:ef:00:11");
}

// Three characters are accepted and two are not; 31 characters, a quote and a control byte are
// refused.
TEST_F(Rs232Test, ModelCommand) {
  EXPECT_EQ(Feed({"SET MODEL KTR-X1\r"}), "[SUCCESS]Set MODEL KTR-X1\r\n\r\n");
  EXPECT_STREQ(g_azModel, "KTR-X1");
  EXPECT_EQ(Feed({"SET MODEL ABC\r"}), "[SUCCESS]Set MODEL ABC\r\n\r\n");
  for (const std::string& bad : {std::string("AB"), std::string(31, 'M'), std::string("A\"BC"), std::string("AB\x01" "C")}) {
    EXPECT_EQ(Feed({"SET MODEL " + bad + "\r"}), "[ERROR]MODEL error\r\n\r\n") << bad;
  }
  // Refused models leave the last accepted one in place.
  EXPECT_STREQ(g_azModel, "ABC");
}

// Help is written through the writer directly, not through reply; rfind(..., 0) == 0 checks that
// the text starts with the given prefix.
TEST_F(Rs232Test, HelpIsWrittenLineByLine) {
  const std::string out = Feed({"help\r"});
  EXPECT_EQ(out.rfind("/*Commands For Encoder And Decoder Control*/\r\nSET ENC [enc] ID [id]\\r : Set the index ID", 0), 0u);
  EXPECT_NE(out.find("\t      07: User EDID 1\r\n\t      08: User EDID 2]\r\n"), std::string::npos);
  const std::string last = "\t    [18:1680x1050@60 19:1920x1200@60]\r\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
  // Index 06 must not appear anywhere in the help text.
  EXPECT_EQ(out.find("06:"), std::string::npos);
}

}  // namespace
