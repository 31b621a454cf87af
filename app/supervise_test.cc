// Supervision loop: feeds the watchdog and blinks the run LED each pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/main.h"
#include "panel/gpio.h"
#include "panel/led.h"
#include "panel/wdt.h"
#include "support/test_support.h"

namespace {

// Checks one supervision pass at a time, with fake watchdog operations that count feeds in
// g_feeds. The test creates a GPIO 68 value file, starts the LED and the watchdog, and expects
// four passes to alternate the pin level and feed four times. It then sets g_wdtkeepalive_flag and
// expects no further feeds, and finally resets the shared globals.
int g_feeds = 0;
int Open() { return 9; }
int Ok(int, int) { return 0; }
int Feed(int) { return ++g_feeds, 0; }
int Close(int) { return 0; }
int Shell(const char*) { return 0; }
// The order is positional, following the fields of WDT_OPS_S; Feed fills the fourth slot.
const WDT_OPS_S kFake = {Open, Ok, Ok, Feed, Close, Shell};

TEST(Supervision, FeedsWatchdogAndBlinksRunLedUntilRestartRequested) {
  testsupport::TempBoardRoot root;
  GPIO_CloseAll();
  const std::string pin = root.Host("/sys/class/gpio/gpio68");
  std::filesystem::create_directories(pin);
  testsupport::WriteFile(pin + "/value", "0");
  ASSERT_EQ(MAIN_LED_Init(), 0);
  Wdt_SetOps(&kFake);
  g_wdtkeepalive_flag.store(0);
  ASSERT_EQ(MAIN_WdtStart(), 0);
  // Reset after the start so that only feeds made by the passes are counted.
  g_feeds = 0;

  std::string levels;
  for (int i = 0; i < 4; ++i) {
    MAIN_Supervise_Pass();
    levels += std::to_string(GPIO_GET(68));
  }
  EXPECT_TRUE(levels == "1010" || levels == "0101") << levels;  // toggles every pass
  EXPECT_EQ(g_feeds, 4);

  g_wdtkeepalive_flag.store(1);  // restart after an upgrade: the watchdog runs out
  MAIN_Supervise_Pass();
  MAIN_Supervise_Pass();
  EXPECT_EQ(g_feeds, 4);

  g_wdtkeepalive_flag.store(0);
  // Put the flag and descriptor back so that later tests see a stopped watchdog.
  g_s32WdtFd.store(-1);
  GPIO_CloseAll();
}

}  // namespace
