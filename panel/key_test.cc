// Key scanners: event rules fed with levels and times, and the reset key end to end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "panel/gpio.h"
#include "panel/key.h"
#include "panel/led.h"
#include "panel/wdt.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kT0 = 1'000'000;  // any clock origin
constexpr int64_t kPass = 20;

struct Timed {
  int64_t atMs;  // relative to kT0
  int32_t event;
};

// Presses the reset key at kT0 for `holdMs`, then scans 2 s more.
std::vector<Timed> RunResetKey(int64_t holdMs) {
  ResetKeyScanner s;
  std::vector<Timed> out;
  for (int64_t t = 0; t <= holdMs + 2000; t += kPass) {
    const int32_t level = t < holdMs ? 0 : 1;
    if (int32_t ev = s.Step(level, kT0 + t)) out.push_back({t, ev});
  }
  return out;
}

TEST(ResetKeyScanner, LongPressFiresOnceAndReleaseAlways) {
  struct Case {
    int64_t holdMs;
    std::vector<int32_t> events;
  } cases[] = {
      {2900, {KEY_EVENT_RELEASE}},
      {3100, {KEY_EVENT_LONG, KEY_EVENT_RELEASE}},
      {20000, {KEY_EVENT_LONG, KEY_EVENT_RELEASE}},  // once, however long it is held
      {20, {KEY_EVENT_RELEASE}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> got;
    for (const Timed& e : RunResetKey(c.holdMs)) got.push_back(e.event);
    EXPECT_EQ(got, c.events) << "hold " << c.holdMs << " ms";
  }
  // The long event comes while the key is still held, just after 3 s.
  const auto ev = RunResetKey(3500);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_GT(ev[0].atMs, 2999);
  EXPECT_LE(ev[0].atMs, 3000 + kPass);
  EXPECT_EQ(ev[1].atMs, 3500);
}

// One key press: which key, when it goes down and how long it stays down (relative ms).
struct Press {
  int key;  // 0 up, 1 down
  int64_t downMs;
  int64_t holdMs;
};

std::vector<Timed> RunPanelKeys(const std::vector<Press>& presses, int64_t untilMs) {
  UpDownKeyScanner s;
  std::vector<Timed> out;
  for (int64_t t = 0; t <= untilMs; t += kPass) {
    int32_t levels[2] = {1, 1};
    for (const Press& p : presses) {
      if (t >= p.downMs && t < p.downMs + p.holdMs) levels[p.key] = 0;
    }
    for (int32_t ev : s.Step(levels[0], levels[1], kT0 + t)) out.push_back({t, ev});
  }
  return out;
}

std::vector<int32_t> Events(const std::vector<Timed>& timed) {
  std::vector<int32_t> e;
  for (const Timed& t : timed) e.push_back(t.event);
  return e;
}

TEST(UpDownKeyScanner, EventRules) {
  struct Case {
    const char* what;
    std::vector<Press> presses;
    std::vector<int32_t> events;
  } cases[] = {
      {"short up", {{0, 0, 100}}, {KEY_UP_SHORT}},
      {"short down", {{1, 0, 100}}, {KEY_DOWN_SHORT}},
      {"up 1.5 s: long release only", {{0, 0, 1500}}, {KEY_UP_LONG_RELEASE}},
      {"down 6 s: hold, then long release", {{1, 0, 6000}}, {KEY_DOWN_HOLD, KEY_DOWN_LONG_RELEASE}},
      {"both short, released 60 ms apart", {{0, 0, 100}, {1, 0, 160}}, {KEY_BOTH_SHORT}},
      {"short up, short down 300 ms later", {{0, 0, 100}, {1, 300, 100}}, {KEY_UP_SHORT, KEY_DOWN_SHORT}},
      {"both held 6 s", {{0, 0, 6000}, {1, 100, 6000}}, {KEY_BOTH_HOLD, KEY_UP_LONG_RELEASE, KEY_DOWN_LONG_RELEASE}},
      {"exactly 1 s is still short", {{0, 0, 1000}}, {KEY_UP_SHORT}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Events(RunPanelKeys(c.presses, 9000)), c.events) << c.what;
  }
}

TEST(UpDownKeyScanner, HoldEventArrivesWhileHeldAfterFiveSeconds) {
  const auto ev = RunPanelKeys({{1, 0, 6000}}, 8000);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].event, KEY_DOWN_HOLD);
  EXPECT_GT(ev[0].atMs, 4999 + 249);  // after the 250 ms combination window
  EXPECT_LT(ev[0].atMs, 6000);        // still held
  EXPECT_EQ(ev[1].event, KEY_DOWN_LONG_RELEASE);
  EXPECT_EQ(ev[1].atMs, 6000);
}

// A watchdog that only records what is done to it.
struct FakeWdt {
  static inline int opens = 0, closes = 0, keepAlives = 0, lastTimeout = 0, shells = 0;
  static void Reset() { opens = closes = keepAlives = lastTimeout = shells = 0; }
  static int Open() { return ++opens, 42; }
  static int SetTimeout(int, int s) { return lastTimeout = s, 0; }
  static int SetOptions(int, int) { return 0; }
  static int KeepAlive(int) { return ++keepAlives, 0; }
  static int Close(int) { return ++closes, 0; }
  static int Shell(const char*) { return ++shells, 0; }
};
const WDT_OPS_S kFakeWdt = {FakeWdt::Open, FakeWdt::SetTimeout, FakeWdt::SetOptions,
                            FakeWdt::KeepAlive, FakeWdt::Close, FakeWdt::Shell};

// The board's steps of the factory reset as the application gives them: the status LED and the
// restart through the watchdog; the display texts are recorded.
std::vector<std::string> s_resetTexts;
const CONFIG_RESET_OPS_S kBoardResetOps{
    [](int32_t value) { Led_Set_value(value); },
    [](const char* text) { s_resetTexts.emplace_back(text); },
    nullptr,
    [] { WdtReboot(); },
};

TEST(ResetKey, HeldPastThreeSecondsRestoresDefaultsAndRestartsOnce) {
  testsupport::TempBoardRoot root;
  GPIO_CloseAll();
  FakeWdt::Reset();
  Wdt_SetOps(&kFakeWdt);
  ASSERT_EQ(WdtStart(), 0);
  const std::string pin = root.Host("/sys/class/gpio/gpio79");
  std::filesystem::create_directories(pin);
  testsupport::WriteFile(pin + "/value", "1");
  testsupport::WriteFile(root.Host("/etc/app.ini"), "[manualattr]\nid = 555\nuntouchedmarker = 1\n");
  ASSERT_EQ(Config_init(CONFIG_FILE_PATH, "02:4b:54:00:00:01"), 0);
  Led_Set_value(0);
  s_resetTexts.clear();
  MAIN_CONFIG_RegisterResetOps(&kBoardResetOps);

  ASSERT_EQ(MAIN_KeyScan_start(), 0);
  testsupport::WriteFile(pin + "/value", "0");  // pressed
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  testsupport::WriteFile(pin + "/value", "1");
  // The scanner is paced by 20 ms sleeps; allow a loaded machine plenty of time.
  for (int i = 0; i < 200 && FakeWdt::closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  KeyStop();
  KeydeInit();

  EXPECT_EQ(FakeWdt::closes, 1);       // restarted exactly once
  EXPECT_EQ(FakeWdt::lastTimeout, 1);  // within a second
  EXPECT_EQ(FakeWdt::shells, 0);
  EXPECT_EQ(Led_Get_value(), 3);       // three blinks requested (no LED thread here)
  EXPECT_EQ(g_button_press_flag.load(), 1);
  EXPECT_EQ(s_resetTexts, (std::vector<std::string>{"888", " . . ."}));
  const std::string ini = testsupport::ReadFile(root.Host("/etc/app.ini"));
  EXPECT_EQ(ini.find("untouchedmarker"), std::string::npos) << ini;  // default file rewritten
  EXPECT_NE(ini.find("[manualattr]"), std::string::npos) << ini;
  g_s32WdtFd.store(-1);
  MAIN_CONFIG_RegisterResetOps(nullptr);
  Config_deinit();
}

}  // namespace
