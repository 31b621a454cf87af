// A stand-in device for checking the virtual board without encoderd: it arms the watchdog
// through the platform facade with a 3 s time-out and feeds it every 500 ms, toggling the run
// LED like the supervision loop does, and marks each start in /tmp.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/board_root.h"
#include "platform/watchdog.h"

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mark = platform::BoardPath("/tmp/feeder.started");
  if (FILE* f = std::fopen(mark.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
  }
  const int fd = platform::WatchdogOpen();
  if (fd < 0) {
    std::perror("feeder: open watchdog");
    return 1;
  }
  if (platform::WatchdogSetTimeout(fd, 3) != 0 || platform::WatchdogSetOptions(fd, platform::WATCHDOG_OPTION_ENABLECARD) != 0 ||
      platform::WatchdogKeepAlive(fd) != 0) {
    std::perror("feeder: watchdog set-up");
    return 1;
  }
  std::printf("feeder: watchdog armed, 3 s\n");
  const std::string runLed = platform::BoardPath("/sys/class/gpio/gpio68/value");
  const int led = ::open(runLed.c_str(), O_RDWR);
  for (int level = 1;; level ^= 1) {
    if (platform::WatchdogKeepAlive(fd) != 0) std::perror("feeder: keep-alive");
    if (led >= 0) (void)!::pwrite(led, level ? "1\n" : "0\n", 2, 0);
    usleep(500 * 1000);
  }
}
