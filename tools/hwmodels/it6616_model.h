// Register model of the IT6616 HDMI-to-MIPI receiver on I2C bus 1 of the virtual board, with
// the virtual HDMI source plugged into it.
//
// The chip answers on three 8-bit addresses: 0x90 (HDMI receiver), 0xAC (MIPI transmitter)
// and 0xA8 (EDID RAM); docs/it6616-registers.md is the register map. The source behaves like
// a real one: it reads the EDID the chip presents after every hot-plug rise, sends the timing
// it was asked for only when that EDID offers it (as a detailed timing or a VIC) and otherwise
// the EDID's preferred timing (640x480@60 for an unreadable EDID), and stops sending while
// hot-plug is low. All operations are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/hwmodels/i2c_bus_model.h"
#include "tools/hwmodels/video_timing.h"

namespace hwmodels {

class It6616Model : public I2cBusModel {
 public:
  // 7-bit addresses of the three maps.
  static constexpr uint8_t ADDR7_HDMI = 0x48;
  static constexpr uint8_t ADDR7_MIPI = 0x56;
  static constexpr uint8_t ADDR7_EDID = 0x54;
  static constexpr uint32_t DEFAULT_REFCLK_KHZ = 27000;

  explicit It6616Model(uint32_t refClkKhz = DEFAULT_REFCLK_KHZ);

  bool Read(uint8_t addr7, uint8_t reg, uint8_t& value) override;
  bool Write(uint8_t addr7, uint8_t reg, uint8_t value) override;

  // The reset line (GPIO 12): every register back to its power-on value, EDID RAM cleared,
  // hot-plug low.
  void Reset();

  // ---- Virtual HDMI source.
  // Cable 5 V on or off (plug, unplug).
  void SetPower5V(bool on);
  // Requests a standard timing (height per frame: 1080 for 1080i). False, and nothing
  // changes, when the timing is not one the source knows.
  bool SetTiming(uint32_t width, uint32_t height, uint32_t rate, bool interlace);
  void SetHdcp(bool on);
  void SetAvMute(bool on);
  // A source that sends the requested timing whatever the EDID offers (a PC forced to a
  // custom mode); off by default.
  void SetIgnoreEdid(bool on);

  // ---- Observation.
  bool Power5V() const;
  bool Hdcp() const;
  // The timing last asked for with SetTiming (none: the EDID's preferred timing).
  std::optional<VideoTiming> RequestedTiming() const;
  bool HotPlug() const;
  // The 256 EDID bytes the source reads (EDID RAM with the chip's address and checksum
  // substitution applied).
  std::array<uint8_t, 256> PresentedEdid() const;
  // EDID reads by the source so far.
  uint32_t EdidReads() const;
  // The timing on the wire now, if the source is sending.
  std::optional<VideoTiming> SentTiming() const;
  bool MipiRunning() const;      // transmitter released
  bool MipiVideoStable() const;  // transmitter reports stable video
  // Raw register contents, without read side effects (bank applies to HDMI 0x10-0xFF).
  uint8_t PeekHdmi(uint8_t reg, uint8_t bank = 0) const;
  uint8_t PeekMipi(uint8_t reg) const;
  uint8_t PeekEdidRam(uint8_t offset) const;
  // Bytes written to the transmitter's LP command register since reset.
  std::vector<uint8_t> LpCommands() const;

 private:
  uint8_t& H(uint8_t reg, uint8_t bank);
  uint8_t Bank() const { return hdmi_[0][0x0F] & 0x07; }
  bool ReadHdmi(uint8_t reg, uint8_t& value);
  bool WriteHdmi(uint8_t reg, uint8_t value);
  bool ReadMipi(uint8_t reg, uint8_t& value);
  bool WriteMipi(uint8_t reg, uint8_t value);
  void ResetLocked();
  void OnHotPlugChange(bool high);
  void SourceConnect();
  void ChooseAndSend();
  void UpdateSignal();
  void LoadTimingRegisters(const VideoTiming& t);
  void LoadAvi(const VideoTiming& t);
  bool ComputeMipiStable() const;
  void UpdateMipiStable();
  std::array<uint8_t, 256> PresentedLocked() const;


  mutable std::mutex m_;
  const uint32_t refClkKhz_;
  uint8_t hdmi_[8][256] = {};
  uint8_t mipi_[256] = {};
  uint8_t edidRam_[256] = {};
  std::vector<uint8_t> lpCommands_;
  // Latched by 0xC5 bit 4.
  bool edidLatched_ = false;
  uint8_t latchedPa_[5] = {};
  // Pixel-clock count dither (the count is a rounded ratio; readings average to the truth).
  double pclkDither_ = 0.0;
  // Source.
  bool power5V_ = false;
  std::optional<VideoTiming> requested_;
  bool hdcp_ = false;
  bool avMute_ = false;
  bool ignoreEdid_ = false;
  EdidInfo edidSeen_;
  // A timing change keeps the sync away until the host acknowledges the loss.
  enum class Resume { kNone, kWaitAck, kDue };
  Resume resume_ = Resume::kNone;
  void ResumeIfDue();
  uint32_t edidReads_ = 0;
  bool sending_ = false;
  VideoTiming sent_{};
  bool visible_ = false;  // signal reaching a powered receiver
  bool mipiStable_ = false;
};

}  // namespace hwmodels
