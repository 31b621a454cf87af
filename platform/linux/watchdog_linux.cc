// Watchdog of the board: the kernel's /dev/watchdog. The driver runs from open; we never
// write the magic close character, so closing the descriptor leaves it running.
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/board_root.h"
#include "platform/watchdog.h"

namespace platform {

int WatchdogOpen() { return ::open(BoardPath("/dev/watchdog").c_str(), O_RDWR | O_CLOEXEC); }

int WatchdogSetTimeout(int fd, int seconds) {
  int t = seconds;
  return ::ioctl(fd, WDIOC_SETTIMEOUT, &t) < 0 ? -1 : 0;
}

int WatchdogSetOptions(int fd, int options) {
  int o = options;
  return ::ioctl(fd, WDIOC_SETOPTIONS, &o) < 0 ? -1 : 0;
}

int WatchdogKeepAlive(int fd) {
  int dummy = 0;
  return ::ioctl(fd, WDIOC_KEEPALIVE, &dummy) < 0 ? -1 : 0;
}

int WatchdogClose(int fd) { return ::close(fd); }

}  // namespace platform
