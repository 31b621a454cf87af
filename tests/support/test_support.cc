/*
 * Builds the setting the unit tests run in: a throwaway board root, a pseudo-terminal linked under
 * that root as a serial device, a loopback listener, file helpers and a driver for a concurrent
 * writer and reader. A TempBoardRoot has to exist before a PseudoTerminal, which takes it and puts
 * its link under the root's /dev. The root also swaps the watchdog operations and the network
 * command runner for stubs wherever those components are linked. The helpers report failure by
 * throwing, by returning -1, or by returning less than was asked.
 */
#include "support/test_support.h"

#include <atomic>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "panel/wdt.h"
#include "platform/board_root.h"

// Declared weak so that programs without the watchdog component still link; where it is
// linked in, every test board gets a watchdog that is never there and a reboot command that
// is never run: a test must not restart the machine it runs on.
void Wdt_SetOps(const WDT_OPS_S* ops) __attribute__((weak));
// Likewise no test runs the network services' commands (killall, hostname, wpa_supplicant, ...)
// on this machine.
void Net_SetCommandRunner(int (*run)(const char*)) __attribute__((weak));

namespace testsupport {
namespace {

// Stubs for the watchdog table: each entry answers -1 without touching a device, except the last
// one, NoCommand, which reports 0 without running its command.
int NoWatchdog() { return -1; }
int NoWatchdogCall(int, int) { return -1; }
int NoWatchdogFd(int) { return -1; }
int NoCommand(const char*) { return 0; }
const WDT_OPS_S kNoRestartWdt = {NoWatchdog, NoWatchdogCall, NoWatchdogCall, NoWatchdogFd, NoWatchdogFd, NoCommand};

}  // namespace

TempBoardRoot::TempBoardRoot() {
  char tmpl[] = "/tmp/encoder-test-XXXXXX";
  // mkdtemp replaces the X's with a unique name and creates the directory; when that fails there
  // is no root at all, so the constructor throws.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  // The /dev entry lets a PseudoTerminal place its device link under the root.
  for (const char* d : {"/etc", "/tmp", "/customer", "/customer/info", "/root", "/dev"}) {
    std::filesystem::create_directories(path_ + d);
  }
  platform::SetBoardRoot(path_);
  // A weak symbol that is not linked in has a null address, so each hook is installed only where
  // its component is present.
  if (Wdt_SetOps != nullptr) Wdt_SetOps(&kNoRestartWdt);
  if (Net_SetCommandRunner != nullptr) Net_SetCommandRunner(NoCommand);
}

TempBoardRoot::~TempBoardRoot() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor; the board
  // root is reset afterwards so no later path resolves into the removed tree.
  std::filesystem::remove_all(path_, ec);
  platform::SetBoardRoot("");
}

PseudoTerminal::PseudoTerminal(const TempBoardRoot& root, const std::string& devicePath) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // Any failed step closes the master before throwing, so a half-built terminal leaks no
  // descriptor.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    if (master_ >= 0) close(master_);
    throw std::runtime_error("pseudo-terminal");
  }
  name_ = name;
  hold_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  const std::string link = root.Host(devicePath);
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  std::filesystem::create_symlink(name_, link);
}

PseudoTerminal::~PseudoTerminal() {
  if (hold_ >= 0) close(hold_);
  close(master_);
}

std::string PseudoTerminal::Read(std::size_t want, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Polls in 20 ms slices so the deadline is checked at least that often; the result can run past
  // `want`, since one read takes up to 4096 bytes, or fall short when the deadline comes first.
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Streaming the whole buffer keeps zero bytes; a file that cannot be opened yields an empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int LoopbackListener(int backlog, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back; any
  // failed step closes the socket and returns -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

int WritesWhileReading(const std::function<void(bool big)>& write, const std::function<void()>& read,
                       bool* pLastBig) {
  // The first write(true) comes before the reader starts, so every read sees one of the two sets.
  write(true);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      read();
      reads.fetch_add(1);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool big = true;
  // big flips before each write, so the loop's first write is false; after exactly 10 writes the
  // last is true, and later writes go on only while the reader has fewer than 20 reads.
  for (int i = 0; i < 10 || (reads.load() < 20 && std::chrono::steady_clock::now() < until); ++i) {
    big = !big;
    write(big);
  }
  done.store(true);
  reader.join();
  if (pLastBig != nullptr) *pLastBig = big;
  return reads.load();
}

}  // namespace testsupport
