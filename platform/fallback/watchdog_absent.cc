// Used only while the selected backend has no watchdog of its own: the board then behaves as
// one without a watchdog device (open fails, so WdtReboot falls back to the reboot command).
#include <cerrno>

#include "platform/watchdog.h"

namespace platform {

int WatchdogOpen() {
  errno = ENODEV;
  return -1;
}
int WatchdogSetTimeout(int, int) {
  errno = EBADF;
  return -1;
}
int WatchdogSetOptions(int, int) {
  errno = EBADF;
  return -1;
}
int WatchdogKeepAlive(int) {
  errno = EBADF;
  return -1;
}
int WatchdogClose(int) { return 0; }

}  // namespace platform
