/*
 * Runs one thread that polls a wake pipe, the listening socket and up to MAX_CLIENTS connections.
 * It reassembles fixed-size requests per connection and performs each as one Read or Write on the
 * bus model. Each reply carries its request's sequence byte. Start creates the socket and pipe
 * before launching the thread, and Stop signals the pipe and joins before closing and unlinking,
 * so the descriptors outlive every use in Run.
 */
#include "tools/hwmodels/i2c_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"
#include "platform/sim/i2c_wire.h"

namespace hwmodels {
namespace {

namespace wire = platform::i2cwire;

// buf collects the bytes of one request; have counts those received so far and never exceeds
// sizeof buf.
struct Client {
  int fd;
  uint8_t buf[sizeof(wire::Request)];
  size_t have;
};

}  // namespace

I2cServer::I2cServer(I2cBusModel& bus) : bus_(bus) {}

I2cServer::~I2cServer() { Stop(); }

int I2cServer::Start(const std::string& socketPath) {
  // A second Start while running fails with EBUSY and leaves the running server untouched.
  if (run_.load()) {
    errno = EBUSY;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path together with its terminating NUL.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Replace only a stale socket; never remove another kind of file.
  struct stat st {};
  if (lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socketPath.c_str());

  // The listening socket is non-blocking, so an accept4 after a stale poll result returns at once
  // instead of hanging the thread.
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return -1;
  if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0 ||
      pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    close(listenFd_);
    listenFd_ = -1;
    errno = err;
    return -1;
  }
  path_ = socketPath;
  run_.store(true);
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void I2cServer::Stop() {
  // The exchange makes Stop run once, so the destructor after an explicit Stop returns
  // immediately.
  if (!run_.exchange(false)) return;
  const char b = 1;
  (void)!write(wakeFd_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
  listenFd_ = wakeFd_[0] = wakeFd_[1] = -1;
  unlink(path_.c_str());
}

void I2cServer::Run() {
  pthread_setname_np(pthread_self(), "i2c_server");
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (run_.load()) {
    fds.clear();
    fds.push_back({wakeFd_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // The one-second timeout makes the loop recheck run_ even if no descriptor becomes ready.
    if (poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // A connection beyond the limit is closed at once, so its client sees end of file.
        if (clients.size() >= static_cast<size_t>(MAX_CLIENTS)) {
          close(fd);
        } else {
          // A client that stops reading must not stall the bus for the others.
          timeval tv{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          clients.push_back({fd, {}, 0});
        }
      }
    }
    // Serve the clients polled in this round (new ones start next round).
    std::vector<int> drop;
    // fds[i] matches clients[i - 2] because new clients are appended after fds was built and drops
    // are applied only after this loop.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = clients[i - 2];
      // At most the rest of one request is read, so the bytes of a following request stay queued
      // and poll reports them next round. With 8-byte requests, sending 3 bytes then 13 gives have
      // 3, then 8 and a reply, and the last 8 bytes arrive in the next round.
      const ssize_t n = recv(c.fd, c.buf + c.have, sizeof c.buf - c.have, 0);
      // A return of 0 means the peer closed its end.
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        drop.push_back(c.fd);
        continue;
      }
      c.have += static_cast<size_t>(n);
      if (c.have < sizeof c.buf) continue;
      c.have = 0;
      wire::Request req;
      std::memcpy(&req, c.buf, sizeof req);
      // The reply starts as an acknowledge echoing the request's sequence byte, which lets the
      // client pair replies with requests.
      wire::Reply rep{wire::MAGIC, wire::STATUS_ACK, 0, req.u8Seq};
      const bool wellFormed = req.u8Magic == wire::MAGIC && (req.u8Op == wire::OP_READ || req.u8Op == wire::OP_WRITE) &&
                              req.u8Addr <= 0x7F;
      if (!wellFormed) {
        rep.u8Status = wire::STATUS_BAD;
      } else if (req.u8Op == wire::OP_READ) {
        uint8_t v = 0;
        if (bus_.Read(req.u8Addr, req.u8Reg, v)) {
          rep.u8Value = v;
        } else {
          rep.u8Status = wire::STATUS_NAK;
        }
      } else if (!bus_.Write(req.u8Addr, req.u8Reg, req.u8Value)) {
        rep.u8Status = wire::STATUS_NAK;
      }
      // A malformed request still gets its STATUS_BAD reply before the connection is dropped, and
      // a failed send drops the connection too.
      if (!platform::SendAll(c.fd, &rep, sizeof rep) || !wellFormed) drop.push_back(c.fd);
    }
    for (int fd : drop) {
      close(fd);
      std::erase_if(clients, [fd](const Client& c) { return c.fd == fd; });
    }
  }
  // Only client sockets are closed here; Stop closes the listening socket and pipe after the join.
  for (const Client& c : clients) close(c.fd);
}

}  // namespace hwmodels
