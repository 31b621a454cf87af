// The front panel's test fixture: the display's hooks on a simulated clock, the frames sent
// and the outside actions in order (display and menu tests).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/edid_index.h"
#include "panel/display.h"
#include "panel/key.h"
#include "panel/led.h"
#include "panel/panel_menu.h"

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
// The media side's setter as the application gives it: the record's audio input, 1 or 2.
int32_t FakeAudioInput(uint32_t input) {
  if (input < 1 || input > 2) return -1;
  if (g_stConfigAttr.stMainAttr.u32Audioinput == input) return 0;
  g_stConfigAttr.stMainAttr.u32Audioinput = input;
  return 1;
}

Frame Build(const char* text) {
  Frame f{};
  EXPECT_EQ(NumLcd_FUNCTION(text, 0, f.data()), 0);
  return f;
}

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const LCD_HOOKS_S hooks = {FakeNow, FakeSleep, FakeSend, FakeStop, FakeStart, FakeSave, FakeEdid, FakeAudio,
                                       FakeAudioInput};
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

}  // namespace
