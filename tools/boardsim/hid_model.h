// The USB host on the far side of the board's HID gadgets.
//
// /dev/hidg0 (keyboard, 8-byte reports), /dev/hidg1 (relative mouse, 4 bytes) and /dev/hidg2
// (absolute pointer, 6 bytes) are pseudo-terminals in raw mode: the device writes input reports
// to them and the model, as the host, reads and decodes each report; SetLeds() sends the
// keyboard's LED output report (one byte) to the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boardsim {

// "Shift+A", "Ctrl+Alt+Delete", "none" for a boot keyboard report.
std::string DecodeKeyboardReport(const uint8_t r[8]);
// "buttons 1 dx 5 dy -5 wheel 0"
std::string DecodeMouseReport(const uint8_t r[4]);
// "buttons 1 x 4096 y 8192 wheel 0"
std::string DecodeAbsReport(const uint8_t r[6]);

class HidModel {
 public:
  explicit HidModel(std::string dir) : dir_(std::move(dir)) {}
  ~HidModel() { Stop(); }
  HidModel(const HidModel&) = delete;
  HidModel& operator=(const HidModel&) = delete;

  // Creates the three gadgets (DIR/dev/hidg0..2) and starts reading. Throws on failure.
  void Start();
  void Stop();
  // The host sets the keyboard LEDs (bit 0 Num, 1 Caps, 2 Scroll Lock).
  bool SetLeds(uint8_t leds);
  // "hid" member of the board status: per gadget the count and the last reports, decoded.
  std::string StatusJson();

 private:
  void Loop();
  struct Gadget {
    int master = -1, slave = -1;
    size_t reportLen = 0;
    std::vector<uint8_t> partial;
    std::deque<std::string> last;
    uint64_t count = 0;
  };
  std::string dir_;
  Gadget g_[3];
  int leds_ = -1;
  std::mutex m_;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

}  // namespace boardsim
