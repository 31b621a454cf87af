// The receiver driver against the receiver's register model, over the virtual board's I2C
// socket (the driver's platform I2C backend on one side, the model's socket server on the other).
#include "hdmi/it6616.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "hdmi/it6616_regs.h"
#include "support/test_support.h"
#include "tools/hwmodels/faulty_bus.h"
#include "tools/hwmodels/i2c_server.h"
#include "tools/hwmodels/it6616_model.h"
#include "tools/hwmodels/video_timing.h"

namespace {

using hwmodels::BuildEdid;
using hwmodels::EdidLayout;
using hwmodels::FindStandardTiming;
using hwmodels::It6616Model;
using hwmodels::VideoTiming;
using testsupport::ReadFile;
using testsupport::TempBoardRoot;
namespace reg = it6616reg;

// Waits the driver asks for, and an optional probe run at each of them.
std::vector<uint32_t> g_sleeps;
std::function<void(uint32_t)> g_onSleep;

void RecordSleep(uint32_t ms) {
  g_sleeps.push_back(ms);
  if (g_onSleep) g_onSleep(ms);
}

std::vector<uint8_t> ToVector(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

template <size_t N>
std::vector<uint8_t> ToVector(const std::array<uint8_t, N>& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

bool BlockChecksumOk(const std::array<uint8_t, 256>& e, size_t block) {
  unsigned sum = 0;
  for (size_t i = 0; i < 128; ++i) sum += e[block * 128 + i];
  return (sum & 0xFF) == 0;
}

const VideoTiming& Std(uint32_t w, uint32_t h, uint32_t rate, bool interlace) {
  const VideoTiming* t = FindStandardTiming(w, h, rate, interlace);
  if (t == nullptr) throw std::runtime_error("no such standard timing");
  return *t;
}

class It6616Test : public ::testing::Test {
 protected:
  void SetUp() override {
    MAIN_LOG_Reset();
    g_bFileDebugOn.store(1);
    it6616_i2c_release();
    g_sleeps.clear();
    g_onSleep = nullptr;
    it6616_set_sleep_hook(&RecordSleep);
  }

  void TearDown() override {
    it6616_set_sleep_hook(nullptr);
    g_onSleep = nullptr;
    it6616_i2c_release();
    server_.reset();
    MAIN_LOG_Reset();
    g_bFileDebugOn.store(0);
  }

  void StartBus() {
    server_ = std::make_unique<hwmodels::I2cServer>(bus_);
    ASSERT_EQ(server_->Start(root_.Host("/dev/i2c-1")), 0);
  }

  std::string Log() const { return ReadFile(root_.Host("/tmp/debug_main.txt")); }

  // Steps the driver until it runs (at most `steps` steps); returns the steps taken or -1.
  int StepUntilRun(it6616_dev* dev, int steps = 10) {
    for (int i = 1; i <= steps; ++i) {
      it6616_fsm(dev);
      if (it6616_get_run(dev)) return i;
    }
    return -1;
  }

  void Steps(it6616_dev* dev, int n) {
    for (int i = 0; i < n; ++i) it6616_fsm(dev);
  }

  TempBoardRoot root_;
  It6616Model model_;
  hwmodels::FaultyBus bus_{model_};  // bus 1 as the driver sees it
  std::unique_ptr<hwmodels::I2cServer> server_;
};

// ---- A missing chip.

// An I2C bus with nothing on it.
class EmptyBus : public hwmodels::I2cBusModel {
 public:
  bool Read(uint8_t, uint8_t, uint8_t& v) override {
    v = 0xFF;
    return false;
  }
  bool Write(uint8_t, uint8_t, uint8_t) override { return false; }
};

TEST_F(It6616Test, MissingChipIsReportedAndNeverLocks) {
  struct Case {
    const char* name;
    bool busServed;  // false: the bus device itself is missing
    const char* accessError;
  };
  const Case cases[] = {
      {"no bus device", false, "Open /dev/i2c-1 error!"},
      {"no chip on the bus", true, "CMD_I2C_READ error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MAIN_LOG_Reset();
    std::remove(root_.Host("/tmp/debug_main.txt").c_str());
    it6616_i2c_release();
    EmptyBus bus;
    hwmodels::I2cServer server(bus);
    if (c.busServed) {
      ASSERT_EQ(server.Start(root_.Host("/dev/i2c-1")), 0);
    }

    it6616_dev* dev = it6616_init();
    ASSERT_NE(dev, nullptr) << "the context comes back even without a chip";
    for (int i = 0; i < 5; ++i) it6616_fsm(dev);
    EXPECT_FALSE(it6616_get_run(dev));
    EXPECT_EQ(it6616_get_hdcp_status(dev), 0);

    const std::string log = Log();
    EXPECT_NE(log.find("not 6616 reg[0x00]=0x00"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("can not find it6616"), std::string::npos);
    EXPECT_NE(log.find("it6616_initial failed"), std::string::npos);
    EXPECT_NE(log.find(c.accessError), std::string::npos);
    EXPECT_NE(log.find("ERROR: i2c_read 90 00"), std::string::npos);
    EXPECT_EQ(log.find("it6616 init ok"), std::string::npos);
    EXPECT_EQ(log.find("mipi CSI TX setting done"), std::string::npos);
    it6616_i2c_release();
  }
}

// ---- Initialisation.

TEST_F(It6616Test, InitCalibratesAndLoadsTheChip) {
  struct Case {
    uint32_t refKhz;
  };
  for (const Case c : {Case{27000}, Case{24000}, Case{19200}}) {
    SCOPED_TRACE(c.refKhz);
    It6616Model model(c.refKhz);
    hwmodels::I2cServer server(model);
    it6616_i2c_release();
    g_sleeps.clear();
    ASSERT_EQ(server.Start(root_.Host("/dev/i2c-1")), 0);

    it6616_dev* dev = it6616_init();
    // Five 100 ms reference counts; the clock in whole MHz goes to 0x1E bits 5-0.
    EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 100u), 5);
    EXPECT_EQ(model.PeekHdmi(reg::H_REFCLK_MHZ) & 0x3F, c.refKhz / 1000);
    EXPECT_EQ(model.PeekHdmi(reg::H_PWR) & 0x01, 1);
    EXPECT_EQ(model.PeekHdmi(reg::H_VSTABLE) & 0x60, 0x60);
    EXPECT_EQ(model.PeekMipi(reg::M_CTRL), reg::M_CTRL_OFF) << "transmitter held off after init";
    EXPECT_EQ(model.PeekMipi(reg::M_DTYPE), reg::DT_YUV422_8);
    EXPECT_EQ(model.PeekMipi(reg::M_LPX), 3);
    EXPECT_EQ(model.PeekMipi(reg::M_HS_PREP), 1);
    EXPECT_EQ(model.LpCommands().size(), 4u);
    EXPECT_EQ(model.PeekHdmi(reg::H_EDID_CTRL), reg::EDID_RAM_OFF) << "EDID RAM closed again";
    for (int i = 0; i < 256; ++i) ASSERT_EQ(model.PeekEdidRam(static_cast<uint8_t>(i)), it6616_default_edid[i]) << i;
    uint8_t out[256];
    EXPECT_EQ(it6616_read_edid(dev, out, sizeof out), 256);
    EXPECT_EQ(ToVector(out, 256), ToVector(it6616_default_edid, 256));

    // The reference clock measured here makes the pixel clock come out right.
    model.SetTiming(1920, 1080, 60, false);
    model.SetPower5V(true);
    ASSERT_GT(StepUntilRun(dev), 0);
    AVSOURCE_VIDEO_MSG_S msg{};
    ASSERT_EQ(it6616_get_video_msg(dev, &msg), 0);
    EXPECT_NEAR(msg.u32PixelClk, 148500, 148500 / 200);
    EXPECT_EQ(msg.u32Fps, 60u);
    it6616_i2c_release();
  }
  EXPECT_NE(Log().find("mipi_initial chip:0xc1"), std::string::npos);
  EXPECT_NE(Log().find("it6616 init ok"), std::string::npos);
}

TEST_F(It6616Test, FiveVoltsRaisesAndDropsHotPlug) {
  StartBus();
  it6616_dev* dev = it6616_init();
  EXPECT_FALSE(model_.HotPlug()) << "no 5 V at init";
  EXPECT_EQ(model_.EdidReads(), 0u);

  model_.SetPower5V(true);
  it6616_fsm(dev);
  EXPECT_TRUE(model_.HotPlug());
  EXPECT_EQ(model_.EdidReads(), 1u) << "the source reads the EDID after the hot-plug rise";

  model_.SetPower5V(false);
  it6616_fsm(dev);
  EXPECT_FALSE(model_.HotPlug());
  EXPECT_FALSE(it6616_get_run(dev));

  // A source already connected at init sees the hot-plug once the EDID is loaded.
  it6616_dev* again = nullptr;
  model_.SetPower5V(true);
  model_.Reset();
  again = it6616_init();
  EXPECT_TRUE(model_.HotPlug());
  EXPECT_EQ(model_.EdidReads(), 2u);
  EXPECT_GT(StepUntilRun(again), 0);
}

// ---- Lock and timing.

TEST_F(It6616Test, PlugLocksAndReportsTheTiming) {
  struct Case {
    uint32_t w, h, rate;
    bool interlace;
    bool defaultEdid;  // otherwise an EDID that offers the timing by VIC or detailed timing
  };
  const Case cases[] = {
      {1920, 1080, 60, false, true}, {1920, 1080, 50, false, true}, {1920, 1080, 30, false, true},
      {1280, 720, 60, false, true},  {1280, 720, 50, false, true},  {720, 480, 60, false, true},
      {1920, 1080, 60, true, true},  {1366, 768, 60, false, true},  {1920, 1200, 60, false, true},
      {3840, 2160, 30, false, false}, {2560, 1440, 60, false, false},
  };
  StartBus();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.interlace ? "i" : "p") + std::to_string(c.rate));
    const VideoTiming& t = Std(c.w, c.h, c.rate, c.interlace);
    model_.SetPower5V(false);
    model_.Reset();
    it6616_dev* dev = nullptr;
    if (c.defaultEdid) {
      dev = it6616_init();
    } else {
      EdidLayout layout;
      layout.dtds = {Std(1920, 1080, 60, false), t};
      layout.vics = {16, 95};
      const auto edid = BuildEdid(layout);
      dev = it6616_init_by_edid(edid.data(), 256);
    }
    ASSERT_TRUE(model_.SetTiming(c.w, c.h, c.rate, c.interlace));
    model_.SetPower5V(true);
    const int steps = StepUntilRun(dev);
    ASSERT_GT(steps, 0) << "never locked";
    ASSERT_TRUE(model_.SentTiming().has_value());
    EXPECT_EQ(model_.SentTiming()->u16HActive, c.w) << "the source fell back";
    EXPECT_TRUE(model_.MipiRunning());
    EXPECT_TRUE(model_.MipiVideoStable());

    AVSOURCE_VIDEO_MSG_S msg{};
    ASSERT_EQ(it6616_get_video_msg(dev, &msg), 0);
    EXPECT_EQ(msg.bsupport, 1u);
    EXPECT_EQ(msg.u32Hactive, c.w);
    EXPECT_EQ(msg.u32Vactive, c.interlace ? c.h / 2 : c.h) << "per field when interlaced";
    EXPECT_EQ(msg.u32Htotal, t.HTotal());
    EXPECT_EQ(msg.u32Vtotal, t.VTotal());
    EXPECT_EQ(msg.u32HFP, t.u16HFp);
    EXPECT_EQ(msg.u32HsyncW, t.u16HSync);
    EXPECT_EQ(msg.u32HBP, t.u16HBp);
    EXPECT_EQ(msg.u32VsyncW, t.u16VSync);
    EXPECT_NEAR(msg.u32PixelClk, t.u32PclkKhz, t.u32PclkKhz / 200);
    EXPECT_EQ(msg.u32Fps, c.rate);
    EXPECT_EQ(msg.u32Interlace, c.interlace ? 1u : 0u);
    // MIPI-clock inversion follows the MIPI clock (2 lanes of YUV 4:2:2: the pixel clock).
    EXPECT_EQ((model_.PeekMipi(reg::M_CLKCFG) >> 1) & 1, t.u32PclkKhz <= 200000 ? 1 : 0);
    EXPECT_EQ(model_.PeekHdmi(reg::H_BANK), 0) << "bank 0 restored after the infoframe";
  }
  EXPECT_EQ(it6616_get_video_msg(nullptr, nullptr), -1);
  EXPECT_NE(Log().find("pstMsg is NULL"), std::string::npos);
  EXPECT_NE(Log().find("mipi CSI TX setting done !!!"), std::string::npos);
}

TEST_F(It6616Test, EnableWaitsForTheSignalToSettle) {
  StartBus();
  it6616_dev* dev = it6616_init();
  model_.SetTiming(1280, 720, 60, false);
  model_.SetPower5V(true);
  g_sleeps.clear();
  bool mipiOffDuringSettle = false;
  g_onSleep = [&](uint32_t ms) {
    if (ms == 400) mipiOffDuringSettle = !model_.MipiRunning();
  };
  ASSERT_GT(StepUntilRun(dev), 0);
  EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 400u), 1);
  EXPECT_TRUE(mipiOffDuringSettle);
  // Ten pixel-clock readings 10 ms apart per measurement.
  EXPECT_GE(std::count(g_sleeps.begin(), g_sleeps.end(), 10u), 10);
}

TEST_F(It6616Test, UnplugDisablesMipiAndReportsNoConnection) {
  StartBus();
  it6616_dev* dev = it6616_init();
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  ASSERT_GT(StepUntilRun(dev), 0);
  EXPECT_NE(it6616_get_conect_sta(dev), 0);

  model_.SetPower5V(false);
  // Before the next step the pending clock change already says "disconnected".
  EXPECT_EQ(it6616_get_conect_sta(dev), 0);
  it6616_disable_mipi(dev);  // what the connection watch does
  EXPECT_FALSE(it6616_get_run(dev));
  EXPECT_FALSE(model_.MipiRunning());

  Steps(dev, 3);
  EXPECT_FALSE(it6616_get_run(dev));
  EXPECT_FALSE(model_.MipiRunning());
  EXPECT_FALSE(model_.HotPlug());
  EXPECT_NE(Log().find("it6616_disable_mipi"), std::string::npos);

  // Plugged again: locks again.
  model_.SetPower5V(true);
  EXPECT_GT(StepUntilRun(dev), 0);
}

TEST_F(It6616Test, InterruptBitsAreClearedByWritingThemBack) {
  StartBus();
  it6616_dev* dev = it6616_init();
  model_.SetHdcp(true);
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  it6616_fsm(dev);  // 5 V: hot-plug high, the source starts
  // The signal arrived: clock, sync, video, infoframe and HDCP events are pending.
  EXPECT_NE(model_.PeekHdmi(reg::H_INT0) & reg::INT0_CLK_CHG, 0);
  EXPECT_NE(model_.PeekHdmi(reg::H_INT4) & reg::INT4_SCDT_CHG, 0);
  EXPECT_NE(model_.PeekHdmi(reg::H_INT6) & reg::INT6_NEW_AVI, 0);
  EXPECT_NE(model_.PeekHdmi(reg::H_INT6) & reg::INT6_VID_CHG, 0);
  EXPECT_NE(model_.PeekHdmi(reg::H_INT3), 0);

  it6616_fsm(dev);
  for (uint8_t r : {reg::H_INT0, reg::H_INT1, reg::H_INT2, reg::H_INT3, reg::H_INT4, reg::H_INT5, reg::H_INT6}) {
    EXPECT_EQ(model_.PeekHdmi(r), 0) << "register 0x" << std::hex << int(r);
  }
  // The transmitter's stability event is handled (and cleared) by the following step.
  EXPECT_NE(model_.PeekMipi(reg::M_INT1) & reg::M_INT1_STABLE_CHG, 0);
  EXPECT_FALSE(it6616_get_run(dev));
  it6616_fsm(dev);
  EXPECT_EQ(model_.PeekMipi(reg::M_INT1), 0);
  EXPECT_EQ(model_.PeekMipi(reg::M_INT0), 0);
  EXPECT_TRUE(it6616_get_run(dev));
  EXPECT_NE(it6616_get_hdcp_status(dev), 0);

  const std::string log = Log();
  EXPECT_NE(log.find("it6616 HDCP authentication done"), std::string::npos);
  EXPECT_NE(log.find("it6616 HDMI mode"), std::string::npos);
  EXPECT_NE(log.find("it6616 AVI color space 0 colorimetry 2 vic 16"), std::string::npos);
}

TEST_F(It6616Test, HdcpAndAvMuteFollowTheSource) {
  StartBus();
  it6616_dev* dev = it6616_init();
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  ASSERT_GT(StepUntilRun(dev), 0);
  EXPECT_EQ(it6616_get_hdcp_status(dev), 0);

  model_.SetHdcp(true);
  it6616_fsm(dev);
  EXPECT_NE(it6616_get_hdcp_status(dev), 0);
  model_.SetHdcp(false);
  it6616_fsm(dev);
  EXPECT_EQ(it6616_get_hdcp_status(dev), 0);
  EXPECT_TRUE(it6616_get_run(dev)) << "HDCP changes do not stop the picture";

  model_.SetAvMute(true);
  it6616_fsm(dev);
  EXPECT_FALSE(it6616_get_run(dev));
  EXPECT_FALSE(model_.MipiRunning());
  model_.SetAvMute(false);
  EXPECT_GT(StepUntilRun(dev), 0);
  EXPECT_TRUE(model_.MipiRunning());
}

TEST_F(It6616Test, TimingChangeIsMeasuredAgain) {
  StartBus();
  it6616_dev* dev = it6616_init();
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  ASSERT_GT(StepUntilRun(dev), 0);

  model_.SetTiming(1280, 720, 50, false);
  ASSERT_GT(StepUntilRun(dev), 0);
  AVSOURCE_VIDEO_MSG_S msg{};
  it6616_get_video_msg(dev, &msg);
  EXPECT_EQ(msg.u32Hactive, 1280u);
  EXPECT_EQ(msg.u32Vactive, 720u);
  EXPECT_EQ(msg.u32Fps, 50u);
  EXPECT_EQ((model_.PeekMipi(reg::M_PLL)), 0x01) << "low PLL setting below 100 MHz";
}

// ---- EDID.

TEST_F(It6616Test, EdidLoadSetsAddressAndChecksumRegisters) {
  EdidLayout dvi;
  dvi.dtds = {Std(1920, 1080, 60, false), Std(1280, 720, 60, false)};
  dvi.vics = {16, 4};
  dvi.hdmi = false;
  EdidLayout otherPa = dvi;
  otherPa.hdmi = true;
  otherPa.pa = 0x2100;
  // Block 1 whose data-block area claims to run to the end and whose last block claims more
  // bytes than there are.
  auto hostile = BuildEdid(dvi);
  hostile[130] = 127;
  for (int i = 132; i < 255; ++i) hostile[static_cast<size_t>(i)] = 0x7F;  // vendor tag, 31 bytes
  hostile[228] = 0x75;  // the chain 132, 164, 196, 228 ends in a block at 250 ...
  hostile[250] = 0x65;  // ... an HDMI vendor block whose address would lie past byte 255
  hostile[251] = 0x03;
  hostile[252] = 0x0C;
  hostile[253] = 0x00;
  unsigned s = 0;
  for (int i = 128; i < 255; ++i) s += hostile[static_cast<size_t>(i)];
  hostile[255] = static_cast<uint8_t>(0x100 - (s & 0xFF));

  struct Case {
    const char* name;
    std::array<uint8_t, 256> edid;
    uint8_t paOffset;
    uint8_t paAB, paCD;
  };
  std::array<uint8_t, 256> builtin{};
  std::memcpy(builtin.data(), it6616_default_edid, 256);
  const Case cases[] = {
      {"built-in, HDMI vendor block", builtin, 0x97, 0x10, 0x00},
      {"no HDMI vendor block", BuildEdid(dvi), 0, 0, 0},
      {"vendor block, address 2.1.0.0", BuildEdid(otherPa), 0, 0x21, 0x00},
      {"block lengths beyond the block", hostile, 0, 0, 0},
  };
  StartBus();
  model_.SetPower5V(true);
  // Start with the built-in EDID so that every case also replaces an earlier address.
  it6616_dev* dev = it6616_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sleeps.clear();
    const int rc = it6616_update_edid_data(dev, c.edid.data(), 256);
    EXPECT_EQ(rc, c.edid == builtin ? 1 : 0) << "the built-in EDID is already loaded";
    for (int i = 0; i < 256; ++i) ASSERT_EQ(model_.PeekEdidRam(static_cast<uint8_t>(i)), c.edid[static_cast<size_t>(i)]) << i;
    if (c.paOffset != 0 || c.paAB != 0) {
      const uint8_t off = model_.PeekHdmi(reg::H_PA_OFFSET);
      ASSERT_NE(off, 0);
      EXPECT_TRUE(c.paOffset == 0 || off == c.paOffset);
      EXPECT_EQ(c.edid[off], c.paAB);
      EXPECT_EQ(model_.PeekHdmi(reg::H_PA_AB), c.paAB);
      EXPECT_EQ(model_.PeekHdmi(reg::H_PA_CD), c.paCD);
    } else {
      EXPECT_EQ(model_.PeekHdmi(reg::H_PA_OFFSET), 0) << "no address of an earlier EDID may stay";
    }
    EXPECT_EQ(model_.PeekHdmi(reg::H_EDID_SUM0), c.edid[127]);
    // The source reads exactly the EDID loaded, with valid checksums.
    const auto seen = model_.PresentedEdid();
    EXPECT_EQ(ToVector(seen), ToVector(c.edid));
    EXPECT_TRUE(BlockChecksumOk(seen, 0));
    EXPECT_TRUE(BlockChecksumOk(seen, 1));
  }
  // The built-in EDID is loaded at init; loading it again is no change.
  EXPECT_EQ(it6616_update_edid_data(dev, builtin.data(), 256), 0);
  EXPECT_EQ(it6616_update_edid_data(dev, builtin.data(), 256), 1);
  EXPECT_EQ(it6616_update_edid_data(dev, builtin.data(), 128), -1);
  EXPECT_EQ(it6616_update_edid_data(dev, nullptr, 256), -1);
}

TEST_F(It6616Test, EdidUpdatePulsesHotPlugAndTheSourceRereads) {
  StartBus();
  it6616_dev* dev = it6616_init();
  model_.SetTiming(1920, 1080, 60, false);
  model_.SetPower5V(true);
  ASSERT_GT(StepUntilRun(dev), 0);
  const uint32_t reads = model_.EdidReads();

  EdidLayout layout;
  layout.dtds = {Std(1280, 720, 60, false), Std(1920, 1080, 60, false)};
  layout.vics = {4, 16};
  const auto edid = BuildEdid(layout);
  g_sleeps.clear();
  bool hpdLowDuringWait = false;
  bool signalOffDuringWait = false;
  g_onSleep = [&](uint32_t ms) {
    if (ms != 1200) return;
    hpdLowDuringWait = !model_.HotPlug();
    signalOffDuringWait = !model_.SentTiming().has_value();
  };
  EXPECT_EQ(it6616_update_edid_data(dev, edid.data(), 256), 0);
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{1200});
  EXPECT_TRUE(hpdLowDuringWait);
  EXPECT_TRUE(signalOffDuringWait);
  EXPECT_TRUE(model_.HotPlug());
  EXPECT_EQ(model_.EdidReads(), reads + 1);
  EXPECT_EQ(ToVector(model_.PresentedEdid()), ToVector(edid));

  // Loss, then lock again on the timing the new EDID still offers.
  EXPECT_GT(StepUntilRun(dev), 0);
  AVSOURCE_VIDEO_MSG_S msg{};
  it6616_get_video_msg(dev, &msg);
  EXPECT_EQ(msg.u32Hactive, 1920u);

  // The same EDID again: no pulse, no re-read.
  g_sleeps.clear();
  EXPECT_EQ(it6616_update_edid_data(dev, edid.data(), 256), 1);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(model_.EdidReads(), reads + 1);
}

TEST_F(It6616Test, SourceFallsBackToThePreferredTiming) {
  StartBus();
  EdidLayout layout;
  layout.dtds = {Std(1280, 720, 60, false)};
  layout.vics = {4};
  const auto small = BuildEdid(layout);
  it6616_dev* dev = it6616_init_by_edid(small.data(), 256);
  model_.SetTiming(1920, 1200, 60, false);
  model_.SetPower5V(true);
  ASSERT_GT(StepUntilRun(dev), 0);
  AVSOURCE_VIDEO_MSG_S msg{};
  it6616_get_video_msg(dev, &msg);
  EXPECT_EQ(msg.u32Hactive, 1280u);
  EXPECT_EQ(msg.u32Vactive, 720u);
  EXPECT_EQ(msg.u32Fps, 60u);

  // An EDID that offers the timing: after the hot-plug pulse the source sends it.
  layout.dtds.push_back(Std(1920, 1200, 60, false));
  const auto wide = BuildEdid(layout);
  ASSERT_EQ(it6616_update_edid_data(dev, wide.data(), 256), 0);
  ASSERT_GT(StepUntilRun(dev), 0);
  it6616_get_video_msg(dev, &msg);
  EXPECT_EQ(msg.u32Hactive, 1920u);
  EXPECT_EQ(msg.u32Vactive, 1200u);
}

TEST_F(It6616Test, DviSourceGetsColourConversion) {
  struct Case {
    uint32_t w, h;
    uint8_t csc;
  };
  const Case cases[] = {{1920, 1080, reg::CSC_RGB2YUV_709}, {720, 480, reg::CSC_RGB2YUV_601}};
  StartBus();
  EdidLayout dvi;
  dvi.dtds = {Std(1920, 1080, 60, false), Std(720, 480, 60, false)};
  dvi.vics = {16, 2};
  dvi.hdmi = false;
  const auto edid = BuildEdid(dvi);
  it6616_dev* dev = it6616_init_by_edid(edid.data(), 256);
  model_.SetPower5V(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    ASSERT_TRUE(model_.SetTiming(c.w, c.h, 60, false));
    ASSERT_GT(StepUntilRun(dev), 0);
    EXPECT_EQ(model_.PeekHdmi(reg::H_STATUS) & reg::STATUS_HDMI_MODE, 0);
    EXPECT_EQ(model_.PeekHdmi(reg::H_CSC) & 0x03, c.csc);
    EXPECT_EQ(model_.PeekHdmi(reg::H_AUDIO) & 0x01, 0) << "no audio from a DVI source";
  }
}

// The AV source steps the driver on one thread and watches the connection on another; both
// share the bus. Every register access must stay one request with its own reply.
TEST_F(It6616Test, ConnectionWatchAlongsideThePollingStep) {
  StartBus();
  it6616_dev* dev = it6616_init();
  model_.SetTiming(1920, 1080, 60, false);
  std::atomic<bool> run{true};
  std::atomic<int> watchDisables{0};
  std::atomic<int> crossed{0};
  std::thread watch([&] {
    while (run.load()) {
      if (it6616_get_run(dev) && it6616_get_conect_sta(dev) == 0) {
        it6616_disable_mipi(dev);
        ++watchDisables;
      }
      // HDCP is off throughout: a reply crossed with the other thread's would show here.
      if (it6616_get_hdcp_status(dev) != 0) ++crossed;
      usleep(500);
    }
  });
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    model_.SetPower5V(true);
    EXPECT_GT(StepUntilRun(dev, 20), 0);
    model_.SetPower5V(false);
    Steps(dev, 2);
    EXPECT_FALSE(it6616_get_run(dev));
  }
  run.store(false);
  watch.join();
  EXPECT_EQ(crossed.load(), 0);
  EXPECT_EQ(Log().find("Read ERROR"), std::string::npos);
  EXPECT_EQ(Log().find("ERROR: i2c_write"), std::string::npos);
  AVSOURCE_VIDEO_MSG_S msg{};
  model_.SetPower5V(true);
  ASSERT_GT(StepUntilRun(dev, 20), 0);
  it6616_get_video_msg(dev, &msg);
  EXPECT_EQ(msg.u32Hactive, 1920u);
  EXPECT_EQ(msg.u32Vactive, 1080u);
}

// A missing acknowledge or a reply past the time-out in the middle of the bank-2 infoframe
// read: that transfer fails, the bank goes back to 0, and every later access (measurement,
// lock, the connection watch) reads the right registers.
TEST_F(It6616Test, BusFaultInTheMiddleOfABankedSequence) {
  struct Case {
    const char* name;
    uint32_t delayMs;  // 0: no acknowledge
  };
  const Case cases[] = {{"no acknowledge", 0}, {"reply after the time-out", 400}};
  setenv("ENCODER_I2C_TIMEOUT_MS", "150", 1);
  StartBus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    it6616_i2c_release();
    model_.SetPower5V(false);
    model_.Reset();
    it6616_dev* dev = it6616_init();
    ASSERT_TRUE(model_.SetTiming(1920, 1080, 60, false));
    const uint8_t mid = reg::B2_AVI_TYPE + reg::B2_AVI_LEN / 2;
    if (c.delayMs == 0) {
      bus_.InjectNak(It6616Model::ADDR7_HDMI, mid);
    } else {
      bus_.InjectDelay(It6616Model::ADDR7_HDMI, mid, c.delayMs);
    }
    model_.SetPower5V(true);
    ASSERT_GT(StepUntilRun(dev, 60), 0) << "never locked";
    EXPECT_EQ(bus_.PendingFaults(), 0u) << "the fault was not reached";
    EXPECT_EQ(model_.PeekHdmi(reg::H_BANK), 0);
    EXPECT_EQ(it6616_get_hdcp_status(dev), 0);
    EXPECT_EQ(it6616_get_conect_sta(dev), 1);
    AVSOURCE_VIDEO_MSG_S msg{};
    ASSERT_EQ(it6616_get_video_msg(dev, &msg), 0);
    const VideoTiming& t = Std(1920, 1080, 60, false);
    EXPECT_EQ(msg.u32Hactive, 1920u);
    EXPECT_EQ(msg.u32Vactive, 1080u);
    EXPECT_EQ(msg.u32Htotal, t.HTotal());
    EXPECT_EQ(msg.u32Vtotal, t.VTotal());
    EXPECT_EQ(msg.u32Fps, 60u);
  }
  unsetenv("ENCODER_I2C_TIMEOUT_MS");
  EXPECT_NE(Log().find("Read ERROR"), std::string::npos) << "the failed transfers are logged";
}

// ---- MIPI set-up.

TEST(It6616MipiTest, ClockLaneAndInversionTable) {
  struct Case {
    uint32_t pclk;
    uint8_t lanes;
    uint8_t dt;
    bool autoReduce;
    int rc;
    uint8_t expLanes;
    uint8_t expPll;
    uint32_t expMclk;
    uint8_t expInv;
    bool expPhyOk;
  };
  const Case cases[] = {
      {148500, 2, reg::DT_YUV422_8, false, 0, 2, (1 << 5) | 3, 148500, 1, true},   // 1080p60
      {74250, 2, reg::DT_YUV422_8, false, 0, 2, 1, 74250, 1, true},                // 720p60
      {297000, 2, reg::DT_YUV422_8, false, 0, 2, (2 << 5) | 5, 297000, 0, true},   // 2160p30
      {241500, 2, reg::DT_YUV422_8, false, 0, 2, (2 << 5) | 5, 241500, 0, true},   // 1440p60
      {154000, 4, reg::DT_YUV422_8, false, 0, 4, (1 << 5) | 1, 77000, 1, true},
      {148500, 4, reg::DT_RGB888, false, 0, 4, (1 << 5) | 2, 111375, 1, true},
      {25175, 4, reg::DT_YUV422_8, false, 0, 4, 0, 12587, 1, true},                // no reduction
      {25175, 4, reg::DT_YUV422_8, true, 0, 1, 3, 50350, 1, true},                 // 4 -> 2 -> 1
      {27000, 2, reg::DT_YUV422_8, true, 0, 1, 3, 54000, 1, true},                 // 2 -> 1
      {74250, 4, reg::DT_YUV422_8, true, 0, 4, 0, 37125, 1, true},                 // fast enough
      {400000, 2, reg::DT_YUV422_8, false, 0, 2, (2 << 5) | 5, 400000, 0, false},  // PLL out of range
      {8000, 2, reg::DT_YUV422_8, false, 0, 2, 1, 8000, 1, false},
      {148500, 3, reg::DT_YUV422_8, false, -1, 0, 0, 0, 0, false},
      {148500, 2, 0x2B, false, -1, 0, 0, 0, 0, false},
      {0, 2, reg::DT_YUV422_8, false, -1, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pclk) + " kHz, " + std::to_string(c.lanes) + " lanes");
    it6616_mipi_setup s{};
    ASSERT_EQ(it6616_mipi_compute(c.pclk, c.lanes, c.dt, c.autoReduce, &s), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(s.u8Lanes, c.expLanes);
    EXPECT_EQ(s.u8Pll, c.expPll);
    EXPECT_EQ(s.u32MclkKhz, c.expMclk);
    EXPECT_EQ(s.u8MclkInv, c.expInv);
    EXPECT_EQ(s.bPhyOk, c.expPhyOk);
    // The lanes carry the pixels, and the D-PHY counts meet the minimums at this clock.
    const double bpp = c.dt == reg::DT_RGB888 ? 24 : 16;
    EXPECT_GE(s.u8Lanes * 8.0 * s.u32MclkKhz, bpp * c.pclk * 0.999);
    const double t = 1e6 / s.u32MclkKhz;  // ns per byte clock
    EXPECT_GE(s.u8HsPrepZero * t, 145 + 10 * t / 8);
    EXPECT_GE(s.u8HsTrail * t, std::max(8 * t / 8, 60 + 4 * t / 8));
    EXPECT_EQ(s.u8P2mDelay, s.u8HsPrepZero + s.u8HsTrail + 3);
  }
}

}  // namespace
