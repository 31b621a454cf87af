// The HDMI input abstraction against the receiver driver and the receiver's register model on
// a simulated I2C bus: lock and loss notifications, the pulled-cable watch, EDID changes with
// their hot-plug pulse, and the receiver-reset watchdog.
#include "hdmi/avsource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/records.h"
#include "hdmi/edid.h"
#include "hdmi/it6616.h"
#include "support/test_support.h"
#include "tools/hwmodels/i2c_server.h"
#include "tools/hwmodels/it6616_model.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempBoardRoot;

// One notification as RecordNotify saw it: the state, a copy of the timing record (all zeros when
// the pointer was null), and the arrival time, which the EDID test uses to measure the gap between
// loss and relock.
struct Event {
  int32_t state;
  AVSOURCE_VIDEO_MSG_S msg;
  std::chrono::steady_clock::time_point at;
};

// Guards g_events and g_stopCalls: the callbacks write them from the source's threads, and the
// test thread reads them.
std::mutex g_mu;
std::vector<Event> g_events;
int g_stopCalls = 0;

// Copies the record during the call, so later checks read the stored copy rather than the caller's
// buffer.
int32_t RecordNotify(int32_t state, AVSOURCE_VIDEO_MSG_S* msg) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.push_back({state, msg ? *msg : AVSOURCE_VIDEO_MSG_S{}, std::chrono::steady_clock::now()});
  return 0;
}

// Counts stop-stream requests; the context and the value are ignored.
int32_t RecordStop(void*, int32_t) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_stopCalls;
  return 0;
}

class AVSourceTest : public ::testing::Test {
 protected:
  // Turns file debugging on because Log() reads the debug file and the reset test looks for
  // "reboot IT6616" in it. Any receiver I2C handle left by an earlier test is released before the
  // model server takes /dev/i2c-1 under this test's board root.
  void SetUp() override {
    MAIN_LOG_Reset();
    g_bFileDebugOn.store(1);
    it6616_i2c_release();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_events.clear();
      g_stopCalls = 0;
    }
    server_ = std::make_unique<hwmodels::I2cServer>(model_);
    ASSERT_EQ(server_->Start(root_.Host("/dev/i2c-1")), 0);
  }
  void TearDown() override {
    // Tears the source down before its I2C handle and the model server go away. The board type is
    // reset because the reset test changes it.
    if (src_ != nullptr) AVSource_deInit(src_);
    it6616_i2c_release();
    server_.reset();
    g_enBoardType.store(BOARD_TYPE_BUTT);
    MAIN_LOG_Reset();
    g_bFileDebugOn.store(0);
  }

  // A test that expects an immediate lock sets the model's timing and 5V before calling this.
  void StartSource() {
    src_ = AVSource_Init();
    ASSERT_NE(src_, nullptr);
    ASSERT_EQ(AVSource_RegisterNotify(src_, RecordNotify, RecordStop), 0);
    ASSERT_EQ(AVSource_Start(src_), 0);
  }

  // Waits until `n` notifications arrived; returns a copy of them.
  std::vector<Event> WaitEvents(size_t n, std::chrono::milliseconds limit = 10s) {
    // Polls every 5 ms and, on timeout, returns whatever has arrived, so callers assert on the
    // size. With a 10 ms limit it checks that no further notification came.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_events.size() >= n) return g_events;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> lock(g_mu);
    return g_events;
  }

  std::string Log() const { return ReadFile(root_.Host("/tmp/debug_main.txt")); }

  TempBoardRoot root_;
  hwmodels::It6616Model model_;
  std::unique_ptr<hwmodels::I2cServer> server_;
  AVSOURCE_S* src_ = nullptr;
};

TEST_F(AVSourceTest, LockOnceThenPulledCableReportsLossThroughTheConnectionWatch) {
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  StartSource();
  auto ev = WaitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].state, EN_SIGNAL_LOCK);
  EXPECT_EQ(ev[0].msg.bsupport, 1u);
  EXPECT_EQ(ev[0].msg.u32Hactive, 1920u);
  EXPECT_EQ(ev[0].msg.u32Vactive, 1080u);
  EXPECT_EQ(ev[0].msg.u32Fps, 60u);
  EXPECT_EQ(ev[0].msg.u32Interlace, 0u);
  // The state holds: no repeated notification.
  std::this_thread::sleep_for(400ms);
  // After 400 ms there is still exactly one event, so a held lock is reported only once.
  EXPECT_EQ(WaitEvents(2, 10ms).size(), 1u);

  // Dropping 5V acts as a pulled cable: one loss with a zeroed record, and one stop request.
  model_.SetPower5V(false);
  ev = WaitEvents(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].state, EN_SIGNAL_NO_CONNECTION);
  EXPECT_EQ(ev[1].msg.u32Hactive, 0u) << "a loss carries a zero record";
  {
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_stopCalls, 1) << "the connection watch stops sending first";
  }
  // Exactly one loss, even though the state thread also sees the signal gone.
  std::this_thread::sleep_for(300ms);
  // 300 ms later there are still two events: the loss is not reported a second time.
  EXPECT_EQ(WaitEvents(3, 10ms).size(), 2u);
}

TEST_F(AVSourceTest, SameEdidChangesNothingNewEdidPulsesHotPlugAndRelocks) {
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  StartSource();
  ASSERT_EQ(WaitEvents(1).size(), 1u);

  uint8_t current[256];
  ASSERT_EQ(AVSource_getEdid(src_, current), 0);
  // The model's EDID read count stays unchanged only if no hot-plug pulse made the source read
  // again.
  const uint32_t readsBefore = model_.EdidReads();
  ASSERT_EQ(AVSource_setEdid(src_, current), 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(WaitEvents(2, 10ms).size(), 1u) << "same EDID: no loss";
  EXPECT_EQ(model_.EdidReads(), readsBefore) << "same EDID: no hot-plug pulse";

  // Preset 3 offers 1080p60: the source reads it after the pulse and locks again.
  ASSERT_EQ(AVSource_setEdid(src_, Edid_4600M_Lib[3]), 0);
  // Taken after setEdid returns; hot-plug is then polled every 5 ms for up to 1 s to catch it low.
  const auto t0 = std::chrono::steady_clock::now();
  auto ev = WaitEvents(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].state, EN_SIGNAL_NO_CONNECTION);
  // Hot-plug goes low for the reload.
  bool sawLow = false;
  while (std::chrono::steady_clock::now() - t0 < 1s) {
    if (!model_.HotPlug()) {
      sawLow = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(sawLow);
  ev = WaitEvents(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].state, EN_SIGNAL_LOCK);
  // 1150 ms leaves 50 ms of slack against the 1200 ms hot-plug low.
  EXPECT_GE(ev[2].at - ev[1].at, 1150ms) << "hot-plug low for 1200 ms before the relock";
  EXPECT_GT(model_.EdidReads(), readsBefore);
  uint8_t now[256];
  ASSERT_EQ(AVSource_getEdid(src_, now), 0);
  EXPECT_EQ(std::memcmp(now, Edid_4600M_Lib[3], 256), 0);
  uint8_t loaded[256];
  // Reads the EDID back from the receiver itself; only block 0 is compared with the preset.
  ASSERT_EQ(it6616_read_edid(src_->pstDev.load(), loaded, 256), 256);
  EXPECT_EQ(std::memcmp(loaded, Edid_4600M_Lib[3], 128), 0) << "block 0 reached the receiver";
}

TEST_F(AVSourceTest, ReceiverResetOnlyWithTheRepeaterLockedAndNoLock) {
  // The reset line as the board provides it.
  std::filesystem::create_directories(root_.Host("/sys/class/gpio/gpio12"));
  testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio12/value"), "1\n");
  testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio12/direction"), "out\n");
  // Without the repeater's lock the receiver is never reset.
  g_enBoardType.store(2);
  StartSource();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Log().find("reboot IT6616"), std::string::npos);

  // Repeater locked, receiver not: reset after about 3 s, and the EDID is kept.
  g_enBoardType.store(1);
  AVSource_SetGsv2002LockSta(src_, 1);
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until && Log().find("reboot IT6616") == std::string::npos) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(Log().find("reboot IT6616"), std::string::npos);
  EXPECT_EQ(ReadFile(root_.Host("/sys/class/gpio/gpio12/value")).substr(0, 1), "1") << "reset line released";

  // A lock cancels the count: with a signal no further reset comes.
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  ASSERT_FALSE(WaitEvents(1).empty());
  // Later searches start after this offset, so only a reset logged after the lock is counted.
  const size_t seen = Log().size();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Log().find("reboot IT6616", seen), std::string::npos);

  // The repeater losing its lock stops sending at once.
  AVSource_SetGsv2002LockSta(src_, 0);
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_GE(g_stopCalls, 1);
}

TEST(AVSourceApi, UninitialisedObjectsAndPresetsAreRefused) {
  TempBoardRoot root;
  uint8_t edid[256];
  EXPECT_EQ(AVSource_Start(nullptr), -1);
  EXPECT_EQ(AVSource_getEdid(nullptr, edid), -1);
  EXPECT_EQ(AVSource_setEdid(nullptr, edid), -1);
  EXPECT_EQ(AVSource_get_EDID_from_index(-1, edid), -1);
  EXPECT_EQ(AVSource_get_EDID_from_index(6, edid), -1);
  ASSERT_EQ(AVSource_get_EDID_from_index(5, edid), 0);
  EXPECT_EQ(std::memcmp(edid, Edid_4600M_Lib[5], 256), 0);
  EXPECT_EQ(AVSource_SetGsv2002LockSta(nullptr, 1), 0);
}

}  // namespace
