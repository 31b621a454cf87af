// The panel-key menu: its editors, the stored results and the order of the outside actions.
#include "panel/panel_test_fixture.h"

namespace {

// Shares the display fixture: fake clock, recorded frames, and the outside calls in g_calls.
class PanelMenuTest : public DisplayTest {};

// After one pass of the show-IP sequence the display reports that it is showing. A both-keys hold
// is then dropped, and the state and mode stay unchanged.
TEST_F(PanelMenuTest, KeyPressDuringSequenceIsIgnored) {
  g_enKeyState.store(MAIN_KEY_SET_STATE_INIT);
  Lcd_Set_value(LCD_EVENT_SHOWIP, 0);
  Pass();
  ASSERT_EQ(g_lcd_showing_flag.load(), 1);
  MAIN_KeyUpDownScan_Proc(KEY_BOTH_HOLD);
  EXPECT_EQ(g_enKeyState.load(), MAIN_KEY_SET_STATE_INIT);
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWIP);
}

TEST_F(PanelMenuTest, IdEditorWrapsBothWays) {
  struct Case {
    int32_t up, from, to;
  } cases[] = {{0, 1, 762}, {1, 762, 1}, {1, 5, 6}, {0, 5, 4}, {1, 0, 1}, {0, 900, 762}};
  for (const Case& c : cases) EXPECT_EQ(MAIN_Key_ProcID(c.up, c.from), c.to) << c.up << " " << c.from;
}

TEST_F(PanelMenuTest, EdidEditorRangeAndPanelNumbers) {
  g_stConfigAttr.stManual.s32Edid_index = EDID_INDEX_COPY;
  // With the copy index stored, the range is 0..8, so down from 0 gives 8.
  EXPECT_EQ(MAIN_Key_ProcEDID(0, 0), 8);
  EXPECT_EQ(MAIN_Key_ProcEDID(1, 8), 0);
  g_stConfigAttr.stManual.s32Edid_index = 2;
  // With any other index the range is 0..7.
  EXPECT_EQ(MAIN_Key_ProcEDID(0, 0), 7);
  EXPECT_EQ(MAIN_Key_ProcEDID(1, 7), 0);
  const int32_t toIndex[] = {0, 1, 2, 3, 4, 5, EDID_INDEX_USER1, EDID_INDEX_USER2, EDID_INDEX_COPY};
  for (int32_t n = 0; n <= 8; ++n) {
    EXPECT_EQ(Lcd_PanelToEdidIndex(n), toIndex[n]);
    EXPECT_EQ(Lcd_EdidIndexToPanel(toIndex[n]), n);
  }
  EXPECT_EQ(Lcd_PanelToEdidIndex(9), -1);
  // Unknown indices, including -1, map to panel number 0.
  EXPECT_EQ(Lcd_EdidIndexToPanel(42), 0);
  EXPECT_EQ(Lcd_EdidIndexToPanel(-1), 0);
}

TEST_F(PanelMenuTest, SaveEdid) {
  MAIN_Key_SaveEDID(6);
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, EDID_INDEX_USER1);
  // Panel 6 stores the first user index, applies the preset and then saves.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"edid", "save"}));
  EXPECT_EQ(g_sent.back(), Build("E06"));
  g_calls.clear();
  // The setter returns no change, so only the preset is applied.
  MAIN_Key_SaveEDID(6);  // unchanged: applied, not saved
  EXPECT_EQ(g_calls, (std::vector<std::string>{"edid"}));
  g_calls.clear();
  MAIN_Key_SaveEDID(12);  // not a panel number: nothing stored
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, EDID_INDEX_USER1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"edid"}));
}

TEST_F(PanelMenuTest, SaveIdStoresBeforeTheStreamRestarts) {
  MAIN_Key_SaveID(77);
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 77);
  // The stop hook records the ID it sees, which shows the new ID is stored before the restart.
  EXPECT_EQ(g_idAtStop, 77);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"stop", "start", "save"}));
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_ID);
  g_calls.clear();
  MAIN_Key_SaveID(77);  // same ID: saved, no restart
  EXPECT_EQ(g_calls, (std::vector<std::string>{"save"}));
  g_calls.clear();
  // 0, 763 and -1 lie outside 1..762: nothing is stored or called.
  for (int32_t bad : {0, 763, -1}) MAIN_Key_SaveID(bad);
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 77);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(PanelMenuTest, FullMenuPass) {
  const int32_t seq[] = {KEY_BOTH_HOLD, KEY_BOTH_HOLD, KEY_DOWN_SHORT, KEY_DOWN_SHORT,  // ID 5 -> 3
                         KEY_BOTH_HOLD,                                                // saved
                         KEY_BOTH_HOLD, KEY_UP_SHORT, KEY_UP_SHORT,                     // E00 -> E02
                         KEY_BOTH_HOLD,                                                // saved
                         KEY_BOTH_HOLD, KEY_UP_SHORT,                                   // audio 1 -> 2
                         KEY_BOTH_HOLD};                                               // saved, home
  // State after each key: 2 is SHOWID, 3 SETID, 4 SHOWEDID, 5 SETEDID, 6 SHOWAUDIO, 7 SETAUDIO,
  // and 1 home.
  const int32_t states[] = {2, 3, 3, 3, 4, 5, 5, 5, 6, 7, 7, 1};
  for (size_t i = 0; i < sizeof seq / sizeof seq[0]; ++i) {
    MAIN_KeyUpDownScan_Proc(seq[i]);
    EXPECT_EQ(g_enKeyState.load(), states[i]) << "after key " << i;
  }
  EXPECT_EQ(g_stConfigAttr.stManual.s32ID, 3);
  EXPECT_EQ(g_stConfigAttr.stManual.s32Edid_index, 2);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audioinput, 2u);
  // The ID change restarts the stream and saves; the EDID change applies and saves; the audio
  // change saves and switches with 1, since the new input is 2.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"stop", "start", "save", "edid", "save", "save", "audio1"}));
  EXPECT_EQ(Lcd_Get_mode(), LCD_EVENT_SHOWTXID);
  // Unknown events change nothing.
  MAIN_KeyUpDownScan_Proc(99);
  EXPECT_EQ(g_enKeyState.load(), 1);
}

// Going from input 2 back to 1 saves, switches with 0 and waits 500 ms.
TEST_F(PanelMenuTest, AudioSaveBackToHdmiWaits) {
  g_stConfigAttr.stMainAttr.u32Audioinput = 2;
  const int64_t before = g_now;
  MAIN_Key_SaveAudio(1);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audioinput, 1u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"save", "audio0"}));
  // FakeSleep advances the fake clock, so the wait shows as exactly 500.
  EXPECT_EQ(g_now - before, 500);
  // Toggling ignores the key: 7 becomes 1 and 1 becomes 2.
  EXPECT_EQ(MAIN_Key_ProcAudio(0, 7), 1);
  EXPECT_EQ(MAIN_Key_ProcAudio(1, 1), 2);
}

}  // namespace
