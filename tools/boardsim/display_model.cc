#include "tools/boardsim/display_model.h"

#include <algorithm>

namespace boardsim {

namespace {

struct Segment {
  uint8_t code;  // with the decimal point off (bit 0 set)
  char c;
};
// Patterns the display can show; where two characters share a pattern the digit is named.
constexpr Segment kSegments[] = {
    {0x81, '0'}, {0xF3, '1'}, {0x49, '2'}, {0x61, '3'}, {0x33, '4'}, {0x25, '5'}, {0x05, '6'},
    {0xF1, '7'}, {0x01, '8'}, {0x21, '9'}, {0x8D, 'C'}, {0x8F, 'L'}, {0x0D, 'E'}, {0x1D, 'F'},
    {0x13, 'H'}, {0x57, 'n'}, {0x91, 'N'}, {0x07, 'b'}, {0x09, 'e'}, {0x5F, 'r'}, {0x0F, 't'},
    {0x11, 'A'}, {0x9F, 'I'}, {0x19, 'P'}, {0x43, 'd'}, {0x7F, '-'}, {0xFF, ' '},
};

// A display counts as blinking while it went between blank and lit at least twice within
// this window (the device blinks with periods of 0.5 s and 1 s).
constexpr int64_t kBlinkWindowMs = 2500;

bool Blank(const std::string& t) { return t.find_first_not_of(' ') == std::string::npos; }

std::string JsonEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

}  // namespace

std::string DisplayModel::DecodeDigits(const uint8_t codes[3]) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    const uint8_t base = codes[i] | 0x01;
    char c = '?';
    for (const Segment& s : kSegments) {
      if (s.code == base) {
        c = s.c;
        break;
      }
    }
    out += c;
    if ((codes[i] & 0x01) == 0) out += '.';
  }
  return out;
}

void DisplayModel::Feed(const uint8_t* data, size_t len, int64_t nowMs) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < len; ++i) {
    buf_.push_back(data[i]);
    // Keep the buffer aligned on a frame start: 00 00 FF FE.
    static constexpr uint8_t kHead[4] = {0x00, 0x00, 0xFF, 0xFE};
    while (!buf_.empty()) {
      const size_t n = std::min<size_t>(buf_.size(), 4);
      if (std::equal(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n), kHead)) break;
      buf_.erase(buf_.begin());
    }
    if (buf_.size() == kFrameLen) {
      uint8_t sum = 0;
      for (uint8_t b : buf_) sum = static_cast<uint8_t>(sum + b);
      if (sum == 0 && buf_[7] == 0x08) {
        Frame(buf_.data(), nowMs);
        buf_.clear();
      } else {
        ++bad_;
        buf_.erase(buf_.begin());  // look for the next frame start inside these bytes
        while (!buf_.empty()) {
          const size_t n = std::min<size_t>(buf_.size(), 4);
          if (std::equal(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n), kHead)) break;
          buf_.erase(buf_.begin());
        }
      }
    }
  }
}

void DisplayModel::Frame(const uint8_t* f, int64_t nowMs) {
  ++frames_;
  const std::string text = DecodeDigits(f + 4);
  if (frames_ == 1 || text != current_) {
    shown_.push_back(text);
    if (shown_.size() > kHistory) shown_.pop_front();
    ++changes_;
  }
  current_ = text;
  const bool lit = !Blank(current_);
  if (lit) lastLit_ = current_;
  if (lit != lit_) {
    toggles_.push_back(nowMs);
    lit_ = lit;
  }
  lastFrameMs_ = nowMs;
  while (!toggles_.empty() && nowMs - toggles_.front() > kBlinkWindowMs) toggles_.pop_front();
}

DisplayModel::State DisplayModel::Get(int64_t nowMs) const {
  std::lock_guard lock(mu_);
  State s;
  s.frames = frames_;
  s.bad = bad_;
  s.changes = changes_;
  s.recent.assign(shown_.begin(), shown_.end());
  size_t recent = 0;
  for (int64_t t : toggles_) recent += nowMs - t <= kBlinkWindowMs ? 1 : 0;
  // Blinking needs the display to have changed recently: a blank that stays is "off".
  s.blink = recent >= 2 && nowMs - lastFrameMs_ <= kBlinkWindowMs / 2;
  if (s.blink) {
    s.text = lastLit_;
    s.on = true;
  } else {
    s.text = current_;
    s.on = lit_;
  }
  return s;
}

std::string DisplayModel::StatusJson(int64_t nowMs) const {
  const State s = Get(nowMs);
  std::string recent;
  for (const std::string& t : s.recent) recent += (recent.empty() ? "\"" : ", \"") + JsonEscape(t) + "\"";
  return "{\"text\": \"" + JsonEscape(s.text) + "\", \"on\": " + (s.on ? "true" : "false") +
         ", \"blink\": " + (s.blink ? "true" : "false") + ", \"frames\": " + std::to_string(s.frames) +
         ", \"bad_frames\": " + std::to_string(s.bad) + ", \"changes\": " + std::to_string(s.changes) +
         ", \"recent\": [" + recent + "]}";
}

}  // namespace boardsim
