/*
 * Serves the repeater's registers at kAddr7 and relays the input to the receiver model. Bus reads
 * and writes, Plug and Unplug from the source side, and Reset all run under one mutex. Whenever
 * routing or the input changes, the change ends in ForwardLocked. It pushes the input's state into
 * the receiver only while 5 V is present and bit 0 of the routing register is set.
 */
#include "tools/hwmodels/gsv2002_model.h"

namespace hwmodels {

namespace {
enum : uint8_t {
  kChipId0 = 0x00,
  kChipId1 = 0x01,
  kRoute = 0x08,
  kRxHdcpMode = 0x09,
  kTx5HdcpMode = 0x0A,
  kTx4HdcpMode = 0x0B,
  kRxStatus = 0x10,
  kRxHdcp = 0x11,
  kWidthLo = 0x12,
  kWidthHi = 0x13,
  kHeightLo = 0x14,
  kHeightHi = 0x15,
  kFps = 0x16,
  kAudioRate = 0x17,
  kTx4Status = 0x20,
};
}  // namespace

// Every register at kAddr7 answers, and unknown ones read 0. Video fields show only while the
// input is locked, meaning 5 V is present and the width is non-zero. So after a Plug with width 0,
// the status reads 1 (5 V, no lock) and the size registers read 0.
bool Gsv2002Model::Read(uint8_t addr7, uint8_t reg, uint8_t& value) {
  std::lock_guard lock(m_);
  if (addr7 != kAddr7) return false;
  const bool locked = power5V_ && width_ != 0;
  switch (reg) {
    case kChipId0: value = 0x20; return true;
    case kChipId1: value = 0x02; return true;
    case kRoute: value = route_; return true;
    case kRxHdcpMode: value = rxHdcpMode_; return true;
    case kTx5HdcpMode: value = tx5HdcpMode_; return true;
    case kTx4HdcpMode: value = tx4HdcpMode_; return true;
    case kRxStatus:
      value = static_cast<uint8_t>((power5V_ ? 1 : 0) | (locked ? 2 : 0) | (locked ? 4 : 0));
      return true;
    case kRxHdcp: value = (locked && hdcp_) ? 1 : 0; return true;
    case kWidthLo: value = locked ? static_cast<uint8_t>(width_) : 0; return true;
    case kWidthHi: value = locked ? static_cast<uint8_t>(width_ >> 8) : 0; return true;
    case kHeightLo: value = locked ? static_cast<uint8_t>(height_) : 0; return true;
    case kHeightHi: value = locked ? static_cast<uint8_t>(height_ >> 8) : 0; return true;
    // The rate saturates at one byte, so a rate of 300 reads as 255.
    case kFps: value = locked ? static_cast<uint8_t>(rate_ > 255 ? 255 : rate_) : 0; return true;
    case kAudioRate: value = locked ? 3 : 0; return true;  // 48 kHz
    case kTx4Status: value = (locked && (route_ & 1) != 0) ? 1 : 0; return true;
    default: value = 0; return true;
  }
}

// Only routing and the three HDCP modes are writable. Any other register, or an out-of-range mode,
// returns false, which the bus shows as a missing acknowledge; writing 5 to kRxHdcpMode leaves it
// at 1.
bool Gsv2002Model::Write(uint8_t addr7, uint8_t reg, uint8_t value) {
  std::lock_guard lock(m_);
  if (addr7 != kAddr7) return false;
  switch (reg) {
    case kRoute:
      // Only the low three bits are kept, so writing 0x09 stores 0x01 and routes the input to port
      // 4.
      route_ = value & 0x07;
      ForwardLocked();
      return true;
    case kRxHdcpMode:
      if (value > 4) return false;
      rxHdcpMode_ = value;
      return true;
    case kTx5HdcpMode:
    case kTx4HdcpMode:
      if (value > 2) return false;
      (reg == kTx5HdcpMode ? tx5HdcpMode_ : tx4HdcpMode_) = value;
      return true;
    default:
      return false;  // read-only or unknown register
  }
}

// Runs with m_ held and calls receiver methods that take the receiver's own lock, so the lock
// order is repeater, then receiver. Timing, HDCP and EDID mode go in before 5 V, so the receiver's
// connect already uses them. A repeat Plug while routed re-sends everything, so a new timing
// reaches the receiver as a timing change. Power-off is sent only if the input was being
// forwarded.
void Gsv2002Model::ForwardLocked() {
  if (rx_ == nullptr) return;
  const bool want = power5V_ && (route_ & 1) != 0;
  if (want) {
    rx_->SetIgnoreEdid(ignoreEdid_);
    rx_->SetHdcp(hdcp_);
    rx_->SetTiming(width_, height_, rate_, interlace_);
    rx_->SetPower5V(true);
  } else if (forwarded_) {
    rx_->SetPower5V(false);
  }
  forwarded_ = want;
}

void Gsv2002Model::Plug(uint32_t width, uint32_t height, uint32_t rate, bool interlace, bool hdcp, bool ignoreEdid) {
  std::lock_guard lock(m_);
  power5V_ = true;
  width_ = width;
  height_ = height;
  rate_ = rate;
  interlace_ = interlace;
  hdcp_ = hdcp;
  ignoreEdid_ = ignoreEdid;
  ForwardLocked();
}

void Gsv2002Model::Unplug() {
  std::lock_guard lock(m_);
  power5V_ = false;
  ForwardLocked();
}

// Clears routing and the modes but keeps the input's power and timing, so a routed input loses the
// receiver's 5 V here.
void Gsv2002Model::Reset() {
  std::lock_guard lock(m_);
  route_ = 0;
  rxHdcpMode_ = 1;
  tx5HdcpMode_ = 0;
  tx4HdcpMode_ = 0;
  ForwardLocked();
}

bool Gsv2002Model::Routed() const {
  std::lock_guard lock(m_);
  return (route_ & 1) != 0;
}

uint8_t Gsv2002Model::RxHdcpMode() const {
  std::lock_guard lock(m_);
  return rxHdcpMode_;
}

uint8_t Gsv2002Model::TxHdcpMode(int port) const {
  std::lock_guard lock(m_);
  return port == 5 ? tx5HdcpMode_ : tx4HdcpMode_;
}

}  // namespace hwmodels
