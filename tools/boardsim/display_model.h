// The front-panel display of the virtual board: a three-digit seven-segment display that
// lights what the device sends as 15-byte display frames on the IR controller link (ttyS1).
//
// Frame: 00 00 FF FE, three segment codes (left, middle, right; active low, bit 0 = decimal
// point), 08, six parameter bytes, and a checksum making all 15 bytes sum to 0 modulo 256.
// Other bytes on the link (IR codes for the IR controller) are skipped; a frame with a bad
// checksum is counted and ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace boardsim {

class DisplayModel {
 public:
  static constexpr size_t kFrameLen = 15;

  // Bytes from the device, in order, with the time they arrived.
  void Feed(const uint8_t* data, size_t len, int64_t nowMs);

  struct State {
    std::string text;  // what the display shows, e.g. "001", "IP ." (blank = spaces)
    bool on = false;   // some segment is lit (or the display is blinking)
    bool blink = false;
    uint64_t frames = 0;
    uint64_t bad = 0;  // frames refused for their checksum
    uint64_t changes = 0;             // times the frames' text changed since power-on
    std::vector<std::string> recent;  // the last kHistory texts the frames showed, oldest first
  };
  // Texts kept for `recent`: a test that polls the status now and then still sees every text of
  // a sequence that changes faster than it polls.
  static constexpr size_t kHistory = 64;
  State Get(int64_t nowMs) const;
  // "display" member of the board status: {"text": "001", "on": true, "blink": false, ...,
  // "changes": N, "recent": [...]}.
  std::string StatusJson(int64_t nowMs) const;

  // Text of three segment codes (unknown patterns show as '?').
  static std::string DecodeDigits(const uint8_t codes[3]);

 private:
  void Frame(const uint8_t* f, int64_t nowMs);

  mutable std::mutex mu_;
  std::vector<uint8_t> buf_;
  std::string current_ = "   ";
  std::string lastLit_;                // last text with a lit segment
  std::deque<int64_t> toggles_;        // times the display went between blank and lit
  bool lit_ = false;
  int64_t lastFrameMs_ = 0;
  uint64_t frames_ = 0, bad_ = 0;
  std::deque<std::string> shown_;  // the last kHistory texts, each different from the one before
  uint64_t changes_ = 0;
};

}  // namespace boardsim
