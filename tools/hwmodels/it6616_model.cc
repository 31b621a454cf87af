/*
 * Simulates the receiver's three I2C targets, together with the source that drives them. These are
 * an HDMI register file of eight banks that share registers below 0x10, a MIPI transmitter
 * register file and a 256-byte EDID RAM. Every public method takes the one mutex, and the helpers
 * assume it is held. A connect, with 5 V present and the host's hot-plug bit high, parses the
 * presented EDID; ChooseAndSend then picks a timing, and UpdateSignal turns the change into
 * status, interrupt and measurement registers before UpdateMipiStable re-derives MIPI stability. A
 * timing change while signalling waits in resume_ until the host clears the sync-change interrupt,
 * then lands at the next bus access.
 */
#include "tools/hwmodels/it6616_model.h"

#include <cmath>
#include <cstring>

#include "hdmi/it6616_regs.h"

namespace hwmodels {

using namespace it6616reg;

namespace {

// This value is loaded into M_ID by every reset, and host writes to M_ID are ignored.
constexpr uint8_t MIPI_CHIP_ID = 0xC1;
// Caps lpCommands_; once it is full, further M_LPCMD bytes are acknowledged but not recorded.
constexpr size_t MAX_LP_COMMANDS = 1024;

// Stores a little-endian pair: 0x0ABC puts 0xBC at reg and 0x0A at reg + 1.
void Put16(uint8_t* regs, uint8_t reg, uint32_t v) {
  regs[reg] = static_cast<uint8_t>(v);
  regs[reg + 1] = static_cast<uint8_t>(v >> 8);
}

// These four VIC codes make LoadAvi mark BT.601 and 4:3; every other code gets BT.709 and 16:9.
bool IsSdVic(uint8_t vic) { return vic == 2 || vic == 3 || vic == 17 || vic == 18; }

}  // namespace

// The constructor calls ResetLocked directly, since the object is still under construction.
It6616Model::It6616Model(uint32_t refClkKhz) : refClkKhz_(refClkKhz) { ResetLocked(); }

void It6616Model::Reset() {
  std::lock_guard<std::mutex> lock(m_);
  ResetLocked();
}

// Resets the chip's registers and chip-side state only. power5V_, requested_, hdcp_, avMute_,
// ignoreEdid_ and edidReads_ describe the source and survive. So a reset with 5 V present comes
// back with the 5 V status bit and its change interrupt already set.
void It6616Model::ResetLocked() {
  std::memset(hdmi_, 0, sizeof hdmi_);
  // The banks are separate register files: banks 1-7 come up holding their own values, so a
  // host that reads bank 0's registers with another bank selected gets visibly wrong ones
  // (bank 2's 0xCF reads as "encrypted", 0x10 as a pending sync change).
  for (uint8_t bank = 1; bank < 8; ++bank) std::memset(&hdmi_[bank][0x10], 0xE0 | bank, 0xF0);
  // Bank 3, for example, fills 0x10-0xFF with 0xE3, while bank 0 stays zero.
  std::memset(mipi_, 0, sizeof mipi_);
  std::memset(edidRam_, 0, sizeof edidRam_);
  // These are the identification bytes 0x00-0x03 and the revision, and WriteHdmi ignores writes to
  // all five.
  hdmi_[0][0x00] = 0x54;
  hdmi_[0][0x01] = 0x49;
  hdmi_[0][0x02] = 0x16;
  hdmi_[0][0x03] = 0x66;
  hdmi_[0][H_REV] = 0x20;
  // The EDID RAM starts closed, so host writes at ADDR7_EDID are refused until H_EDID_CTRL holds
  // EDID_RAM_ON.
  hdmi_[0][H_EDID_CTRL] = EDID_RAM_OFF;
  if (power5V_) {
    hdmi_[0][H_STATUS] |= STATUS_PWR5V;
    hdmi_[0][H_INT0] |= INT0_PWR5V_CHG;
  }
  mipi_[M_ID] = MIPI_CHIP_ID;
  mipi_[M_CTRL] = M_CTRL_OFF;
  lpCommands_.clear();
  edidLatched_ = false;
  std::memset(latchedPa_, 0, sizeof latchedPa_);
  pclkDither_ = 0.0;
  sending_ = false;  // hot-plug is low after a reset
  // Visibility and MIPI stability drop here without raising change interrupts, so the next
  // UpdateSignal starts from a dark signal.
  visible_ = false;
  mipiStable_ = false;
}

// Registers below 0x10 live only in bank 0, whatever bank is given, and bank & 7 keeps the other
// indices within the eight banks. Reg 0x05 with bank 3 reaches hdmi_[0][0x05], while reg 0x20 with
// bank 3 reaches hdmi_[3][0x20].
uint8_t& It6616Model::H(uint8_t reg, uint8_t bank) { return reg < 0x10 ? hdmi_[0][reg] : hdmi_[bank & 7][reg]; }

// ---- I2C.

bool It6616Model::Read(uint8_t addr7, uint8_t reg, uint8_t& value) {
  std::lock_guard<std::mutex> lock(m_);
  // Each access first applies a timing change the host has acknowledged, so the new timing is in
  // the registers from this access on.
  ResumeIfDue();
  switch (addr7) {
    case ADDR7_HDMI:
      return ReadHdmi(reg, value);
    case ADDR7_MIPI:
      return ReadMipi(reg, value);
    case ADDR7_EDID:
      // The EDID RAM is read directly by offset, with no side effects.
      value = edidRam_[reg];
      return true;
    default:
      return false;
  }
}

bool It6616Model::Write(uint8_t addr7, uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> lock(m_);
  ResumeIfDue();
  switch (addr7) {
    case ADDR7_HDMI:
      return WriteHdmi(reg, value);
    case ADDR7_MIPI:
      return WriteMipi(reg, value);
    case ADDR7_EDID:
      // The RAM takes host writes only while 0x4B opens it.
      if (hdmi_[0][H_EDID_CTRL] != EDID_RAM_ON) return false;
      edidRam_[reg] = value;
      return true;
    default:
      return false;
  }
}

bool It6616Model::ReadHdmi(uint8_t reg, uint8_t& value) {
  const uint8_t bank = Bank();
  // Read side effects happen only for registers at or above 0x10 while bank 0 is selected.
  if (reg >= 0x10 && bank == 0) {
    if (reg == H_VID_STATUS) {
      hdmi_[0][H_INT6] &= static_cast<uint8_t>(~INT6_VID_CHG);  // measurement latched
    } else if (reg == H_PCLK_CNT) {
      uint32_t count = 0;
      if (visible_ && sent_.u32PclkKhz != 0) {
        // pclkDither_ carries the fraction, so successive counts average to refClkKhz_ * 512 /
        // pclk. With 24000 and 148500 that ratio is 82.747, giving 82 (keeping 0.747), then 83
        // (keeping 0.494), then 83 (keeping 0.241).
        pclkDither_ += static_cast<double>(refClkKhz_) * 512.0 / sent_.u32PclkKhz;
        count = static_cast<uint32_t>(std::floor(pclkDither_));
        pclkDither_ -= count;
        if (count > 0x0FFF) count = 0x0FFF;
      }
      Put16(hdmi_[0], H_PCLK_CNT, count);
    }
  }
  value = H(reg, bank);
  return true;
}

// Every path returns true, so writes to read-only registers are acknowledged but leave the value
// unchanged.
bool It6616Model::WriteHdmi(uint8_t reg, uint8_t value) {
  if (reg < 0x10) {
    switch (reg) {
      case 0x00: case 0x01: case 0x02: case 0x03: case H_REV:
        break;  // read only
      case H_INT0: case H_INT1: case H_INT2: case H_INT3:
        // Interrupt registers clear the bits written as 1: writing 0x05 clears bits 0 and 2 and
        // leaves the rest.
        hdmi_[0][reg] &= static_cast<uint8_t>(~value);
        break;
      case H_BANK:
        // Three bits select among the eight banks.
        hdmi_[0][H_BANK] = value & 0x07;
        break;
      default:
        hdmi_[0][reg] = value;
    }
    return true;
  }
  const uint8_t bank = Bank();
  // The AVI infoframe in bank 2 is filled only by LoadAvi.
  if (bank == 2 && reg >= B2_AVI_TYPE && reg < B2_AVI_TYPE + B2_AVI_LEN) return true;  // read only
  if (bank != 0) {
    // Banks 1-7 are plain storage, without side effects.
    hdmi_[bank][reg] = value;
    return true;
  }
  uint8_t* r = hdmi_[0];
  switch (reg) {
    case H_INT4: case H_INT5:
      r[reg] &= static_cast<uint8_t>(~value);
      // The host has taken note of a timing change's sync loss: the source's new timing
      // arrives from the next access on.
      if (reg == H_INT4 && (value & INT4_SCDT_CHG) != 0 && resume_ == Resume::kWaitAck) resume_ = Resume::kDue;
      break;
    case H_INT6:
      r[reg] &= static_cast<uint8_t>(~(value & 0x7F));  // bit 7 clears when 0x98 is read
      break;
    case H_STATUS: case H_SYS: case H_AVMUTE: case H_HDCP:
      break;  // status, read only
    case H_PWR:
      r[reg] = value;
      // Bit 0 of H_PWR gates whether the source's signal becomes visible.
      UpdateSignal();
      break;
    case H_HPD: {
      const bool was = (r[reg] & 0x01) != 0;
      r[reg] = value;
      // Only a change of bit 0 counts; rewriting the same level does nothing.
      if (was != ((value & 0x01) != 0)) OnHotPlugChange((value & 0x01) != 0);
      break;
    }
    case H_REFCNT_CTRL: {
      // A rising edge of bit 7 loads the 24-bit count, and leaving bit 7 set does not reload it.
      const bool start = (value & 0x80) && !(r[reg] & 0x80);
      r[reg] = value;
      if (start) {
        // Reference clocks counted in 100 ms.
        const uint32_t count = refClkKhz_ * 100U;
        r[H_REFCNT0] = static_cast<uint8_t>(count);
        r[H_REFCNT0 + 1] = static_cast<uint8_t>(count >> 8);
        r[H_REFCNT0 + 2] = static_cast<uint8_t>(count >> 16);
      }
      break;
    }
    case H_EDID_UPD:
      r[reg] = value;
      if (value & EDID_UPD_LATCH) {
        edidLatched_ = true;
        // Latching freezes the address registers that PresentedLocked lays over the EDID RAM;
        // later writes to them change nothing there until the next latch.
        std::memcpy(latchedPa_, &r[H_PA_OFFSET], sizeof latchedPa_);
      }
      break;
    default:
      // The reference counter and measurement registers are read only in bank 0.
      if ((reg >= H_REFCNT0 && reg <= H_REFCNT0 + 2) || (reg >= H_VID_STATUS && reg <= H_TMDS_CNT + 1)) break;
      r[reg] = value;
  }
  return true;
}

bool It6616Model::ReadMipi(uint8_t reg, uint8_t& value) {
  // As with the pixel count, only a read of the low byte recomputes this count.
  if (reg == M_BCLK_CNT) {
    uint32_t count = 0;
    if (mipiStable_) {
      const uint32_t pll = mipi_[M_PLL];
      // pclk 148500 with M_PLL 0x2B (prediv 1, plldiv 11) gives mclk 445500; with refClkKhz_
      // 24000, the count rounds 27.58 to 28.
      const double mclk = static_cast<double>(sent_.u32PclkKhz) * (1 + (pll & 0x1F)) / 2.0 / ((pll >> 5) + 1);
      count = static_cast<uint32_t>(std::lround(refClkKhz_ * 512.0 / mclk));
      if (count > 0x0FFF) count = 0x0FFF;
    }
    Put16(mipi_, M_BCLK_CNT, count);
  }
  value = mipi_[reg];
  return true;
}

bool It6616Model::WriteMipi(uint8_t reg, uint8_t value) {
  switch (reg) {
    case M_ID: case M_STATUS: case M_BCLK_CNT: case M_BCLK_CNT + 1:
      break;  // read only
    case M_INT0: case M_INT1:
      mipi_[reg] &= static_cast<uint8_t>(~value);
      break;
    case M_LPCMD:
      // M_LPCMD is a port, not storage: each byte is appended to lpCommands_ until
      // MAX_LP_COMMANDS.
      if (lpCommands_.size() < MAX_LP_COMMANDS) lpCommands_.push_back(value);
      break;
    default:
      mipi_[reg] = value;
  }
  // Stability is re-derived after every MIPI write, including writes to read-only registers.
  UpdateMipiStable();
  return true;
}

// ---- Source.

void It6616Model::OnHotPlugChange(bool high) {
  // A rising hot-plug connects only with 5 V present; otherwise SetPower5V connects later.
  // Dropping hot-plug stops the source and cancels a pending timing change.
  if (high) {
    if (power5V_) SourceConnect();
    return;
  }
  resume_ = Resume::kNone;
  sending_ = false;
  UpdateSignal();
}

// Applies a deferred timing change once WriteHdmi has marked it kDue; in any other state it does
// nothing.
void It6616Model::ResumeIfDue() {
  if (resume_ != Resume::kDue) return;
  resume_ = Resume::kNone;
  ChooseAndSend();
  UpdateSignal();
}

// Each connect re-reads the EDID as presented now, RAM plus latched address, and counts the read
// in edidReads_.
void It6616Model::SourceConnect() {
  resume_ = Resume::kNone;
  edidSeen_ = ParseEdid(PresentedLocked());
  ++edidReads_;
  ChooseAndSend();
  UpdateSignal();
}

// The order of choice runs as follows. An invalid EDID gets SafeTiming(). Otherwise the requested
// timing is used if the EDID offers it or ignoreEdid_ is set, then the EDID's first detailed
// timing, then SafeTiming().
void It6616Model::ChooseAndSend() {
  if (!edidSeen_.bValid) {
    sent_ = SafeTiming();
  } else if (requested_ && (ignoreEdid_ || EdidOffers(edidSeen_, *requested_))) {
    sent_ = *requested_;
  } else if (!edidSeen_.dtds.empty()) {
    sent_ = edidSeen_.dtds[0];
  } else {
    sent_ = SafeTiming();
  }
  sending_ = true;
}

// Acts only on a change of visibility, which needs both sending_ and H_PWR bit 0. Turning on sets
// the lock bits and change interrupts, and loads the timing, HDMI mode, AVI, HDCP and AV mute
// state; turning off clears them. An unchanged state raises no interrupt.
void It6616Model::UpdateSignal() {
  uint8_t* r = hdmi_[0];
  const bool now = sending_ && (r[H_PWR] & 0x01) != 0;
  if (now && !visible_) {
    r[H_SYS] |= SYS_CLK_STABLE | SYS_SCDT;
    r[H_INT0] |= INT0_CLK_CHG;
    r[H_INT4] |= INT4_SCDT_CHG;
    r[H_INT6] |= INT6_VID_CHG;
    LoadTimingRegisters(sent_);
    // A source sends HDMI (with infoframes) only to a sink whose EDID says HDMI.
    const bool hdmi = edidSeen_.bHdmi;
    // The mode interrupt fires only when the mode differs from the one last shown.
    if (hdmi != ((r[H_STATUS] & STATUS_HDMI_MODE) != 0)) {
      r[H_STATUS] = static_cast<uint8_t>((r[H_STATUS] & ~STATUS_HDMI_MODE) | (hdmi ? STATUS_HDMI_MODE : 0));
      r[H_INT0] |= INT0_MODE_CHG;
    }
    if (hdmi) {
      LoadAvi(sent_);
      r[H_INT6] |= INT6_NEW_AVI;
    }
    if (hdcp_) {
      r[H_HDCP] |= HDCP_ENCRYPTED;
      r[H_INT3] |= INT3_AUTH_START | INT3_AUTH_DONE | INT3_ENC_CHG;
    }
    if (avMute_ && hdmi) {
      r[H_AVMUTE] |= AVMUTE_ON;
      r[H_INT4] |= INT4_AVMUTE_SET;
    }
  } else if (!now && visible_) {
    r[H_SYS] &= static_cast<uint8_t>(~(SYS_CLK_STABLE | SYS_SCDT));
    r[H_INT0] |= INT0_CLK_CHG;
    r[H_INT4] |= INT4_SCDT_CHG;
    if (r[H_HDCP] & HDCP_ENCRYPTED) {
      r[H_HDCP] &= static_cast<uint8_t>(~HDCP_ENCRYPTED);
      r[H_INT3] |= INT3_ENC_CHG | INT3_ENC_OFF;
    }
    if (r[H_AVMUTE] & AVMUTE_ON) {
      r[H_AVMUTE] &= static_cast<uint8_t>(~AVMUTE_ON);
      r[H_INT4] |= INT4_AVMUTE_CLR;
    }
    // Zeroes everything from H_VID_STATUS through the second byte of H_TMDS_CNT.
    std::memset(&r[H_VID_STATUS], 0, H_TMDS_CNT + 2 - H_VID_STATUS);
  }
  visible_ = now;
  UpdateMipiStable();
}

void It6616Model::LoadTimingRegisters(const VideoTiming& t) {
  uint8_t* r = hdmi_[0];
  // Bit 6 is set for every loaded timing, and bits 3, 2 and 1 carry vertical polarity, horizontal
  // polarity and interlace.
  r[H_VID_STATUS] = static_cast<uint8_t>(0x40 | (t.bVPos ? 0x08 : 0) | (t.bHPos ? 0x04 : 0) | (t.bInterlace ? 0x02 : 0));
  Put16(r, H_HTOTAL, t.HTotal());
  Put16(r, H_HACTIVE, t.u16HActive);
  Put16(r, H_HFP, t.u16HFp);
  Put16(r, H_HSYNC, t.u16HSync);
  Put16(r, H_VTOTAL, t.VTotal());
  Put16(r, H_VACTIVE, t.u16VActive);
  // The front porch and sync width keep only their low byte.
  r[H_VFP] = static_cast<uint8_t>(t.u16VFp);
  r[H_VSYNC] = static_cast<uint8_t>(t.u16VSync);
  // 8-bit colour: the TMDS clock equals the pixel clock.
  uint32_t tmds = t.u32PclkKhz == 0 ? 0 : static_cast<uint32_t>(std::lround(refClkKhz_ * 512.0 / t.u32PclkKhz));
  if (tmds > 0x0FFF) tmds = 0x0FFF;
  Put16(r, H_TMDS_CNT, tmds);
  // The dithered pixel count restarts from no fraction for the new timing.
  pclkDither_ = 0.0;
}

// Builds header, checksum and payload in one buffer, where f[3] makes all bytes sum to 0 mod 256.
// For VIC 16, the header 0x82, 0x02, 13 plus PB1 0x10, PB2 0xA8 and PB4 16 sum to 345, low byte
// 0x59, so f[3] is 0xA7.
void It6616Model::LoadAvi(const VideoTiming& t) {
  uint8_t f[B2_AVI_LEN] = {};
  const bool sd = IsSdVic(t.u8Vic);
  f[0] = 0x82;
  f[1] = 0x02;
  f[2] = 13;
  f[4] = 0x10;                                          // PB1: RGB, active format present
  f[5] = static_cast<uint8_t>((sd ? 0x40 : 0x80) |      // PB2: BT.601 or BT.709
                              (sd ? 0x10 : 0x20) | 0x08);  // 4:3 or 16:9, same as picture
  f[7] = t.u8Vic;                                       // PB4
  uint32_t sum = 0;
  for (uint8_t b : f) sum += b;
  f[3] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  std::memcpy(&hdmi_[2][B2_AVI_TYPE], f, sizeof f);
}

// ---- MIPI transmitter.

bool It6616Model::ComputeMipiStable() const {
  // Stability needs a visible signal, PHY bit 0 and M_CTRL at 0. Then CSI-2, a known data type,
  // the lane count, the PLL range, bandwidth, clock inversion and both D-PHY times must all pass.
  if (!visible_ || !(mipi_[M_PHY] & 0x01) || mipi_[M_CTRL] != 0x00) return false;
  if (mipi_[M_BUS] & 0x01) return false;  // DSI: the SoC takes CSI-2 only
  uint32_t bpp = 0;
  if (mipi_[M_DTYPE] == DT_YUV422_8) {
    bpp = 16;
  } else if (mipi_[M_DTYPE] == DT_RGB888) {
    bpp = 24;
  } else {
    return false;
  }
  // Bits 4-5 give 1 to 4 lanes, and 3 lanes are refused.
  const uint32_t lanes = ((mipi_[M_LANES] >> 4) & 0x03) + 1;
  if (lanes == 3) return false;
  const uint32_t pll = mipi_[M_PLL];
  const uint32_t plldiv = pll & 0x1F;
  const uint32_t prediv = pll >> 5;
  const double pclk = sent_.u32PclkKhz;
  // The accepted window scales with the pre-divider: prediv 1 accepts 20000 to 200000 kHz.
  if (pclk < 10000.0 * (prediv + 1) || pclk > 100000.0 * (prediv + 1)) return false;  // PLL out of range
  const double mclk = pclk * (1 + plldiv) / 2.0 / (prediv + 1);
  // The lanes must carry the active pixels of every line.
  const double need = bpp * pclk * sent_.u16HActive / sent_.HTotal();
  if (lanes * 8.0 * mclk < need) return false;
  const bool inv = (mipi_[M_CLKCFG] & 0x02) != 0;
  // The inversion bit must be set exactly when mclk is at most 200000 kHz, so mclk 445500 needs it
  // clear.
  if (inv != (mclk <= 200000.0)) return false;
  // t_ns is one mclk period and ui an eighth of it; mclk 445500 gives about 2.245 ns and 0.281 ns.
  // Both register values count mclk periods.
  const double t_ns = 1e6 / mclk;
  const double ui = t_ns / 8.0;
  if (mipi_[M_HS_PREP_ZERO] * t_ns < DPHY_PREP_ZERO_NS + DPHY_PREP_ZERO_UI * ui) return false;
  const double trail = std::max(DPHY_TRAIL_MIN_UI * ui, DPHY_TRAIL_NS + DPHY_TRAIL_UI * ui);
  if (mipi_[M_HS_TRAIL] * t_ns < trail) return false;
  return true;
}

void It6616Model::UpdateMipiStable() {
  const bool stable = ComputeMipiStable();
  // The status bit and the change interrupt move only on a real change.
  if (stable == mipiStable_) return;
  mipiStable_ = stable;
  mipi_[M_STATUS] = static_cast<uint8_t>((mipi_[M_STATUS] & ~M_STATUS_STABLE) | (stable ? M_STATUS_STABLE : 0));
  mipi_[M_INT1] |= M_INT1_STABLE_CHG;
}

// ---- Source API and observation.

void It6616Model::SetPower5V(bool on) {
  std::lock_guard<std::mutex> lock(m_);
  // An unchanged level returns here, raising no interrupt.
  if (on == power5V_) return;
  power5V_ = on;
  uint8_t* r = hdmi_[0];
  r[H_STATUS] = static_cast<uint8_t>((r[H_STATUS] & ~STATUS_PWR5V) | (on ? STATUS_PWR5V : 0));
  r[H_INT0] |= INT0_PWR5V_CHG;
  if (on) {
    // When 5 V arrives, the source connects only if the host holds hot-plug high.
    if (r[H_HPD] & 0x01) SourceConnect();
  } else {
    resume_ = Resume::kNone;
    sending_ = false;
    UpdateSignal();
  }
}

bool It6616Model::SetTiming(uint32_t width, uint32_t height, uint32_t rate, bool interlace) {
  // The lookup reads no model state, so it runs before the lock; an unknown timing returns false
  // and changes nothing.
  const VideoTiming* t = FindStandardTiming(width, height, rate, interlace);
  if (t == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_);
  requested_ = *t;
  // Without a signal or a pending change, the timing is only recorded for the next connect. A call
  // while waiting for the host's acknowledge replaces the pending timing.
  if (sending_ || resume_ != Resume::kNone) {
    // A new timing: the sync drops, as a real source's does while its clock changes, and comes
    // back with the new timing once the host has seen the loss (a host that never looks would
    // otherwise miss the change entirely).
    sending_ = false;
    UpdateSignal();
    resume_ = visible_ ? Resume::kNone : Resume::kWaitAck;
    if (resume_ == Resume::kNone) {
      ChooseAndSend();
      UpdateSignal();
    }
  }
  return true;
}

void It6616Model::SetIgnoreEdid(bool on) {
  std::lock_guard<std::mutex> lock(m_);
  // Takes effect only at the next ChooseAndSend.
  ignoreEdid_ = on;
}

void It6616Model::SetHdcp(bool on) {
  std::lock_guard<std::mutex> lock(m_);
  if (on == hdcp_) return;
  hdcp_ = on;
  // Without a visible signal, the setting waits for UpdateSignal's next turn-on.
  if (!visible_) return;
  uint8_t* r = hdmi_[0];
  if (on) {
    r[H_HDCP] |= HDCP_ENCRYPTED;
    r[H_INT3] |= INT3_AUTH_START | INT3_AUTH_DONE | INT3_ENC_CHG;
  } else {
    r[H_HDCP] &= static_cast<uint8_t>(~HDCP_ENCRYPTED);
    r[H_INT3] |= INT3_ENC_CHG | INT3_ENC_OFF;
  }
}

void It6616Model::SetAvMute(bool on) {
  std::lock_guard<std::mutex> lock(m_);
  if (on == avMute_) return;
  avMute_ = on;
  if (!visible_ || !edidSeen_.bHdmi) return;  // AV mute travels in HDMI control packets
  uint8_t* r = hdmi_[0];
  r[H_AVMUTE] = static_cast<uint8_t>((r[H_AVMUTE] & ~AVMUTE_ON) | (on ? AVMUTE_ON : 0));
  r[H_INT4] |= on ? INT4_AVMUTE_SET : INT4_AVMUTE_CLR;
}

bool It6616Model::Power5V() const {
  std::lock_guard<std::mutex> lock(m_);
  return power5V_;
}

bool It6616Model::Hdcp() const {
  std::lock_guard<std::mutex> lock(m_);
  return hdcp_;
}

std::optional<VideoTiming> It6616Model::RequestedTiming() const {
  std::lock_guard<std::mutex> lock(m_);
  return requested_;
}

bool It6616Model::HotPlug() const {
  std::lock_guard<std::mutex> lock(m_);
  return (hdmi_[0][H_HPD] & 0x01) != 0;
}

// Overlays the latched values on a copy of the EDID RAM. latchedPa_[0] is the offset of the two
// address bytes, latchedPa_[3] becomes byte 127 and latchedPa_[4] becomes byte 255. Before any
// latch, the RAM comes back unchanged.
std::array<uint8_t, 256> It6616Model::PresentedLocked() const {
  std::array<uint8_t, 256> e{};
  std::memcpy(e.data(), edidRam_, e.size());
  if (!edidLatched_) return e;
  const uint8_t off = latchedPa_[0];
  // Offset 0 places no address bytes, and 255 is skipped because the second byte would fall past
  // the image.
  if (off != 0 && off < 255) {
    e[off] = latchedPa_[1];
    e[off + 1] = latchedPa_[2];
  }
  e[127] = latchedPa_[3];
  // The block-1 checksum register leaves out the address bytes; the chip adds the port's own.
  e[255] = off != 0 ? static_cast<uint8_t>(latchedPa_[4] - latchedPa_[1] - latchedPa_[2]) : latchedPa_[4];
  return e;
}

std::array<uint8_t, 256> It6616Model::PresentedEdid() const {
  std::lock_guard<std::mutex> lock(m_);
  return PresentedLocked();
}

// Counts SourceConnect calls, one per connect.
uint32_t It6616Model::EdidReads() const {
  std::lock_guard<std::mutex> lock(m_);
  return edidReads_;
}

std::optional<VideoTiming> It6616Model::SentTiming() const {
  std::lock_guard<std::mutex> lock(m_);
  // No timing is returned while the signal is dark, even though sent_ still holds the last one.
  if (!visible_) return std::nullopt;
  return sent_;
}

bool It6616Model::MipiRunning() const {
  std::lock_guard<std::mutex> lock(m_);
  // Running only means M_CTRL is 0, whether or not the video is stable.
  return mipi_[M_CTRL] == 0x00;
}

bool It6616Model::MipiVideoStable() const {
  std::lock_guard<std::mutex> lock(m_);
  return mipiStable_;
}

uint8_t It6616Model::PeekHdmi(uint8_t reg, uint8_t bank) const {
  std::lock_guard<std::mutex> lock(m_);
  // Uses the same mapping as H(), without the side effects of a bus read.
  return reg < 0x10 ? hdmi_[0][reg] : hdmi_[bank & 7][reg];
}

uint8_t It6616Model::PeekMipi(uint8_t reg) const {
  std::lock_guard<std::mutex> lock(m_);
  return mipi_[reg];
}

uint8_t It6616Model::PeekEdidRam(uint8_t offset) const {
  std::lock_guard<std::mutex> lock(m_);
  return edidRam_[offset];
}

// Returns a copy holding at most MAX_LP_COMMANDS bytes.
std::vector<uint8_t> It6616Model::LpCommands() const {
  std::lock_guard<std::mutex> lock(m_);
  return lpCommands_;
}

}  // namespace hwmodels
