// The IR controller model (see ir_model.h).
#include "tools/boardsim/ir_model.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace boardsim {
namespace {

// Start of an IR code frame; bytes 4 and 5 that follow hold the frame's total length.
constexpr uint8_t kFrameHead[4] = {0x00, 0x00, 0xFF, 0xFF};
// Start of the 13-byte voltage command; byte 4 that follows is the voltage value.
constexpr uint8_t kVoltHead[4] = {0xA5, 0x5B, 0x22, 0x01};
constexpr size_t kFrameMax = 4096;
constexpr size_t kKeepFrames = 8;
constexpr size_t kHexMax = 64;  // bytes shown per frame in the status

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size() && i < kHexMax; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  if (b.size() > kHexMax) s += "...";
  return s;
}

// Length of a unit at p: >0 complete unit of that many bytes, 0 needs more bytes, -1 not a unit.
int UnitAt(const uint8_t* p, size_t n, IrParser::Event::Kind* kind) {
  // Only the bytes present are compared with a head, so a buffer that ends in the first bytes of a
  // head (such as 00 00) counts as a unit still needing bytes, not as other bytes.
  const size_t cmp = n < 4 ? n : 4;
  if (std::memcmp(p, kFrameHead, cmp) == 0) {
    *kind = IrParser::Event::kFrame;
    if (n < 6) return 0;
    // Little-endian total length, header included; a length below 6 or above kFrameMax means this
    // is not a frame, and its first byte becomes an other byte.
    const size_t len = static_cast<size_t>(p[4] | (p[5] << 8));
    if (len < 6 || len > kFrameMax) return -1;
    return n >= len ? static_cast<int>(len) : 0;
  }
  if (std::memcmp(p, kVoltHead, cmp) == 0) {
    *kind = IrParser::Event::kVoltage;
    if (n < 13) return 0;
    // A voltage command is valid only when its 13 bytes sum to 0 modulo 256.
    unsigned sum = 0;
    for (int i = 0; i < 13; ++i) sum += p[i];
    return sum % 256 == 0 ? 13 : -1;
  }
  return -1;
}

}  // namespace

// Scans buf_ from the start: bytes that begin no unit gather into one run from other to pos, which
// is emitted as a kOther event before each unit and at the end. Feeding 11 22 00 00 emits kOther
// {11 22} and keeps 00 00 in buf_ for the next call.
void IrParser::Feed(const uint8_t* data, size_t len, std::vector<Event>* out) {
  buf_.insert(buf_.end(), data, data + len);
  size_t pos = 0, other = 0;
  auto flushOther = [&](size_t end) {
    if (end > other) out->push_back({Event::kOther, std::vector<uint8_t>(buf_.begin() + static_cast<long>(other), buf_.begin() + static_cast<long>(end))});
  };
  while (pos < buf_.size()) {
    Event::Kind kind = Event::kOther;
    const int u = UnitAt(buf_.data() + pos, buf_.size() - pos, &kind);
    if (u < 0) {
      ++pos;
      continue;
    }
    flushOther(pos);
    if (u == 0) {
      other = pos;
      // The incomplete unit is moved to the front of buf_ and waits for the next Feed.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos));
      return;
    }
    out->push_back({kind, std::vector<uint8_t>(buf_.begin() + static_cast<long>(pos), buf_.begin() + static_cast<long>(pos) + u)});
    pos += static_cast<size_t>(u);
    other = pos;
  }
  flushOther(pos);
  // Everything has been emitted, so nothing waits.
  buf_.clear();
}

int64_t IrBurstMicros(const std::vector<uint8_t>& f) {
  int64_t units = 0;
  // Burst pairs start at byte 10; each is a little-endian u16 masked to 14 bits, so bits 14 and 15
  // are dropped.
  for (size_t i = 10; i + 1 < f.size(); i += 2) units += (f[i] | (f[i + 1] << 8)) & 0x3FFF;
  // Each unit is 5.2 us, so 100 units give 100*52/10 = 520 us.
  return units * 52 / 10;
}

// Spaces and colons are skipped anywhere, even between the two digits of a byte; an odd digit
// count or no digits at all returns false and leaves out unchanged. "AA:bb" gives {0xAA, 0xBB}.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
  std::vector<uint8_t> b;
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0 || b.empty()) return false;
  *out = std::move(b);
  return true;
}

void IrModel::Start() {
  // The busy line is set to 0 before the loop starts.
  SetBusy(false);
  run_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void IrModel::Stop() {
  run_ = false;
  if (thread_.joinable()) thread_.join();
}

void IrModel::SetBusy(bool on) {
  // Rewritten in place: the device keeps the value file open and reads it from the start.
  const std::string path = dir_ + "/sys/class/gpio/gpio63/value";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    const char v[2] = {on ? '1' : '0', '\n'};
    // Written at offset 0 and truncated to 2 bytes so the file holds exactly "0\n" or "1\n"; a
    // failed open or write is ignored, and busy_ is still updated.
    if (::pwrite(fd, v, 2, 0) == 2 && ::ftruncate(fd, 2) == 0) {
    }
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(m_);
  busy_ = on;
}

bool IrModel::Inject(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  // All or nothing: bytes that would take the queue past 65536 are refused as a whole.
  if (out_.size() + bytes.size() > 65536) return false;
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return true;
}

std::string IrModel::StatusJson() {
  std::lock_guard<std::mutex> lock(m_);
  std::string frames;
  for (const auto& f : lastFrames_) frames += (frames.empty() ? "\"" : ", \"") + f + "\"";
  return "{\"frames\": [" + frames + "], \"frames_total\": " + std::to_string(frames_) +
         ", \"other_bytes\": " + std::to_string(otherBytes_) +
         ", \"voltage\": " + (voltage_ < 0 ? std::string("null") : std::to_string(voltage_)) +
         ", \"busy\": " + (busy_ ? "true" : "false") + "}";
}

void IrModel::Loop() {
  pthread_setname_np(pthread_self(), "ir-model");
  while (run_) {
    bool wantOut;
    {
      std::lock_guard<std::mutex> lock(m_);
      wantOut = !out_.empty();
    }
    // POLLOUT is requested only while bytes are queued, since a writable descriptor would
    // otherwise make poll return at once; the 5 ms timeout limits how late the busy line can drop.
    pollfd p{fd_, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 5);
    if (busyUntilUs_ != 0 && NowUs() >= busyUntilUs_) {
      busyUntilUs_ = 0;
      SetBusy(false);
    }
    if ((p.revents & POLLOUT) != 0) {
      std::lock_guard<std::mutex> lock(m_);
      const ssize_t n = ::write(fd_, out_.data(), out_.size());
      // After a partial write the rest stays queued for the next pass.
      if (n > 0) out_.erase(out_.begin(), out_.begin() + n);
    }
    if ((p.revents & POLLIN) == 0) continue;
    uint8_t buf[512];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    std::vector<IrParser::Event> events;
    parser_.Feed(buf, static_cast<size_t>(n), &events);
    for (const auto& e : events) {
      if (e.kind == IrParser::Event::kOther) {
        {
          std::lock_guard<std::mutex> lock(m_);
          otherBytes_ += e.bytes.size();
        }
        // The hook runs on the loop thread, outside the lock.
        if (other_) other_(e.bytes.data(), e.bytes.size());
      } else if (e.kind == IrParser::Event::kVoltage) {
        std::vector<uint8_t> ack = {0xA5, 0x5B, 0x22, 0x81, e.bytes[4], 0, 0, 0, 0, 0, 0, 0, 0};
        unsigned sum = 0;
        for (uint8_t b : ack) sum += b;
        // The check byte makes the 13 answer bytes sum to 0 modulo 256, which is what UnitAt
        // checks: for v = 0x10 the other bytes sum to 435, 435 % 256 = 179, so the check byte is
        // 77.
        ack[12] = static_cast<uint8_t>((256 - sum % 256) % 256);
        {
          std::lock_guard<std::mutex> lock(m_);
          voltage_ = e.bytes[4];
        }
        // Inject locks m_ itself, so it is called only after the lock above has been released.
        Inject(ack);
      } else {
        {
          std::lock_guard<std::mutex> lock(m_);
          ++frames_;
          lastFrames_.push_back(Hex(e.bytes));
          while (lastFrames_.size() > kKeepFrames) lastFrames_.pop_front();
        }
        // Busy while the code is on the air.
        const int64_t us = std::min<int64_t>(300000, std::max<int64_t>(20000, IrBurstMicros(e.bytes)));
        // The burst time is clamped to 20..300 ms, so a 520 us code holds the line busy for 20 ms.
        SetBusy(true);
        // busyUntilUs_ is read and written only on this thread, so it needs no lock.
        busyUntilUs_ = NowUs() + us;
      }
    }
  }
  // The busy line is left at 0 when the loop ends.
  SetBusy(false);
}

}  // namespace boardsim
