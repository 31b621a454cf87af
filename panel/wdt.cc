/*
 * Drives the hardware watchdog through a table of operations that defaults to the platform
 * functions and can be swapped with Wdt_SetOps. WdtStart opens the device, sets a 3 s timeout,
 * enables it and feeds it once, and stores the descriptor in g_s32WdtFd. The feeding, timeout and
 * reboot calls read that descriptor, so WdtStart must succeed before they do more than return -1.
 * WdtReboot runs a shell reboot command instead when no descriptor is stored.
 */
#include "panel/wdt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "platform/watchdog.h"

// -1 means no watchdog is open; every reader treats any value <= 0 as "none".
std::atomic<int32_t> g_s32WdtFd{-1};
std::atomic<int32_t> g_wdtkeepalive_flag{0};

namespace {

constexpr int kWdtTimeoutSec = 3;

int SystemShell(const char* command) { return std::system(command); }

const WDT_OPS_S kPlatformOps = {platform::WatchdogOpen,      platform::WatchdogSetTimeout,
                                platform::WatchdogSetOptions, platform::WatchdogKeepAlive,
                                platform::WatchdogClose,      SystemShell};

std::atomic<const WDT_OPS_S*> s_ops{&kPlatformOps};

// Callers take this reference once per call, so a Wdt_SetOps during a call cannot mix two tables.
const WDT_OPS_S& Ops() { return *s_ops.load(); }

}  // namespace

void Wdt_SetOps(const WDT_OPS_S* ops) { s_ops.store(ops != nullptr ? ops : &kPlatformOps); }

int32_t WdtStart() {
  const WDT_OPS_S& ops = Ops();
  const int fd = ops.pfnOpen();
  if (fd <= 0) {
    MAIN_LOG("[%s]: open /dev/watchdog err!");
    return -1;
  }
  // Stored before configuration, so the descriptor is already visible to the other calls while
  // WdtStart is still setting it up.
  g_s32WdtFd.store(fd);
  if (ops.pfnSetTimeout(fd, kWdtTimeoutSec) != 0) {
    MAIN_LOG("[%s]: WDIOC_SETTIMEOUT err!");
    return -1;
  }
  if (ops.pfnSetOptions(fd, platform::WATCHDOG_OPTION_ENABLECARD) != 0) {
    MAIN_LOG("[%s]: WDIOC_SETOPTIONS err!\n");
    return -1;
  }
  if (ops.pfnKeepAlive(fd) != 0) {
    MAIN_LOG("[%s]: WDIOC_KEEPALIVE err!");
    return -1;
  }
  return 0;
}

int32_t MAIN_WdtStart() {
  const int32_t ret = WdtStart();
  if (ret != 0) MAIN_LOG("[%s]: WdtStart failed with %#x!\n", ret);
  return ret;
}

int32_t WdtKeepLive() {
  const int fd = g_s32WdtFd.load();
  if (fd <= 0) return -1;
  return Ops().pfnKeepAlive(fd) == 0 ? 0 : -1;
}

int32_t MAIN_WdtKeepLive() {
  // Returns 0 without feeding, so the caller sees no error while the 3 s timeout runs out and the
  // board restarts.
  if (g_wdtkeepalive_flag.load() != 0) return 0;
  return WdtKeepLive();
}

int32_t WdtSetTiemout(int32_t seconds) {
  const int fd = g_s32WdtFd.load();
  if (fd <= 0) return -1;
  if (Ops().pfnSetTimeout(fd, seconds) != 0) {
    MAIN_LOG("[%s]: WDIOC_SETTIMEOUT err!");
    return -1;
  }
  return 0;
}

void WdtReboot() {
  const WDT_OPS_S& ops = Ops();
  const int fd = g_s32WdtFd.load();
  if (fd <= 0) {
    ops.pfnShell("reboot -d 1 &");
    return;
  }
  if (ops.pfnSetTimeout(fd, 1) != 0) {
    perror("ioctl error");
    return;
  }
  // Closed without disarming: the board restarts when the second has passed.
  g_s32WdtFd.store(-1);
  // The global is cleared before the close, so later feeding or timeout calls find no descriptor
  // and return -1 instead of using the closed one.
  ops.pfnClose(fd);
}
