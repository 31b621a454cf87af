// Front-panel display: the display procedure on a simulated clock and the display thread.
#include "panel/panel_test_fixture.h"

namespace {

TEST_F(DisplayTest, HomeShowsIdOnceAndFollowsChanges) {
  Lcd_Set_value(LCD_EVENT_SHOWTXID, 5);
  // The ID frame is sent once, not on every pass, while the ID stays the same.
  RunFor(200);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Build("005"));
  // Changing the stored ID alone, without another Lcd_Set_value, is enough for the home screen to
  // resend.
  g_stConfigAttr.stManual.s32ID = 123;
  RunFor(100);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Build("123"));
}

TEST_F(DisplayTest, IpSequenceThenHome) {
  Lcd_Set_value(LCD_EVENT_SHOWIP, 0);
  RunFor(10000);
  // The label blinks three times with blanks between, then each address field is shown zero-padded
  // to three digits with a point on all but the last, and the display falls back to the ID.
  const std::vector<Frame> want = {Build("IP ."), Build("   "), Build("IP ."), Build("   "), Build("IP ."),
                                   Build("192."), Build("168."), Build("001."), Build("010"),  Build("005")};
  EXPECT_EQ(TakeSent(), want);
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
  EXPECT_EQ(g_lcd_showing_flag.load(), 0);
}

TEST_F(DisplayTest, IpSequenceWithoutAnAddressShowsDashes) {
  // Empty text, a non-address and an address with a field above 255 all count as no address.
  for (const char* host : {"", "not-an-ip", "300.1.1.1"}) {
    SCOPED_TRACE(host);
    g_sent.clear();
    MAIN_CopyString(g_stMainServerAttr.stNetServer.stConifg.azHostIP, host);
    Lcd_Set_value(LCD_EVENT_SHOWIP, 0);
    RunFor(9000);
    const auto sent = TakeSent();
    ASSERT_GE(sent.size(), 9u);
    // Frames 5 to 8 are the four address steps, which follow the five label frames.
    for (size_t i = 5; i < 9; ++i) EXPECT_EQ(sent[i], Build("---"));
  }
}

TEST_F(DisplayTest, IdSequenceHoldsTheIdFiveSeconds) {
  Lcd_Set_value(LCD_EVENT_SHOWID, 5);
  Pass();  // "Id ."
  EXPECT_EQ(g_lcd_showing_flag.load(), 1);
  RunFor(4000);  // the remaining label steps and the ID (5 s wait)
  const auto sent = TakeSent();
  // The label frame comes first and the ID is at index 5.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], Build("Id ."));
  EXPECT_EQ(sent[5], Build("005"));
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
}

TEST_F(DisplayTest, EditorBlinksEveryHalfSecond) {
  Lcd_Set_value(LCD_EVENT_SETID, 42);
  RunFor(2010);
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 5u);  // at 0, 0.5, 1, 1.5 and 2 s
  EXPECT_EQ(sent[0], Build("042"));
  // A single space builds the same frame as three spaces, since unset digits stay blank.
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
  // Past 90 s without a key the edit is dropped: the ID stays 5 and no hook is called.
  RunFor(2'000);
  EXPECT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_INIT);
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 5);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(g_sent.back(), Build("005"));
}

TEST_F(DisplayTest, OffTimerBlanksAndAShortUpPressOnlyWakes) {
  // Mode 1 enables the off timer, so the display is blanked after 90 s without keys.
  g_stConfigAttr.stManual.s32LcdMode = 1;
  Lcd_Set_value(LCD_EVENT_SHOWTXID, 5);
  RunFor(89'000);
  EXPECT_EQ(g_lcd_off_flag.load(), 0);
  RunFor(2'000);
  EXPECT_EQ(g_lcd_off_flag.load(), 1);
  EXPECT_EQ(g_sent.back(), Build("   "));

  // While the display is off, a short press only wakes it and does not enter the menu.
  MAIN_KeyUpDownScan_Proc(KEY_UP_SHORT);
  EXPECT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_INIT);
  RunFor(100);
  EXPECT_EQ(g_lcd_off_flag.load(), 0);
  EXPECT_EQ(g_sent.back(), Build("005"));
  // A key press restarts the 90 s.
  RunFor(80'000);
  MAIN_KeyUpDownScan_Proc(KEY_DOWN_SHORT);
  RunFor(20'000);
  // Only 20 s have passed since the down press, though 100 s have passed since the wake.
  EXPECT_EQ(g_lcd_off_flag.load(), 0);
}

TEST_F(DisplayTest, ThreadShowsHomeAndStops) {
  // The display thread on the real clock; frames are captured whole.
  static const LCD_HOOKS_S hooks = {nullptr, nullptr, FakeSend, FakeStop, FakeStart, FakeSave, FakeEdid, FakeAudio,
                                     FakeAudioInput};
  Lcd_SetHooks(&hooks);
  g_bRun.store(1);
  Lcd_Set_value(LCD_EVENT_SHOWTXID, 5);
  ASSERT_EQ(MAIN_LcdShow_start(), 0);
  // A second start while the thread runs is refused.
  EXPECT_NE(MAIN_LcdShow_start(), 0);  // one display thread
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to 5 s for the first frame.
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
