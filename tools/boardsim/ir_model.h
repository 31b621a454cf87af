// The IR controller behind the board's /dev/ttyS1 (57600 8N1).
//
// The model parses what the device writes: IR code frames (00 00 FF FF, u16 little-endian
// total length, ...), and the IR voltage command (A5 5B 22 01 v, seven zeros, a check byte;
// the model answers it with A5 5B 22 81 v, seven zeros and its own check byte). Every other
// byte run goes to a hook ("a frame that is not an IR frame"), where other decoders plug in
// (the front panel's display frames share this line). While it "sends" a code the model holds
// GPIO 63 (its busy line) at 1 for the code's burst time (at least 20 ms, at most 300 ms).
// Received codes are injected with Inject(): their bytes go to the device as the controller's
// output.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boardsim {

// The stream parser alone (no timing, no files): unit-testable.
class IrParser {
 public:
  struct Event {
    enum Kind { kFrame, kVoltage, kOther } kind;
    std::vector<uint8_t> bytes;
  };
  // Feeds bytes; complete units are appended to `out`. A partial frame or command waits for
  // more bytes (a frame longer than 4096 bytes is no frame: its first byte is "other").
  void Feed(const uint8_t* data, size_t len, std::vector<Event>* out);
  // Bytes still waiting for the rest of a unit.
  size_t Pending() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// Sum of a frame's burst durations in microseconds (5.2 us units, bit 14 ignored).
int64_t IrBurstMicros(const std::vector<uint8_t>& frame);

class IrModel {
 public:
  using OtherHook = std::function<void(const uint8_t* data, size_t len)>;
  IrModel(std::string dir, int masterFd) : dir_(std::move(dir)), fd_(masterFd) {}
  ~IrModel() { Stop(); }
  IrModel(const IrModel&) = delete;
  IrModel& operator=(const IrModel&) = delete;

  // Called with each byte run that is not an IR frame or a voltage command (set before Start).
  void SetOtherHook(OtherHook hook) { other_ = std::move(hook); }
  void Start();
  void Stop();
  // Bytes the controller "received" go to the device. False when they could not all be queued.
  bool Inject(const std::vector<uint8_t>& bytes);
  // "ir" member of the board status: the last frames as hex, counts, voltage, busy.
  std::string StatusJson();

 private:
  void Loop();
  void SetBusy(bool on);

  std::string dir_;
  int fd_;
  OtherHook other_;
  IrParser parser_;
  std::mutex m_;  // guards the status fields and the output queue
  std::deque<std::string> lastFrames_;
  uint64_t frames_ = 0, otherBytes_ = 0;
  int voltage_ = -1;
  std::vector<uint8_t> out_;
  bool busy_ = false;
  int64_t busyUntilUs_ = 0;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

// "AABB CC" or "aabbcc" to bytes; false on anything else or an odd digit count.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out);

}  // namespace boardsim
