/*
 * Checks the board image helpers against fixed expectations: the /proc/mtd text and flash layout,
 * the CRC, the parameter-area description for each board type, strap and key levels, and the MAC
 * helpers. A fixture then builds a real board directory under a temporary root and checks the
 * device tree, what a second build and WriteIdentity keep or rewrite, what PowerOnReset restores,
 * and that WriteInPlace reaches a reader that already holds the file open.
 */
#include "tools/boardsim/board_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace boardsim {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Reads a little-endian 32-bit word; p[3] is widened before the shift of 24, so its top bit cannot
// land in the sign of an int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Text of a fixed-size field up to its first NUL, or all n bytes when it has no NUL.
std::string Field(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n)); }

TEST(BoardImage, ProcMtdIsTheKernelListing) {
  EXPECT_EQ(ProcMtdText(),
            "dev:    size   erasesize  name\n"
            "mtd0: 00060000 00010000 \"BOOT\"\n"
            "mtd1: 004a0000 00010000 \"KERNEL\"\n"
            "mtd2: 00a00000 00010000 \"rootfs\"\n"
            "mtd3: 00800000 00010000 \"customer\"\n"
            "mtd4: 008e0000 00010000 \"appconfigs\"\n"
            "mtd5: 00010000 00010000 \"param_b\"\n"
            "mtd6: 00010000 00010000 \"param\"\n");
  // The partitions fill the 32 MiB chip and the parameter area is its last erase block.
  uint32_t at = 0;
  // The partitions must follow each other without gaps and be whole erase blocks. The sizes add up
  // as 0x60000 + 0x4a0000 + 0xa00000 + 0x800000 + 0x8e0000 + 0x10000 + 0x10000 = 0x2000000.
  for (const auto& p : FlashLayout()) {
    EXPECT_EQ(p.offset, at) << p.name;
    EXPECT_EQ(p.size % kFlashEraseSize, 0u) << p.name;
    at += p.size;
  }
  EXPECT_EQ(at, kFlashSize);
  EXPECT_EQ(FlashLayout().back().offset, kParamAddress);
}

TEST(BoardImage, Crc32Mpeg2KnownValueAndChunking) {
  const std::string text = "123456789";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // 0x0376E6E7 is the published check value of CRC-32/MPEG-2 for "123456789".
  EXPECT_EQ(Crc32Mpeg2({p, 9}), 0x0376E6E7u);
  // Passing the CRC of the first 4 bytes as the start value for the last 5 gives the same result,
  // because the algorithm has no final xor.
  EXPECT_EQ(Crc32Mpeg2({p + 4, 5}, Crc32Mpeg2({p, 4})), 0x0376E6E7u);
}

TEST(BoardImage, ImageInfoForEveryBoardType) {
  struct Case {
    int type;
    bool old;
    const char* name;
    const char* hybrid;
    const char* model;
  };
  // New boards of every type carry the shared hybrid name both as their name and in the hybrid
  // field. Old boards carry a name of their own type and an empty hybrid field.
  const Case cases[] = {
      {0, false, "KTR-A4700HYTX", "KTR-A4700HYTX", "A4700M"},  {1, false, "KTR-A4700HYTX", "KTR-A4700HYTX", "A4700MS"},
      {2, false, "KTR-A4700HYTX", "KTR-A4700HYTX", "A4700C"},  {3, false, "KTR-A4700HYTX", "KTR-A4700HYTX", "A4700CS"},
      {0, true, "KTR-A4700MTX", "", "A4700M"},                 {1, true, "KTR-A4700MSTX", "", "A4700MS"},
      {2, true, "KTR-A4700CTX", "", "A4700C"},                 {3, true, "KTR-A4700CSTX", "", "A4700CS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << (c.old ? " old" : " new"));
    BoardIdentity id{c.type, c.old, "02:11:22:33:44:55", "SIM0000ABCD"};
    const auto ii = BuildImageInfo(id);
    const uint8_t* p = ii.data();
    // The first and last bytes are checked on their own to show the magic word is stored
    // little-endian.
    EXPECT_EQ(p[0], 0x56);
    EXPECT_EQ(p[3], 0x27);
    EXPECT_EQ(Le32(p), 0x27051956u);
    EXPECT_EQ(Field(p + 8, 32), "SIM0000ABCD");
    EXPECT_EQ(Field(p + 40, 32), c.name);
    EXPECT_EQ(Field(p + 72, 32), "02:11:22:33:44:55");
    EXPECT_EQ(Field(p + 776, 32), c.hybrid);
    EXPECT_EQ(Field(p + 812, 32), c.model);
    // Three big-endian CRCs: over bytes 0..771 at 772, over bytes 0..807 at 808 (this range
    // includes the first CRC and the hybrid field), and over the 32-byte model field at 844. The
    // last one ends the 848 bytes.
    EXPECT_EQ(Be32(p + 772), Crc32Mpeg2({p, 772}));
    EXPECT_EQ(Be32(p + 808), Crc32Mpeg2({p, 808}));
    EXPECT_EQ(Be32(p + 844), Crc32Mpeg2({p + 812, 32}));
    // Ten partition records of 60 bytes start at offset 112, and their first word must be zero.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Le32(p + 112 + 60 * i), 0u) << "partition record " << i;
  }
}

TEST(BoardImage, OverlongTextsStayTerminatedInTheirField) {
  // A 40-character serial must be cut to 31 characters plus a NUL. It must not spill into the name
  // field that starts at offset 40.
  BoardIdentity id{1, false, "02:11:22:33:44:55", std::string(40, 'S')};
  const auto ii = BuildImageInfo(id);
  EXPECT_EQ(Field(ii.data() + 8, 32), std::string(31, 'S'));
  EXPECT_EQ(Field(ii.data() + 40, 32), "KTR-A4700HYTX");
}

TEST(BoardImage, StrapsAndPowerOnLevels) {
  // Strap pairs for GPIO 65 and 66, indexed by board type. Type 2, for example, gives 0 on pin 65
  // and 1 on pin 66.
  const std::pair<int, int> straps[] = {{1, 1}, {1, 0}, {0, 1}, {0, 0}};
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(StrapLevels(t), straps[t]) << t;
    EXPECT_EQ(PowerOnLevel(65, t), straps[t].first);
    EXPECT_EQ(PowerOnLevel(66, t), straps[t].second);
    for (int key : {kPinKeyReset, kPinKeyUp, kPinKeyDown}) EXPECT_EQ(PowerOnLevel(key, t), 1) << "key " << key << " idles high";
    // The LED pins 3 and 68 are among the pins that must start low.
    for (int out : {3, 12, 13, 62, 68, 69}) EXPECT_EQ(PowerOnLevel(out, t), 0) << "pin " << out;
  }
}

TEST(BoardImage, MacHelpers) {
  const std::string a = DerivedMac("/tmp/board-a");
  EXPECT_EQ(a, DerivedMac("/tmp/board-a"));
  EXPECT_NE(a, DerivedMac("/tmp/board-b"));
  ASSERT_TRUE(NormaliseMac(a));
  // Bit 1 of the first octet marks a locally administered address, and bit 0 must be clear for
  // unicast.
  const int first = std::stoi(a.substr(0, 2), nullptr, 16);
  EXPECT_EQ(first & 0x02, 0x02) << "locally administered";
  EXPECT_EQ(first & 0x01, 0x00) << "unicast";

  // The rejected inputs are a short last octet, a non-hex digit, a three-digit octet and a wrong
  // separator.
  const std::pair<const char*, const char*> norm[] = {
      {"00-11-22-AA-bb-CC", "00:11:22:aa:bb:cc"}, {"02:00:00:00:00:01", "02:00:00:00:00:01"},
      {"02:00:00:00:00:0", nullptr},               {"02:00:00:00:00:0g", nullptr},
      {"02:00:00:00:00:001", nullptr},             {"02.00:00:00:00:01", nullptr}};
  for (const auto& [in, out] : norm) {
    const auto r = NormaliseMac(in);
    if (out) {
      EXPECT_EQ(r.value_or("-"), out) << in;
    } else {
      EXPECT_FALSE(r) << in;
    }
  }
  // For 12:34, o5 = 0x12 = 18 and o6 + 1 = 0x35 = 53, which gives 169.254.53.18. The first two
  // rows hit the .0.0 and .255.255 exceptions, and the third shows o6 = 0xff wrapping to 0.
  const std::pair<const char*, const char*> ll[] = {{"02:00:00:00:00:ff", "169.254.0.128"},
                                                    {"02:00:00:00:ff:fe", "169.254.255.127"},
                                                    {"02:00:00:00:01:ff", "169.254.0.1"},
                                                    {"02:00:00:00:12:34", "169.254.53.18"}};
  for (const auto& [mac, ip] : ll) EXPECT_EQ(LinkLocalFromMac(mac), ip) << mac;
}

class BoardDirTest : public testing::Test {
 protected:
  testsupport::TempBoardRoot root_;
  // The board directory is a subdirectory that does not exist yet, so BuildBoardDir must create
  // it.
  std::string Dir() const { return root_.path() + "/board"; }
  BoardIdentity id_{2, false, "02:aa:bb:cc:dd:ee", "SIM12345678"};
};

TEST_F(BoardDirTest, NewDirectoryHoldsTheDeviceTree) {
  BuildBoardDir(Dir(), id_);
  PowerOnReset(Dir(), id_.boardType);
  EXPECT_EQ(ReadFile(Dir() + "/customer/info/version"), "1.0.0");
  EXPECT_EQ(ReadFile(Dir() + "/customer/info/model"), "A4700C");
  EXPECT_EQ(ReadFile(Dir() + "/proc/mtd"), ProcMtdText());
  // kGpioCount is 97, so gpio0 through gpio96 must exist and gpio97 must not.
  for (const char* d : {"/etc", "/root", "/tmp", "/sys/class/gpio/gpio0", "/sys/class/gpio/gpio96"}) {
    EXPECT_TRUE(std::filesystem::is_directory(Dir() + d)) << d;
  }
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/sys/class/gpio/gpio97"));
  for (const char* f : {"/sys/class/gpio/export", "/sys/class/gpio/unexport", "/sys/class/leds/led-blink/trigger",
                        "/sys/class/leds/led-blink/brightness"}) {
    EXPECT_TRUE(testsupport::FileExists(Dir() + f)) << f;
  }
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio65/value"), "0\n");  // type 2: straps 0, 1
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio66/value"), "1\n");
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio79/value"), "1\n");
  // The run LED pin powers on as an input.
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio68/direction"), "in\n");
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/net/eth0/carrier"), "1\n");

  const auto& layout = FlashLayout();
  for (size_t i = 0; i < layout.size(); ++i) {
    const std::string data = ReadFile(Dir() + "/dev/mtd" + std::to_string(i));
    ASSERT_EQ(data.size(), layout[i].size) << "mtd" << i;
    // Only the parameter partition starts with the image description. Everything after it, and
    // every other partition except customer, must be erased to 0xff.
    const size_t head = layout[i].offset == kParamAddress ? kImageInfoSize : 0;
    if (std::string(layout[i].name) == "customer") {
      // The customer partition holds the archive of the /customer tree (a ustar header).
      EXPECT_EQ(data.compare(257, 5, "ustar"), 0) << "mtd" << i;
      continue;
    }
    EXPECT_EQ(data.find_first_not_of('\xff', head), std::string::npos) << "mtd" << i << " erased";
    if (head) {
      const auto ii = BuildImageInfo(id_);
      EXPECT_EQ(0, std::memcmp(data.data(), ii.data(), ii.size()));
    }
  }
}

TEST_F(BoardDirTest, ExistingDirectoryKeepsSettingsAndFlash) {
  BuildBoardDir(Dir(), id_);
  WriteFile(Dir() + "/etc/app.ini", "[net]\nip=1\n");
  WriteFile(Dir() + "/customer/info/version", "2.3.4");
  {
    const int fd = ::open((Dir() + "/dev/mtd3").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "DATA", 4, 100), 4);
    ::close(fd);
  }
  // A rebuild with a different identity must keep the settings, the version file, the flash
  // contents and the old parameter area.
  BuildBoardDir(Dir(), BoardIdentity{0, true, "02:00:00:00:00:01", "X"});
  EXPECT_EQ(ReadFile(Dir() + "/etc/app.ini"), "[net]\nip=1\n");
  EXPECT_EQ(ReadFile(Dir() + "/customer/info/version"), "2.3.4");
  EXPECT_EQ(ReadFile(Dir() + "/dev/mtd3").substr(100, 4), "DATA");
  EXPECT_EQ(ReadFile(Dir() + "/dev/mtd6").substr(40, 13), "KTR-A4700HYTX") << "parameter area untouched";

  // A deliberate change of hardware rewrites only the factory identity.
  WriteIdentity(Dir(), BoardIdentity{0, true, "02:00:00:00:00:01", "X"});
  const std::string param = ReadFile(Dir() + "/dev/mtd6");
  // The 13-byte compare includes the NUL after the 12-character old-board name.
  EXPECT_EQ(param.substr(40, 13), std::string("KTR-A4700MTX", 13));
  EXPECT_EQ(param.size(), 0x10000u);
  EXPECT_EQ(param.substr(0xFFF0), std::string(16, '\xFF')) << "single-copy layout, no trailer";
  EXPECT_EQ(ReadFile(Dir() + "/dev/mtd5"), std::string(0x10000, '\xFF')) << "second copy erased";
  EXPECT_EQ(ReadFile(Dir() + "/customer/info/model"), "A4700M");
  EXPECT_EQ(ReadFile(Dir() + "/etc/app.ini"), "[net]\nip=1\n");
}

TEST_F(BoardDirTest, PowerOnEmptiesTmpAndResetsPinsButKeepsSettings) {
  BuildBoardDir(Dir(), id_);
  PowerOnReset(Dir(), id_.boardType);
  std::filesystem::create_directories(Dir() + "/tmp/sub/dir");
  WriteFile(Dir() + "/tmp/snap.jpg", "x");
  WriteFile(Dir() + "/tmp/sub/dir/f", "x");
  WriteFile(Dir() + "/etc/app.ini", "kept");
  // The LED pin is forced on and made an output, and the reset key is forced down, to show that
  // PowerOnReset undoes each of these.
  WriteFile(Dir() + "/sys/class/gpio/gpio68/value", "1\0\0\0");
  WriteFile(Dir() + "/sys/class/gpio/gpio68/direction", "out\n");
  WriteFile(Dir() + "/sys/class/gpio/gpio79/value", "0\n");
  WriteFile(Dir() + "/sys/class/leds/led-blink/delay_off", "0");
  PowerOnReset(Dir(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(Dir() + "/tmp"));
  EXPECT_EQ(ReadFile(Dir() + "/etc/app.ini"), "kept");
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio68/value"), "0\n");
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio68/direction"), "in\n");
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio79/value"), "1\n");
  // The reset uses board type 0 this time, so both straps now read 1.
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio65/value"), "1\n");  // type 0 now
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/gpio/gpio66/value"), "1\n");
  EXPECT_EQ(ReadFile(Dir() + "/sys/class/leds/led-blink/delay_off"), "500\n");
}

TEST_F(BoardDirTest, WriteInPlaceKeepsTheFileAnOpenReaderHolds) {
  BuildBoardDir(Dir(), id_);
  PowerOnReset(Dir(), id_.boardType);
  const std::string pin = Dir() + "/sys/class/gpio/gpio80/value";
  const int held = ::open(pin.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(WriteInPlace(pin, "0\n"));
  char buf[8] = {};
  // The key idles at "1\n" and is overwritten with "0\n" of the same length. The held descriptor
  // therefore sees exactly 2 bytes of the new value.
  ASSERT_EQ(::pread(held, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "0\n");
  ::close(held);
  EXPECT_FALSE(WriteInPlace(Dir() + "/no/such/file", "1\n"));
}

}  // namespace
}  // namespace boardsim
