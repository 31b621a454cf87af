// Board type and device identity on a board root with the board's flash layout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "upgrade/identity.h"
#include "panel/gpio.h"
#include "support/test_support.h"
#include "upgrade/flash.h"
#include "upgrade/image_info.h"

namespace {

// Fixture that builds a temporary board root: a /proc/mtd table of six partitions, sparse device
// files for the first five, gpio directories for pins 65-67, and a parameter area in param_ that
// Start writes to mtd5. Tests edit param_ with SetField before calling Start.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.Host("/proc"));
    testsupport::WriteFile(root_.Host("/proc/mtd"),
                           "dev:    size   erasesize  name\n"
                           "mtd0: 00060000 00010000 \"BOOT\"\n"
                           "mtd1: 004a0000 00010000 \"KERNEL\"\n"
                           "mtd2: 00a00000 00010000 \"rootfs\"\n"
                           "mtd3: 00800000 00010000 \"customer\"\n"
                           "mtd4: 008f0000 00010000 \"appconfigs\"\n"
                           "mtd5: 00010000 00010000 \"param\"\n");
    // These sizes match the hex sizes in the /proc/mtd table, e.g. 0x4a0000 for mtd1.
    const uint32_t sizes[] = {0x60000, 0x4a0000, 0xa00000, 0x800000, 0x8f0000};
    for (int i = 0; i < 5; ++i) {
      const std::string p = root_.Host("/dev/mtd" + std::to_string(i));
      testsupport::WriteFile(p, "");
      std::filesystem::resize_file(p, sizes[i]);  // sparse: nothing here is read
    }
    // The area starts fully erased with 0xFF bytes; only an ImageInfo_S with the magic set and all
    // other fields zero is laid over its start.
    param_.assign(IMAGE_PARAM_SIZE, '\xFF');
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    std::memcpy(param_.data(), &info, sizeof info);
    // Tests read this marker back to check that MAC and serial writes keep the rest of the area
    // unchanged.
    param_.replace(4000, 8, "KEEPME!!");  // something past the description
    for (int pin : {65, 66, 67}) {
      std::filesystem::create_directories(root_.Host("/sys/class/gpio/gpio" + std::to_string(pin)));
    }
    GPIO_CloseAll();
  }
  void TearDown() override {
    FlashDestroy();
    GPIO_CloseAll();
  }
  // Writes the parameter area and opens the flash.
  void Start() {
    testsupport::WriteFile(root_.Host("/dev/mtd5"), param_);
    ASSERT_EQ(FlashInit(), 0);
  }
  // Clears the whole 32-byte slot before copying, so a shorter text leaves no tail of the previous
  // one; text must be at most 32 bytes.
  void SetField(std::size_t offset, const std::string& text) {
    std::memset(param_.data() + offset, 0, 32);
    std::memcpy(param_.data() + offset, text.data(), text.size());
  }
  // Reads from the device file, not param_, so it shows what the code under test wrote; it stops
  // at the first zero or after 32 bytes.
  std::string Field(std::size_t offset) {
    const std::string p = testsupport::ReadFile(root_.Host("/dev/mtd5"));
    return std::string(p.c_str() + offset, strnlen(p.c_str() + offset, 32));
  }
  // Sets pins 65 and 66 only; pin 67 gets a directory but no value.
  void Straps(const char* a, const char* b) {
    testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio65/value"), a);
    testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio66/value"), b);
  }
  std::string Etc(const char* name) { return testsupport::ReadFile(root_.Host(std::string("/etc/") + name)); }
  bool EtcExists(const char* name) { return testsupport::FileExists(root_.Host(std::string("/etc/") + name)); }

  testsupport::TempBoardRoot root_;
  std::string param_;
};

// Straps (a,b) map as "1","1"->0, "1","0"->1, "0","1"->2, "0","0"->3, and a value other than 0 or
// 1 gives BOARD_TYPE_BUTT. The hybrid name marks a new board, so the version is 2 and the CTX
// image name, type 2 on an old board, is ignored.
TEST_F(IdentityTest, NewBoardTypeFromStraps) {
  struct Case {
    const char *a, *b;
    int32_t type;
  } cases[] = {{"1", "1", 0}, {"1", "0", 1}, {"0", "1", 2}, {"0", "0", 3}, {"1", "7", BOARD_TYPE_BUTT}};
  SetField(offsetof(ImageInfo_S, ii_name_hybrid), IMAGE_NAME_HYBRID);
  SetField(offsetof(ImageInfo_S, ii_name), "KTR-A4700CTX");  // the straps win
  Start();
  Straps("0", "0");
  MAIN_board_type_pin_init();
  for (const Case& c : cases) {
    Straps(c.a, c.b);
    MAIN_get_board_type();
    EXPECT_EQ(g_enBoardType.load(), c.type) << c.a << "," << c.b;
    EXPECT_EQ(g_board_version.load(), 2);
  }
}

// Removing /sys/class/gpio after Start leaves the straps unreadable, which must give
// BOARD_TYPE_BUTT.
TEST_F(IdentityTest, NewBoardWithUnreadableStrapsIsUnknown) {
  SetField(offsetof(ImageInfo_S, ii_name_hybrid), IMAGE_NAME_HYBRID);
  Start();
  std::filesystem::remove_all(root_.Host("/sys/class/gpio"));
  MAIN_board_type_pin_init();
  MAIN_get_board_type();
  EXPECT_EQ(g_enBoardType.load(), BOARD_TYPE_BUTT);
}

// With no hybrid name the type comes from the image name. An unknown or empty name gives
// BOARD_TYPE_BUTT, and MAIN_BoardName reports "sm4700ms_32m" for it, the same name as type 1.
TEST_F(IdentityTest, OldBoardTypeFromImageName) {
  struct Case {
    const char* name;
    int32_t type;
    const char* board;
  } cases[] = {{"KTR-A4700MTX", 0, "sm4700m_32m"},   {"KTR-A4700MSTX", 1, "sm4700ms_32m"},
               {"KTR-A4700CTX", 2, "sm4700c_32m"},   {"KTR-A4700CSTX", 3, "sm4700cs_32m"},
               {"KTR-A4700XTX", BOARD_TYPE_BUTT, "sm4700ms_32m"}, {"", BOARD_TYPE_BUTT, "sm4700ms_32m"}};
  Straps("1", "1");
  for (const Case& c : cases) {
    SetField(offsetof(ImageInfo_S, ii_name), c.name);
    // Start runs in each round so mtd5 holds that round's name.
    Start();
    MAIN_get_board_type();
    EXPECT_EQ(g_enBoardType.load(), c.type) << c.name;
    EXPECT_EQ(g_board_version.load(), 1);
    EXPECT_STREQ(MAIN_BoardName(g_enBoardType.load()), c.board);
  }
}

// With no magic in the area, both names read back empty and the board type is unknown.
TEST_F(IdentityTest, ErasedParameterAreaReadsAsUnknownBoard) {
  param_.assign(IMAGE_PARAM_SIZE, '\xFF');
  Start();
  char name[32], hybrid[32];
  GetParamImageName(name, hybrid);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(hybrid, "");
  MAIN_get_board_type();
  EXPECT_EQ(g_enBoardType.load(), BOARD_TYPE_BUTT);
}

// /etc/mac takes precedence over the slot; its hyphens come back as colons, its newline is
// dropped, and the slot is not rewritten.
TEST_F(IdentityTest, MacFromEtcWithHyphensConverted) {
  SetField(offsetof(ImageInfo_S, ii_mac), "02:4b:54:aa:bb:cc");
  Start();
  testsupport::WriteFile(root_.Host("/etc/mac"), "00-11-22-33-44-55\n");
  char mac[18];
  ASSERT_EQ(getMac(mac), 0);
  EXPECT_STREQ(mac, "00:11:22:33:44:55");
  EXPECT_EQ(Field(offsetof(ImageInfo_S, ii_mac)), "02:4b:54:aa:bb:cc");  // slot left alone
}

// With no usable /etc/mac, getMac returns the slot in colon form and writes /etc/mac back in the
// slot's own hyphen form.
TEST_F(IdentityTest, MacRecoveredFromParameterSlot) {
  struct Case {
    const char* what;
    bool etcExists;
    const char* etc;
  } cases[] = {
      {"no /etc/mac", false, ""},
      {"all-zero /etc/mac", true, "00:00:00:00:00:00"},
      {"all-zero hyphen /etc/mac", true, "00-00-00-00-00-00"},
      {"damaged /etc/mac", true, "\n"},
  };
  for (const Case& c : cases) {
    SetField(offsetof(ImageInfo_S, ii_mac), "02-4b-54-01-02-03");
    Start();
    // Removes the file restored by the previous round before the case writes its own.
    unlink(root_.Host("/etc/mac").c_str());
    if (c.etcExists) testsupport::WriteFile(root_.Host("/etc/mac"), c.etc);
    char mac[18];
    ASSERT_EQ(getMac(mac), 0);
    EXPECT_STREQ(mac, "02:4b:54:01:02:03") << c.what;
    EXPECT_EQ(Etc("mac"), "02-4b-54-01-02-03") << c.what;  // restored as stored
  }
}

// Empty, all-zero and invalid slots all lead to a new address with the 02:4b:54 prefix and a
// fourth octet starting with 0, stored in both /etc/mac and the slot.
TEST_F(IdentityTest, MacGeneratedWhenNeitherPlaceHasOne) {
  for (const char* slot : {"", "00:00:00:00:00:00", "garbage"}) {
    SetField(offsetof(ImageInfo_S, ii_mac), slot);
    Start();
    unlink(root_.Host("/etc/mac").c_str());
    char mac[18];
    ASSERT_EQ(getMac(mac), 0);
    EXPECT_EQ(std::string(mac).substr(0, 10), "02:4b:54:0") << slot;
    EXPECT_TRUE(Check_MacStr_Valid(mac));
    EXPECT_EQ(Etc("mac"), mac);
    EXPECT_EQ(Field(offsetof(ImageInfo_S, ii_mac)), mac);
    // The rest of the parameter area is kept.
    const std::string p = testsupport::ReadFile(root_.Host("/dev/mtd5"));
    EXPECT_EQ(p.substr(4000, 8), "KEEPME!!");
    // The slot write must leave mtd5 at exactly IMAGE_PARAM_SIZE bytes.
    EXPECT_EQ(p.size(), IMAGE_PARAM_SIZE);
  }
}

TEST_F(IdentityTest, GeneratedMacsAreIndependentDraws) {
  std::set<std::string> seen;
  int sameLastOctets = 0;
  for (int i = 0; i < 20; ++i) {
    SetField(offsetof(ImageInfo_S, ii_mac), "");
    Start();
    unlink(root_.Host("/etc/mac").c_str());
    char mac[18];
    ASSERT_EQ(getMac(mac), 0);
    seen.insert(mac);
    // Offsets 12 and 15 in "xx:xx:xx:xx:xx:xx" are the fifth and sixth octets.
    if (std::string(mac + 12, 2) == std::string(mac + 15, 2)) ++sameLastOctets;
  }
  EXPECT_GE(seen.size(), 15u);
  EXPECT_LE(sameLastOctets, 3);  // equal octets 5 and 6 would mean correlated draws
}

// Three steps in order: the slot value is copied to a missing /etc/sn; a 40-character /etc/sn is
// cut to 31 characters plus a zero in the 32-byte buffer; a shorter setSn after a longer one
// leaves "AB1" followed by 29 zero bytes in the slot.
TEST_F(IdentityTest, SerialNumberBetweenEtcAndSlot) {
  SetField(offsetof(ImageInfo_S, ii_sn), "SN-FROM-FLASH");
  Start();
  char sn[32];
  ASSERT_EQ(getSn(sn), 0);  // no /etc/sn: recovered from the slot
  EXPECT_STREQ(sn, "SN-FROM-FLASH");
  EXPECT_EQ(Etc("sn"), "SN-FROM-FLASH");

  testsupport::WriteFile(root_.Host("/etc/sn"), std::string(40, 'S'));
  ASSERT_EQ(getSn(sn), 0);  // /etc/sn wins, cut to 31 characters
  EXPECT_EQ(std::string(sn), std::string(31, 'S'));

  ASSERT_EQ(setSn("LONGSERIAL123456"), 0);
  ASSERT_EQ(setSn("AB1"), 0);  // shorter than before: exactly the new value
  EXPECT_EQ(Etc("sn"), "AB1");
  EXPECT_EQ(Field(offsetof(ImageInfo_S, ii_sn)), "AB1");
  const std::string p = testsupport::ReadFile(root_.Host("/dev/mtd5"));
  EXPECT_EQ(std::string(p.data() + offsetof(ImageInfo_S, ii_sn), 32), std::string("AB1") + std::string(29, '\0'));
  EXPECT_EQ(p.substr(4000, 8), "KEEPME!!");
}

// With the flash closed, getMac still gives a valid address and getSn an empty one, but neither
// writes /etc/mac or /etc/sn; since those files take precedence, writing them would hide the slots
// on the next start.
TEST_F(IdentityTest, UnreadableFlashStoresNothingThatHidesTheSlots) {
  SetField(offsetof(ImageInfo_S, ii_mac), "02:4b:54:01:02:03");
  SetField(offsetof(ImageInfo_S, ii_sn), "SN-FROM-FLASH");
  testsupport::WriteFile(root_.Host("/dev/mtd5"), param_);
  FlashDestroy();  // flash access could not be prepared
  char mac[18];
  char sn[32];
  ASSERT_EQ(getMac(mac), 0);
  EXPECT_TRUE(Check_MacStr_Valid(mac));  // a usable address for this run
  ASSERT_EQ(getSn(sn), 0);
  EXPECT_STREQ(sn, "");
  EXPECT_FALSE(EtcExists("mac"));
  EXPECT_FALSE(EtcExists("sn"));
  // Next start with the flash readable again: the stored identity comes back.
  ASSERT_EQ(FlashInit(), 0);
  ASSERT_EQ(getMac(mac), 0);
  EXPECT_STREQ(mac, "02:4b:54:01:02:03");
  ASSERT_EQ(getSn(sn), 0);
  EXPECT_STREQ(sn, "SN-FROM-FLASH");
}

// The version file's first line keeps its line end in azVersion, while the model is cut to 15
// characters. MAIN_IdentityText is checked after the global record is filled, and it shows the
// version without the line end.
TEST_F(IdentityTest, DeviceInfoFillsTheRecord) {
  SetField(offsetof(ImageInfo_S, ii_mac), "02:4b:54:0a:0b:0c");
  SetField(offsetof(ImageInfo_S, ii_sn), "S1");
  Start();
  testsupport::WriteFile(root_.Host("/customer/info/version"), "1.2.3\nsecond line");
  testsupport::WriteFile(root_.Host("/customer/info/model"), "A4700CS-MODEL-NAME-TOO-LONG");
  MAIN_SERVER_ATTR_S rec{};
  ASSERT_EQ(MAIN_Device_Info(&rec), 0);
  EXPECT_STREQ(rec.azVersion, "1.2.3\n");  // a line end that fits stays
  EXPECT_STREQ(g_azModel, "A4700CS-MODEL-N");  // 15 characters at most
  EXPECT_STREQ(rec.azMac, "02:4b:54:0a:0b:0c");
  EXPECT_STREQ(rec.azSerialNum, "S1");
  // What every interface shows: the same texts, the version without its line end.
  ASSERT_EQ(MAIN_Device_Info(&g_stMainServerAttr), 0);
  const DEVICE_IDENTITY_TEXT_S shown = MAIN_IdentityText();
  EXPECT_EQ(shown.model, "A4700CS-MODEL-N");
  EXPECT_EQ(shown.version, "1.2.3");

  unlink(root_.Host("/customer/info/model").c_str());
  unlink(root_.Host("/customer/info/version").c_str());
  ASSERT_EQ(MAIN_Device_Info(&rec), 0);
  // Without the model file, g_azModel becomes empty rather than keeping the old value.
  EXPECT_STREQ(g_azModel, "");
}

// A valid address needs six two-digit octets; colons and hyphens may mix, and text after the 17th
// character is accepted. Conversion only turns hyphens into colons and leaves other text alone.
TEST(MacText, ValidityAndConversion) {
  struct Case {
    const char* text;
    bool valid;
    const char* converted;
  } cases[] = {
      {"00:11:22:33:44:55", true, "00:11:22:33:44:55"},
      {"00-11-22-33-44-55", true, "00:11:22:33:44:55"},
      {"00-11:22-33:44-55xyz", true, "00:11:22:33:44:55xyz"},
      {"00:11:22:33:44:5", false, "00:11:22:33:44:5"},
      {"001122334455aabbc", false, "001122334455aabbc"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check_MacStr_Valid(c.text), c.valid) << c.text;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", c.text);
    Mac_hyphen_convert_colon(buf);
    EXPECT_STREQ(buf, c.converted);
  }
  EXPECT_FALSE(Check_MacStr_Valid(nullptr));
}

}  // namespace
