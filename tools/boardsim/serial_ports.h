// The board's serial lines as pseudo-terminals.
//
// Inside the board, /dev/ttyS1 (link to the IR controller) and /dev/ttyS2 (RS-232) are the
// slave ends of pseudo-terminals. The RS-232 line's far end is a second pseudo-terminal whose
// slave is DIR/.boardsim/rs232: a person or a test opens it with pyserial, socat or picocom as
// they would open a USB-serial adapter. boardsim carries the bytes between the two at the line
// rate the device set (8N1 at 115200 baud moves 11520 bytes a second), so timing is that of a
// real line (8 data bits assumed). A line with no one reading its far end loses what does not
// fit, as a wire would.
//
// The IR controller end stays here: its master is open and drained until a model of the IR
// controller takes it (IrMasterFd).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "tools/boardsim/display_model.h"

namespace boardsim {

class SerialPorts {
 public:
  explicit SerialPorts(std::string dir) : dir_(std::move(dir)) {}
  ~SerialPorts() { Stop(); }
  SerialPorts(const SerialPorts&) = delete;
  SerialPorts& operator=(const SerialPorts&) = delete;

  // Creates the pseudo-terminals and the links (DIR/dev/ttyS1, DIR/dev/ttyS2,
  // DIR/.boardsim/rs232) and starts carrying bytes. Throws std::runtime_error on failure.
  void Start();
  void Stop();

  // "serial" member of the board status: the line settings the device applied and counters.
  std::string StatusJson() const;

  int IrMasterFd() const { return irMaster_; }
  // The IR controller model reads the master from now on; it hands the bytes that are not IR
  // frames (the display frames) back through FeedDisplay.
  void ReleaseIrMaster() { irTaken_ = true; }
  void FeedDisplay(const uint8_t* data, size_t len);
  // The front-panel display, lit by the display frames among the bytes on ttyS1.
  const DisplayModel& Display() const { return display_; }
  std::string PcPath() const { return dir_ + "/.boardsim/rs232"; }

 private:
  void Loop();

  std::string dir_;
  int boardMaster_ = -1, boardSlave_ = -1;  // /dev/ttyS2 of the board
  int pcMaster_ = -1, pcSlave_ = -1;        // DIR/.boardsim/rs232
  int irMaster_ = -1, irSlave_ = -1;        // /dev/ttyS1 of the board
  std::atomic<bool> run_{false};
  std::atomic<bool> irTaken_{false};
  std::thread thread_;
  DisplayModel display_;
  std::atomic<uint64_t> toPc_{0}, fromPc_{0}, dropped_{0}, irBytes_{0};
};

// Line settings of a terminal as JSON: {"baud": 115200, "stopbits": 1}. Data bits and parity
// are not included: a pseudo-terminal always reports 8 data bits without parity, whatever the
// device set (the device's settings file and `avctl get DEVICE serial` show them).
std::string TermiosJson(int fd);
// Characters per second of a line with these settings (start bit, data, parity, stop bits).
double LineCharsPerSecond(int fd);

}  // namespace boardsim
