// LED thread passes: status LED patterns and blink requests, power LED modes; watchdog
// wrappers and pins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "panel/gpio.h"
#include "panel/led.h"
#include "panel/wdt.h"
#include "support/test_support.h"

namespace {

// What a pass did to the status LED: levels written and waits, in order ("L1", "W200", ...).
struct Recorder {
  // Each level write is recorded as "L<level>" and each wait as "W<ms>", so the order of a pass
  // can be compared directly.
  std::vector<std::string> steps;
  LED_IO_S io() {
    return {[this](int32_t level) { steps.push_back("L" + std::to_string(level)); },
            [this](int32_t ms) { steps.push_back("W" + std::to_string(ms)); }};
  }
};

class LedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty delay files under the temporary board root stand in for the power LED, so
    // sys_write_file has something to truncate and fill.
    const std::string leds = root_.Host("/sys/class/leds/led-blink");
    std::filesystem::create_directories(leds);
    testsupport::WriteFile(leds + "/delay_on", "");
    testsupport::WriteFile(leds + "/delay_off", "");
    g_enBoardType.store(0);
    g_net_connect.store(1);
    g_data_status.store(0);
    g_video_incompatible.store(0);
    g_lcd_off_flag.store(0);
    // Mode 1 with the display on is the baseline; in that state PowerLed writes steady-on once on
    // the first pass.
    g_stConfigAttr.stManual.s32LedDisplayMode = 1;
    // Clears any flashes that an earlier test left pending in the shared count.
    Led_Set_value(0);
  }
  void TearDown() override { Led_Set_value(0); }
  // Returns the current delay_on and delay_off contents, which sys_write_file leaves as plain
  // decimal text.
  std::pair<std::string, std::string> PowerLed() {
    return {testsupport::ReadFile(root_.Host(LED_BLINK_DELAY_ON)), testsupport::ReadFile(root_.Host(LED_BLINK_DELAY_OFF))};
  }
  testsupport::TempBoardRoot root_;
};

TEST_F(LedTest, StatusLedFollowsLinkStreamAndInput) {
  struct Case {
    const char* what;
    int32_t link, lcdOff, data, incompatible;
    std::vector<std::string> steps;
  } cases[] = {
      {"no link: off", 0, 0, 1, 0, {"L0", "W200"}},
      {"display blanked: off", 1, 1, 1, 0, {"L0", "W200"}},
      {"stream: on", 1, 0, 1, 0, {"L1", "W200"}},
      {"link, no stream: 1 Hz", 1, 0, 0, 0, {"L0", "W500", "L1", "W500"}},
      {"incompatible input: 5 Hz", 1, 0, 0, 1, {"L0", "W100", "L1", "W100"}},
  };
  for (const Case& c : cases) {
    g_net_connect.store(c.link);
    g_lcd_off_flag.store(c.lcdOff);
    g_data_status.store(c.data);
    g_video_incompatible.store(c.incompatible);
    // A fresh state for each case keeps one case's mode and display memory out of the next.
    LedThreadState state;
    Recorder rec;
    state.Pass(0, rec.io());
    EXPECT_EQ(rec.steps, c.steps) << c.what;
  }
}

// The stream word is 1 and the steady level is 0, so each flash is L1 then L0, and the fourth pass
// falls back to steady on.
TEST_F(LedTest, BlinkRequestFlashesThenStatusResumes) {
  g_data_status.store(1);
  LedThreadState state;
  Recorder rec;
  Led_Set_value(3);
  // The times are spaced 400 ms apart to match one flash. The clock does not affect the status LED
  // and is used only by the mode-2 timer.
  for (int i = 0; i < 4; ++i) state.Pass(i * 400, rec.io());
  const std::vector<std::string> blink = {"L1", "W200", "L0", "W200"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), blink.begin(), blink.end());
  expected.insert(expected.end(), {"L1", "W200"});  // the stream display again
  EXPECT_EQ(rec.steps, expected);
  // All three flashes are spent, so the count is back to 0.
  EXPECT_EQ(Led_Get_value(), 0);

  // A negative request clamps to no flashes.
  Led_Set_value(-5);
  EXPECT_EQ(Led_Get_value(), 0);
}

TEST_F(LedTest, PowerLedModes) {
  struct Case {
    int32_t mode;
    std::string on, off;
  } cases[] = {{0, "500", "500"}, {2, "500", "500"}, {3, "500", "0"}, {7, "500", "0"}};
  for (const Case& c : cases) {
    g_stConfigAttr.stManual.s32LedDisplayMode = c.mode;
    LedThreadState state;
    Recorder rec;
    state.Pass(0, rec.io());
    EXPECT_EQ(PowerLed(), std::make_pair(c.on, c.off)) << "mode " << c.mode;
  }
}

TEST_F(LedTest, ModeTwoBlinksForNinetySecondsThenStaysOn) {
  g_stConfigAttr.stManual.s32LedDisplayMode = 2;
  LedThreadState state;
  Recorder rec;
  // The first pass sees mode 2 and starts the timer at 1000.
  state.Pass(1000, rec.io());
  // 89999 ms elapsed is not greater than the limit, so the LED still blinks.
  state.Pass(1000 + 89999, rec.io());
  EXPECT_EQ(PowerLed(), std::make_pair(std::string("500"), std::string("500")));
  // 90000 ms elapsed passes the strict test, and the off delay becomes 0.
  state.Pass(1000 + 90000, rec.io());
  EXPECT_EQ(PowerLed(), std::make_pair(std::string("500"), std::string("0")));
}

TEST_F(LedTest, ModeOneFollowsTheDisplay) {
  g_stConfigAttr.stManual.s32LedDisplayMode = 0;
  g_lcd_off_flag.store(1);
  LedThreadState state;
  Recorder rec;
  state.Pass(0, rec.io());
  EXPECT_EQ(PowerLed(), std::make_pair(std::string("500"), std::string("500")));
  // 0 -> 1 while the panel is blanked: off within one pass.
  g_stConfigAttr.stManual.s32LedDisplayMode = 1;
  // Entering mode 1 resets the remembered display flag to -1, so the blanked state is written at
  // once: delay_on ends as "0".
  state.Pass(200, rec.io());
  EXPECT_EQ(PowerLed(), std::make_pair(std::string("0"), std::string("500")));
  g_lcd_off_flag.store(0);
  // The flag change alone, with no mode change, turns the power LED steady on.
  state.Pass(400, rec.io());
  EXPECT_EQ(PowerLed(), std::make_pair(std::string("500"), std::string("0")));
}

TEST_F(LedTest, BoardsWithoutDisplayNeverBlankIt) {
  g_stConfigAttr.stManual.s32LedDisplayMode = 1;
  for (int32_t type : {1, 3}) {
    g_enBoardType.store(type);
    g_lcd_off_flag.store(1);
    LedThreadState state;
    Recorder rec;
    state.Pass(0, rec.io());
    // The pass clears the blank flag for these board types before anything reads it.
    EXPECT_EQ(g_lcd_off_flag.load(), 0);
    EXPECT_EQ(PowerLed(), std::make_pair(std::string("500"), std::string("0")));
    EXPECT_EQ(rec.steps.front(), "L0");  // link up, no stream: blinking, not blanked
    // Two writes and two waits: the 1 Hz pattern, because the link is up and there is no stream.
    EXPECT_EQ(rec.steps.size(), 4u);
  }
}

// --- watchdog ---------------------------------------------------------------------------

struct Calls {
  // Shared by every watchdog test and cleared in SetUp; each fake appends its call before
  // returning.
  static inline std::vector<std::string> log;
  static inline int openResult = 7;
  // The comma operator records the call, then returns openResult as the descriptor, 7 by default
  // or -1 to simulate a missing device.
  static int Open() { return log.push_back("open"), openResult; }
  static int SetTimeout(int fd, int s) { return log.push_back("timeout " + std::to_string(fd) + " " + std::to_string(s)), 0; }
  static int SetOptions(int, int o) { return log.push_back("options " + std::to_string(o)), 0; }
  static int KeepAlive(int) { return log.push_back("keepalive"), 0; }
  static int Close(int) { return log.push_back("close"), 0; }
  static int Shell(const char* c) { return log.push_back(std::string("shell ") + c), 0; }
};
const WDT_OPS_S kRecordingWdt = {Calls::Open, Calls::SetTimeout, Calls::SetOptions, Calls::KeepAlive, Calls::Close,
                                 Calls::Shell};

class WdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Calls::log.clear();
    Calls::openResult = 7;
    // Each test starts with no open watchdog and with feeding enabled.
    g_s32WdtFd.store(-1);
    g_wdtkeepalive_flag.store(0);
    Wdt_SetOps(&kRecordingWdt);
  }
  // The recording fake stays in place: it never runs a command.
  void TearDown() override {
    g_s32WdtFd.store(-1);
    g_wdtkeepalive_flag.store(0);
  }
};

TEST_F(WdtTest, StartArmsThreeSecondsAndRebootClosesWithOneSecond) {
  ASSERT_EQ(MAIN_WdtStart(), 0);
  // Starting opens the device, sets a 3 s timeout and option 2 on descriptor 7, then feeds it
  // once.
  EXPECT_EQ(Calls::log, (std::vector<std::string>{"open", "timeout 7 3", "options 2", "keepalive"}));
  Calls::log.clear();
  EXPECT_EQ(MAIN_WdtKeepLive(), 0);
  g_wdtkeepalive_flag.store(1);
  // With the flag set, the call still returns 0 but no keepalive reaches the device; the log shows
  // only the first one.
  EXPECT_EQ(MAIN_WdtKeepLive(), 0);  // no longer fed
  EXPECT_EQ(WdtSetTiemout(150), 0);
  WdtReboot();
  // The reboot sets a 1 s timeout and closes, and it clears the stored descriptor to -1.
  EXPECT_EQ(Calls::log, (std::vector<std::string>{"keepalive", "timeout 7 150", "timeout 7 1", "close"}));
  EXPECT_EQ(g_s32WdtFd.load(), -1);
  EXPECT_EQ(WdtKeepLive(), -1);  // closed: nothing more reaches the device
}

TEST_F(WdtTest, WithoutWatchdogRebootFallsBackToTheCommand) {
  Calls::openResult = -1;
  EXPECT_EQ(MAIN_WdtStart(), -1);
  EXPECT_EQ(WdtKeepLive(), -1);
  WdtReboot();
  // When the open fails, the reboot runs a shell command instead of touching the device.
  EXPECT_EQ(Calls::log, (std::vector<std::string>{"open", "shell reboot -d 1 &"}));
}

TEST_F(WdtTest, TestBoardsNeverReachARealWatchdogOrReboot) {
  ASSERT_EQ(WdtStart(), 0);  // the recording fake opens
  g_s32WdtFd.store(-1);
  testsupport::TempBoardRoot root;  // puts an absent watchdog in place
  Calls::log.clear();
  EXPECT_EQ(WdtStart(), -1);
  WdtReboot();  // would run the reboot command: must be swallowed
  // Nothing reaches the fake, not even the shell command.
  EXPECT_TRUE(Calls::log.empty());
}

// --- pins ---------------------------------------------------------------------------------

TEST(Gpio, PinsReadAndWriteTheirValueFiles) {
  testsupport::TempBoardRoot root;
  // Closes pins left open by earlier tests, so the "not open yet" reads below hold.
  GPIO_CloseAll();
  for (int pin : {12, 13, 69}) {
    std::filesystem::create_directories(root.Host("/sys/class/gpio/gpio" + std::to_string(pin)));
    testsupport::WriteFile(root.Host("/sys/class/gpio/gpio" + std::to_string(pin) + "/value"), "0");
  }
  // 255 is the value a read returns for a pin that is not open.
  EXPECT_EQ(GPIO_GET(12), 255);  // not open yet
  EXPECT_EQ(GPIO_INIT(40), -1);  // no such pin on this board
  EXPECT_EQ(GPIO_GET(40), 255);
  EXPECT_EQ(GPIO_INIT(97), -1);

  // On board type 0 the reset call drives both pins 12 and 13.
  g_enBoardType.store(0);  // a board with the repeater: both reset lines
  EXPECT_EQ(MAIN_ITE_RESET_set(0), 0);
  EXPECT_EQ(GPIO_GET(12), 0);
  EXPECT_EQ(GPIO_GET(13), 0);
  EXPECT_EQ(MAIN_ITE_RESET_set(1), 0);
  EXPECT_EQ(GPIO_GET(12), 1);
  EXPECT_EQ(GPIO_GET(13), 1);
  EXPECT_EQ(testsupport::ReadFile(root.Host("/sys/class/gpio/gpio12/direction")), "out\n");

  EXPECT_EQ(MAIN_FPGA_POWER(), 0);
  EXPECT_EQ(GPIO_GET(69), 1);
  // The stored value is masked to 8 bits: 300 & 0xff = 44.
  EXPECT_EQ(GPIO_SET(69, 300), 0);
  EXPECT_EQ(GPIO_GET(69), 300 & 0xff);
  EXPECT_EQ(GPIO_DEINIT(69), 0);
  // A second release of the same pin fails.
  EXPECT_EQ(GPIO_DEINIT(69), -1);
  EXPECT_EQ(GPIO_GET(69), 255);
  GPIO_CloseAll();
  // Puts the board type back to the out-of-range marker for later tests.
  g_enBoardType.store(BOARD_TYPE_BUTT);
}

}  // namespace
