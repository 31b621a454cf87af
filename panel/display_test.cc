// Front-panel display: frame building, the display procedure on a simulated clock, and the
// key menu with its stored results.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "core/records.h"
#include "hdmi/edid.h"
#include "panel/display.h"
#include "panel/key.h"
#include "panel/led.h"

namespace {

using Frame = std::array<uint8_t, LCD_FRAME_LEN>;

int64_t g_now = 1'000'000;
std::vector<Frame> g_sent;
std::atomic<int32_t> g_sentCount{0};
std::vector<std::string> g_calls;  // outside actions in order
int32_t g_idAtStop = -1;

int64_t FakeNow() { return g_now; }
void FakeSleep(int64_t ms) { g_now += ms; }
int32_t FakeSend(const uint8_t* f, uint32_t len) {
  EXPECT_EQ(len, LCD_FRAME_LEN);
  Frame fr{};
  std::memcpy(fr.data(), f, LCD_FRAME_LEN);
  g_sent.push_back(fr);
  ++g_sentCount;
  return 0;
}
int32_t FakeStop() {
  g_idAtStop = g_stConfigAttr.stManual.s32ID;
  g_calls.push_back("stop");
  return 0;
}
int32_t FakeStart() { g_calls.push_back("start"); return 0; }
int32_t FakeSave() { g_calls.push_back("save"); return 0; }
int32_t FakeEdid() { g_calls.push_back("edid"); return 0; }
int32_t FakeAudio(int32_t analog) { g_calls.push_back("audio" + std::to_string(analog)); return 0; }

Frame Build(const char* text) {
  Frame f{};
  EXPECT_EQ(NumLcd_FUNCTION(text, 0, f.data()), 0);
  return f;
}

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const LCD_HOOKS_S hooks = {FakeNow, FakeSleep, FakeSend, FakeStop, FakeStart, FakeSave, FakeEdid, FakeAudio};
    Lcd_SetHooks(&hooks);
    Lcd_ResetState();
    g_sent.clear();
    g_sentCount.store(0);
    g_calls.clear();
    g_idAtStop = -1;
    g_stConfigAttr.stManual.s32ID = 5;
    g_stConfigAttr.stManual.s32Edid_index = 0;
    g_stConfigAttr.stManual.s32LcdMode = 0;
    g_stConfigAttr.stMainAttr.u32Audioinput = 1;
    MAIN_CopyString(g_stMainServerAttr.stNetServer.stConifg.azHostIP, "192.168.1.10");
  }
  void TearDown() override {
    Lcd_SetHooks(nullptr);
    Lcd_ResetState();
  }

  // One pass of the display thread on the current request, as the thread does it.
  void Pass() {
    Lcd_RunOnce();
    g_now += 20;
  }
  void RunFor(int64_t ms) {
    const int64_t end = g_now + ms;
    while (g_now < end) Pass();
  }
  std::vector<Frame> TakeSent() {
    std::vector<Frame> s;
    s.swap(g_sent);
    return s;
  }
};

TEST(DisplayFrame, CharactersPointsAndChecksum) {
  struct Case {
    const char* text;
    std::array<uint8_t, 3> codes;
  } cases[] = {
      {"005", {0x81, 0x81, 0x25}},
      {"888", {0x01, 0x01, 0x01}},
      {"IP .", {0x9F, 0x19, 0xFE}},   // blank with the point
      {"192.", {0xF3, 0x21, 0x48}},   // point on the right digit
      {" . . .", {0xFE, 0xFE, 0xFE}},
      {".12", {0xFE, 0xF3, 0x49}},    // a leading point takes the left digit
      {"..", {0xFE, 0xFE, 0xFF}},     // a point after a bare point takes the next digit
      {"CFN", {0x8D, 0x1D, 0x91}},
      {"E07", {0x0D, 0x81, 0xF1}},
      {"AHE", {0x11, 0x13, 0x0D}},
      {"Id .", {0x9F, 0x43, 0xFE}},
      {"x1", {0xFF, 0xF3, 0xFF}},     // unknown characters are blank
      {"12345", {0xF3, 0x49, 0x61}},  // beyond three digits nothing is written
      {"", {0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const Frame f = Build(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f[1], 0x00);
    EXPECT_EQ(f[2], 0xFF);
    EXPECT_EQ(f[3], 0xFE);
    EXPECT_EQ((std::array<uint8_t, 3>{f[4], f[5], f[6]}), c.codes);
    EXPECT_EQ(f[7], 0x08);
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
  }
  Frame f{};
  EXPECT_EQ(NumLcd_FUNCTION(nullptr, 0, f.data()), -1);
}

TEST_F(DisplayTest, HomeShowsIdOnceAndFollowsChanges) {
  Lcd_Set_value(LCD_EVENT_SHOWTXID, 5);
  RunFor(200);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Build("005"));
  g_stConfigAttr.stManual.s32ID = 123;
  RunFor(100);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Build("123"));
}

TEST_F(DisplayTest, IpSequenceThenHome) {
  Lcd_Set_value(LCD_EVENT_SHOWIP, 0);
  RunFor(10000);
  const std::vector<Frame> want = {Build("IP ."), Build("   "), Build("IP ."), Build("   "), Build("IP ."),
                                   Build("192."), Build("168."), Build("001."), Build("010"),  Build("005")};
  EXPECT_EQ(TakeSent(), want);
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
  EXPECT_EQ(g_lcd_showing_flag.load(), 0);
}

TEST_F(DisplayTest, IpSequenceWithoutAnAddressShowsDashes) {
  for (const char* host : {"", "not-an-ip", "300.1.1.1"}) {
    SCOPED_TRACE(host);
    g_sent.clear();
    MAIN_CopyString(g_stMainServerAttr.stNetServer.stConifg.azHostIP, host);
    Lcd_Set_value(LCD_EVENT_SHOWIP, 0);
    RunFor(9000);
    const auto sent = TakeSent();
    ASSERT_GE(sent.size(), 9u);
    for (size_t i = 5; i < 9; ++i) EXPECT_EQ(sent[i], Build("---"));
  }
}

TEST_F(DisplayTest, IdSequenceHoldsTheIdFiveSeconds) {
  Lcd_Set_value(LCD_EVENT_SHOWID, 5);
  Pass();  // "Id ."
  EXPECT_EQ(g_lcd_showing_flag.load(), 1);
  RunFor(4000);  // the remaining label steps and the ID (5 s wait)
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], Build("Id ."));
  EXPECT_EQ(sent[5], Build("005"));
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
}

TEST_F(DisplayTest, KeyPressDuringSequenceIsIgnored) {
  g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
  Lcd_Set_value(LCD_EVENT_SHOWIP, 0);
  Pass();
  ASSERT_EQ(g_lcd_showing_flag.load(), 1);
  MAIN_KeyUpDownScan_Proc(KEY_BOTH_HOLD);
  EXPECT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_INIT);
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWIP);
}

TEST_F(DisplayTest, EditorBlinksEveryHalfSecond) {
  Lcd_Set_value(LCD_EVENT_SETID, 42);
  RunFor(2010);
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 5u);  // at 0, 0.5, 1, 1.5 and 2 s
  EXPECT_EQ(sent[0], Build("042"));
  EXPECT_EQ(sent[1], Build(" "));
  EXPECT_EQ(sent[2], Build("042"));
}

TEST_F(DisplayTest, HomeTimerAbandonsAnUnsavedEdit) {
  MAIN_KeyUpDownScan_Proc(KEY_BOTH_HOLD);  // CFN
  MAIN_KeyUpDownScan_Proc(KEY_BOTH_HOLD);  // edit ID
  MAIN_KeyUpDownScan_Proc(KEY_UP_SHORT);   // 6, not saved
  ASSERT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_SETID);
  RunFor(89'000);
  EXPECT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_SETID);
  RunFor(2'000);
  EXPECT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_INIT);
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 5);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(g_sent.back(), Build("005"));
}

TEST_F(DisplayTest, OffTimerBlanksAndAShortUpPressOnlyWakes) {
  g_stConfigAttr.stManual.s32LcdMode = 1;
  Lcd_Set_value(LCD_EVENT_SHOWTXID, 5);
  RunFor(89'000);
  EXPECT_EQ(g_lcd_off_flag.load(), 0);
  RunFor(2'000);
  EXPECT_EQ(g_lcd_off_flag.load(), 1);
  EXPECT_EQ(g_sent.back(), Build("   "));

  MAIN_KeyUpDownScan_Proc(KEY_UP_SHORT);
  EXPECT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_INIT);
  RunFor(100);
  EXPECT_EQ(g_lcd_off_flag.load(), 0);
  EXPECT_EQ(g_sent.back(), Build("005"));
  // A key press restarts the 90 s.
  RunFor(80'000);
  MAIN_KeyUpDownScan_Proc(KEY_DOWN_SHORT);
  RunFor(20'000);
  EXPECT_EQ(g_lcd_off_flag.load(), 0);
}

TEST_F(DisplayTest, IdEditorWrapsBothWays) {
  struct Case {
    int32_t up, from, to;
  } cases[] = {{0, 1, 762}, {1, 762, 1}, {1, 5, 6}, {0, 5, 4}, {1, 0, 1}, {0, 900, 762}};
  for (const Case& c : cases) EXPECT_EQ(MAIN_Key_ProcID(c.up, c.from), c.to) << c.up << " " << c.from;
}

TEST_F(DisplayTest, EdidEditorRangeAndPanelNumbers) {
  g_stConfigAttr.stManual.s32Edid_index = EDID_INDEX_COPY;
  EXPECT_EQ(MAIN_Key_ProcEDID(0, 0), 8);
  EXPECT_EQ(MAIN_Key_ProcEDID(1, 8), 0);
  g_stConfigAttr.stManual.s32Edid_index = 2;
  EXPECT_EQ(MAIN_Key_ProcEDID(0, 0), 7);
  EXPECT_EQ(MAIN_Key_ProcEDID(1, 7), 0);
  const int32_t toIndex[] = {0, 1, 2, 3, 4, 5, EDID_INDEX_USER1, EDID_INDEX_USER2, EDID_INDEX_COPY};
  for (int32_t n = 0; n <= 8; ++n) {
    EXPECT_EQ(Lcd_PanelToEdidIndex(n), toIndex[n]);
    EXPECT_EQ(Lcd_EdidIndexToPanel(toIndex[n]), n);
  }
  EXPECT_EQ(Lcd_PanelToEdidIndex(9), -1);
  EXPECT_EQ(Lcd_EdidIndexToPanel(42), 0);
  EXPECT_EQ(Lcd_EdidIndexToPanel(-1), 0);
}

TEST_F(DisplayTest, SaveEdid) {
  MAIN_Key_SaveEDID(6);
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, EDID_INDEX_USER1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"edid", "save"}));
  EXPECT_EQ(g_sent.back(), Build("E06"));
  g_calls.clear();
  MAIN_Key_SaveEDID(6);  // unchanged: applied, not saved
  EXPECT_EQ(g_calls, (std::vector<std::string>{"edid"}));
  g_calls.clear();
  MAIN_Key_SaveEDID(12);  // not a panel number: nothing stored
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, EDID_INDEX_USER1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"edid"}));
}

TEST_F(DisplayTest, SaveIdStoresBeforeTheStreamRestarts) {
  MAIN_Key_SaveID(77);
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 77);
  EXPECT_EQ(g_idAtStop, 77);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"stop", "start", "save"}));
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_ID);
  g_calls.clear();
  MAIN_Key_SaveID(77);  // same ID: saved, no restart
  EXPECT_EQ(g_calls, (std::vector<std::string>{"save"}));
  g_calls.clear();
  for (int32_t bad : {0, 763, -1}) MAIN_Key_SaveID(bad);
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 77);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(DisplayTest, FullMenuPass) {
  const int32_t seq[] = {KEY_BOTH_HOLD, KEY_BOTH_HOLD, KEY_DOWN_SHORT, KEY_DOWN_SHORT,  // ID 5 -> 3
                         KEY_BOTH_HOLD,                                                // saved
                         KEY_BOTH_HOLD, KEY_UP_SHORT, KEY_UP_SHORT,                     // E00 -> E02
                         KEY_BOTH_HOLD,                                                // saved
                         KEY_BOTH_HOLD, KEY_UP_SHORT,                                   // audio 1 -> 2
                         KEY_BOTH_HOLD};                                               // saved, home
  const int32_t states[] = {2, 3, 3, 3, 4, 5, 5, 5, 6, 7, 7, 1};
  for (size_t i = 0; i < sizeof seq / sizeof seq[0]; ++i) {
    MAIN_KeyUpDownScan_Proc(seq[i]);
    EXPECT_EQ(g_enKeyState.load(), states[i]) << "after key " << i;
  }
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 3);
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, 2);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audioinput, 2u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"stop", "start", "save", "edid", "save", "save", "audio1"}));
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
  // Unknown events change nothing.
  MAIN_KeyUpDownScan_Proc(99);
  EXPECT_EQ(g_enKeyState.load(), 1);
}

TEST_F(DisplayTest, AudioSaveBackToHdmiWaits) {
  g_stConfigAttr.stMainAttr.u32Audioinput = 2;
  const int64_t before = g_now;
  MAIN_Key_SaveAudio(1);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audioinput, 1u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"save", "audio0"}));
  EXPECT_EQ(g_now - before, 500);
  EXPECT_EQ(MAIN_Key_ProcAudio(0, 7), 1);
  EXPECT_EQ(MAIN_Key_ProcAudio(1, 1), 2);
}

TEST_F(DisplayTest, ThreadShowsHomeAndStops) {
  // The display thread on the real clock; frames are captured whole.
  static const LCD_HOOKS_S hooks = {nullptr, nullptr, FakeSend, FakeStop, FakeStart, FakeSave, FakeEdid, FakeAudio};
  Lcd_SetHooks(&hooks);
  g_bRun.store(1);
  Lcd_Set_value(LCD_EVENT_SHOWTXID, 5);
  ASSERT_EQ(MAIN_LcdShow_start(), 0);
  EXPECT_NE(MAIN_LcdShow_start(), 0);  // one display thread
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_sentCount.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(LcdStop(), 0);
  ASSERT_FALSE(g_sent.empty());
  EXPECT_EQ(g_sent.front(), Build("005"));
  EXPECT_EQ(MAIN_LcdShow_start(), 0);  // restartable after a stop
  EXPECT_EQ(LcdStop(), 0);
}

}  // namespace
