// IT6616 HDMI-to-MIPI CSI-2 receiver driver.
//
// The register map (and the tables below) is documented in docs/it6616-registers.md; the
// virtual board's register model follows the same map.
#include "hdmi/it6616.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "hdmi/edid_blocks.h"
#include "hdmi/it6616_regs.h"
#include "platform/i2c.h"

using namespace it6616reg;

namespace {

// Values the four ID registers from H_ID0 upward must hold. it6616_initial_by_edid compares them
// one by one, and the first mismatch ends initialisation with -1.
constexpr uint8_t CHIP_ID[4] = {0x54, 0x49, 0x16, 0x66};

// Timing of the current input as hdmi_rx_get_video_info measures it. Totals and actives are in
// pixels and lines, pclk is in kHz, frame_rate is in whole frames per second, and the three flags
// are 0 or 1.
struct it6616_timing {
  uint32_t h_active, v_active, h_total, v_total;
  uint32_t pclk, frame_rate;
  uint32_t h_front_porch, h_sync_w, h_back_porch;
  uint32_t v_front_porch, v_sync_w, v_back_porch;
  uint32_t interlaced, h_pol, v_pol;
};

}  // namespace

// Driver state of the single receiver. it6616_reset_context returns every field except the EDID to
// the defaults shown here, and the interrupt handlers update the input and output fields as events
// arrive.
struct it6616_dev {
  int bInit = 0;
  uint8_t u8Rev = 0;
  // EDID in force.
  uint8_t au8Edid[256] = {};
  // Number of bytes of au8Edid taken from the caller, at most 256. The rest of the array stays
  // zero and is still loaded to the chip.
  uint32_t u32EdidLen = 0;
  // Input state.
  int bHdmiMode = 0;
  int bScdt = 0;
  int bHdcpEnc = 0;
  uint8_t u8ColorDepth = 24;
  uint8_t u8AviColorSpace = 0;   // 0 RGB, 1 YCbCr 4:2:2, 2 YCbCr 4:4:4
  uint8_t u8AviColorimetry = 0;  // 0 none, 1 BT.601, 2 BT.709, 3 extended
  uint8_t u8AviVic = 0;
  uint8_t u8AviPixelRep = 0;
  // Colour conversion currently written to H_CSC, kept in step with the chip by it6616_set_csc.
  uint8_t u8Csc = CSC_BYPASS;
  int bAvMute = 0;
  // Measured clocks, kHz.
  uint32_t u32RefClkKhz = 0;
  uint32_t u32TmdsClkKhz = 0;
  uint32_t u32PclkKhz = 0;
  uint32_t u32MipiByteClkKhz = 0;
  uint32_t u32MipiPclkKhz = 0;
  it6616_timing stTiming = {};
  // MIPI configuration.
  uint8_t u8BusType = 0;  // CSI-2
  uint8_t u8DataType = DT_YUV422_8;
  // Lanes asked for. u8LanesActive is what it6616_enable_mipi settled on, which can be fewer when
  // bAutoLaneReduce is set.
  uint8_t u8Lanes = 2;
  uint8_t u8LanesActive = 2;
  // Lets it6616_mipi_compute halve the lane count while the MIPI clock stays below 30000 kHz.
  int bAutoLaneReduce = 0;
  int bPnSwap = 0;
  int bLaneSwap = 0;
  int bPclkInv = 0;
  // Overwritten on every enable by the computed inversion: 1 for a MIPI clock up to 200000 kHz,
  // otherwise 0.
  int bMclkInv = 1;
  uint8_t u8LpCount = 3;
  uint8_t u8HsPrepCount = 1;
  int bContClock = 1;
  int bSendLpCmd = 1;
  // Output state; the connection watch writes bMipiEnabled from its own thread.
  std::atomic<int32_t> bMipiEnabled{0};
  std::atomic<int32_t> bMipiStable{0};
};

// Used when the caller gives no EDID or a zero length, and by it6616_init. All 256 bytes are
// loaded to the chip.
const uint8_t it6616_default_edid[256] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x69, 0x8B, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x22, 0x01, 0x03, 0x80, 0x35, 0x1E, 0x78, 0x0A, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,
    0x0F, 0x50, 0x54, 0x21, 0x08, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
    0x45, 0x00, 0x0F, 0x28, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x5A, 0x41, 0x20,
    0x5A, 0x75, 0x72, 0x61, 0x7A, 0x61, 0x7A, 0x6F, 0x0A, 0x20, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x18,
    0x4B, 0x0F, 0x50, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFF,
    0x00, 0x5A, 0x4C, 0x4B, 0x30, 0x31, 0x30, 0x30, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x01, 0xC1,
    0x02, 0x03, 0x1F, 0xF1, 0x4A, 0x90, 0x1F, 0x05, 0x14, 0x22, 0x21, 0x20, 0x04, 0x13, 0x02, 0x23,
    0x09, 0x07, 0x07, 0x67, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x21, 0x83, 0x01, 0x00, 0x00, 0x28,
    0x3C, 0x80, 0xA0, 0x70, 0xB0, 0x23, 0x40, 0x30, 0x20, 0x36, 0x00, 0x0F, 0x28, 0x21, 0x00, 0x00,
    0x1A, 0x66, 0x21, 0x56, 0xAA, 0x51, 0x00, 0x1E, 0x30, 0x46, 0x8F, 0x33, 0x00, 0x0F, 0x28, 0x21,
    0x00, 0x00, 0x1E, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0x0F,
    0x28, 0x21, 0x00, 0x00, 0x1E, 0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E, 0x28, 0x55,
    0x00, 0x0F, 0x28, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDC,
};

namespace {

// The one device that every init call fills and returns. A failed initialisation still returns it,
// with bInit left at 0.
it6616_dev g_it6616;

// ---- Waits.

std::atomic<it6616_sleep_fn> g_sleepHook{nullptr};

// With a hook installed, every driver wait goes to it with the same millisecond count instead of
// usleep. The atomic load lets the hook be changed from another thread.
void it6616_sleep(uint32_t ms) {
  const it6616_sleep_fn hook = g_sleepHook.load();
  if (hook != nullptr) {
    hook(ms);
  } else {
    usleep(ms * 1000U);
  }
}

// ---- Register access: one bus device kept open, every access serialised by one mutex.
//
// The lock is recursive so that a multi-access sequence (a read-modify-write, a run of reads
// in register bank 2) holds the bus from its first access to its last: the connection watch,
// which reads bank-0 registers every 5 ms from its own thread, never lands between them.

std::recursive_mutex g_i2cMutex;
// Bus device handle. It is -1 until the first access opens it, and again after it6616_i2c_release;
// it is only read or written under g_i2cMutex.
int g_i2cFd = -1;

using BusHold = std::lock_guard<std::recursive_mutex>;

// Opens the bus on first use and selects the 7-bit address before every transfer (8-bit 0x98
// becomes 0x4C). Returns true on success; a failed read also leaves *value at 0.
bool i2c_access(uint8_t addr8, uint8_t reg, bool read, uint8_t* value) {
  BusHold lock(g_i2cMutex);
  if (g_i2cFd < 0) {
    g_i2cFd = platform::I2cOpen(I2C_BUS);
    if (g_i2cFd < 0) {
      char dev[32];
      std::snprintf(dev, sizeof dev, "/dev/i2c-%u", I2C_BUS);
      MAIN_LOG("[%s]: Open %s error!\n", dev);
      return false;
    }
  }
  const uint8_t addr7 = static_cast<uint8_t>(addr8 >> 1);
  if (platform::I2cSetSlave(g_i2cFd, addr7) != 0) {
    MAIN_LOG("[%s]: CMD_SET_I2C_SLAVE error!\n");
    return false;
  }
  if (read) {
    if (platform::I2cReadReg(g_i2cFd, addr7, reg, value) != 0) {
      *value = 0;
      MAIN_LOG("[%s]: CMD_I2C_READ error!\n");
      MAIN_LOG("[%s]: i2c address:0x%02x Read ERROR Read Reg[0x%02x]= 0x%02x\n", addr8, reg, *value);
      return false;
    }
    return true;
  }
  return platform::I2cWriteReg(g_i2cFd, addr7, reg, *value) == 0;
}

// A failed read is logged and returns 0, so a caller testing bits sees them all clear.
uint8_t i2c_read(uint8_t addr8, uint8_t reg) {
  uint8_t value = 0;
  if (!i2c_access(addr8, reg, true, &value)) {
    MAIN_LOG("[%s]: ERROR: i2c_read %02x %02x\r\n", addr8, reg);
    return 0;
  }
  return value;
}

// A failed write is only logged; the caller carries on.
void i2c_write(uint8_t addr8, uint8_t reg, uint8_t value) {
  if (!i2c_access(addr8, reg, false, &value)) {
    MAIN_LOG("[%s]: ERROR: i2c_write %02x %02x %02x\r\n", addr8, reg, value);
  }
}

// Read-modify-write: new = (value & mask) | (old & ~mask).
void i2c_set(uint8_t addr8, uint8_t reg, uint8_t mask, uint8_t value) {
  // The lock keeps the read and the write of one register together against the other thread. With
  // mask 0xFF the read is skipped. Example: mask 0x07, value 0x02 and old 0xF5 give 0x02 | 0xF0 =
  // 0xF2.
  BusHold lock(g_i2cMutex);
  uint8_t next = value & mask;
  if (mask != 0xFF) next |= static_cast<uint8_t>(i2c_read(addr8, reg) & ~mask);
  i2c_write(addr8, reg, next);
}

uint8_t hdmi_rd(uint8_t reg) { return i2c_read(ADDR_HDMI, reg); }
void hdmi_wr(uint8_t reg, uint8_t v) { i2c_write(ADDR_HDMI, reg, v); }
void hdmi_set(uint8_t reg, uint8_t mask, uint8_t v) { i2c_set(ADDR_HDMI, reg, mask, v); }
uint8_t mipi_rd(uint8_t reg) { return i2c_read(ADDR_MIPI, reg); }
void mipi_wr(uint8_t reg, uint8_t v) { i2c_write(ADDR_MIPI, reg, v); }
void mipi_set(uint8_t reg, uint8_t mask, uint8_t v) { i2c_set(ADDR_MIPI, reg, mask, v); }
// Only the low three bits select the bank; the other bits of H_BANK are kept.
void hdmi_bank(uint8_t bank) { hdmi_set(H_BANK, 0x07, bank); }

// A sequence of accesses in another register bank: holds the bus throughout and always
// returns to bank 0, trying the switch back once more when the chip did not acknowledge it
// (a bank left selected would misdirect every later access of every thread).
class BankedSequence {
 public:
  // The lock is taken in the member initialiser, before the bank switch, so no other thread's
  // access can fall into the other bank.
  explicit BankedSequence(uint8_t bank) : lock_(g_i2cMutex) { hdmi_bank(bank); }
  ~BankedSequence() {
    // Two attempts; a failed read or write moves on to the next try, and if both fail only the log
    // remains. lock_ is released after this body, so the restore happens while the bus is still
    // held.
    for (int attempt = 0; attempt < 2; ++attempt) {
      uint8_t v = 0;
      if (!i2c_access(ADDR_HDMI, H_BANK, true, &v)) continue;
      v = static_cast<uint8_t>(v & ~0x07);
      if (i2c_access(ADDR_HDMI, H_BANK, false, &v)) return;
    }
    MAIN_LOG("[%s]: it6616 register bank not restored\n");
  }
  BankedSequence(const BankedSequence&) = delete;
  BankedSequence& operator=(const BankedSequence&) = delete;

 private:
  BusHold lock_;
};

// Low byte from reg, high byte from reg + 1, masked to the counter width. With 13 bits, high 0xE8
// and low 0x98 give 0xE898 & 0x1FFF = 0x0898 = 2200.
uint32_t hdmi_rd16(uint8_t reg, uint32_t bits) {
  const uint32_t v = hdmi_rd(reg) | (static_cast<uint32_t>(hdmi_rd(static_cast<uint8_t>(reg + 1))) << 8);
  return v & ((1U << bits) - 1U);
}

// ---- Vendor tables (register, mask, value).

struct it6616_reg_entry {
  uint8_t u8Reg;
  uint8_t u8Mask;
  uint8_t u8Value;
};

// Receiver initialisation: bank 0, pending interrupts cleared, PHY on, colour conversion off,
// audio off until a signal arrives, hot-plug low while the EDID is loaded.
constexpr it6616_reg_entry RX_INIT_TABLE[] = {
    {H_BANK, 0x07, 0x00},     {H_PWR, 0x01, 0x01},   {H_CSC, 0x03, CSC_BYPASS},
    {H_AUDIO, 0x01, 0x00},    {H_HPD, 0x01, 0x00},   {H_EDID_CTRL, 0xFF, EDID_RAM_OFF},
    {H_INT0, 0xFF, 0xFF},     {H_INT1, 0xFF, 0xFF},  {H_INT2, 0xFF, 0xFF},
    {H_INT3, 0xFF, 0xFF},     {H_INT4, 0xFF, 0xFF},  {H_INT5, 0xFF, 0xFF},
    {H_INT6, 0xFF, INT6_NEW_AVI},
};

// Initial LP command sequence of the transmitter (LP-11 stop state, then LP-00 bridge).
constexpr uint8_t MIPI_LP_CMD[] = {0x03, 0x03, 0x00, 0x03};

// Bus configuration entries: per (lanes, data type) the PLL setting (prediv << 5 | plldiv) for
// pixel clocks above 200 MHz, above 100 MHz, and the low one. The MIPI byte clock
// pclk x (1 + plldiv) / 2 / (prediv + 1) carries the data type's bits over the lanes.
struct it6616_bus_cfg {
  uint8_t u8Lanes;
  uint8_t u8DataType;
  uint8_t au8Pll[3];
};
// Example for two lanes of DT_YUV422_8 at 148500 kHz: the middle entry (1 << 5) | 3 gives 148500 x
// 4 / 2 / 2 = 148500 kHz.
constexpr it6616_bus_cfg MIPI_BUS_CFG[] = {
    {1, DT_YUV422_8, {(2 << 5) | 11, (1 << 5) | 7, 3}},
    {2, DT_YUV422_8, {(2 << 5) | 5, (1 << 5) | 3, 1}},
    {4, DT_YUV422_8, {(2 << 5) | 2, (1 << 5) | 1, 0}},
    {1, DT_RGB888, {(2 << 5) | 17, (1 << 5) | 11, 5}},
    {2, DT_RGB888, {(2 << 5) | 8, (1 << 5) | 5, 2}},
    {4, DT_RGB888, {(2 << 5) | 4, (1 << 5) | 2, 1}},
};

// Returns the first entry matching both lane count and data type. Any other combination gives
// nullptr, which it6616_mipi_compute turns into -1.
const it6616_bus_cfg* find_bus_cfg(uint8_t lanes, uint8_t dt) {
  for (const auto& e : MIPI_BUS_CFG) {
    if (e.u8Lanes == lanes && e.u8DataType == dt) return &e;
  }
  return nullptr;
}

// ---- EDID.

void it6616_load_edid(it6616_dev* dev) {
  const uint8_t* e = dev->au8Edid;
  // The EDID RAM is opened for writes, every byte from 0 to 255 is written to ADDR_EDID, and the
  // RAM is closed again.
  hdmi_wr(H_EDID_CTRL, EDID_RAM_ON);
  for (uint32_t i = 0; i < 256; ++i) i2c_write(ADDR_EDID, static_cast<uint8_t>(i), e[i]);
  hdmi_wr(H_EDID_CTRL, EDID_RAM_OFF);

  // The chip substitutes the physical address and both checksums when it serves the EDID.
  // Without a vendor block the offset is 0 so that no address of an earlier EDID is applied.
  it6616_edid_regs r{};
  it6616_edid_compute_regs(e, &r);
  hdmi_wr(H_PA_OFFSET, r.u8PaOffset);
  hdmi_wr(H_PA_AB, r.u8PaAB);
  hdmi_wr(H_PA_CD, r.u8PaCD);
  hdmi_wr(H_EDID_SUM0, r.u8Sum0);
  hdmi_wr(H_EDID_SUM1, r.u8Sum1);
  // Setting and then clearing EDID_UPD_LATCH makes the chip take the five values just written.
  hdmi_set(H_EDID_UPD, EDID_UPD_LATCH, EDID_UPD_LATCH);
  hdmi_set(H_EDID_UPD, EDID_UPD_LATCH, 0);
  MAIN_LOG("[%s]: it6616 edid loaded, pa offset 0x%02x\n", r.u8PaOffset);
}

// ---- Measurements.

void it6616_calibrate_refclk(it6616_dev* dev) {
  uint32_t sum = 0;
  for (int i = 0; i < 5; ++i) {
    // Bit 7 of H_REFCNT_CTRL is held set for the wait and cleared after the 24-bit count has been
    // read.
    hdmi_set(H_REFCNT_CTRL, 0x80, 0x80);
    it6616_sleep(100);
    const uint32_t count = hdmi_rd(H_REFCNT0) | (static_cast<uint32_t>(hdmi_rd(H_REFCNT0 + 1)) << 8) |
                           (static_cast<uint32_t>(hdmi_rd(H_REFCNT0 + 2)) << 16);
    hdmi_set(H_REFCNT_CTRL, 0x80, 0x00);
    sum += count;
  }
  // The five counts are summed, and the divisions assume each count covers its 100 ms wait. At 27
  // MHz each count is 2,700,000 and the sum is 13,500,000, giving 27000 kHz, with 27 written to
  // the low six bits of H_REFCLK_MHZ.
  dev->u32RefClkKhz = sum / 500;
  hdmi_set(H_REFCLK_MHZ, 0x3F, static_cast<uint8_t>(sum / 500000));
  MAIN_LOG("[%s]: it6616 reference clock %u kHz\n", dev->u32RefClkKhz);
}

constexpr int PCLK_READINGS = 10;
constexpr int PCLK_ROUNDS = 3;  // rounds of ten readings before the clock is taken as absent

void it6616_measure_clocks(it6616_dev* dev) {
  uint32_t sum = 0;
  uint32_t n = 0;
  // Nonzero readings are kept and zero ones dropped. Another round of ten runs only while no
  // reading has been nonzero, so the wait is 100 to 300 ms. Each count relates 512 pixel clocks to
  // the reference: one reading of 93 at 27000 kHz gives 27000 x 512 / 93 = 148645 kHz, and no
  // readings give 0.
  for (int round = 0; round < PCLK_ROUNDS && n == 0; ++round) {
    for (int i = 0; i < PCLK_READINGS; ++i) {
      const uint32_t count = hdmi_rd16(H_PCLK_CNT, 12);
      if (count != 0) {
        sum += count;
        ++n;
      }
      it6616_sleep(10);
    }
  }
  // Average of the readings, kept in full precision: ref x 512 x n / sum.
  dev->u32PclkKhz = sum == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(dev->u32RefClkKhz) * 512 * n / sum);
  // The TMDS clock comes from one reading on the same scale; a zero count gives 0 kHz.
  const uint32_t tmds = hdmi_rd16(H_TMDS_CNT, 12);
  dev->u32TmdsClkKhz = tmds == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(dev->u32RefClkKhz) * 512 / tmds);
  MAIN_LOG("[%s]: it6616 pclk %u kHz, tmds clk %u kHz\n", dev->u32PclkKhz, dev->u32TmdsClkKhz);
}

// Timing from the measurement registers 0x98-0xAA (reading 0x98 latches them).
void hdmi_rx_get_video_info(it6616_dev* dev) {
  it6616_timing& t = dev->stTiming;
  // Read first so the measurement registers are latched before the totals. Bit 1 means interlaced;
  // bits 2 and 3 are the sync polarities.
  const uint8_t st = hdmi_rd(H_VID_STATUS);
  t.interlaced = (st & 0x02) != 0;
  t.h_pol = (st & 0x04) != 0;
  t.v_pol = (st & 0x08) != 0;
  // Horizontal counters are 13 bits wide (up to 8191) and vertical ones 12 bits (up to 4095). The
  // vertical front porch and sync width are single bytes.
  t.h_total = hdmi_rd16(H_HTOTAL, 13);
  t.h_active = hdmi_rd16(H_HACTIVE, 13);
  t.h_front_porch = hdmi_rd16(H_HFP, 13);
  t.h_sync_w = hdmi_rd16(H_HSYNC, 13);
  t.v_total = hdmi_rd16(H_VTOTAL, 12);
  t.v_active = hdmi_rd16(H_VACTIVE, 12);
  t.v_front_porch = hdmi_rd(H_VFP);
  t.v_sync_w = hdmi_rd(H_VSYNC);
  // Porches that do not fit the totals (a chip between two measurements) read as 0.
  const uint32_t hused = t.h_active + t.h_front_porch + t.h_sync_w;
  // The back porch is what the total leaves: 2200 - (1920 + 88 + 44) = 148. A sum at or above the
  // total gives 0.
  t.h_back_porch = t.h_total > hused ? t.h_total - hused : 0;
  const uint32_t vused = t.v_active + t.v_front_porch + t.v_sync_w;
  t.v_back_porch = t.v_total > vused ? t.v_total - vused : 0;
  t.pclk = dev->u32PclkKhz;
  const uint64_t frame = static_cast<uint64_t>(t.h_total) * t.v_total;
  // Rounded: a measured 148.49 MHz at 2200 x 1125 is a 60 Hz source, not 59 Hz.
  t.frame_rate = frame == 0 ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(t.pclk) * 1000 + frame / 2) / frame);
  MAIN_LOG("[%s]: it6616 timing %ux%u%s total %ux%u fps %u\n", t.h_active, t.v_active, t.interlaced ? "i" : "p",
           t.h_total, t.v_total, t.frame_rate);
}

void it6616_measure_mipi_clocks(it6616_dev* dev) {
  // 12-bit byte-clock count, on the same scale as the other counters: ref x 512 / count.
  const uint32_t count = static_cast<uint32_t>(mipi_rd(M_BCLK_CNT)) | ((mipi_rd(M_BCLK_CNT + 1) & 0x0FU) << 8);
  dev->u32MipiByteClkKhz =
      count == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(dev->u32RefClkKhz) * 512 / count);
  const uint32_t bpp = dev->u8DataType == DT_RGB888 ? 24 : 16;
  // Pixel clock the lanes carry is byte clock x active lanes x 8 / bits per pixel, e.g. 74250 x 2
  // x 8 / 16 = 74250 kHz. Any data type other than DT_RGB888 counts as 16 bits.
  dev->u32MipiPclkKhz = dev->u32MipiByteClkKhz * dev->u8LanesActive * 8 / bpp;
  MAIN_LOG("[%s]: it6616 mipi byte clk %u kHz, pixel clk %u kHz\n", dev->u32MipiByteClkKhz, dev->u32MipiPclkKhz);
}

// ---- Colour handling.

void it6616_set_csc(it6616_dev* dev, uint8_t csc) {
  // The stored value and the low two bits of H_CSC are written together, so u8Csc matches the
  // chip.
  dev->u8Csc = csc;
  hdmi_set(H_CSC, 0x03, csc);
}

// Returns to no AVI information and no conversion. Called when the input clock changes and when
// the input turns out to be DVI.
void it6616_reset_color(it6616_dev* dev) {
  dev->u8AviColorSpace = 0;
  dev->u8AviColorimetry = 0;
  dev->u8AviVic = 0;
  dev->u8AviPixelRep = 0;
  it6616_set_csc(dev, CSC_BYPASS);
}

// CTA-861 video codes taken as standard definition. RGB input without colorimetry in one of them
// is converted with BT.601.
bool vic_is_sd(uint8_t vic) {
  switch (vic) {
    case 2: case 3: case 6: case 7: case 17: case 18: case 21: case 22:
      return true;
    default:
      return false;
  }
}

void it6616_read_avi(it6616_dev* dev) {
  uint8_t f[B2_AVI_LEN];
  {
    // The scope ends before parsing, so bank 0 is back and the bus is free again before H_CSC is
    // written below.
    const BankedSequence bank2(2);
    for (uint8_t i = 0; i < B2_AVI_LEN; ++i) f[i] = hdmi_rd(static_cast<uint8_t>(B2_AVI_TYPE + i));
  }
  // type, version, length, checksum, PB1..PB13
  const uint32_t len = f[2];
  // Needs type 0x82 and a payload of 5 to 13 bytes. The minimum of 5 guarantees that PB1 to PB5,
  // read below, exist.
  if (f[0] != 0x82 || len < 5 || len > 13) {
    MAIN_LOG("[%s]: it6616 AVI infoframe invalid header %02x %02x %02x\n", f[0], f[1], f[2]);
    return;
  }
  // Header, checksum and payload must sum to a multiple of 256. On any mismatch the previous
  // colour state and conversion stay as they were.
  uint32_t sum = f[0] + f[1] + f[2] + f[3];
  for (uint32_t i = 0; i < len; ++i) sum += f[4 + i];
  if ((sum & 0xFF) != 0) {
    MAIN_LOG("[%s]: it6616 AVI infoframe checksum error\n");
    return;
  }
  const uint8_t* pb = &f[4];  // pb[0] is PB1
  // PB1 bits 6-5 give the colour space, PB2 bits 7-6 the colorimetry, PB4 the VIC (only 7 bits
  // below version 3), and the low nibble of PB5 the pixel repetition.
  dev->u8AviColorSpace = (pb[0] >> 5) & 0x03;
  dev->u8AviColorimetry = (pb[1] >> 6) & 0x03;
  dev->u8AviVic = f[1] >= 3 ? pb[3] : (pb[3] & 0x7F);
  dev->u8AviPixelRep = pb[4] & 0x0F;
  MAIN_LOG("[%s]: it6616 AVI color space %u colorimetry %u vic %u repetition %u\n", dev->u8AviColorSpace,
           dev->u8AviColorimetry, dev->u8AviVic, dev->u8AviPixelRep);
  // YCbCr input passes through. RGB gets BT.601 when flagged so, or when unflagged with an SD VIC;
  // otherwise it gets BT.709.
  if (dev->u8AviColorSpace != 0) {
    it6616_set_csc(dev, CSC_BYPASS);
  } else if (dev->u8AviColorimetry == 1 || (dev->u8AviColorimetry == 0 && vic_is_sd(dev->u8AviVic))) {
    it6616_set_csc(dev, CSC_RGB2YUV_601);
  } else {
    it6616_set_csc(dev, CSC_RGB2YUV_709);
  }
}

// ---- MIPI transmitter.

void it6616_mipi_initial(it6616_dev* dev) {
  // The output is switched off first, so nothing is sent while bus type, data type and LP timing
  // change. Pending transmitter interrupts are cleared at the end.
  mipi_wr(M_CTRL, M_CTRL_OFF);
  mipi_set(M_PHY, 0x01, 0x01);
  mipi_set(M_BUS, 0x01, dev->u8BusType);
  mipi_wr(M_DTYPE, dev->u8DataType);
  mipi_wr(M_LPX, dev->u8LpCount);
  mipi_wr(M_HS_PREP, dev->u8HsPrepCount);
  mipi_set(M_CLKCFG, 0x10, dev->bContClock ? 0x10 : 0x00);
  if (dev->bSendLpCmd) {
    // Each byte of MIPI_LP_CMD goes to the same register, in order.
    for (uint8_t b : MIPI_LP_CMD) mipi_wr(M_LPCMD, b);
  }
  mipi_wr(M_INT0, 0xFF);
  mipi_wr(M_INT1, 0xFF);
  MAIN_LOG("[%s]: mipi_initial chip:0x%02x\n", mipi_rd(M_ID));
}

void it6616_check_mipi_format(it6616_dev* dev) {
  // Rewrites bus type and data type only when their read-back differs from the device state; no
  // other transmitter setting is checked.
  if (mipi_rd(M_DTYPE) != dev->u8DataType || (mipi_rd(M_BUS) & 0x01) != dev->u8BusType) {
    MAIN_LOG("[%s]: it6616 mipi format restored\n");
    mipi_set(M_BUS, 0x01, dev->u8BusType);
    mipi_wr(M_DTYPE, dev->u8DataType);
  }
}

// Muting always turns the output off. Unmuting turns it on only while sync is present; otherwise
// the sync handler enables it later.
void it6616_av_mute_handler(it6616_dev* dev, int mute) {
  dev->bAvMute = mute;
  MAIN_LOG("[%s]: it6616 AV mute %s\n", mute ? "on" : "off");
  if (mute) {
    it6616_disable_mipi(dev);
  } else if (dev->bScdt) {
    it6616_enable_mipi(dev);
  }
}

void it6616_hpd_for_5v(it6616_dev* dev) {
  // The decoder reset is pulsed, then hot-plug follows the 5 V status: high with power, low
  // without.
  hdmi_set(H_RST, RST_DECODER, RST_DECODER);
  hdmi_set(H_RST, RST_DECODER, 0);
  const bool power = (hdmi_rd(H_STATUS) & STATUS_PWR5V) != 0;
  MAIN_LOG("[%s]: it6616 5V %s\n", power ? "on" : "off");
  it6616_set_hpd(dev, power ? 1 : 0);
}

void it6616_scdt_handler(it6616_dev* dev) {
  const bool scdt = (hdmi_rd(H_SYS) & SYS_SCDT) != 0;
  dev->bScdt = scdt ? 1 : 0;
  // On lost sync the output goes off and nothing is measured, so the timing keeps its last values.
  if (!scdt) {
    MAIN_LOG("[%s]: it6616 sync lost\n");
    it6616_disable_mipi(dev);
    return;
  }
  MAIN_LOG("[%s]: it6616 sync detected\n");
  // The output stays off during the clock and timing measurement and the 400 ms wait. It is
  // configured from the new pixel clock only after the MIPI format check.
  it6616_disable_mipi(dev);
  it6616_measure_clocks(dev);
  hdmi_rx_get_video_info(dev);
  // The colour conversion is chosen from the timing here: 720 x 480 progressive gets BT.601,
  // anything else BT.709. Audio is enabled only in HDMI mode.
  if (!dev->bHdmiMode) {
    const bool sd = dev->stTiming.h_active == 720 && dev->stTiming.v_active == 480 && !dev->stTiming.interlaced;
    it6616_set_csc(dev, sd ? CSC_RGB2YUV_601 : CSC_RGB2YUV_709);
  }
  hdmi_set(H_AUDIO, 0x01, dev->bHdmiMode ? 0x01 : 0x00);
  it6616_sleep(400);
  it6616_check_mipi_format(dev);
  it6616_enable_mipi(dev);
}

void it6616_event_handler(it6616_dev* dev) {
  // Bank 0 is selected first, since every status register read below lives there.
  hdmi_bank(0);
  // Each status register's set bits are written back right after it is read. The handlers below
  // act on these copies, so the order of the checks decides the order of the reactions.
  const uint8_t int0 = hdmi_rd(H_INT0);
  if (int0) hdmi_wr(H_INT0, int0);
  const uint8_t int1 = hdmi_rd(H_INT1);
  if (int1) hdmi_wr(H_INT1, int1);
  const uint8_t int2 = hdmi_rd(H_INT2);
  if (int2) hdmi_wr(H_INT2, int2);
  const uint8_t int3 = hdmi_rd(H_INT3);
  if (int3) hdmi_wr(H_INT3, int3);
  const uint8_t int4 = hdmi_rd(H_INT4);
  if (int4) hdmi_wr(H_INT4, int4);
  const uint8_t int5 = hdmi_rd(H_INT5);
  if (int5) hdmi_wr(H_INT5, int5);
  const uint8_t int6 = hdmi_rd(H_INT6);
  // Bit 7 of H_INT6 is never written back.
  if (int6 & 0x7F) hdmi_wr(H_INT6, static_cast<uint8_t>(int6 & 0x7F));
  const uint8_t mint0 = mipi_rd(M_INT0);
  if (mint0) mipi_wr(M_INT0, mint0);
  const uint8_t mint1 = mipi_rd(M_INT1);
  if (mint1) mipi_wr(M_INT1, mint1);

  if (int0 & INT0_PWR5V_CHG) it6616_hpd_for_5v(dev);
  if (int0 & INT0_CLK_OFF) MAIN_LOG("[%s]: it6616 rx clock off\n");
  // A clock change drops the AVI-derived state. An unstable clock also clears HDMI mode until the
  // next mode change.
  if (int0 & INT0_CLK_CHG) {
    const bool stable = (hdmi_rd(H_SYS) & SYS_CLK_STABLE) != 0;
    MAIN_LOG("[%s]: it6616 input clock %s\n", stable ? "stable" : "unstable");
    it6616_reset_color(dev);
    if (!stable) dev->bHdmiMode = 0;
  }
  if (int0 & INT0_MODE_CHG) {
    dev->bHdmiMode = (hdmi_rd(H_STATUS) & STATUS_HDMI_MODE) ? 1 : 0;
    MAIN_LOG("[%s]: it6616 %s mode\n", dev->bHdmiMode ? "HDMI" : "DVI");
    if (!dev->bHdmiMode) it6616_reset_color(dev);
  }
  if (int0 & INT0_ECC_ERR) {
    MAIN_LOG("[%s]: it6616 ECC error\n");
    hdmi_set(H_RST, RST_DECODER, RST_DECODER);
    hdmi_set(H_RST, RST_DECODER, 0);
  }
  if (int1) MAIN_LOG("[%s]: it6616 int1 0x%02x\n", int1);
  if (int2) MAIN_LOG("[%s]: it6616 int2 0x%02x\n", int2);
  if (int3 & INT3_AUTH_START) MAIN_LOG("[%s]: it6616 HDCP authentication start\n");
  if (int3 & INT3_AUTH_DONE) MAIN_LOG("[%s]: it6616 HDCP authentication done\n");
  if (int3 & INT3_ENC_CHG) {
    dev->bHdcpEnc = (hdmi_rd(H_HDCP) & HDCP_ENCRYPTED) ? 1 : 0;
    MAIN_LOG("[%s]: it6616 HDCP encryption %s\n", dev->bHdcpEnc ? "on" : "off");
  }
  if (int3 & INT3_ENC_OFF) {
    dev->bHdcpEnc = 0;
    MAIN_LOG("[%s]: it6616 HDCP off\n");
  }
  if (int6 & INT6_VID_CHG) {
    MAIN_LOG("[%s]: it6616 video parameters changed\n");
    // A sync change in the same step measures below; one measurement (100 ms) is enough.
    if (!(int4 & INT4_SCDT_CHG)) {
      it6616_measure_clocks(dev);
      hdmi_rx_get_video_info(dev);
    }
  }
  if (int6 & INT6_NEW_AVI) it6616_read_avi(dev);
  if (int4 & INT4_AUD_FIFO_ERR) {
    MAIN_LOG("[%s]: it6616 audio fifo error\n");
    hdmi_set(H_RST, RST_AUDIO, RST_AUDIO);
    hdmi_set(H_RST, RST_AUDIO, 0);
  }
  if (int4 & (INT4_AVMUTE_SET | INT4_AVMUTE_CLR)) {
    // Acted on only when the level differs from the stored one; a set and clear in one pass that
    // leaves the level unchanged does nothing.
    const int mute = (hdmi_rd(H_AVMUTE) & AVMUTE_ON) ? 1 : 0;
    if (mute != dev->bAvMute) it6616_av_mute_handler(dev, mute);
  }
  // The sync change is handled after the AVI and mute checks, so its enable decision sees their
  // results.
  if (int4 & INT4_SCDT_CHG) it6616_scdt_handler(dev);
  // Colour depth is bits 7-4 of H_VID_STATUS times 6, e.g. 4 gives 24 bits; it is only logged.
  if (int5 & INT5_DEPTH_DET) MAIN_LOG("[%s]: it6616 color depth %d bits\n", (hdmi_rd(H_VID_STATUS) >> 4) * 6);
  if (mint0) MAIN_LOG("[%s]: it6616 mipi int0 0x%02x\n", mint0);
  if (mint1 & M_INT1_STABLE_CHG) {
    const bool stable = (mipi_rd(M_STATUS) & M_STATUS_STABLE) != 0;
    dev->bMipiStable.store(stable ? 1 : 0);
    MAIN_LOG("[%s]: it6616 mipi video %s\n", stable ? "stable" : "unstable");
    // When the output becomes stable, the MIPI clocks are measured and the input timing is read
    // again.
    if (stable) {
      it6616_measure_mipi_clocks(dev);
      hdmi_rx_get_video_info(dev);
    }
  }
}

// Restores the same defaults as the member initialisers. au8Edid and u32EdidLen are left to the
// caller.
void it6616_reset_context(it6616_dev* dev) {
  dev->bInit = 0;
  dev->u8Rev = 0;
  dev->bHdmiMode = dev->bScdt = dev->bHdcpEnc = dev->bAvMute = 0;
  dev->u8ColorDepth = 24;
  dev->u8AviColorSpace = dev->u8AviColorimetry = dev->u8AviVic = dev->u8AviPixelRep = 0;
  dev->u8Csc = CSC_BYPASS;
  dev->u32RefClkKhz = dev->u32TmdsClkKhz = dev->u32PclkKhz = 0;
  dev->u32MipiByteClkKhz = dev->u32MipiPclkKhz = 0;
  dev->stTiming = {};
  dev->u8BusType = 0;
  dev->u8DataType = DT_YUV422_8;
  dev->u8Lanes = 2;
  dev->u8LanesActive = 2;
  dev->bAutoLaneReduce = 0;
  dev->bPnSwap = dev->bLaneSwap = dev->bPclkInv = 0;
  dev->bMclkInv = 1;
  dev->u8LpCount = 3;
  dev->u8HsPrepCount = 1;
  dev->bContClock = 1;
  dev->bSendLpCmd = 1;
  dev->bMipiEnabled.store(0);
  dev->bMipiStable.store(0);
}

int it6616_initial_by_edid(it6616_dev* dev, const uint8_t* edid, uint32_t length) {
  it6616_reset_context(dev);
  std::memset(dev->au8Edid, 0, sizeof dev->au8Edid);
  // Copies at most 256 bytes and zero-fills the rest, so a 128-byte EDID loads with an empty
  // second half.
  dev->u32EdidLen = std::min<uint32_t>(length, 256);
  std::memcpy(dev->au8Edid, edid, dev->u32EdidLen);

  // The chip ID is checked before any write, so a different chip at the address gets no register
  // writes.
  for (uint8_t i = 0; i < 4; ++i) {
    const uint8_t v = hdmi_rd(static_cast<uint8_t>(H_ID0 + i));
    if (v != CHIP_ID[i]) {
      MAIN_LOG("[%s]: not 6616 reg[0x%02x]=0x%02x\n", i, v);
      MAIN_LOG("[%s]: can not find it6616\n");
      return -1;
    }
  }
  dev->u8Rev = hdmi_rd(H_REV);
  // When bit 6 of H_REV_ALT is set and the revision reads 0xA0, 0x20 is stored instead.
  if ((hdmi_rd(H_REV_ALT) & 0x40) && dev->u8Rev == 0xA0) dev->u8Rev = 0x20;

  // The reference clock is calibrated first because every later clock measurement scales by
  // u32RefClkKhz.
  it6616_calibrate_refclk(dev);
  // The table leaves hot-plug low, so the EDID loaded next is in place before the source is told.
  for (const auto& e : RX_INIT_TABLE) hdmi_set(e.u8Reg, e.u8Mask, e.u8Value);
  hdmi_set(H_VSTABLE, 0x60, 0x60);  // video stable = sync detected and clock stable
  it6616_load_edid(dev);
  it6616_mipi_initial(dev);
  // The source sees the hot-plug once the EDID is in place.
  it6616_set_hpd(dev, (hdmi_rd(H_STATUS) & STATUS_PWR5V) ? 1 : 0);
  // Set only after every step. Only an ID mismatch returns -1 early; write failures along the way
  // are just logged.
  dev->bInit = 1;
  MAIN_LOG("[%s]: it6616 init ok\n");
  return 0;
}

}  // namespace

// ---- Operations.

void it6616_set_sleep_hook(it6616_sleep_fn fn) { g_sleepHook.store(fn); }

// Closes the bus handle under the lock; the next access opens it again.
void it6616_i2c_release() {
  BusHold lock(g_i2cMutex);
  if (g_i2cFd >= 0) platform::I2cClose(g_i2cFd);
  g_i2cFd = -1;
}

it6616_dev* it6616_init_by_edid(const uint8_t* edid, uint32_t length) {
  // A null pointer or zero length falls back to the default EDID. Other lengths pass on and are
  // cut to 256 if longer.
  if (edid == nullptr || length == 0) {
    edid = it6616_default_edid;
    length = sizeof it6616_default_edid;
  }
  if (it6616_initial_by_edid(&g_it6616, edid, length) != 0) MAIN_LOG("[%s]: it6616_initial failed\n");
  return &g_it6616;
}

it6616_dev* it6616_init() { return it6616_init_by_edid(it6616_default_edid, sizeof it6616_default_edid); }

// The mute level is polled before the interrupts, so a mute change is acted on even without its
// interrupt. The event handler then skips it because the stored level already matches.
void it6616_fsm(it6616_dev* dev) {
  if (dev == nullptr) return;
  const int mute = (hdmi_rd(H_AVMUTE) & AVMUTE_ON) ? 1 : 0;
  if (mute != dev->bAvMute) it6616_av_mute_handler(dev, mute);
  it6616_event_handler(dev);
}

bool it6616_get_run(it6616_dev* dev) {
  return dev != nullptr && dev->bMipiEnabled.load() != 0 && dev->bMipiStable.load() != 0;
}

// Copies the last measured timing without reading the chip; the vertical porches are not passed
// on. A null message gives -1 with a log line, a null device gives -1 silently.
int it6616_get_video_msg(it6616_dev* dev, AVSOURCE_VIDEO_MSG_S* pstMsg) {
  if (pstMsg == nullptr) {
    MAIN_LOG("[%s]: pstMsg is NULL\n");
    return -1;
  }
  if (dev == nullptr) return -1;
  const it6616_timing& t = dev->stTiming;
  pstMsg->bsupport = 1;
  pstMsg->u32Vtotal = t.v_total;
  pstMsg->u32Vactive = t.v_active;
  pstMsg->u32Htotal = t.h_total;
  pstMsg->u32Hactive = t.h_active;
  pstMsg->u32HsyncW = t.h_sync_w;
  pstMsg->u32VsyncW = t.v_sync_w;
  pstMsg->u32HBP = t.h_back_porch;
  pstMsg->u32HFP = t.h_front_porch;
  pstMsg->u32PixelClk = t.pclk;
  pstMsg->u32Fps = t.frame_rate;
  pstMsg->u32Interlace = t.interlaced;
  return 0;
}

// Returns the HDCP_ENCRYPTED bit as it sits in H_HDCP, not shifted, read live from the chip. A
// null device gives 0.
int it6616_get_hdcp_status(it6616_dev* dev) {
  if (dev == nullptr) return 0;
  return hdmi_rd(H_HDCP) & HDCP_ENCRYPTED;
}

// Returns 0 while a clock change is pending, and 1 while no sync change is pending; otherwise it
// returns the current sync bit. These interrupt bits are read, not cleared.
int it6616_get_conect_sta(it6616_dev* dev) {
  if (dev == nullptr) return 0;
  const BusHold lock(g_i2cMutex);  // three reads of one moment
  if (hdmi_rd(H_INT0) & INT0_CLK_CHG) return 0;
  if (!(hdmi_rd(H_INT4) & INT4_SCDT_CHG)) return 1;
  return (hdmi_rd(H_SYS) & SYS_SCDT) ? 1 : 0;
}

// The transmitter is switched off before the flag is cleared; it6616_get_run reports false from
// then on.
void it6616_disable_mipi(it6616_dev* dev) {
  if (dev == nullptr) return;
  mipi_wr(M_CTRL, M_CTRL_OFF);
  dev->bMipiEnabled.store(0);
  MAIN_LOG("[%s]: it6616_disable_mipi\n");
}

int it6616_mipi_compute(uint32_t pclk_khz, uint8_t lanes, uint8_t data_type, bool auto_lane_reduce,
                        it6616_mipi_setup* out) {
  const it6616_bus_cfg* cfg = find_bus_cfg(lanes, data_type);
  // Returns -1 for an unknown lane and type pair, a zero pixel clock or no output; nothing is
  // written to out then.
  if (cfg == nullptr || pclk_khz == 0 || out == nullptr) return -1;
  constexpr uint32_t MIN_MCLK_MHZ = 30;
  uint8_t pll = 0;
  uint64_t mclk = 0;
  for (;;) {
    // Band by pixel clock: above 200000 kHz the first entry, above 100000 kHz the second,
    // otherwise the third.
    pll = pclk_khz > 200000 ? cfg->au8Pll[0] : pclk_khz > 100000 ? cfg->au8Pll[1] : cfg->au8Pll[2];
    const uint32_t plldiv = pll & 0x1F;
    const uint32_t prediv = pll >> 5;
    mclk = static_cast<uint64_t>(pclk_khz) * (1 + plldiv) / 2 / (prediv + 1);
    // The loop ends when reduction is off, the clock reaches 30000 kHz, or one lane is left.
    // Example: 27000 kHz on two lanes of DT_YUV422_8 gives 27000 x 2 / 2 = 27000 kHz, too low. One
    // lane with entry 3 then gives 27000 x 4 / 2 = 54000 kHz.
    if (!auto_lane_reduce || mclk >= MIN_MCLK_MHZ * 1000ULL || lanes == 1) break;
    lanes = lanes == 4 ? 2 : 1;
    MAIN_LOG("[%s]: mclk < %d MHz, adjust to lan_num: %d\n", static_cast<int>(MIN_MCLK_MHZ), lanes);
    cfg = find_bus_cfg(lanes, data_type);
    if (cfg == nullptr) return -1;
  }
  const uint32_t prediv = pll >> 5;
  out->u8Lanes = lanes;
  out->u8Pll = pll;
  out->u32MclkKhz = static_cast<uint32_t>(mclk);
  // Inversion is set for a MIPI clock up to 200000 kHz.
  out->u8MclkInv = mclk <= 200000 ? 1 : 0;
  // The PHY window scales with the predivider; with prediv 1, pixel clocks from 20000 to 200000
  // kHz pass.
  out->bPhyOk = pclk_khz >= 10000U * (prediv + 1) && pclk_khz <= 100000U * (prediv + 1);
  // D-PHY counts in byte clocks (one byte clock = 8 unit intervals), one count of margin.
  const uint64_t t_ps = mclk == 0 ? 1 : 1000000000ULL / mclk;
  const uint64_t ui_ps = t_ps / 8;
  const uint64_t prep_zero = (DPHY_PREP_ZERO_NS * 1000ULL + DPHY_PREP_ZERO_UI * ui_ps + t_ps - 1) / t_ps + 1;
  const uint64_t trail_min = std::max<uint64_t>(DPHY_TRAIL_MIN_UI * ui_ps, DPHY_TRAIL_NS * 1000ULL + DPHY_TRAIL_UI * ui_ps);
  const uint64_t trail = (trail_min + t_ps - 1) / t_ps + 1;
  out->u8HsPrepZero = static_cast<uint8_t>(std::min<uint64_t>(prep_zero, 255));
  out->u8HsTrail = static_cast<uint8_t>(std::min<uint64_t>(trail, 255));
  out->u8P2mDelay = static_cast<uint8_t>(std::min<uint64_t>(prep_zero + trail + 3, 255));
  return 0;
}

void it6616_enable_mipi(it6616_dev* dev) {
  if (dev == nullptr) return;
  it6616_mipi_setup s{};
  // A failed computation leaves the output off and bMipiEnabled unchanged. A failed PHY range
  // check is only logged, and setup continues.
  if (it6616_mipi_compute(dev->u32PclkKhz, dev->u8Lanes, dev->u8DataType, dev->bAutoLaneReduce != 0, &s) != 0) {
    MAIN_LOG("[%s]: MPTX PHY setting wrong !!!\n");
    return;
  }
  if (!s.bPhyOk) MAIN_LOG("[%s]: MPTX PHY setting wrong !!!\n");
  dev->u8LanesActive = s.u8Lanes;
  dev->bMclkInv = s.u8MclkInv;
  // Lane field (count - 1) goes in bits 5-4, so 2 lanes give 0x10. P/N swap is bit 1 and lane swap
  // bit 0; mask 0x33 keeps the other bits.
  mipi_set(M_LANES, 0x33,
           static_cast<uint8_t>(((s.u8Lanes - 1) << 4) | (dev->bPnSwap ? 0x02 : 0) | (dev->bLaneSwap ? 0x01 : 0)));
  mipi_set(M_CLKCFG, 0x13,
           static_cast<uint8_t>((dev->bPclkInv ? 0x01 : 0) | (dev->bMclkInv ? 0x02 : 0) | (dev->bContClock ? 0x10 : 0)));
  mipi_wr(M_PLL, s.u8Pll);
  mipi_wr(M_LPX, dev->u8LpCount);
  mipi_wr(M_HS_PREP, dev->u8HsPrepCount);
  mipi_wr(M_HS_PREP_ZERO, s.u8HsPrepZero);
  mipi_wr(M_HS_TRAIL, s.u8HsTrail);
  mipi_wr(M_P2M_DELAY, s.u8P2mDelay);
  MAIN_LOG("[%s]: hs_prepare_zero num: 0x%02x, hs_trail num: 0x%02x, tx_csi_p2m_delay: 0x%02x, mipi CSI TX setting done !!!\n",
           s.u8HsPrepZero, s.u8HsTrail, s.u8P2mDelay);
  // The output is turned on by clearing M_CTRL last, after all timing registers are written, and
  // only then is the flag set.
  mipi_wr(M_CTRL, 0x00);
  dev->bMipiEnabled.store(1);
}

void it6616_set_hpd(it6616_dev* dev, int level) {
  if (dev == nullptr) return;
  // Only bit 0 of H_HPD is changed; any nonzero level drives it high.
  hdmi_set(H_HPD, 0x01, level ? 0x01 : 0x00);
  MAIN_LOG("[%s]: it6616 hpd %s\n", level ? "high" : "low");
}

int it6616_update_edid_data(it6616_dev* dev, const uint8_t* edid, uint32_t length) {
  // Only a full 256-byte EDID is accepted. One identical to the current EDID returns 1 without
  // touching the chip or hot-plug.
  if (dev == nullptr || edid == nullptr || length != 256) return -1;
  if (dev->u32EdidLen == 256 && std::memcmp(dev->au8Edid, edid, 256) == 0) return 1;
  std::memcpy(dev->au8Edid, edid, 256);
  dev->u32EdidLen = 256;
  // Hot-plug stays low during the load and for 1.2 s after it, then goes high so the source reads
  // the new EDID.
  it6616_set_hpd(dev, 0);
  it6616_load_edid(dev);
  it6616_sleep(1200);
  it6616_set_hpd(dev, 1);
  return 0;
}

int it6616_read_edid(it6616_dev* dev, uint8_t* out, uint32_t length) {
  if (dev == nullptr || out == nullptr) return -1;
  // Copies from the driver's own copy, not from the chip, and returns the byte count, at most 256.
  // Bytes past the length given at init read as 0.
  const uint32_t n = std::min<uint32_t>(length, 256);
  std::memcpy(out, dev->au8Edid, n);
  return static_cast<int>(n);
}

int it6616_edid_compute_regs(const uint8_t* edid, it6616_edid_regs* out) {
  if (edid == nullptr || out == nullptr) return -1;
  *out = {};
  // The physical address: bytes 4-5 of the first CTA-861 HDMI vendor block (OUI 00-0C-03)
  // among the data blocks of the extension. Every offset stays inside the data-block area.
  uint32_t pa = 0;
  if (const uint8_t* ext = EDID_CtaExtension(edid, 256); ext != nullptr) {
    for (EDID_CtaCursor c(ext); c.Valid(); c.Next()) {
      const uint8_t* p = c.Payload();
      // Tag 3 marks a vendor block; a length of at least 5 guarantees both address bytes after the
      // three OUI bytes exist.
      if (c.Tag() == 3 && c.Len() >= 5 && p[0] == 0x03 && p[1] == 0x0C && p[2] == 0x00) {
        // The offset is the absolute EDID index: extension start + block offset + 4, e.g. 128 + 4
        // + 4 = 136, with the address at 136 and 137.
        pa = static_cast<uint32_t>(ext - edid) + static_cast<uint32_t>(c.Offset()) + 4;
        break;
      }
    }
  }
  // The sums cover bytes 0-126 and 128-254, leaving out the two checksum bytes themselves.
  uint32_t sum0 = 0;
  for (uint32_t i = 0; i < 127; ++i) sum0 += edid[i];
  uint32_t sum1 = 0;
  for (uint32_t i = 128; i < 255; ++i) {
    if (pa != 0 && (i == pa || i == pa + 1)) continue;  // the chip adds the port's own address
    sum1 += edid[i];
  }
  out->u8PaOffset = static_cast<uint8_t>(pa);
  // Without a vendor block, the offset and both address bytes are 0.
  out->u8PaAB = pa != 0 ? edid[pa] : 0;
  out->u8PaCD = pa != 0 ? edid[pa + 1] : 0;
  // Each checksum makes its block sum to a multiple of 256: a low byte of 0x3C gives 0xC4, and a
  // low byte of 0 gives 0x100, which the cast turns into 0.
  out->u8Sum0 = static_cast<uint8_t>(0x100 - (sum0 & 0xFF));
  out->u8Sum1 = static_cast<uint8_t>(0x100 - (sum1 & 0xFF));
  return 0;
}
