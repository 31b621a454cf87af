// Register model of the GSV2002 HDMI repeater (board types 0 and 1), on I2C bus 0 at 7-bit
// address 0x58, placed between the virtual HDMI source and the IT6616 receiver model.
//
// The source plugs into the repeater's input (5 V, timing, HDCP); the repeater passes the
// signal on to the receiver only while its routing register sends the input to port 4, which
// the device's kit sets at start-up and keeps set. A reset (GPIO 13 low) returns every register
// to its power-on value, routing off, so the receiver loses the signal until the kit routes it
// again. Register map: docs/repeater.md. Bus faults (no acknowledge, late replies, a stuck bus)
// come from serving it through a FaultyBus.
#pragma once

#include <cstdint>
#include <mutex>

#include "tools/hwmodels/i2c_bus_model.h"
#include "tools/hwmodels/it6616_model.h"

namespace hwmodels {

class Gsv2002Model : public I2cBusModel {
 public:
  static constexpr uint8_t kAddr7 = 0x58;

  // `receiver` (may be null) is what port 4 drives.
  explicit Gsv2002Model(It6616Model* receiver) : rx_(receiver) {}

  bool Read(uint8_t addr7, uint8_t reg, uint8_t& value) override;
  bool Write(uint8_t addr7, uint8_t reg, uint8_t value) override;

  // The source at the input: plugged (5 V) with a timing and HDCP, or unplugged.
  void Plug(uint32_t width, uint32_t height, uint32_t rate, bool interlace, bool hdcp, bool ignoreEdid);
  void Unplug();
  // Power-on state of the registers (reset line or power loss).
  void Reset();

  bool Routed() const;  // input sent to port 4
  uint8_t RxHdcpMode() const;
  uint8_t TxHdcpMode(int port) const;  // port 4 or 5

 private:
  void ForwardLocked();

  mutable std::mutex m_;
  It6616Model* rx_;
  bool power5V_ = false;
  uint32_t width_ = 0, height_ = 0, rate_ = 0;
  bool interlace_ = false, hdcp_ = false, ignoreEdid_ = false;
  uint8_t route_ = 0;
  uint8_t rxHdcpMode_ = 1;
  uint8_t tx5HdcpMode_ = 0, tx4HdcpMode_ = 0;
  bool forwarded_ = false;  // the receiver currently sees the source
};

}  // namespace hwmodels
