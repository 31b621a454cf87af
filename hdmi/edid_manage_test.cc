// Stored slots, index selection, the EDID commands and the factory default EDID, with the
// configuration file on a temporary board root and a recording stand-in for the HDMI input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "core/records.h"
#include "hdmi/edid.h"
#include "hdmi/edid_test_util.h"
#include "support/test_support.h"

namespace {

using namespace edidtest;

// What the HDMI input was asked to present.
struct FakeSource {
  // One entry per presentation, in call order, with the handle passed for it.
  std::vector<Edid> presented;
  std::vector<void*> handles;
  // Returned by FakeSet and FakeDefault so a test can make the input fail.
  int32_t setResult = 0;
  int32_t defaultResult = 0;
};
// The callbacks are plain function pointers, so they reach the current fixture's record through
// this pointer, which is set in SetUp and cleared in TearDown.
FakeSource* g_fake = nullptr;

// Copies the full 256-byte EDID, so later changes to the caller's buffer cannot alter the record.
int32_t FakeSet(void* source, const uint8_t* edid) {
  Edid e;
  std::memcpy(e.data(), edid, e.size());
  g_fake->presented.push_back(e);
  g_fake->handles.push_back(source);
  return g_fake->setResult;
}

// On failure, out is left untouched.
int32_t FakeDefault(void* /*source*/, uint8_t* out) {
  if (g_fake->defaultResult != 0) return g_fake->defaultResult;
  std::memcpy(out, Default_Edid_Block, EDID_BLOCK_LEN);
  return 0;
}

Edid Preset(int i) {
  Edid e;
  std::memcpy(e.data(), Edid_4600M_Lib[i], e.size());
  return e;
}

// The filter works in place, so the copy keeps the input intact for the caller.
Edid FilteredCopy(Edid e) {
  EDID_Filte4k(e.data());
  return e;
}

// Lower-case, two digits per byte: the same form SetSlot writes, so it compares with the slot
// texts and the file values.
std::string Hex(const Edid& e) {
  std::string s;
  char b[3];
  for (uint8_t x : e) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

class EdidManage : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_bRun at 1 lets deferred saves run during the test.
    g_bRun.store(1);
    g_fake = &fake_;
    MAIN_LOG_Reset();
    g_azDebugFile[0] = '\0';
    g_bFileDebugOn.store(1);  // log to the board's /tmp/debug_main.txt
    // Init then Recv loads the file and fills the config records and the stored slots before each
    // test.
    ASSERT_EQ(MAIN_CONFIG_Init(), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr, &g_stConfigAttrNew), 0);
    static const EDID_SOURCE_OPS_S kOps = {FakeSet, FakeDefault};
    EDID_RegisterSource(&kOps);
    // The handle whose address FakeSet records, so a test can check which source each call
    // targeted.
    g_stMainServerAttr.pAVSourceHandle = &handle_;
  }
  void TearDown() override {
    g_bRun.store(0);  // a save still pending finds nothing to do
    // Clears the callbacks so nothing reaches the fake after the test.
    EDID_RegisterSource(nullptr);
    g_stMainServerAttr.pAVSourceHandle = nullptr;
    Config_deinit();
    MAIN_LOG_Reset();
    g_bFileDebugOn.store(-1);
    g_fake = nullptr;
  }

  // root_ maps board paths into the temporary directory.
  std::string Log() const { return testsupport::ReadFile(root_.Host("/tmp/debug_main.txt")); }
  std::string IniFile() const { return testsupport::ReadFile(root_.Host("/etc/app.ini")); }
  // Writes the index directly, with no save and no presentation.
  void SetIndex(int32_t i) { g_stConfigAttr.stManual.s32Edid_index = i; }

  // Writes the records now and loads them back from the file, as after a restart.
  void SaveAndReload() {
    ASSERT_EQ(MAIN_CONFIG_Save_all(&g_stConfigAttr, &g_stConfigAttrNew), 0);
    Config_deinit();
    // Slots are overwritten with 0xEE first, so after the reload their bytes can only have come
    // from the file.
    std::memset(g_stMainServerAttr.au8RxEdid, 0xEE, EDID_BLOCK_LEN);
    std::memset(g_stMainServerAttr.au8User1Edid, 0xEE, EDID_BLOCK_LEN);
    std::memset(g_stMainServerAttr.au8User2Edid, 0xEE, EDID_BLOCK_LEN);
    // The texts are cleared too, so only the file can refill them.
    g_stConfigAttrNew = CONFIG_ATTR_NEW_S{};
    ASSERT_EQ(MAIN_CONFIG_Init(), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr, &g_stConfigAttrNew), 0);
  }

  // The value of `key` in the file ("" when absent), without quotes and padding.
  std::string IniValue(const std::string& key) const {
    // The leading newline lets a key on the first line match, and requiring a space after the key
    // keeps it from matching a longer key that starts with it.
    const std::string file = "\n" + IniFile();
    const std::size_t at = file.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    const std::size_t eol = file.find('\n', at + 1);
    std::string line = file.substr(at + 1, eol == std::string::npos ? std::string::npos : eol - at - 1);
    // For example, edidindex = "6" yields 6; quotes and spaces are dropped anywhere after the '='.
    line = line.substr(line.find('=') + 1);
    std::string v;
    for (char ch : line) {
      if (ch != '"' && ch != ' ') v += ch;
    }
    return v;
  }

  // Waits (generously) until the deferred save wrote `value` for `key` into the file.
  bool FileGets(const std::string& key, const std::string& value) {
    // Up to 300 polls 100 ms apart, about 30 s in all.
    for (int i = 0; i < 300; ++i) {
      if (IniValue(key) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Holds the temporary board root for the test's lifetime.
  testsupport::TempBoardRoot root_;
  FakeSource fake_;
  int handle_ = 0;
};

TEST_F(EdidManage, UserEdidUploadSurvivesARestartAndIsPresentedWhenSelected) {
  // The user slot number sent with the upload, the index that selects that slot, the slot buffer
  // and its key in the file.
  struct Case {
    int32_t slot;
    int32_t index;
    uint8_t* stored;
    const char* key;
  };
  const Case cases[] = {
      {1, EDID_INDEX_USER1, g_stMainServerAttr.au8User1Edid, "user1edid"},
      {2, EDID_INDEX_USER2, g_stMainServerAttr.au8User2Edid, "user2edid"},
  };
  const Edid tv = LoadFixture("tv4k.hex");
  // What both slots must hold: the fixture after the filter.
  const Edid expect = FilteredCopy(tv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    fake_.presented.clear();
    SetIndex(c.index);
    ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, tv.data(), 256, c.slot), 0);
    // stored filtered, and presented at once because its index is in force
    EXPECT_EQ(0, std::memcmp(c.stored, expect.data(), 256));
    ASSERT_EQ(fake_.presented.size(), 1u);
    EXPECT_EQ(fake_.presented[0], expect);
    // The fake records the source handle set up by the fixture, not the command's null context.
    EXPECT_EQ(fake_.handles[0], &handle_);

    // Slot bytes and texts are reset before the reload, so equality after it proves both came back
    // from the file.
    SaveAndReload();
    EXPECT_EQ(IniValue(c.key), Hex(expect));
    EXPECT_EQ(0, std::memcmp(c.stored, expect.data(), 256));
    fake_.presented.clear();
    ASSERT_EQ(MAIN_SetEDID_preset(&handle_), 0);
    ASSERT_EQ(fake_.presented.size(), 1u);
    EXPECT_EQ(fake_.presented[0], expect);
  }
  // setUser1Edid logs its own name and the new hex text.
  EXPECT_NE(Log().find("setUser1Edid: azUser1Edid " + Hex(expect)), std::string::npos);
  // %x prints the header's first four bytes unpadded, so 0x00 shows as 0.
  EXPECT_NE(Log().find("USER2 EDID 0 ff ff ff"), std::string::npos);
  EXPECT_NE(Log().find("before filter 4k"), std::string::npos);
  EXPECT_NE(Log().find("after filter 4k"), std::string::npos);
}

TEST_F(EdidManage, UploadToAnotherSlotDoesNotChangeThePresentedEdid) {
  // Preset 0 is in force, so uploading to slot 2 stores the EDID without presenting it.
  SetIndex(0);
  const Edid tv = LoadFixture("tv4k.hex");
  ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, tv.data(), 256, 2), 0);
  EXPECT_TRUE(fake_.presented.empty());
  // user index 0 only runs the filter
  Edid before;
  std::memcpy(before.data(), g_stMainServerAttr.au8User1Edid, 256);
  ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, tv.data(), 256, 0), 0);
  // Slot 1 keeps the bytes it had.
  EXPECT_EQ(0, std::memcmp(before.data(), g_stMainServerAttr.au8User1Edid, 256));
  // Slot numbers from 3 up are logged and answered with 0.
  EXPECT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, tv.data(), 256, 3), 0);
  EXPECT_NE(Log().find("out of usr_index range"), std::string::npos);
}

TEST_F(EdidManage, ClearedSlotsAfterAResetFileFallBackToPresetZero) {
  const Edid tv = LoadFixture("tv4k.hex");
  ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, tv.data(), 256, 1), 0);
  ASSERT_EQ(MAIN_CONFIG_Save_all(&g_stConfigAttr, &g_stConfigAttrNew), 0);
  ASSERT_EQ(IniValue("user1edid"), Hex(FilteredCopy(tv)));
  // the factory default file has no EDID texts: the slot is empty after the restart
  ASSERT_EQ(MAIN_CONFIG_Reset(), 0);
  Config_deinit();
  ASSERT_EQ(MAIN_CONFIG_Init(), 0);
  ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr, &g_stConfigAttrNew), 0);
  // Every byte of slot 1 is zero after Init and Recv of the reset file.
  for (uint8_t b : g_stMainServerAttr.au8User1Edid) ASSERT_EQ(b, 0);
  SetIndex(EDID_INDEX_USER1);
  fake_.presented.clear();
  // The zero slot fails the header check, so preset 0 is presented instead, and the call still
  // returns 0.
  EXPECT_EQ(MAIN_SetEDID_preset(&handle_), 0);
  ASSERT_EQ(fake_.presented.size(), 1u);
  EXPECT_EQ(fake_.presented[0], Preset(0));
  EXPECT_NE(Log().find("edid wrong,use default edid"), std::string::npos);
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, EDID_INDEX_USER1);  // the index stays as set
}

TEST_F(EdidManage, BrokenUploadsAreRefusedAndKeepWhatIsStored) {
  const Edid tv = LoadFixture("tv4k.hex");
  ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, tv.data(), 256, 1), 0);
  SetIndex(EDID_INDEX_USER1);
  Edid stored;
  std::memcpy(stored.data(), g_stMainServerAttr.au8User1Edid, 256);
  // The slot text, so the test can check that a refusal leaves it unchanged too.
  const std::string text = g_stConfigAttrNew.azUser1Edid;
  const Edid copySlot = [] {
    Edid e;
    std::memcpy(e.data(), g_stMainServerAttr.au8RxEdid, 256);
    return e;
  }();

  Edid badHead = tv;
  badHead[1] = 0x00;
  // A header's second byte is 0xFF, so setting it to 0 lowers the sum by 0xFF; adding 0xFF to byte
  // 127 restores the sum, so only the header check fails.
  badHead[127] = static_cast<uint8_t>(badHead[127] + 0xFF);
  Edid badSum = tv;
  // Breaks only the extension's sum, so the header passes and the checksum check refuses it.
  badSum[140] ^= 0x10;
  // The fixture's base block announces one extension, which 128 bytes cannot carry.
  Edid oneBlockWithExtension = tv;  // sent as 128 bytes but announces an extension
  struct Case {
    const char* name;
    const uint8_t* data;
    int32_t length;
    const char* reason;
  };
  // For a negative length no refusal reason is logged, so the upload command's first log line is
  // the one looked for. A null pointer is refused by the same test as the length, so its message
  // names the length.
  const Case cases[] = {
      {"bad header", badHead.data(), 256, "bad header"},
      {"bad checksum", badSum.data(), 256, "bad checksum"},
      {"odd length", tv.data(), 100, "length 100"},
      {"negative length", tv.data(), -1, "set usr edid"},
      {"missing extension", oneBlockWithExtension.data(), 128, "extension blocks announced"},
      {"no data", nullptr, 256, "length 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.presented.clear();
    // Both commands use EDID_CheckUpload, so each case is refused by both and nothing stored or
    // presented changes.
    EXPECT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, c.data, c.length, 1), -1);
    EXPECT_EQ(Main_Protocolserver_onsetEdid(nullptr, c.data, c.length), -1);
    EXPECT_EQ(0, std::memcmp(stored.data(), g_stMainServerAttr.au8User1Edid, 256));
    EXPECT_EQ(text, g_stConfigAttrNew.azUser1Edid);
    EXPECT_EQ(0, std::memcmp(copySlot.data(), g_stMainServerAttr.au8RxEdid, 256));
    // USER1 was set above; an accepted onsetEdid would have switched the index to the copy slot.
    EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, EDID_INDEX_USER1);
    EXPECT_TRUE(fake_.presented.empty());
    EXPECT_NE(Log().find(c.reason), std::string::npos);
  }
  EXPECT_NE(Log().find("edid refused"), std::string::npos);
}

// Displays with three or four EDID blocks: up to 512 bytes are taken, the device keeps the
// base block and the first extension, and the kept base block announces that one extension.
TEST_F(EdidManage, LongerEdidsKeepTheirFirstTwoBlocks) {
  const Edid tv = LoadFixture("tv4k.hex");
  // Repeats the fixture's extension to reach the block count, then sets byte 126 and recomputes
  // byte 127 so the base block's own sum stays right.
  auto withBlocks = [&](int blocks, int announced) {
    std::vector<uint8_t> e(tv.begin(), tv.end());
    for (int i = 2; i < blocks; ++i) e.insert(e.end(), tv.begin() + 128, tv.end());
    e[126] = static_cast<uint8_t>(announced);
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + e[i]);
    e[127] = static_cast<uint8_t>(0x100 - sum);
    return e;
  };
  for (int blocks : {3, 4}) {
    const std::vector<uint8_t> e = withBlocks(blocks, blocks - 1);
    ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, e.data(), static_cast<int32_t>(e.size()), 2), 0) << blocks;
    // The fixture announces one extension, so rewriting byte 126 to 1 and recomputing byte 127
    // gives back its own base block; the stored slot therefore equals the filtered 256-byte
    // fixture.
    EXPECT_EQ(0, std::memcmp(g_stMainServerAttr.au8User2Edid, FilteredCopy(tv).data(), 256)) << blocks;
    EXPECT_EQ(IsEdidRight(g_stMainServerAttr.au8User2Edid), 1);
  }
  Edid stored;
  std::memcpy(stored.data(), g_stMainServerAttr.au8User2Edid, 256);
  const std::vector<uint8_t> miscounted = withBlocks(4, 2);
  const std::vector<uint8_t> oneMore = withBlocks(4, 3);
  // 512 bytes announcing 2 extensions instead of 3 is refused, and both counts are logged.
  EXPECT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, miscounted.data(), 512, 2), -1);
  // 257 is not a multiple of 128.
  EXPECT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, oneMore.data(), 257, 2), -1);
  EXPECT_EQ(0, std::memcmp(stored.data(), g_stMainServerAttr.au8User2Edid, 256));
  EXPECT_NE(Log().find("2 extension blocks announced, 3 given"), std::string::npos);
  EXPECT_NE(Log().find("length 257"), std::string::npos);
}

TEST_F(EdidManage, OneBlockUploadIsAccepted) {
  Edid dvi = Preset(3);
  // 128 bytes from a one-block preset; block 1 of the buffer is zero before the filter.
  ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, dvi.data(), 128, 1), 0);
  EXPECT_EQ(0, std::memcmp(g_stMainServerAttr.au8User1Edid, FilteredCopy(dvi).data(), 256));
  EXPECT_EQ(IsEdidRight(g_stMainServerAttr.au8User1Edid), 1);
}

TEST_F(EdidManage, EdidFromARequestIsPresentedAndKeptAsCopy) {
  SetIndex(0);
  const Edid avr = LoadFixture("avr1080.hex");
  const Edid expect = FilteredCopy(avr);
  // Preset 0 was in force; the command presents the EDID regardless of the index and then switches
  // the index to the copy slot.
  ASSERT_EQ(Main_Protocolserver_onsetEdid(nullptr, avr.data(), 256), 0);
  ASSERT_EQ(fake_.presented.size(), 1u);
  EXPECT_EQ(fake_.presented[0], expect);
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, EDID_INDEX_COPY);
  EXPECT_EQ(std::string(g_stConfigAttrNew.azRxEdid), Hex(expect));
  // The copy index reaches the file as 6 once the deferred save has run.
  EXPECT_TRUE(FileGets("edidindex", "6")) << IniFile();
  EXPECT_EQ(IniValue("rxedid"), Hex(expect));

  // a failing input is logged, the copy is kept all the same
  fake_.setResult = -1;
  ASSERT_EQ(Main_Protocolserver_onsetEdid(nullptr, Preset(1).data(), 256), 0);
  EXPECT_NE(Log().find("AVSplitter_setEdid failed with 0xffffffff!"), std::string::npos);
  // The copy slot still holds the new bytes.
  EXPECT_EQ(0, std::memcmp(g_stMainServerAttr.au8RxEdid, FilteredCopy(Preset(1)).data(), 256));
}

TEST_F(EdidManage, EveryIndexPresentsItsEdid) {
  const Edid tv = LoadFixture("tv4k.hex");
  ASSERT_EQ(Main_Protocolserver_onsetEdid(nullptr, tv.data(), 256), 0);
  ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, Preset(5).data(), 256, 1), 0);
  ASSERT_EQ(Main_Protocolserver_onsetUserEdid(nullptr, Preset(1).data(), 256, 2), 0);
  // Indices 0 to 5 present the presets unfiltered; 6, 7 and 8 present the copy and the two user
  // slots, which were filtered on their way in.
  const Edid expected[EDID_INDEX_NUM] = {Preset(0),       Preset(1),
                                         Preset(2),       Preset(3),
                                         Preset(4),       Preset(5),
                                         FilteredCopy(tv), FilteredCopy(Preset(5)),
                                         FilteredCopy(Preset(1))};
  for (int32_t i = 0; i < EDID_INDEX_NUM; ++i) {
    SCOPED_TRACE(i);
    SetIndex(i);
    fake_.presented.clear();
    EXPECT_EQ(MAIN_SetEDID_preset(&handle_), 0);
    ASSERT_EQ(fake_.presented.size(), 1u);
    EXPECT_EQ(fake_.presented[0], expected[i]);
  }
  // There are nine indices, so 9 is the first past them: it is logged, nothing is presented, and
  // the call still returns 0.
  SetIndex(9);
  fake_.presented.clear();
  EXPECT_EQ(MAIN_SetEDID_preset(&handle_), 0);
  EXPECT_TRUE(fake_.presented.empty());
  EXPECT_NE(Log().find("MAIN_SetEDID_preset,g_stConfigAttr.stManual.s32Edid_index=9"), std::string::npos);
}

TEST_F(EdidManage, SelectingAnIndexSavesOnlyAChange) {
  // let any save still pending from earlier changes happen first
  SetIndex(2);
  // Another config change followed by Update forces a save, so the file holds index 2 before the
  // check below starts.
  MAIN_CONFIG_SetString(g_stConfigAttr.stDevAttr.azAlias, "flushed");
  ASSERT_EQ(MAIN_CONFIG_Update(), 0);
  ASSERT_TRUE(FileGets("alias", "flushed"));
  ASSERT_EQ(IniValue("edidindex"), "2");

  // the index already in force: re-presented, nothing saved
  MAIN_CONFIG_SetString(g_stConfigAttr.stDevAttr.azAlias, "unsaved-marker");
  // The marker above is only in memory; it reaches the file only if some save runs.
  ASSERT_EQ(Main_Protocolserver_onsetTxEdidIndex(nullptr, 2), 0);
  ASSERT_EQ(fake_.presented.size(), 1u);
  EXPECT_EQ(fake_.presented[0], Preset(2));
  // Waits long enough that a save requested by the call would show in the file; the missing marker
  // shows that none was requested.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(IniFile().find("unsaved-marker"), std::string::npos);

  // a new index: presented and saved
  ASSERT_EQ(Main_Protocolserver_onsetEdidIndex(nullptr, 4), 0);
  ASSERT_EQ(fake_.presented.size(), 2u);
  EXPECT_EQ(fake_.presented[1], Preset(4));
  // The new index requested a save, so index 4 reaches the file.
  EXPECT_TRUE(FileGets("edidindex", "4")) << IniFile();
  EXPECT_NE(Log().find("Main_Protocolserver_onsetEdidIndex,s32Index=4"), std::string::npos);
}

TEST_F(EdidManage, IndexesOutOfRangeChangeNothing) {
  SetIndex(1);
  struct Case {
    int32_t index;
    bool tx;
    const char* line;
  };
  const Case cases[] = {
      {9, true, "Main_Protocolserver_onsetTxEdidIndex,out of range,s32Idx=9"},
      {9, false, "Main_Protocolserver_onsetEdidIndex,out of range,s32Index=9"},
      {-1, true, "Main_Protocolserver_onsetTxEdidIndex,out of range,s32Idx=-1"},
      {1000, false, "Main_Protocolserver_onsetEdidIndex,out of range,s32Index=1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int32_t ret = c.tx ? Main_Protocolserver_onsetTxEdidIndex(nullptr, c.index)
                             : Main_Protocolserver_onsetEdidIndex(nullptr, c.index);
    EXPECT_EQ(ret, 0);
    // Still 1, as set by SetIndex at the start.
    EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, 1);
    EXPECT_TRUE(fake_.presented.empty());
    EXPECT_NE(Log().find(c.line), std::string::npos);
  }
}

TEST_F(EdidManage, FailuresOfTheInputAreLogged) {
  struct Case {
    int32_t index;
    bool registered;
    int32_t ret;
    const char* line;
  };
  // Preset index 0 returns 0 even when presenting fails, while the copy slot returns -1. With no
  // callbacks registered the error is -2, printed as 0xfffffffe.
  const Case cases[] = {
      {0, true, 0, "AVSource_setEdid failed with 0xffffffff!"},
      {6, true, -1, "AVSource_setEdid failed with 0xffffffff!"},
      {0, false, 0, "AVSource_setEdid failed with 0xfffffffe!"},
      {7, false, -1, "AVSource_setEdid failed with 0xfffffffe!"},
  };
  fake_.setResult = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Once cleared, the callbacks stay unregistered for the remaining cases.
    if (!c.registered) EDID_RegisterSource(nullptr);
    SetIndex(c.index);
    EXPECT_EQ(MAIN_SetEDID_preset(&handle_), c.ret);
    EXPECT_NE(Log().find(c.line), std::string::npos);
  }
}

TEST_F(EdidManage, FactoryDefaultEdidComesFromTheInput) {
  // The default comes from the input's own callback, not from a preset.
  MAIN_EDID_RestoreDefault(&handle_);
  ASSERT_EQ(fake_.presented.size(), 1u);
  Edid def;
  std::memcpy(def.data(), Default_Edid_Block, def.size());
  EXPECT_EQ(fake_.presented[0], def);
  EXPECT_EQ(fake_.handles[0], &handle_);

  // the input cannot give its default: logged, nothing presented
  fake_.defaultResult = -1;
  fake_.presented.clear();
  // Nothing is presented when the default cannot be read.
  MAIN_EDID_RestoreDefault(&handle_);
  EXPECT_TRUE(fake_.presented.empty());
  EXPECT_NE(Log().find("AVSource_getDefaultEdid failed with 0xffffffff!"), std::string::npos);

  // presenting fails: both lines, and the reset goes on
  fake_.defaultResult = 0;
  fake_.setResult = -1;
  // A failed present logs both lines, and the function returns normally.
  MAIN_EDID_RestoreDefault(&handle_);
  EXPECT_NE(Log().find("AVSource_setEdid failed with 0xffffffff!"), std::string::npos);
  EXPECT_NE(Log().find("AVSplitter_setEdid failed with 0xffffffff!"), std::string::npos);
}

}  // namespace
