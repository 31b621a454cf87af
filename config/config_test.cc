/*
 * Checks the configuration layer against a temporary board root: each ConfigTest case writes or
 * creates /etc/app.ini there, then loads it with Config_init and Config_get and compares record
 * fields or file text. The expected file is rebuilt from the same padding rules as the save, so
 * any change to key order, defaults or spacing shows up as a whole-file mismatch. Two cases run a
 * writer thread against MAIN_CONFIG_Save_all to check that the saved snapshot is never torn.
 * DeferredSaveTest watches the directory with inotify and times the renames that
 * MAIN_CONFIG_Update and the factory-reset steps cause.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ini.h"
#include "app/main.h"
#include "support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempBoardRoot;
using testsupport::WriteFile;

// A fixed MAC keeps the computed defaults (alias and address) the same in every expected file.
constexpr const char* kMac = "00:11:22:33:44:55";

// "[name]" is padded with spaces to 49 characters, and the newline makes a 50-character line,
// which is what the first check of the new-file test spells out.
std::string Header(const std::string& name) {
  std::string h = "[" + name + "]";
  h.resize(49, ' ');
  return h + "\n";
}
// The key is padded to 30 characters and the quoted value to at least 15, while longer values stay
// as they are. For example, ("fps", "60") gives "fps", 27 spaces, ` = "60`, 13 spaces and a
// closing quote.
std::string Key(const std::string& key, const std::string& value) {
  std::string k = key;
  k.resize(30, ' ');
  std::string v = value;
  if (v.size() < 15) v.resize(15, ' ');
  return k + " = \"" + v + "\"\n";
}

// Uses the new-file column of kFields in table order, not the missing-key one: main videobitrate
// 20480, subattr audiofreq 0, dhcp 1, irvoltage 1.
std::string ExpectedNewFile() {
  std::string s;
  s += Header("devattr") + Key("devicename", "KTR-A4600MTX") + Key("deviceid", "00:00:00:00:00:00") +
       Key("alias", "Encoder_334455");
  s += Header("mainattr") + Key("audiobitrate", "128000") + Key("audiocodec", "0") + Key("audiofreq", "48000") +
       Key("audioinput", "1") + Key("videobitrate", "20480") + Key("encres", "1") + Key("enctype", "1") +
       Key("fps", "60") + Key("height", "1080") + Key("ratecontrol", "1") + Key("width", "1920") +
       Key("audioenable", "1");
  s += Header("subattr") + Key("audiobitrate", "0") + Key("audiocodec", "1") + Key("audiofreq", "0") +
       Key("audioinput", "0") + Key("videobitrate", "1024") + Key("encres", "0") + Key("enctype", "1") +
       Key("fps", "60") + Key("height", "360") + Key("ratecontrol", "1") + Key("width", "640") +
       Key("audioenable", "1");
  s += Header("netattr") + Key("dhcp", "1") + Key("gateway", "169.254.100.1") + Key("ip", "169.254.86.68") +
       Key("submask", "255.255.0.0") + Key("httpport", "80");
  s += Header("serialattr") + Key("baudrate", "115200") + Key("databits", "8") + Key("parity", "0") +
       Key("stopbits", "1");
  s += Header("manualattr") + Key("edidindex", "0") + Key("id", "0") + Key("irvoltage", "1") + Key("lcdmode", "1") +
       Key("ledmode", "1");
  s += Header("miscattr") + Key("webpsw", "plonk") + Key("webuser", "admin") + Key("dot1x", "0") +
       Key("https", "0") + Key("ports", "1") + Key("ssh", "1") + Key("telnet", "1") + Key("web", "1") +
       Key("dot1xpwd", "") + Key("hdcpmode", "0") + Key("telnetport", "23") + Key("dot1xuser", "") +
       Key("streamdbg", "0") + Key("rxhdcpmode", "0") + Key("filedebug", "0");
  return s;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dictionary is global and outlives a test, so each case starts by dropping whatever an
    // earlier case loaded.
    Config_deinit();
    rec_ = std::make_unique<CONFIG_ATTR_S>();
    edid_ = std::make_unique<CONFIG_ATTR_NEW_S>();
  }
  void TearDown() override { Config_deinit(); }
  std::string Ini() const { return root_.Host("/etc/app.ini"); }
  // An ASSERT failing here returns only from this helper, and the calling test goes on with
  // whatever the records hold.
  void LoadText(const std::string& text) {
    WriteFile(Ini(), text);
    ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
    ASSERT_EQ(Config_get(rec_.get(), edid_.get(), kMac), 0);
  }

  // Built with the fixture, before SetUp. Ini() gives the host file that stands behind the device
  // path CONFIG_FILE_PATH.
  TempBoardRoot root_;
  std::unique_ptr<CONFIG_ATTR_S> rec_;
  std::unique_ptr<CONFIG_ATTR_NEW_S> edid_;
};

TEST_F(ConfigTest, NewFileIsWrittenInTheDeviceLayout) {
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  const std::string content = ReadFile(Ini());
  // Two lines spelled out literally, the rest from the layout rules.
  EXPECT_EQ(content.substr(0, 50), "[devattr]                                        \n");
  EXPECT_NE(content.find("devicename                     = \"KTR-A4600MTX   \"\n"), std::string::npos);
  EXPECT_EQ(content, ExpectedNewFile());
  // The save leaves no temporary file beside app.ini.
  EXPECT_FALSE(testsupport::FileExists(Ini() + ".tmp"));

  ASSERT_EQ(Config_get(rec_.get(), edid_.get(), kMac), 0);
  // Read back from a new file, the fields carry the new-file defaults (dhcp 1, videobitrate
  // 20480), not the missing-key ones.
  EXPECT_EQ(rec_->stNetAttr.enDHCP, 1);
  EXPECT_EQ(rec_->stMainAttr.u32Videobitrate, 20480u);
  EXPECT_STREQ(rec_->stNetAttr.azIP, "169.254.86.68");
  EXPECT_STREQ(rec_->stMiscAttr.azWebPsw, "plonk");
}

TEST_F(ConfigTest, FirstSaveAddsEdidSectionAndKeepsOrder) {
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  ASSERT_EQ(Config_get(rec_.get(), edid_.get(), kMac), 0);
  ASSERT_EQ(Config_set(rec_.get(), edid_.get()), 0);
  const std::string content = ReadFile(Ini());
  // The edidattr section lands after miscattr even though Config_set stores it before streamdbg,
  // because the section is new to the file. Its empty texts are padded to 15 spaces like any
  // value.
  EXPECT_EQ(content, ExpectedNewFile() + Header("edidattr") + Key("rxedid", "") + Key("user1edid", "") +
                         Key("user2edid", ""));
}

TEST_F(ConfigTest, MissingKeysTakeTheirOwnDefaults) {
  // The file holds only the address, so every other field takes its missing-key default: dhcp 0,
  // main videobitrate 8192, sub audiofreq 48000, irvoltage 0.
  LoadText("[netattr]\nip = 10.0.0.5\n");
  EXPECT_STREQ(rec_->stNetAttr.azIP, "10.0.0.5");
  EXPECT_EQ(rec_->stNetAttr.enDHCP, 0);
  EXPECT_STREQ(rec_->stNetAttr.azMask, "255.255.0.0");
  EXPECT_STREQ(rec_->stNetAttr.azGateway, "169.254.100.1");
  EXPECT_EQ(rec_->stMainAttr.u32Videobitrate, 8192u);
  EXPECT_EQ(rec_->stSubAttr.u32Audiofreq, 48000u);
  EXPECT_EQ(rec_->stSubAttr.u32Audiobitrate, 128000u);
  EXPECT_EQ(rec_->stSubAttr.u32Encres, 1u);
  EXPECT_EQ(rec_->stSubAttr.u32Audioinput, 1u);
  EXPECT_EQ(rec_->stManual.s32IrVoltage, 0);
  EXPECT_EQ(rec_->stMiscAttr.s32TelnetPort, 23);
  EXPECT_STREQ(rec_->stDevAttr.azAlias, "Encoder_334455");
  EXPECT_STREQ(rec_->stDevAttr.azDeviceName, "KTR-A4600MTX");
  EXPECT_STREQ(edid_->azRxEdid, "");
}

TEST_F(ConfigTest, ReadingRules) {
  // Section and key names match whatever their case, quoted values lose their inner padding, and a
  // bare value ends at a trailing comment. A line without "=" is skipped, and "key=value" needs no
  // spaces.
  LoadText(
      "# comment before any section\n"
      "[MiscAttr]\n"
      "Ports = 0\n"
      "  ; indented comment\n"
      "WEBUSER = \"  operator   \"\n"
      "dot1xuser = 'single quoted'\n"
      "dot1xpwd = bare value ; trailing comment\n"
      "telnetport = 0x10\n"
      "hdcpmode = 010\n"
      "streamdbg = junk\n"
      "rxhdcpmode = \"\"\n"
      "continued = 1 \\\n"
      "[mainattr]\n"
      "width = \"1280           \"\n"
      "this line is not a key\n"
      "height=720\n");
  EXPECT_EQ(rec_->stMiscAttr.bPorts, 0);
  EXPECT_STREQ(rec_->stMiscAttr.azWebUser, "operator");
  EXPECT_STREQ(rec_->stMiscAttr.azDot1xUser, "single quoted");
  EXPECT_STREQ(rec_->stMiscAttr.azDot1xPwd, "bare value");
  // The "0x" prefix reads as hexadecimal, so 0x10 gives 16.
  EXPECT_EQ(rec_->stMiscAttr.s32TelnetPort, 16);
  // A leading 0 reads as octal, so 010 gives 8.
  EXPECT_EQ(rec_->stMiscAttr.s32HdcpMode, 8);
  // Non-numeric text and an empty quoted value both read as 0, not as the missing-key default.
  EXPECT_EQ(rec_->stMiscAttr.s32StreamDbg, 0);
  EXPECT_EQ(rec_->stMiscAttr.s32RxHdcpMode, 0);
  // The backslash line does not hide the [mainattr] header after it: width still lands in
  // mainattr.
  EXPECT_EQ(rec_->stMainAttr.u32Width, 1280u);
  EXPECT_EQ(rec_->stMainAttr.u32Height, 720u);
}

TEST_F(ConfigTest, UnsignedValuesAboveTwoToThe31ReadTheSameOnEveryCpu) {
  // Written unsigned (by hand or by other firmware) instead of as the save's signed words.
  LoadText(Header("mainattr") + Key("videobitrate", "3000000000") + Key("audiobitrate", "0xFFFFFFFF") +
           Header("manualattr") + Key("id", "-1"));
  EXPECT_EQ(rec_->stMainAttr.u32Videobitrate, 3000000000u);
  EXPECT_EQ(rec_->stMainAttr.u32Audiobitrate, 0xFFFFFFFFu);
  EXPECT_EQ(rec_->stManual.s32ID, -1);
}

TEST_F(ConfigTest, QuotedValuesReadBackWhole) {
  struct Case {
    const char* line;
    const char* alias;
  };
  const Case cases[] = {
      {"alias = \"Room \"A\"; lobby\"", "Room \"A\"; lobby"},  // as older firmware wrote it
      {"alias = \"Room A\" ; trailing comment", "Room A"},
      {"alias = \"Room A\" # comment", "Room A"},
      {"alias = 'it''s'", "it''s"},
      {"alias = \"unterminated", "\"unterminated"},
      {"alias = \"Room; lobby           \"", "Room; lobby"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case reloads the dictionary from its own one-line file.
    Config_deinit();
    LoadText(std::string("[devattr]\n") + c.line + "\n");
    EXPECT_STREQ(rec_->stDevAttr.azAlias, c.alias);
  }
}

TEST_F(ConfigTest, TextThatWouldNotReadBackIsNeverSaved) {
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  ASSERT_EQ(Config_get(rec_.get(), edid_.get(), kMac), 0);
  std::strcpy(rec_->stDevAttr.azAlias, "Lobby");
  ASSERT_EQ(Config_set(rec_.get(), edid_.get()), 0);
  // A quote or a line break (which would add a key of its own) is refused; the rest is saved.
  std::strcpy(rec_->stDevAttr.azAlias, "Room \"A\"; lobby");
  // A line break inside the value would write extra lines into the file, and a quote would not
  // read back whole.
  std::strcpy(rec_->stDevAttr.azDeviceName, "x\n[miscattr]\nwebpsw = \"owned\"");
  rec_->stManual.s32ID = 42;
  ASSERT_EQ(Config_set(rec_.get(), edid_.get()), 0);
  Config_deinit();
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  auto back = std::make_unique<CONFIG_ATTR_S>();
  ASSERT_EQ(Config_get(back.get(), edid_.get(), kMac), 0);
  EXPECT_STREQ(back->stDevAttr.azAlias, "Lobby");
  EXPECT_STREQ(back->stDevAttr.azDeviceName, "KTR-A4600MTX");
  EXPECT_STREQ(back->stMiscAttr.azWebPsw, "plonk");
  // Refusing the two texts did not stop the save: the number written in the same call came back.
  EXPECT_EQ(back->stManual.s32ID, 42);
}

TEST_F(ConfigTest, OverlongLineIsSkippedAndLongStringsAreCut) {
  testing::internal::CaptureStderr();
  // The alias line is longer than the reader accepts, while the device-name line fits but exceeds
  // the record's array.
  LoadText("[devattr]\nalias = " + std::string(1100, 'a') + "\ndevicename = " + std::string(300, 'n') + "\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("iniparser: input line too long in "), std::string::npos);
  EXPECT_NE(err.find("(2):"), std::string::npos);
  EXPECT_STREQ(rec_->stDevAttr.azAlias, "Encoder_334455");  // the line was skipped
  // The longer text is cut to 127 characters when it is put into the record.
  EXPECT_EQ(std::strlen(rec_->stDevAttr.azDeviceName), 127u);
}

TEST_F(ConfigTest, CommentsAndUnparsableLinesSurviveASave) {
  LoadText(
      "; written by the installer\n"
      "[devattr]\n"
      "# site 4, rack 2\n"
      "devicename = \"Lobby\"  ; the lobby screen\n"
      "garbage line\n"
      "deviceid = \"x\"\n");
  rec_->stManual.s32ID = 12;
  ASSERT_EQ(Config_set(rec_.get(), edid_.get()), 0);
  const std::string content = ReadFile(Ini());
  // rfind with position 0 tests for a prefix: the comment before any section stays at the start of
  // the file.
  EXPECT_EQ(content.rfind("; written by the installer\n[devattr]", 0), 0u) << content;
  // After a save, a trailing comment moves to its own line after its key, and the unparsable line
  // becomes an empty line.
  EXPECT_NE(content.find(Header("devattr") + "# site 4, rack 2\n" + Key("devicename", "Lobby") +
                         "; the lobby screen\n\n" + Key("deviceid", "x")),
            std::string::npos)
      << content;
  EXPECT_NE(content.find(Key("id", "12")), std::string::npos);
}

TEST_F(ConfigTest, EdidTextsRoundTripAndDecode) {
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  ASSERT_EQ(Config_get(rec_.get(), edid_.get(), kMac), 0);
  std::string hex;
  uint8_t expected[EDID_BLOCK_LEN];
  // 37 is odd and so coprime with 256, so i*37+11 gives 256 different bytes. For example, i = 1
  // gives 48, which is "30" in hexadecimal.
  for (int i = 0; i < 256; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", (i * 37 + 11) & 0xff);
    hex += b;
    expected[i] = static_cast<uint8_t>((i * 37 + 11) & 0xff);
  }
  ASSERT_EQ(hex.size(), 512u);
  MAIN_CopyString(edid_->azUser1Edid, hex);
  ASSERT_EQ(Config_set(rec_.get(), edid_.get()), 0);

  Config_deinit();
  auto rec2 = std::make_unique<CONFIG_ATTR_S>();
  auto edid2 = std::make_unique<CONFIG_ATTR_NEW_S>();
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  ASSERT_EQ(MAIN_CONFIG_Recv(rec2.get(), edid2.get()), 0);
  EXPECT_EQ(std::string(edid2->azUser1Edid), hex);
  EXPECT_EQ(std::memcmp(g_stMainServerAttr.au8User1Edid, expected, EDID_BLOCK_LEN), 0);
  // The receive-EDID text is empty, so its decoded block is all zero.
  EXPECT_EQ(g_stMainServerAttr.au8RxEdid[0], 0);

  // Short and non-hexadecimal texts decode like a plain hexadecimal conversion.
  uint8_t block[EDID_BLOCK_LEN];
  // The text is 9 characters long. "00" and "FF" decode plainly, "zz" gives 0, and "1g" gives 1
  // because strtoul stops at "g". The lone "7" has no partner, so byte 4 and every later byte are
  // 0.
  Config_DecodeEdid("00FFzz1g7", block);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0xFF);
  EXPECT_EQ(block[2], 0x00);
  EXPECT_EQ(block[3], 0x01);
  EXPECT_EQ(block[4], 0x00);
  EXPECT_EQ(block[255], 0x00);
}

TEST_F(ConfigTest, FileCutShortLoadsWhatItHas) {
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  Config_deinit();
  std::string content = ReadFile(Ini());
  // The cut keeps only "video" of the videobitrate line, so that line is no key. Every key after
  // it, including the whole of the later sections, is missing.
  content.resize(content.find("videobitrate") + 5);  // a power loss in the middle of mainattr
  LoadText(content);
  EXPECT_EQ(rec_->stMainAttr.u32Audiofreq, 48000u);
  // The missing key takes 8192, not the new-file 20480.
  EXPECT_EQ(rec_->stMainAttr.u32Videobitrate, 8192u);
  EXPECT_EQ(rec_->stNetAttr.enDHCP, 0);
  EXPECT_EQ(rec_->stManual.s32IrVoltage, 0);
}

TEST_F(ConfigTest, ResetRewritesDefaultsButKeepsRecords) {
  LoadText("[manualattr]\nid = 44\n");
  // The record is made to match the file, so the check below shows that the reset changed the file
  // alone.
  rec_->stManual.s32ID = 44;
  ASSERT_EQ(Config_reset(kMac), 0);
  EXPECT_EQ(ReadFile(Ini()), ExpectedNewFile());
  EXPECT_EQ(rec_->stManual.s32ID, 44);
}

TEST_F(ConfigTest, UninitialisedOrNullRecordIsRefused) {
  // Both calls are refused while no dictionary is loaded.
  EXPECT_EQ(Config_get(rec_.get(), edid_.get(), kMac), -1);
  EXPECT_EQ(Config_set(rec_.get(), edid_.get()), -1);
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  EXPECT_EQ(Config_get(nullptr, edid_.get(), kMac), -1);
}

TEST_F(ConfigTest, UncreatableFileFailsInit) {
  // Without /etc the default file cannot be written, so init fails and leaves no dictionary
  // behind.
  std::filesystem::remove_all(root_.Host("/etc"));
  EXPECT_EQ(Config_init(CONFIG_FILE_PATH, kMac), -1);
  EXPECT_EQ(Config_get(rec_.get(), edid_.get(), kMac), -1);
}

// A string rewritten while saves run is stored whole: one value or the other, never a mix.
TEST_F(ConfigTest, ConcurrentStringUpdatesAreNeverSavedTorn) {
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  // Fills the global records, so the device name starts at its default before the writer's first
  // store.
  ASSERT_EQ(Config_get(&g_stConfigAttr, &g_stConfigAttrNew, kMac), 0);
  const std::string a(100, 'a');
  const std::string b(60, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer alternates a 100-character and a 60-character text. A torn save would show a's
    // followed by b's, or a b-text with a's left over.
    for (int i = 0; !stop.load(); ++i) MAIN_CONFIG_SetString(g_stConfigAttr.stDevAttr.azDeviceName, i % 2 ? a : b);
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(MAIN_CONFIG_Save_all(&g_stConfigAttr, &g_stConfigAttrNew), 0);
    IniDictionary d;
    ASSERT_TRUE(d.Load(Ini()));
    const std::string* v = d.Get("devattr", "devicename");
    ASSERT_NE(v, nullptr);
    // The default is also allowed, because a save can run before the writer's first store.
    EXPECT_TRUE(*v == a || *v == b || *v == "KTR-A4600MTX") << *v;
  }
  stop.store(true);
  writer.join();
}

// The save's snapshot reads the record while other threads store single words of it with
// MAIN_Store() (stream rates and sizes): every word is read whole and saved as one of the
// values stored. Under ThreadSanitizer a plain struct copy here is reported as a race.
TEST_F(ConfigTest, SaveSnapshotReadsWordsStoredByOtherThreads) {
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, kMac), 0);
  ASSERT_EQ(Config_get(&g_stConfigAttr, &g_stConfigAttrNew, kMac), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The round limit ends the writer even if stop is never set.
    for (int i = 0; i < 2'000'000 && !stop.load(); ++i) {
      MAIN_Store(g_stConfigAttr.stMainAttr.u32Videobitrate, i % 2 ? 4096u : 8192u);
      MAIN_Store(g_stConfigAttr.stSubAttr.u32Width, i % 2 ? 320u : 1280u);
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(MAIN_CONFIG_Save_all(&g_stConfigAttr, &g_stConfigAttrNew), 0);
    IniDictionary d;
    ASSERT_TRUE(d.Load(Ini()));
    const std::string* rate = d.Get("mainattr", "videobitrate");
    const std::string* width = d.Get("subattr", "width");
    ASSERT_NE(rate, nullptr);
    ASSERT_NE(width, nullptr);
    // 20480 and 640 are the new-file values, which a save can catch before the writer's first
    // store.
    EXPECT_TRUE(*rate == "4096" || *rate == "8192" || *rate == "20480") << *rate;
    EXPECT_TRUE(*width == "320" || *width == "1280" || *width == "640") << *width;
  }
  stop.store(true);
  writer.join();
}

// Runs the start-up path on out-of-range serial values. A baud rate not accepted (1234, 500000)
// becomes 115200 with index 10, data bits above 8 or below 5 become 8, and stop bits other than 1
// or 2 become 1 with code 0. Valid values (9600, 7, 2) pass through.
TEST(StartupCorrections, SerialAndIdValues) {
  struct Case {
    uint32_t baud, data, stop;
    uint32_t wantBaud, wantData, wantStop;
    int32_t wantIndex, wantStopCode;
  } cases[] = {
      {1234, 9, 3, 115200, 8, 1, 10, 0},
      {9600, 7, 2, 9600, 7, 2, 6, 2},
      {500000, 5, 1, 115200, 5, 1, 10, 0},
      {921600, 4, 0, 921600, 8, 1, 14, 0},
  };
  for (const Case& c : cases) {
    g_stConfigAttr.stSerialAttr = SERIAL_ATTR_S{c.baud, c.data, 0, c.stop};
    MAIN_Var_Init();
    MAIN_Hal_DefConifg();
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Baudrate, c.wantBaud);
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Databits, c.wantData);
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Stopbits, c.wantStop);
    const MAIN_UART_S& a = g_stMainServerAttr.stHalAttr.stUartA;
    EXPECT_EQ(a.s32UartDev, 2);
    EXPECT_EQ(a.stAttr.enBaud, c.wantIndex);
    EXPECT_EQ(a.stAttr.s32DataBits, static_cast<int32_t>(c.wantData));
    EXPECT_EQ(a.stAttr.enStopBits, c.wantStopCode);
    EXPECT_EQ(a.s32Fd, -1);
  }
  const MAIN_UART_S& b = g_stMainServerAttr.stHalAttr.stUartB;
  EXPECT_EQ(b.s32UartDev, 1);
  EXPECT_EQ(b.stAttr.enBaud, 9);
  EXPECT_EQ(g_stMainServerAttr.stHalAttr.stUsb.s32Mode, 1);
  EXPECT_EQ(g_stMainServerAttr.stHalAttr.stUsb.s32Last, 2);

  // IDs up to 762 start unchanged, and 763 and above are reset to 0, both in the return value and
  // in the record.
  for (auto [stored, started] : {std::pair{0, 0}, {762, 762}, {763, 0}, {900, 0}}) {
    g_stConfigAttr.stManual.s32ID = stored;
    EXPECT_EQ(MAIN_Check_ID(), started);
    EXPECT_EQ(g_stConfigAttr.stManual.s32ID, started);
  }
}

// --- deferred save -----------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Watches /etc for app.ini being replaced (each save renames a new file over it).
class SaveWatcher {
 public:
  explicit SaveWatcher(const std::string& dir) {
    // Non-blocking, so Collect can poll against its deadline instead of blocking in read.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SaveWatcher() { close(fd_); }
  // Collects the times of saves until `deadline`.
  std::vector<Clock::time_point> Collect(Clock::time_point deadline) {
    std::vector<Clock::time_point> saves;
    // The buffer is aligned so the inotify_event casts below read fields at their natural
    // alignment.
    alignas(inotify_event) char buf[4096];
    while (Clock::now() < deadline) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      // With nothing queued, read fails at once, and the loop sleeps 5 ms before asking again.
      if (n <= 0) {
        usleep(5000);
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Only a rename onto app.ini counts as a save. Close-write events and other names pass
        // without being counted.
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::strcmp(ev->name, "app.ini") == 0) {
          saves.push_back(Clock::now());
        }
        // Each event is followed by its name of ev->len bytes, so the step is variable.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return saves;
  }

 private:
  int fd_;
};

class DeferredSaveTest : public ::testing::Test {
 protected:
  // The board root member exists before SetUp, so MAIN_CONFIG_Init creates its file in the
  // temporary directory. The global records are then filled from that file.
  void SetUp() override {
    Config_deinit();
    ASSERT_EQ(MAIN_CONFIG_Init(), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr, &g_stConfigAttrNew), 0);
  }
  void TearDown() override { Config_deinit(); }
  TempBoardRoot root_;
};

TEST_F(DeferredSaveTest, BurstOfChangesGivesOneWriteTwoSecondsAfterTheLast) {
  SaveWatcher watcher(root_.Host("/etc"));
  Clock::time_point last;
  // Ten changes 100 ms apart: each Update replaces the pending request, so only the last one's 2 s
  // timer may fire.
  for (int i = 0; i < 10; ++i) {
    g_stConfigAttr.stManual.s32ID = 100 + i;
    ASSERT_EQ(MAIN_CONFIG_Update(), 0);
    last = Clock::now();
    usleep(100 * 1000);
  }
  // The 4 s window after the last change leaves room for a late second save to be seen.
  const auto saves = watcher.Collect(last + std::chrono::milliseconds(4000));
  ASSERT_EQ(saves.size(), 1u);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(saves[0] - last).count();
  EXPECT_GE(delay, 1900);
  EXPECT_LE(delay, 3000);
  IniDictionary d;
  ASSERT_TRUE(d.Load(root_.Host("/etc/app.ini")));
  // The single save holds the last value set, 100 + 9.
  EXPECT_EQ(*d.Get("manualattr", "id"), "109");
}

TEST_F(DeferredSaveTest, NoSaveOverwritesTheDefaultFileOnceAResetBegan) {
  SaveWatcher watcher(root_.Host("/etc"));
  g_stConfigAttr.stManual.s32ID = 321;
  ASSERT_EQ(MAIN_CONFIG_Update(), 0);
  // One second into the 2 s delay, the requested save is still pending when the reset begins.
  usleep(1000 * 1000);
  // The configuration steps of the factory reset.
  MAIN_CONFIG_InhibitSave();
  ASSERT_EQ(MAIN_CONFIG_Reset(), 0);
  const auto resetAt = Clock::now();
  // The pending save would have fired about 1 s after the reset, well inside this 2.5 s window.
  const auto saves = watcher.Collect(resetAt + std::chrono::milliseconds(2500));
  EXPECT_EQ(saves.size(), 1u);  // the reset's own write only
  IniDictionary d;
  ASSERT_TRUE(d.Load(root_.Host("/etc/app.ini")));
  // The file keeps the default 0 written by the reset, not the 321 the pending save would have
  // stored.
  EXPECT_EQ(*d.Get("manualattr", "id"), "0");
  EXPECT_EQ(MAIN_CONFIG_SaveInhibited(), 1);
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 321);  // records stay as they were
}

}  // namespace

// Quotes, CR, LF, tab, DEL and NUL are refused, while a semicolon, the empty text and multi-byte
// UTF-8 are accepted.
TEST(ConfigText, StorableRefusesQuotesAndControlCharacters) {
  struct Case {
    std::string_view text;
    bool storable;
  } const cases[] = {
      {"Room A; lobby", true}, {"", true},          {"caf\xc3\xa9", true},   {"Room \"A\"", false},
      {"a\nb", false},         {"a\rb", false},     {"tab\there", false},    {"del\x7f", false},
      {std::string_view("nul\0x", 5), false},
  };
  for (const Case& c : cases) EXPECT_EQ(MAIN_CONFIG_TextStorable(c.text), c.storable) << c.text;
}
