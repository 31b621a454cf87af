/*
 * Drives board pins through the kernel's sysfs GPIO files. Export and direction go through shell
 * commands, while each pin's value file is opened once by GPIO_INIT and its descriptor is kept in
 * a per-pin atomic table. GPIO_GET and GPIO_SET read that table, and GPIO_DEINIT and GPIO_CloseAll
 * clear it. GPIO_INIT must come before GET or SET, which fail otherwise. The reset and power
 * helpers combine these calls for fixed pins.
 */
#include "panel/gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/records.h"
#include "platform/board_root.h"

namespace {

// Descriptor of each pin's value file; an entry of 1 or less counts as not open.
std::atomic<int> s_gpioFd[GPIO_PIN_MAX + 1];

bool PinInRange(int32_t pin) { return pin >= 0 && pin <= GPIO_PIN_MAX; }

std::string PinDir(int32_t pin) { return "/sys/class/gpio/gpio" + std::to_string(pin); }

int OpenFd(int32_t pin) { return PinInRange(pin) ? s_gpioFd[pin].load() : -1; }

// Export and direction go through the shell as on the board; their results are ignored.
void RunShell(const std::string& cmd) {
  const int ret = std::system(cmd.c_str());
  (void)ret;
}

}  // namespace

// Returns -1 out of range, 0 when the pin directory exists, and 1 otherwise.
int32_t GPIO_ISINIT(int32_t pin) {
  if (!PinInRange(pin)) return -1;
  struct stat st;
  return stat(platform::BoardPath(PinDir(pin)).c_str(), &st) == 0 ? 0 : 1;
}

int32_t GPIO_INIT(int32_t pin) {
  if (!PinInRange(pin)) {
    std::printf("open gpio%d failed\n", pin);
    return -1;
  }
  if (GPIO_ISINIT(pin) != 0) {
    RunShell("echo " + std::to_string(pin) + " > " + platform::ShellPath("/sys/class/gpio/export"));
  }
  if (s_gpioFd[pin].load() <= 1) {
    const int fd = open(platform::BoardPath(PinDir(pin) + "/value").c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
      std::printf("open gpio%d failed\n", pin);
      return -1;
    }
    int expected = s_gpioFd[pin].load();
    // Two threads initialising the same pin keep one descriptor.
    if (expected > 1 || !s_gpioFd[pin].compare_exchange_strong(expected, fd)) close(fd);
  }
  return 0;
}

int32_t GPIO_DEINIT(int32_t pin) {
  if (!PinInRange(pin)) return -1;
  // The slot is set to -1 before the close, so later GET and SET calls fail instead of using this
  // descriptor.
  const int fd = s_gpioFd[pin].exchange(-1);
  if (fd <= 1) return -1;
  close(fd);
  if (GPIO_ISINIT(pin) == 0) {
    RunShell("echo " + std::to_string(pin) + " > " + platform::ShellPath("/sys/class/gpio/unexport"));
  }
  return 0;
}

int32_t GPIO_OUTPUT(int32_t pin) {
  if (!PinInRange(pin)) return -1;
  RunShell("echo out > " + platform::ShellPath(PinDir(pin) + "/direction"));
  return 0;
}

int32_t GPIO_INPUT(int32_t pin) {
  if (!PinInRange(pin)) return -1;
  RunShell("echo in > " + platform::ShellPath(PinDir(pin) + "/direction"));
  return 0;
}

int32_t GPIO_GET(int32_t pin) {
  const int fd = OpenFd(pin);
  if (fd <= 1) return 255;
  char buf[13] = {};
  // Reading at offset 0 rereads the value without seeking; at most 12 bytes leaves room for the
  // terminator.
  const ssize_t n = pread(fd, buf, 12, 0);
  if (n <= 0) return 255;
  buf[n] = '\0';
  return static_cast<int32_t>(std::strtol(buf, nullptr, 10) & 0xff);
}

int32_t GPIO_SET(int32_t pin, int32_t level) {
  const int fd = OpenFd(pin);
  if (fd <= 1) return -1;
  // The decimal text with its terminating zero bytes, at least four bytes as the board expects.
  char buf[16] = {};
  const int len = std::snprintf(buf, sizeof buf, "%d", level);
  // Level 1 gives "1" and writes 4 bytes, the digit and three zeros; level 12345 writes 6.
  const size_t count = len + 1 > 4 ? static_cast<size_t>(len + 1) : 4;
  return pwrite(fd, buf, count, 0) == static_cast<ssize_t>(count) ? 0 : -1;
}

void GPIO_CloseAll() {
  for (auto& slot : s_gpioFd) {
    const int fd = slot.exchange(-1);
    if (fd > 1) close(fd);
  }
}

int32_t MAIN_ITE_RESET_set(int32_t level) {
  // The flag is shared by all calls, so only the very first call drives the lines high before the
  // requested level.
  static std::atomic<bool> s_first{true};
  const int32_t type = g_enBoardType.load();
  const bool repeater = (type == 0 || type == 1);
  GPIO_INIT(GPIO_PIN_ITE_RESET);
  GPIO_OUTPUT(GPIO_PIN_ITE_RESET);
  if (repeater) {
    GPIO_INIT(GPIO_PIN_GSV_RESET);
    GPIO_OUTPUT(GPIO_PIN_GSV_RESET);
  }
  const int32_t out = level ? 1 : 0;
  if (s_first.exchange(false)) {
    GPIO_SET(GPIO_PIN_ITE_RESET, 1);
    if (repeater) GPIO_SET(GPIO_PIN_GSV_RESET, 1);
  }
  GPIO_SET(GPIO_PIN_ITE_RESET, out);
  if (repeater) GPIO_SET(GPIO_PIN_GSV_RESET, out);
  return 0;
}

// Failures of the pin calls are not checked; it returns 0 regardless.
int32_t MAIN_FPGA_POWER() {
  GPIO_INIT(GPIO_PIN_FPGA_POWER);
  GPIO_OUTPUT(GPIO_PIN_FPGA_POWER);
  GPIO_SET(GPIO_PIN_FPGA_POWER, 1);
  return 0;
}
