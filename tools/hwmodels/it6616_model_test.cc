// The receiver model on its own: register semantics the driver relies on and the virtual
// source's behaviour (the driver-against-model sequences are in hdmi/it6616_test.cc).
#include "tools/hwmodels/it6616_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "hdmi/it6616_regs.h"
#include "tools/hwmodels/video_timing.h"

namespace {

using hwmodels::It6616Model;
using hwmodels::VideoTiming;
namespace reg = it6616reg;

constexpr uint8_t H = It6616Model::ADDR7_HDMI;
constexpr uint8_t M = It6616Model::ADDR7_MIPI;
constexpr uint8_t E = It6616Model::ADDR7_EDID;

uint8_t Rd(It6616Model& m, uint8_t addr, uint8_t r) {
  uint8_t v = 0;
  EXPECT_TRUE(m.Read(addr, r, v));
  return v;
}

void Wr(It6616Model& m, uint8_t addr, uint8_t r, uint8_t v) { EXPECT_TRUE(m.Write(addr, r, v)); }

// Loads an EDID the way the driver does (no address substitution latched).
void LoadEdid(It6616Model& m, const std::array<uint8_t, 256>& e) {
  Wr(m, H, reg::H_EDID_CTRL, reg::EDID_RAM_ON);
  for (int i = 0; i < 256; ++i) Wr(m, E, static_cast<uint8_t>(i), e[static_cast<size_t>(i)]);
  Wr(m, H, reg::H_EDID_CTRL, reg::EDID_RAM_OFF);
}

// Powers the receiver, applies 5 V and raises hot-plug: the source connects.
void Connect(It6616Model& m) {
  Wr(m, H, reg::H_PWR, 0x01);
  m.SetPower5V(true);
  Wr(m, H, reg::H_HPD, 0x01);
}

TEST(It6616ModelTest, IdentityAndUnknownAddresses) {
  It6616Model m;
  EXPECT_EQ(Rd(m, H, 0x00), 0x54);
  EXPECT_EQ(Rd(m, H, 0x01), 0x49);
  EXPECT_EQ(Rd(m, H, 0x02), 0x16);
  EXPECT_EQ(Rd(m, H, 0x03), 0x66);
  Wr(m, H, 0x00, 0x00);
  EXPECT_EQ(Rd(m, H, 0x00), 0x54) << "identity is read only";
  uint8_t v = 0;
  EXPECT_FALSE(m.Read(0x50, 0, v));
  EXPECT_FALSE(m.Write(0x50, 0, 0));
}

TEST(It6616ModelTest, InterruptRegistersClearOnlyTheBitsWritten) {
  It6616Model m;
  m.SetHdcp(true);
  Connect(m);
  const uint8_t int0 = Rd(m, H, reg::H_INT0);
  ASSERT_EQ(int0 & (reg::INT0_PWR5V_CHG | reg::INT0_CLK_CHG), reg::INT0_PWR5V_CHG | reg::INT0_CLK_CHG);
  Wr(m, H, reg::H_INT0, reg::INT0_PWR5V_CHG);
  EXPECT_EQ(Rd(m, H, reg::H_INT0), int0 & ~reg::INT0_PWR5V_CHG);
  Wr(m, H, reg::H_INT0, 0xFF);
  EXPECT_EQ(Rd(m, H, reg::H_INT0), 0);
  EXPECT_NE(Rd(m, H, reg::H_INT3), 0);
  Wr(m, H, reg::H_INT3, 0xFF);
  EXPECT_EQ(Rd(m, H, reg::H_INT3), 0);

  // 0x12: the video-change bit ignores the write-back and clears once 0x98 is read (the
  // infoframe bit, written back, is covered with an HDMI source below).
  ASSERT_EQ(Rd(m, H, reg::H_INT6), reg::INT6_VID_CHG);
  Wr(m, H, reg::H_INT6, 0xFF);
  EXPECT_EQ(Rd(m, H, reg::H_INT6), reg::INT6_VID_CHG);
  Rd(m, H, reg::H_VID_STATUS);
  EXPECT_EQ(Rd(m, H, reg::H_INT6), 0);
  // Status registers ignore writes.
  Wr(m, H, reg::H_SYS, 0);
  EXPECT_EQ(Rd(m, H, reg::H_SYS) & reg::SYS_SCDT, reg::SYS_SCDT);
}

TEST(It6616ModelTest, BankTwoHoldsTheAviInfoframe) {
  It6616Model m;
  Connect(m);  // the empty EDID RAM is no HDMI EDID: load a real one and reconnect
  Wr(m, H, reg::H_HPD, 0x00);
  hwmodels::EdidLayout layout;
  layout.dtds = {*hwmodels::FindStandardTiming(1280, 720, 60, false)};
  layout.vics = {4};
  LoadEdid(m, hwmodels::BuildEdid(layout));
  Wr(m, H, reg::H_HPD, 0x01);

  Wr(m, H, reg::H_BANK, 2);
  uint8_t f[reg::B2_AVI_LEN];
  unsigned sum = 0;
  for (uint8_t i = 0; i < reg::B2_AVI_LEN; ++i) {
    f[i] = Rd(m, H, static_cast<uint8_t>(reg::B2_AVI_TYPE + i));
    if (i < 17) sum += f[i];
  }
  EXPECT_EQ(f[0], 0x82);
  EXPECT_EQ(f[2], 13);
  EXPECT_EQ(sum & 0xFF, 0u) << "infoframe checksum";
  EXPECT_EQ(f[7], 4) << "VIC of 1280x720@60";
  Wr(m, H, reg::B2_AVI_TYPE, 0);
  EXPECT_EQ(Rd(m, H, reg::B2_AVI_TYPE), 0x82) << "infoframe is read only";
  // Registers below 0x10 are the same in every bank; 0x12 in bank 0 is the interrupt register.
  EXPECT_EQ(Rd(m, H, 0x00), 0x54);
  Wr(m, H, reg::H_BANK, 0);
  EXPECT_EQ(Rd(m, H, reg::H_INT6) & reg::INT6_NEW_AVI, reg::INT6_NEW_AVI);
  Wr(m, H, reg::H_INT6, reg::INT6_NEW_AVI);
  EXPECT_EQ(Rd(m, H, reg::H_INT6) & reg::INT6_NEW_AVI, 0);
}

TEST(It6616ModelTest, EdidRamTakesWritesOnlyWhileOpen) {
  It6616Model m;
  EXPECT_FALSE(m.Write(E, 0x10, 0x77));
  EXPECT_EQ(m.PeekEdidRam(0x10), 0);
  Wr(m, H, reg::H_EDID_CTRL, reg::EDID_RAM_ON);
  EXPECT_TRUE(m.Write(E, 0x10, 0x77));
  Wr(m, H, reg::H_EDID_CTRL, reg::EDID_RAM_OFF);
  EXPECT_FALSE(m.Write(E, 0x10, 0x00));
  EXPECT_EQ(Rd(m, E, 0x10), 0x77);
}

TEST(It6616ModelTest, SourceSendsOnlyWhatTheEdidOffers) {
  struct Case {
    const char* name;
    bool validEdid;
    uint32_t w, h, rate;
    uint32_t expW, expH;
  };
  const Case cases[] = {
      {"offered by VIC", true, 1920, 1080, 50, 1920, 1080},
      {"offered by detailed timing", true, 1366, 768, 60, 1366, 768},
      {"not offered: preferred timing", true, 3840, 2160, 30, 1280, 720},
      {"unreadable EDID: 640x480", false, 1920, 1080, 60, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    It6616Model m;
    hwmodels::EdidLayout layout;
    layout.dtds = {*hwmodels::FindStandardTiming(1280, 720, 60, false),
                 *hwmodels::FindStandardTiming(1366, 768, 60, false)};
    layout.vics = {4, 31};
    if (c.validEdid) LoadEdid(m, hwmodels::BuildEdid(layout));
    ASSERT_TRUE(m.SetTiming(c.w, c.h, c.rate, false));
    EXPECT_FALSE(m.SentTiming().has_value()) << "nothing before hot-plug";
    Connect(m);
    ASSERT_TRUE(m.SentTiming().has_value());
    EXPECT_EQ(m.SentTiming()->u16HActive, c.expW);
    EXPECT_EQ(m.SentTiming()->Height(), c.expH);
    EXPECT_EQ(m.EdidReads(), 1u);
    // Hot-plug low: the source stops; the sync loss is flagged.
    Wr(m, H, reg::H_INT4, 0xFF);
    Wr(m, H, reg::H_HPD, 0x00);
    EXPECT_FALSE(m.SentTiming().has_value());
    EXPECT_EQ(Rd(m, H, reg::H_SYS) & reg::SYS_SCDT, 0);
    EXPECT_EQ(Rd(m, H, reg::H_INT4) & reg::INT4_SCDT_CHG, reg::INT4_SCDT_CHG);
  }
  It6616Model m;
  EXPECT_FALSE(m.SetTiming(1921, 1080, 60, false)) << "unknown timings are refused";
}

// A new timing takes the sync away until the host has seen the loss, so a host polling every
// 50 ms can never miss a timing change.
TEST(It6616ModelTest, TimingChangeDropsSyncUntilTheHostSeesIt) {
  It6616Model m;
  hwmodels::EdidLayout layout;
  layout.dtds = {*hwmodels::FindStandardTiming(1920, 1080, 60, false)};
  layout.vics = {16, 4};
  LoadEdid(m, hwmodels::BuildEdid(layout));
  ASSERT_TRUE(m.SetTiming(1920, 1080, 60, false));
  Connect(m);
  Wr(m, H, reg::H_INT4, 0xFF);
  ASSERT_EQ(Rd(m, H, reg::H_SYS) & reg::SYS_SCDT, reg::SYS_SCDT);

  ASSERT_TRUE(m.SetTiming(1280, 720, 60, false));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Rd(m, H, reg::H_SYS) & reg::SYS_SCDT, 0) << "read " << i;
  EXPECT_EQ(Rd(m, H, reg::H_INT4) & reg::INT4_SCDT_CHG, reg::INT4_SCDT_CHG);
  EXPECT_FALSE(m.SentTiming().has_value());

  Wr(m, H, reg::H_INT4, reg::INT4_SCDT_CHG);  // the host acknowledges the loss
  EXPECT_EQ(Rd(m, H, reg::H_SYS) & reg::SYS_SCDT, reg::SYS_SCDT);
  EXPECT_EQ(Rd(m, H, reg::H_INT4) & reg::INT4_SCDT_CHG, reg::INT4_SCDT_CHG);
  ASSERT_TRUE(m.SentTiming().has_value());
  EXPECT_EQ(m.SentTiming()->u16HActive, 1280);
}

TEST(It6616ModelTest, ClockCountsMatchTheReferenceClock) {
  It6616Model m(27000);
  // Reference count: 100 ms worth of reference clocks.
  Wr(m, H, reg::H_REFCNT_CTRL, 0x80);
  const uint32_t ref = Rd(m, H, reg::H_REFCNT0) | (Rd(m, H, reg::H_REFCNT0 + 1) << 8) | (Rd(m, H, reg::H_REFCNT0 + 2) << 16);
  EXPECT_EQ(ref, 2700000u);

  // Ten pixel-clock readings average to the true clock for every timing the source knows.
  hwmodels::EdidLayout layout;
  Connect(m);  // unreadable EDID at first: 640x480
  for (const VideoTiming& t : hwmodels::StandardTimings()) {
    SCOPED_TRACE(std::to_string(t.u16HActive) + "x" + std::to_string(t.Height()) + "@" + std::to_string(t.Rate()));
    layout.dtds = {t};
    layout.vics = {};
    Wr(m, H, reg::H_HPD, 0x00);
    LoadEdid(m, hwmodels::BuildEdid(layout));
    Wr(m, H, reg::H_HPD, 0x01);
    ASSERT_TRUE(m.SentTiming().has_value());
    ASSERT_NEAR(m.SentTiming()->u32PclkKhz, t.u32PclkKhz, 10) << "EDID clocks are in 10 kHz steps";
    uint32_t sum = 0;
    for (int i = 0; i < 10; ++i) sum += Rd(m, H, reg::H_PCLK_CNT) | ((Rd(m, H, reg::H_PCLK_CNT + 1) & 0x0F) << 8);
    const double pclk = 27000.0 * 512 * 10 / sum;
    EXPECT_NEAR(pclk, t.u32PclkKhz, t.u32PclkKhz * 0.004);
    const uint32_t htotal = Rd(m, H, reg::H_HTOTAL) | (Rd(m, H, reg::H_HTOTAL + 1) << 8);
    const uint32_t vtotal = Rd(m, H, reg::H_VTOTAL) | (Rd(m, H, reg::H_VTOTAL + 1) << 8);
    EXPECT_EQ(htotal, t.HTotal());
    EXPECT_EQ(vtotal, t.VTotal());
    EXPECT_EQ((Rd(m, H, reg::H_VID_STATUS) >> 1) & 1, t.bInterlace ? 1 : 0);
  }
}

TEST(It6616ModelTest, TransmitterIsStableOnlyWithASaneConfiguration) {
  // 1920x1080@60 over two lanes of YUV 4:2:2: byte clock = pixel clock = 148.5 MHz.
  struct Config {
    const char* name;
    uint8_t lanes, pll, clkcfg, prepZero, trail, dtype, ctrl;
    bool stable;
  };
  const Config cases[] = {
      {"good", 0x10, 0x23, 0x12, 24, 11, reg::DT_YUV422_8, 0x00, true},
      {"held off", 0x10, 0x23, 0x12, 24, 11, reg::DT_YUV422_8, reg::M_CTRL_OFF, false},
      {"one lane is too slow", 0x00, 0x23, 0x12, 24, 11, reg::DT_YUV422_8, 0x00, false},
      {"three lanes do not exist", 0x20, 0x23, 0x12, 24, 11, reg::DT_YUV422_8, 0x00, false},
      {"PLL below the pixel rate", 0x10, 0x21, 0x12, 24, 11, reg::DT_YUV422_8, 0x00, false},
      {"PLL prediv out of range", 0x10, 0x03, 0x12, 24, 11, reg::DT_YUV422_8, 0x00, false},
      {"clock not inverted at 148.5 MHz", 0x10, 0x23, 0x10, 24, 11, reg::DT_YUV422_8, 0x00, false},
      {"HS-zero too short", 0x10, 0x23, 0x12, 22, 11, reg::DT_YUV422_8, 0x00, false},
      {"HS-trail too short", 0x10, 0x23, 0x12, 24, 9, reg::DT_YUV422_8, 0x00, false},
      {"unknown data type", 0x10, 0x23, 0x12, 24, 11, 0x2B, 0x00, false},
  };
  for (const Config& c : cases) {
    SCOPED_TRACE(c.name);
    It6616Model m;
    hwmodels::EdidLayout layout;
    layout.dtds = {*hwmodels::FindStandardTiming(1920, 1080, 60, false)};
    LoadEdid(m, hwmodels::BuildEdid(layout));
    Connect(m);
    Wr(m, M, reg::M_PHY, 0x01);
    Wr(m, M, reg::M_DTYPE, c.dtype);
    Wr(m, M, reg::M_LANES, c.lanes);
    Wr(m, M, reg::M_PLL, c.pll);
    Wr(m, M, reg::M_CLKCFG, c.clkcfg);
    Wr(m, M, reg::M_HS_PREP_ZERO, c.prepZero);
    Wr(m, M, reg::M_HS_TRAIL, c.trail);
    Wr(m, M, reg::M_INT1, 0xFF);
    Wr(m, M, reg::M_CTRL, c.ctrl);
    EXPECT_EQ(m.MipiVideoStable(), c.stable);
    EXPECT_EQ((Rd(m, M, reg::M_STATUS) & reg::M_STATUS_STABLE) != 0, c.stable);
    EXPECT_EQ((Rd(m, M, reg::M_INT1) & reg::M_INT1_STABLE_CHG) != 0, c.stable) << "event only on a change";
    if (!c.stable) continue;
    // The byte clock the transmitter reports, and loss of stability when the input goes.
    const uint32_t count = Rd(m, M, reg::M_BCLK_CNT) | ((Rd(m, M, reg::M_BCLK_CNT + 1) & 0x0F) << 8);
    EXPECT_NEAR(27000.0 * 512 / count, 148500, 1500);
    Wr(m, M, reg::M_INT1, 0xFF);
    m.SetPower5V(false);
    EXPECT_FALSE(m.MipiVideoStable());
    EXPECT_EQ(Rd(m, M, reg::M_INT1) & reg::M_INT1_STABLE_CHG, reg::M_INT1_STABLE_CHG);
  }
}

TEST(It6616ModelTest, ResetRestoresPowerOnState) {
  It6616Model m;
  Wr(m, H, reg::H_EDID_CTRL, reg::EDID_RAM_ON);
  Wr(m, E, 0, 0x12);
  Connect(m);
  Wr(m, M, reg::M_LPCMD, 0x03);
  ASSERT_TRUE(m.HotPlug());
  m.Reset();
  EXPECT_FALSE(m.HotPlug());
  EXPECT_FALSE(m.SentTiming().has_value());
  EXPECT_EQ(m.PeekEdidRam(0), 0);
  EXPECT_EQ(m.PeekHdmi(reg::H_PWR), 0);
  EXPECT_EQ(m.PeekMipi(reg::M_CTRL), reg::M_CTRL_OFF);
  EXPECT_TRUE(m.LpCommands().empty());
  // The cable is still there: 5 V present and its event pending for the driver.
  EXPECT_EQ(m.PeekHdmi(reg::H_STATUS) & reg::STATUS_PWR5V, reg::STATUS_PWR5V);
  EXPECT_EQ(m.PeekHdmi(reg::H_INT0) & reg::INT0_PWR5V_CHG, reg::INT0_PWR5V_CHG);
}

}  // namespace
