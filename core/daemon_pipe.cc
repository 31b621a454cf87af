#include "core/daemon_pipe.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/log.h"
#include "platform/board_root.h"

namespace {

std::mutex s_mutex;
int s_fd = -1;

// A write to a pipe whose reader has gone raises SIGPIPE; the device handles EPIPE instead.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

bool MAIN_DaemonPipe_Send(std::string_view message) {
  if (message.empty() || message.size() > PIPE_BUF) return false;
  IgnoreSigpipe();
  // The lock covers only non-blocking calls: open and write never wait on the daemon.
  std::lock_guard<std::mutex> lock(s_mutex);
  if (s_fd < 0) {
    s_fd = open(platform::BoardPath("/customer/fifodeamon").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (s_fd < 0) return false;
  }
  ssize_t n;
  do {
    n = write(s_fd, message.data(), message.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(message.size())) return true;
  if (n < 0 && errno == EAGAIN) {
    MAIN_LOG("[%s]: %s: daemon pipe full, message dropped\n", __func__);
    return false;
  }
  // EPIPE (the daemon left) or another error: reopen on the next send.
  close(s_fd);
  s_fd = -1;
  return false;
}

void MAIN_DaemonPipe_Close() {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (s_fd >= 0) close(s_fd);
  s_fd = -1;
}
