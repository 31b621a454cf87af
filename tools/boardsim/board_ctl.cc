/*
 * Runs the control socket and provides its client side. A listening thread hands each accepted
 * connection to a detached worker. Serve reads one request line and refuses it with an error when
 * CheckCtlRequest objects; otherwise it replies with whatever the handler returns, and the worker
 * then closes the connection. active_ counts the workers, both to refuse a 33rd request and to let
 * Stop wait for them. CtlRequest is the matching client, and RebootMain uses it from inside the
 * board.
 */
#include "tools/boardsim/board_ctl.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/fd_io.h"
#include "tools/boardsim/options.h"
#include "tools/boardsim/watchdog_model.h"

namespace boardsim {

void CtlServer::Listen() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminator, so a path exactly as long as the buffer is
  // refused.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("cannot serve " + path_ + ": path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  // The unlink just above removes a socket left by an earlier run; without it, bind fails with
  // EADDRINUSE.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot serve " + path_ + ": " + std::strerror(errno));
  }
  ::chmod(path_.c_str(), 0600);  // the board obeys whoever may reach this socket: root only
}

void CtlServer::Start() {
  run_ = true;
  thread_ = std::thread([this] { AcceptLoop(); });
}

void CtlServer::Stop() {
  run_ = false;
  // The accept thread is joined first, so no new worker can start; workers still running then get
  // up to 300 × 10 ms = 3 s before the socket is closed.
  if (thread_.joinable()) thread_.join();
  for (int i = 0; i < 300 && active_.load() > 0; ++i) SleepMs(10);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

void CtlServer::Serve(int fd) {
  std::string line;
  // Reading ends at the first newline, at 256 bytes, at the 2 s deadline, or when the peer closes
  // or fails; each poll waits at most 100 ms, so the deadline keeps being checked.
  const int64_t deadline = NowMs() + 2000;
  while (line.find('\n') == std::string::npos && line.size() < 256 && NowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Anything after the first newline is dropped; a line cut short by the size limit or the
  // deadline goes to the check without one.
  if (const auto eol = line.find('\n'); eol != std::string::npos) line.resize(eol);
  std::string reply;
  if (const std::string err = CheckCtlRequest(line); !err.empty()) {
    reply = "error " + err + "\n";
  } else {
    reply = handler_(line);
  }
  platform::SendAll(fd, reply);
}

void CtlServer::AcceptLoop() {
  pthread_setname_np(pthread_self(), "ctl");
  while (run_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms poll lets the loop notice run_ turning false soon after Stop.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The count rises on the accept thread before the worker starts, so a burst of connections
    // cannot pass the cap of 32 while workers are still starting.
    if (active_.load() >= 32) {
      platform::SendAll(fd, "error too many requests at once\n");
      ::close(fd);
      continue;
    }
    ++active_;
    std::thread([this, fd] {
      Serve(fd);
      ::close(fd);
      --active_;
    }).detach();
  }
}

int CtlRequest(const std::string& dir, const std::string& line) {
  const std::string path = dir + "/.boardsim/ctl.sock";
  const int fd = platform::UnixConnect(path);
  if (fd < 0) {
    std::fprintf(stderr, "boardsim: no board answers at %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string reply;
  // The server closes after its reply, so reading to EOF collects the whole answer; EINTR is
  // retried.
  if (platform::SendAll(fd, line + "\n")) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // The "ok\n" and "error " prefixes are stripped before printing; an empty or any other reply
  // counts as no answer, with status 1.
  if (reply.rfind("ok\n", 0) == 0) {
    std::fputs(reply.c_str() + 3, stdout);
    return 0;
  }
  if (reply.rfind("error ", 0) == 0) {
    std::fprintf(stderr, "boardsim: %s", reply.c_str() + 6);
    return 2;
  }
  std::fprintf(stderr, "boardsim: the board did not answer\n");
  return 1;
}

int RebootMain(const std::vector<std::string>& args) {
  int delay = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Both "-d N" and "-dN" set the delay; atoi gives 0 for text that is not a number, which means
    // no wait.
    if (a == "-d" && i + 1 < args.size()) {
      delay = std::atoi(args[++i].c_str());
    } else if (a.rfind("-d", 0) == 0 && a.size() > 2) {
      delay = std::atoi(a.c_str() + 2);
    }  // -f, -n and the rest change nothing on this board
  }
  // The board's environment sets ENCODER_ROOT to the board directory, which is where the control
  // socket lives.
  const char* root = std::getenv("ENCODER_ROOT");
  if (!root || !*root) {
    std::fprintf(stderr, "reboot: not inside a virtual board (ENCODER_ROOT is not set)\n");
    return 1;
  }
  // A negative delay does not wait, and a positive one is capped at one hour.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(std::min(delay, 3600)));
  return CtlRequest(root, "reboot");
}

}  // namespace boardsim
