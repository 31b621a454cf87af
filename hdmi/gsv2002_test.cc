// Repeater kit against the repeater's register model on a simulated bus 0: initialisation,
// status reads, bounded register values, failures passed up, the service step and the status
// decisions of the status thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "hdmi/gsv2002.h"
#include "platform/board_root.h"
#include "support/test_support.h"
#include "tools/hwmodels/faulty_bus.h"
#include "tools/hwmodels/gsv2002_model.h"
#include "tools/hwmodels/i2c_server.h"
#include "tools/hwmodels/it6616_model.h"

namespace {

using testsupport::TempBoardRoot;

// A bus whose every register reads as one value; accesses are counted, and register `failAt`
// refuses (no acknowledge).
class FixedBus : public hwmodels::I2cBusModel {
 public:
  explicit FixedBus(uint8_t v) : v_(v) {}
  bool Read(uint8_t, uint8_t reg, uint8_t& value) override {
    ++reads;
    value = v_;
    return reg != failAt;
  }
  bool Write(uint8_t, uint8_t reg, uint8_t) override {
    ++writes;
    return reg != failAt;
  }
  int reads = 0, writes = 0;
  int failAt = -1;

 private:
  uint8_t v_;
};

class RepeaterKitTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetBoardRoot(root_.path()); }
  void TearDown() override {
    if (server_) server_->Stop();
    platform::SetBoardRoot("");
  }
  void Serve(hwmodels::I2cBusModel& bus) {
    server_ = std::make_unique<hwmodels::I2cServer>(bus);
    ASSERT_EQ(server_->Start(root_.Host("/dev/i2c-0")), 0);
  }

  TempBoardRoot root_;
  hwmodels::It6616Model receiver_;
  hwmodels::Gsv2002Model repeater_{&receiver_};
  std::unique_ptr<hwmodels::I2cServer> server_;
};

TEST_F(RepeaterKitTest, InitRoutesTheSourceToTheReceiverAndStatusFollowsIt) {
  Serve(repeater_);
  repeater_.Plug(1920, 1080, 60, false, true, false);
  EXPECT_FALSE(receiver_.Power5V()) << "the receiver sees nothing before the kit routes the input";
  ASSERT_EQ(GSV_Kit_Init(), 0);
  EXPECT_TRUE(GSV_Kit_Initialised());
  EXPECT_TRUE(repeater_.Routed());
  EXPECT_TRUE(receiver_.Power5V());

  GSV_VIDEO_MSG_S m;
  ASSERT_EQ(GSV_Kit_ReadStatus(&m), 0);
  EXPECT_EQ(m.u85V, 1);
  EXPECT_EQ(m.u8Lock, 1);
  EXPECT_EQ(m.u8Valid, 1);
  EXPECT_EQ(m.u8Hdcp, 1);
  EXPECT_EQ(m.u16Width, 1920);
  EXPECT_EQ(m.u16Height, 1080);
  EXPECT_EQ(m.u16Fps, 60);
  EXPECT_EQ(m.u32AudioRate, 48000u);

  repeater_.Unplug();
  ASSERT_EQ(GSV_Kit_ReadStatus(&m), 0);
  EXPECT_EQ(m.u85V, 0);
  EXPECT_EQ(m.u8Lock, 0);
  EXPECT_FALSE(receiver_.Power5V());
}

TEST_F(RepeaterKitTest, ServiceStepReroutesAfterResetAndFlagsLostLock) {
  Serve(repeater_);
  ASSERT_EQ(GSV_Kit_Init(), 0);
  GSV_Kit_ClearConnectStatus();
  repeater_.Plug(1280, 720, 60, false, false, false);
  ASSERT_EQ(GSV_Kit_ServiceStep(), 0);
  EXPECT_EQ(GSV_Kit_GetConnectStatus(), 0);
  repeater_.Unplug();  // port 4 loses its video
  ASSERT_EQ(GSV_Kit_ServiceStep(), 0);
  EXPECT_EQ(GSV_Kit_GetConnectStatus(), 1);
  GSV_Kit_ClearConnectStatus();
  EXPECT_EQ(GSV_Kit_GetConnectStatus(), 0);

  repeater_.Reset();
  EXPECT_FALSE(repeater_.Routed());
  ASSERT_EQ(GSV_Kit_ServiceStep(), 0);
  EXPECT_TRUE(repeater_.Routed());
}

TEST_F(RepeaterKitTest, HdcpModes) {
  Serve(repeater_);
  ASSERT_EQ(GSV_Kit_SetTxHdcpMode(5, 2), 0);
  EXPECT_EQ(repeater_.TxHdcpMode(5), 2);
  EXPECT_EQ(GSV_Kit_SetTxHdcpMode(5, 3), -1);
  EXPECT_EQ(GSV_Kit_SetTxHdcpMode(6, 1), -1);
  const std::map<int32_t, int32_t> kitMode = {{1, 0}, {2, 3}, {3, 4}, {0, 1}, {7, 1}, {-1, 1}};
  for (const auto& [setting, mode] : kitMode) EXPECT_EQ(GSV_RxHdcpKitMode(setting), mode) << setting;
  ASSERT_EQ(GSV_Kit_SetRxHdcpMode(3), 0);
  EXPECT_EQ(repeater_.RxHdcpMode(), 3);
}

TEST_F(RepeaterKitTest, RegisterValuesOutOfRangeAreBounded) {
  FixedBus bus(0xFF);  // every register reads 0xFF
  Serve(bus);
  GSV_VIDEO_MSG_S m;
  ASSERT_EQ(GSV_Kit_ReadStatus(&m), 0);
  EXPECT_EQ(m.u85V, 1);
  EXPECT_EQ(m.u8Lock, 1);
  EXPECT_EQ(m.u8Hdcp, 0);          // not an HDCP state
  EXPECT_EQ(m.u32AudioRate, 0u);   // not an audio rate code
  EXPECT_EQ(m.u16Width, 0xFFFF);
}

TEST_F(RepeaterKitTest, FailuresArePassedUpAndStopTheTransfer) {
  FixedBus bus(0);
  bus.failAt = 0x0A;
  Serve(bus);
  uint8_t data[6] = {};
  EXPECT_EQ(i2c_write(gsv::ADDR8, 0x08, data, 6, 0), 255);
  EXPECT_EQ(bus.writes, 3) << "no register after the failed one is written";
  EXPECT_EQ(i2c_read(gsv::ADDR8, 0x08, data, 6, 0), 255);
  EXPECT_EQ(bus.reads, 3);
  EXPECT_EQ(i2c_read(gsv::ADDR8, 0x08, data, 0, 0), 0);
  EXPECT_EQ(i2c_read(gsv::ADDR8, 0x0108, data, 1, 1), 255);  // two-byte addresses are refused
  EXPECT_EQ(i2c_read(gsv::ADDR8, 0xFF, data, 2, 0), 255);     // past the last register
  EXPECT_EQ(GSV_Kit_SetTxHdcpMode(5, 1), -1);

  // A chip that does not answer at all: the bus is stuck.
  hwmodels::FaultyBus stuck(repeater_);
  stuck.SetStuck(true);
  server_->Stop();
  Serve(stuck);
  GSV_VIDEO_MSG_S m;
  EXPECT_EQ(GSV_Kit_Init(), -1);
  EXPECT_EQ(GSV_Kit_ReadStatus(&m), -1);
  EXPECT_EQ(GSV_Kit_SetRxHdcpMode(0), -1);
  // No bus at all.
  server_->Stop();
  server_.reset();
  EXPECT_EQ(GSV_Kit_ReadStatus(&m), -1);
}

// Bus faults on the repeater's status registers: the read that meets one fails whole, and the
// next one reads the right status again; a stuck bus fails every access until it is released.
TEST_F(RepeaterKitTest, BusFaultsFailOneReadAndTheNextReadsTheRightStatus) {
  hwmodels::FaultyBus bus(repeater_);
  setenv("ENCODER_I2C_TIMEOUT_MS", "150", 1);
  Serve(bus);
  repeater_.Plug(1920, 1080, 60, false, true, false);
  ASSERT_EQ(GSV_Kit_Init(), 0);
  const auto readsFullHd = [] {
    GSV_VIDEO_MSG_S m;
    return GSV_Kit_ReadStatus(&m) == 0 && m.u8Lock == 1 && m.u16Width == 1920 && m.u16Height == 1080 &&
           m.u16Fps == 60;
  };
  struct Case {
    const char* name;
    uint32_t delayMs;  // 0: no acknowledge
  };
  const Case cases[] = {{"no acknowledge", 0}, {"reply after the time-out", 400}};
  const uint8_t widthHigh = gsv::REG_RX_STATUS + 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delayMs == 0) {
      bus.InjectNak(hwmodels::Gsv2002Model::kAddr7, widthHigh);
    } else {
      bus.InjectDelay(hwmodels::Gsv2002Model::kAddr7, widthHigh, c.delayMs);
    }
    GSV_VIDEO_MSG_S m;
    EXPECT_EQ(GSV_Kit_ReadStatus(&m), -1);
    EXPECT_EQ(bus.PendingFaults(), 0u);
    // While the chip still answers the late request the next reads may time out too.
    int attempts = 0;
    while (!readsFullHd() && ++attempts < 20) {
    }
    EXPECT_LT(attempts, 20);
  }
  bus.SetStuck(true);
  EXPECT_FALSE(readsFullHd());
  EXPECT_EQ(GSV_Kit_SetTxHdcpMode(5, 1), -1);
  EXPECT_EQ(repeater_.TxHdcpMode(5), 0) << "nothing reached the chip";
  bus.SetStuck(false);
  EXPECT_TRUE(readsFullHd());
  EXPECT_EQ(GSV_Kit_SetTxHdcpMode(5, 1), 0);
  unsetenv("ENCODER_I2C_TIMEOUT_MS");
}

GSV_VIDEO_MSG_S Msg(uint8_t v5, uint8_t lock, uint8_t valid, uint16_t w, uint16_t h, uint16_t fps, uint8_t hdcp = 0) {
  GSV_VIDEO_MSG_S m;
  std::memset(&m, 0, sizeof m);
  m.u85V = v5;
  m.u8Lock = lock;
  m.u8Valid = valid;
  m.u16Width = w;
  m.u16Height = h;
  m.u16Fps = fps;
  m.u8Hdcp = hdcp;
  return m;
}

TEST(RepeaterStatus, IncompatibleInputHdcpAndSendGate) {
  struct Case {
    GSV_VIDEO_MSG_S msg;
    int32_t before, want;
  } cases[] = {
      {Msg(1, 1, 1, 1920, 1080, 60), 1, 0},
      {Msg(1, 1, 1, 1366, 768, 60), 0, 1},   // exactly 1366 x 768
      {Msg(1, 1, 1, 1366, 720, 60), 1, 0},
      {Msg(1, 1, 1, 1921, 1080, 60), 0, 1},
      {Msg(1, 1, 1, 1920, 1201, 60), 0, 1},
      {Msg(1, 1, 1, 1920, 1200, 60), 1, 0},
      {Msg(1, 1, 1, 1280, 720, 61), 0, 1},
      {Msg(1, 0, 1, 3840, 2160, 60), 0, 0},  // not locked: kept
      {Msg(1, 1, 0, 3840, 2160, 60), 1, 1},  // not valid: kept
      {Msg(0, 0, 0, 0, 0, 0), 1, 0},         // no 5 V: cleared
  };
  for (const Case& c : cases) {
    GSV_STATUS_STATE_S st{};
    st.stLast = Msg(1, 1, 1, 640, 480, 60);  // the input before
    st.s32Incompatible = c.before;
    bool stop = false;
    int32_t lock = -1;
    EXPECT_TRUE(GSV_ApplyStatus(&st, c.msg, &stop, &lock));
    EXPECT_EQ(st.s32Incompatible, c.want) << c.msg.u16Width << "x" << c.msg.u16Height << "@" << c.msg.u16Fps;
    EXPECT_EQ(lock, c.msg.u8Lock);
    EXPECT_EQ(stop, c.msg.u85V == 0);
  }
  // HDCP follows a locked, valid input only; an unchanged record reports no change.
  GSV_STATUS_STATE_S st{};
  bool stop = false;
  int32_t lock = 0;
  GSV_ApplyStatus(&st, Msg(1, 1, 1, 1920, 1080, 60, 1), &stop, &lock);
  EXPECT_EQ(st.u8HdcpState, 1);
  EXPECT_FALSE(GSV_ApplyStatus(&st, Msg(1, 1, 1, 1920, 1080, 60, 1), &stop, &lock));
  GSV_ApplyStatus(&st, Msg(1, 0, 1, 1920, 1080, 60, 0), &stop, &lock);
  EXPECT_EQ(st.u8HdcpState, 1);
  EXPECT_EQ(lock, 0);
}

}  // namespace
