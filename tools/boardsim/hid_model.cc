// The USB host behind the HID gadgets (see hid_model.h).
#include "tools/boardsim/hid_model.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace boardsim {
namespace {

// Number of decoded reports kept per gadget for the status; the oldest are dropped first.
constexpr size_t kKeep = 8;

// Maps a keyboard usage code to a name: 0x04..0x1D are letters (0x04 is "A", 0x1D is "Z"),
// 0x1E..0x26 are the digits 1..9, 0x27 is "0" and 0x3A..0x45 are F1..F12; any code not listed
// prints as hex, so 0x53 gives "0x53".
std::string KeyName(uint8_t u) {
  if (u >= 0x04 && u <= 0x1D) return std::string(1, static_cast<char>('A' + (u - 0x04)));
  if (u >= 0x1E && u <= 0x26) return std::string(1, static_cast<char>('1' + (u - 0x1E)));
  if (u == 0x27) return "0";
  if (u >= 0x3A && u <= 0x45) return "F" + std::to_string(u - 0x3A + 1);
  switch (u) {
    case 0x28: return "Enter";
    case 0x29: return "Escape";
    case 0x2A: return "Backspace";
    case 0x2B: return "Tab";
    case 0x2C: return "Space";
    case 0x39: return "CapsLock";
    case 0x4C: return "Delete";
    case 0x4F: return "Right";
    case 0x50: return "Left";
    case 0x51: return "Down";
    case 0x52: return "Up";
    default: {
      char b[8];
      std::snprintf(b, sizeof b, "0x%02x", u);
      return b;
    }
  }
}

// Quotes a string for JSON, escaping only the quote and the backslash.
std::string Json(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

}  // namespace

// Each set bit of byte 0 adds a modifier name in kMods order, byte 1 is skipped, and each nonzero
// byte from 2 to 7 adds its key name in byte order; {0x02,0,0x04,0,0,0,0,0} gives "Shift+A".
std::string DecodeKeyboardReport(const uint8_t r[8]) {
  static const char* const kMods[8] = {"Ctrl", "Shift", "Alt", "Gui", "RCtrl", "RShift", "RAlt", "RGui"};
  std::string s;
  for (int i = 0; i < 8; ++i)
    if ((r[0] >> i) & 1) s += (s.empty() ? "" : "+") + std::string(kMods[i]);
  for (int i = 2; i < 8; ++i)
    if (r[i] != 0) s += (s.empty() ? "" : "+") + KeyName(r[i]);
  return s.empty() ? "none" : s;
}

// Bytes 1..3 are read as signed, so 0xFB shows as -5.
std::string DecodeMouseReport(const uint8_t r[4]) {
  return "buttons " + std::to_string(r[0]) + " dx " + std::to_string(static_cast<int8_t>(r[1])) + " dy " +
         std::to_string(static_cast<int8_t>(r[2])) + " wheel " + std::to_string(static_cast<int8_t>(r[3]));
}

// X and y are little-endian 16-bit values: r[1]=0x00 and r[2]=0x10 give x 4096.
std::string DecodeAbsReport(const uint8_t r[6]) {
  return "buttons " + std::to_string(r[0]) + " x " + std::to_string(r[1] | (r[2] << 8)) + " y " +
         std::to_string(r[3] | (r[4] << 8)) + " wheel " + std::to_string(static_cast<int8_t>(r[5]));
}

void HidModel::Start() {
  // Report lengths for hidg0 (keyboard), hidg1 (mouse) and hidg2 (absolute), in the order Loop
  // uses when it picks a decoder by index.
  const size_t lens[3] = {8, 4, 6};
  std::filesystem::create_directories(dir_ + "/dev");
  for (int i = 0; i < 3; ++i) {
    Gadget& g = g_[i];
    g.reportLen = lens[i];
    g.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    // ptsname_r fills name with the slave path that the symlink will point to.
    if (g.master < 0 || grantpt(g.master) != 0 || unlockpt(g.master) != 0 || ptsname_r(g.master, name, sizeof name) != 0)
      throw std::runtime_error("cannot create a pseudo-terminal for a HID gadget");
    // Held open so the host side never sees a hang-up while the device reopens its gadget.
    g.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (g.slave < 0) throw std::runtime_error(std::string("cannot open ") + name);
    termios t{};
    tcgetattr(g.slave, &t);
    // Raw mode so report bytes pass through unchanged, with no echo and no line-ending
    // translation.
    cfmakeraw(&t);
    tcsetattr(g.slave, TCSANOW, &t);
    const std::string link = dir_ + "/dev/hidg" + std::to_string(i);
    std::error_code ec;
    // A link left over from an earlier run is removed first, because create_symlink fails on an
    // existing path.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(name, link, ec);
    if (ec) throw std::runtime_error("cannot link " + link + ": " + ec.message());
  }
  run_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void HidModel::Stop() {
  // The thread is joined before the descriptors close, so Loop never polls a closed descriptor;
  // Stop may run again from the destructor because closed descriptors are reset to -1.
  run_ = false;
  if (thread_.joinable()) thread_.join();
  for (Gadget& g : g_) {
    if (g.master >= 0) ::close(g.master);
    if (g.slave >= 0) ::close(g.slave);
    g.master = g.slave = -1;
  }
}

// The byte is written into the keyboard's master, so the device reads it from hidg0; leds_ is
// recorded even when the write fails, but before Start nothing is recorded.
bool HidModel::SetLeds(uint8_t leds) {
  if (g_[0].master < 0) return false;
  {
    std::lock_guard<std::mutex> lock(m_);
    leds_ = leds;
  }
  return ::write(g_[0].master, &leds, 1) == 1;
}

std::string HidModel::StatusJson() {
  static const char* const kNames[3] = {"keyboard", "mouse", "absolute"};
  std::lock_guard<std::mutex> lock(m_);
  std::string o = "{";
  for (int i = 0; i < 3; ++i) {
    std::string last;
    for (const auto& s : g_[i].last) last += (last.empty() ? "" : ", ") + Json(s);
    o += std::string(i ? ", " : "") + "\"" + kNames[i] + "\": {\"reports\": " + std::to_string(g_[i].count) +
         ", \"last\": [" + last + "]}";
  }
  // leds is null until the first SetLeds call.
  o += ", \"leds\": " + (leds_ < 0 ? std::string("null") : std::to_string(leds_)) + "}";
  return o;
}

void HidModel::Loop() {
  pthread_setname_np(pthread_self(), "hid-model");
  while (run_) {
    pollfd p[3];
    for (int i = 0; i < 3; ++i) p[i] = {g_[i].master, POLLIN, 0};
    // The 100 ms timeout bounds how long Stop waits for the thread to see run_ become false.
    if (::poll(p, 3, 100) <= 0) continue;
    for (int i = 0; i < 3; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      uint8_t buf[512];
      const ssize_t n = ::read(g_[i].master, buf, sizeof buf);
      if (n <= 0) continue;
      Gadget& g = g_[i];
      std::lock_guard<std::mutex> lock(m_);
      // Bytes are appended to partial so that a report split across reads is decoded once it is
      // complete; a 6-byte read on the mouse yields one 4-byte report and leaves 2 bytes waiting.
      g.partial.insert(g.partial.end(), buf, buf + n);
      size_t pos = 0;
      for (; g.partial.size() - pos >= g.reportLen; pos += g.reportLen) {
        const uint8_t* r = g.partial.data() + pos;
        ++g.count;
        g.last.push_back(i == 0 ? DecodeKeyboardReport(r) : i == 1 ? DecodeMouseReport(r) : DecodeAbsReport(r));
        while (g.last.size() > kKeep) g.last.pop_front();
      }
      // Only whole reports are removed, so the tail of an incomplete report stays for the next
      // read.
      g.partial.erase(g.partial.begin(), g.partial.begin() + static_cast<long>(pos));
    }
  }
}

}  // namespace boardsim
