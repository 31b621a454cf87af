// Watchdog of the virtual board: /dev/watchdog is a Unix stream socket served by boardsim.
// Each request is one text line and is answered by one line ("ok [N]" or "err ERRNO"), so the
// calls below behave like the watchdog ioctls on the board.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/board_root.h"
#include "platform/fd_io.h"
#include "platform/watchdog.h"

namespace platform {
namespace {

constexpr int kReplyTimeoutMs = 2000;

// Requests from several threads (supervision loop, reboot paths) must not interleave.
std::mutex& RequestLock() {
  static std::mutex m;
  return m;
}

// Reads one reply line; false on time-out, error or a closed socket.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReplyTimeoutMs) <= 0) return false;
    char c;
    const ssize_t r = ::recv(fd, &c, 1, 0);
    if (r <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

int Request(int fd, const std::string& request) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard lock(RequestLock());
  const std::string line = request + "\n";
  if (!SendAll(fd, line)) {
    errno = EIO;
    return -1;
  }
  std::string reply;
  if (!ReadLine(fd, reply)) {
    errno = EIO;
    return -1;
  }
  if (reply == "ok" || reply.rfind("ok ", 0) == 0) return 0;
  if (reply.rfind("err ", 0) == 0) {
    const int e = std::atoi(reply.c_str() + 4);
    errno = e > 0 ? e : EIO;
    return -1;
  }
  errno = EIO;
  return -1;
}

}  // namespace

int WatchdogOpen() {
  const int fd = UnixConnect(BoardPath("/dev/watchdog"));
  if (fd < 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) errno = ENODEV;  // no board serving a watchdog
    return -1;
  }
  std::string greeting;
  if (!ReadLine(fd, greeting) || greeting != "ready") {
    ::close(fd);
    errno = greeting == "busy" ? EBUSY : EIO;
    return -1;
  }
  return fd;
}

int WatchdogSetTimeout(int fd, int seconds) { return Request(fd, "settimeout " + std::to_string(seconds)); }

int WatchdogSetOptions(int fd, int options) { return Request(fd, "setoptions " + std::to_string(options)); }

int WatchdogKeepAlive(int fd) { return Request(fd, "keepalive"); }

int WatchdogClose(int fd) { return ::close(fd); }

}  // namespace platform
