// servicedaemon: the board's service daemon behind /customer/fifodeamon.
//
//   servicedaemon [--lease-script PATH] [--ready-fd N]
//
// The lease script defaults to udhcpc_lease next to this program. With --ready-fd the daemon
// writes one byte to descriptor N and closes it once the request pipe is open, so the board
// can start the device after it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tools/firmware/servicedaemon/service_daemon.h"

namespace {
volatile int g_stop = 0;
void OnStop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  servicedaemon::Options opt;
  int readyFd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--lease-script" && i + 1 < argc) {
      opt.leaseScript = argv[++i];
    } else if (a == "--ready-fd" && i + 1 < argc) {
      readyFd = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: servicedaemon [--lease-script PATH] [--ready-fd N]\n");
      return 2;
    }
  }
  if (opt.leaseScript.empty()) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    opt.leaseScript = (ec ? std::filesystem::path(argv[0]) : self).parent_path() / "udhcpc_lease";
  }
  struct sigaction sa{};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  servicedaemon::ServiceDaemon daemon(opt);
  const bool open = daemon.Open();
  if (readyFd >= 0) {
    (void)!write(readyFd, open ? "1" : "0", 1);
    close(readyFd);
  }
  if (!open) return 1;
  std::fprintf(stderr, "servicedaemon: listening on /customer/fifodeamon\n");
  daemon.Loop(g_stop);
  daemon.StopAll();
  return 0;
}
