// Hardware watchdog of the board.
//
// On the board this is /dev/watchdog with the Linux watchdog ioctls. On the virtual board the
// same device path is a Unix socket served by boardsim, which restarts encoderd (a power
// cycle) when the time-out passes without a keep-alive. Closing the descriptor never disarms
// the watchdog (there is no magic close), exactly as on the board.
#pragma once

#include <cstdint>

namespace platform {

constexpr int WATCHDOG_OPTION_ENABLECARD = 2;  // WDIOS_ENABLECARD

// Opens the watchdog (it runs from the moment it is open). Returns the descriptor or -1.
int WatchdogOpen();
// WDIOC_SETTIMEOUT; 0 or -1 (errno set).
int WatchdogSetTimeout(int fd, int seconds);
// WDIOC_SETOPTIONS; 0 or -1.
int WatchdogSetOptions(int fd, int options);
// WDIOC_KEEPALIVE; 0 or -1.
int WatchdogKeepAlive(int fd);
// Closes the descriptor; the watchdog stays armed.
int WatchdogClose(int fd);

}  // namespace platform
