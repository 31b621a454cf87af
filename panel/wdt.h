// Hardware watchdog: armed at start-up, fed by the supervision loop, and the only way the
// device restarts itself.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> g_s32WdtFd;
// When non-zero the supervision loop stops feeding the watchdog (restart after an upgrade).
extern std::atomic<int32_t> g_wdtkeepalive_flag;

// Operations on the watchdog device and the shell fallback of WdtReboot. The device uses the
// platform watchdog; unit tests put a fake in their place so that nothing reaches the
// machine they run on.
struct WDT_OPS_S {
  int (*pfnOpen)();
  int (*pfnSetTimeout)(int fd, int seconds);
  int (*pfnSetOptions)(int fd, int options);
  int (*pfnKeepAlive)(int fd);
  int (*pfnClose)(int fd);
  int (*pfnShell)(const char* command);
};

// Replaces the operations (nullptr restores the platform's).
void Wdt_SetOps(const WDT_OPS_S* ops);

// Opens and arms the watchdog with 3 s and feeds it once. 0 or -1.
int32_t WdtStart();
int32_t MAIN_WdtStart();
int32_t WdtKeepLive();
// Feeds the watchdog unless g_wdtkeepalive_flag is set.
int32_t MAIN_WdtKeepLive();
int32_t WdtSetTiemout(int32_t seconds);
// Restarts the board within about a second (or runs "reboot" without a watchdog).
void WdtReboot();
