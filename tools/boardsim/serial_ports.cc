// The board's serial lines as pseudo-terminals (see serial_ports.h).
#include "tools/boardsim/serial_ports.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace boardsim {
namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t SpeedValue(speed_t s) {
  static const struct {
    speed_t s;
    uint32_t v;
  } kTable[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
                {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
                {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
                {B576000, 576000}, {B921600, 921600}};
  for (const auto& e : kTable)
    if (e.s == s) return e.v;
  return 0;
}

// A pseudo-terminal pair; the slave in raw mode (no echo, no line editing) until the device
// or the person at the far end sets it up.
void OpenPair(int& master, int& slave, std::string& slaveName) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("cannot create a pseudo-terminal");
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("cannot name a pseudo-terminal");
  slaveName = name;
  // Held open here so the master never sees a hang-up while the device reopens its port.
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) throw std::runtime_error("cannot open " + slaveName);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(slave, TCSANOW, &t);
}

void Link(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_directories(fs::path(link).parent_path(), ec);
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) throw std::runtime_error("cannot link " + link + ": " + ec.message());
}

// One direction of the line: bytes taken from one master are on the wire for their
// transmission time (start, data and stop bits at the line's rate, one character after the
// other) and reach the other master when their last bit has arrived, in pieces of at most 16
// characters (as a UART's receive FIFO hands them on). At most 8 pieces are on the wire.
struct Wire {
  struct Piece {
    char buf[16];
    size_t len;
    int64_t arriveUs;
  };
  std::deque<Piece> pieces;
  int64_t freeUs = 0;  // when the wire is free for the next character
  bool Room() const { return pieces.size() < 8; }
  int64_t NextUs() const { return pieces.empty() ? INT64_MAX : pieces.front().arriveUs; }
  void Take(int from, double cps, int64_t now) {
    Piece p{};
    const ssize_t n = ::read(from, p.buf, sizeof p.buf);
    if (n <= 0) return;
    p.len = static_cast<size_t>(n);
    const int64_t start = freeUs > now ? freeUs : now;
    p.arriveUs = start + static_cast<int64_t>(static_cast<double>(p.len) * 1e6 / cps);
    freeUs = p.arriveUs;
    pieces.push_back(p);
  }
  // Hands arrived pieces to `to`; what the far end has no room for is lost, as on a wire.
  void Deliver(int to, int64_t now, std::atomic<uint64_t>& moved, std::atomic<uint64_t>& dropped) {
    while (!pieces.empty() && pieces.front().arriveUs <= now) {
      const Piece& p = pieces.front();
      const ssize_t w = ::write(to, p.buf, p.len);
      const size_t done = w > 0 ? static_cast<size_t>(w) : 0;
      moved += done;
      dropped += p.len - done;
      pieces.pop_front();
    }
  }
};

}  // namespace

std::string TermiosJson(int fd) {
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) return "null";
  // A pseudo-terminal keeps the speed and the stop bits a program sets, but always reports 8
  // data bits without parity: those two are not shown rather than shown wrong.
  return "{\"baud\": " + std::to_string(SpeedValue(cfgetospeed(&t))) +
         ", \"stopbits\": " + ((t.c_cflag & CSTOPB) != 0 ? "2" : "1") + "}";
}

double LineCharsPerSecond(int fd) {
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) return 11520;
  const uint32_t baud = SpeedValue(cfgetospeed(&t));
  if (baud == 0) return 11520;
  // Start bit, 8 data bits (what a pseudo-terminal reports), stop bits.
  const int bits = 1 + 8 + ((t.c_cflag & CSTOPB) != 0 ? 2 : 1);
  return static_cast<double>(baud) / bits;
}

void SerialPorts::Start() {
  std::string board, pc, ir;
  OpenPair(boardMaster_, boardSlave_, board);
  OpenPair(pcMaster_, pcSlave_, pc);
  OpenPair(irMaster_, irSlave_, ir);
  Link(board, dir_ + "/dev/ttyS2");
  Link(ir, dir_ + "/dev/ttyS1");
  Link(pc, PcPath());
  run_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void SerialPorts::Stop() {
  run_ = false;
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&boardMaster_, &boardSlave_, &pcMaster_, &pcSlave_, &irMaster_, &irSlave_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void SerialPorts::Loop() {
  pthread_setname_np(pthread_self(), "serial");
  Wire up, down;  // up: PC to board; down: board to PC
  while (run_) {
    int64_t now = NowUs();
    down.Deliver(pcMaster_, now, toPc_, dropped_);
    up.Deliver(boardMaster_, now, fromPc_, dropped_);
    pollfd p[3] = {{boardMaster_, static_cast<short>(down.Room() ? POLLIN : 0), 0},
                   {pcMaster_, static_cast<short>(up.Room() ? POLLIN : 0), 0},
                   {irTaken_ ? -1 : irMaster_, POLLIN, 0}};
    const int64_t next = std::min(up.NextUs(), down.NextUs());
    const int64_t waitUs = next == INT64_MAX ? 100000 : std::max<int64_t>(0, next - now);
    // poll counts in milliseconds; a shorter wait for a piece on the wire is slept exactly.
    if (waitUs < 1000) {
      std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
      if (::poll(p, 3, 0) <= 0) continue;
    } else if (::poll(p, 3, static_cast<int>(waitUs / 1000)) <= 0) {
      continue;
    }
    // The line runs at the rate the device has set on its end by now.
    const double cps = LineCharsPerSecond(boardSlave_);
    now = NowUs();
    if ((p[0].revents & POLLIN) != 0) down.Take(boardMaster_, cps, now);
    if ((p[1].revents & POLLIN) != 0) up.Take(pcMaster_, cps, now);
    if ((p[2].revents & POLLIN) != 0) {
      char buf[256];
      const ssize_t n = ::read(irMaster_, buf, sizeof buf);
      if (n > 0) {
        irBytes_ += static_cast<uint64_t>(n);
        FeedDisplay(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
      }
    }
  }
}

void SerialPorts::FeedDisplay(const uint8_t* data, size_t len) { display_.Feed(data, len, NowUs() / 1000); }

std::string SerialPorts::StatusJson() const {
  return "{\"rs232\": {\"line\": " + TermiosJson(boardSlave_) + ", \"pc\": \"" + PcPath() +
         "\", \"to_pc\": " + std::to_string(toPc_.load()) + ", \"from_pc\": " + std::to_string(fromPc_.load()) +
         ", \"dropped\": " + std::to_string(dropped_.load()) + "}, \"ir\": {\"line\": " + TermiosJson(irSlave_) +
         ", \"from_device\": " + std::to_string(irBytes_.load()) + "}}";
}

}  // namespace boardsim
