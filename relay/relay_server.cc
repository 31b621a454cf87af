// Relay servers (see relay_server.h).
#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "relay/listen_socket.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t DeviceFd(const SOIP2_SERVER_S* s) {
  return s->pFd == nullptr ? -1 : std::atomic_ref<int32_t>(*s->pFd).load();
}

bool Guest(const SOIP2_SERVER_S* s) { return s->pbGuest != nullptr && s->pbGuest->load() != 0; }


uint32_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// --- clients --------------------------------------------------------------------------------------

struct Client {
  int fd = -1;
  uint32_t addr = 0;  // peer IPv4 address (network order)
  std::string out;    // bytes waiting for the client
  int64_t stalledSince = 0;  // since when output has been waiting without the queue running dry (0: none)
  uint64_t dropped = 0;
  int64_t lastInMs = 0;  // when the client last sent something (accept time at first)
  int64_t lastIoMs = 0;  // when bytes last went either way
};

// Whether a client's end has hung up (or failed), as poll reports it.
bool HungUp(short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }

// The client table of one server: capped, one connection per peer address, idle clients
// expire. Every removal goes through the owner's hook (set before use).
class Clients {
 public:
  Clients(const char* tag, const SOIP2_SERVER_S* s) : tag_(tag), s_(s) {}
  ~Clients() {
    for (Client& c : list_) close(c.fd);
  }
  std::vector<Client>& List() { return list_; }
  int Size() const { return static_cast<int>(list_.size()); }
  // Called with a client's descriptor just before it is closed and removed.
  std::function<void(int fd)> onRemove;

  // Accepts one connection. Returns its descriptor, or -1 (nothing accepted, or refused).
  int Accept(int listener, int32_t type) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        MAIN_LOG("[%s]: [%s,%d]err accept failed! (%s)\n", tag_, __LINE__, std::strerror(errno));
        acceptPauseUntil_ = NowMs() + 100;  // e.g. out of descriptors: try again shortly
      }
      return -1;
    }
    // One connection per peer address: a reconnecting peer replaces its old connection.
    for (size_t i = 0; i < list_.size();) {
      if (list_[i].addr == a.sin_addr.s_addr) {
        Remove(i);
      } else {
        ++i;
      }
    }
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    const int64_t now = NowMs();
    if (static_cast<int>(list_.size()) >= SOIP2_MAX_CLIENTS) {
      // Full: the client that has sent nothing for the longest time makes room, if it has been
      // silent for the push-out time.
      int quiet = -1;
      for (size_t i = 0; i < list_.size(); ++i) {
        if (quiet < 0 || list_[i].lastInMs < list_[static_cast<size_t>(quiet)].lastInMs) quiet = static_cast<int>(i);
      }
      if (quiet < 0 || now - list_[static_cast<size_t>(quiet)].lastInMs < static_cast<int64_t>(s_->u32PushOutIdleMs.load())) {
        MAIN_LOG("[%s]: [%s]too many clients (%d), connection from %s closed\n", tag_, SOIP2_MAX_CLIENTS, ip);
        close(fd);
        return -1;
      }
      MAIN_LOG("[%s]: [%s]client socket %d silent, closed for a connection from %s\n", tag_,
               list_[static_cast<size_t>(quiet)].fd, ip);
      Remove(static_cast<size_t>(quiet));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel's share of a client's backlog is bounded too (the queue here holds the rest).
    int sndbuf = static_cast<int>(SOIP2_CLIENT_QUEUE);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    MAIN_LOG("[%s]: [%s]soip2 new client connection on socket %d! (%s) enTcpServerType %d\n", tag_, fd, ip, type);
    list_.push_back(Client{fd, a.sin_addr.s_addr, {}, 0, 0, now, now});
    return fd;
  }

  // Closes every client that has had no bytes either way for the idle time (input that is
  // waiting to be read counts as traffic).
  void ExpireIdle(int64_t now) {
    for (size_t i = 0; i < list_.size();) {
      pollfd waiting{list_[i].fd, POLLIN, 0};
      if (now - list_[i].lastIoMs > static_cast<int64_t>(s_->u32IdleMs.load()) && poll(&waiting, 1, 0) == 0) {
        MAIN_LOG("[%s]: [%s]client socket %d idle, closed\n", tag_, list_[i].fd);
        Remove(i);
      } else {
        ++i;
      }
    }
  }

  // The client sent something.
  void Heard(size_t i, int64_t now) { list_[i].lastInMs = list_[i].lastIoMs = now; }
  bool AcceptPaused() const { return NowMs() < acceptPauseUntil_; }

  int Find(int fd) const {
    for (size_t i = 0; i < list_.size(); ++i)
      if (list_[i].fd == fd) return static_cast<int>(i);
    return -1;
  }

  void Remove(size_t i) {
    const int fd = list_[i].fd;
    if (onRemove) onRemove(fd);
    close(fd);
    list_.erase(list_.begin() + static_cast<long>(i));
  }

  // Queues data for client i and sends what the socket takes now. False when the client
  // failed (closed by the peer or an error): the caller removes it.
  bool Send(size_t i, const uint8_t* data, uint32_t len) {
    Client& c = list_[i];
    if (c.out.size() + len > SOIP2_CLIENT_QUEUE) {
      // A slow client loses its own data; the others and the device go on.
      c.dropped += len;
      return true;
    }
    c.out.append(reinterpret_cast<const char*>(data), len);
    return Flush(i);
  }

  bool Flush(size_t i) {
    Client& c = list_[i];
    while (!c.out.empty()) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        c.lastIoMs = NowMs();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (c.stalledSince == 0) c.stalledSince = NowMs();
        return true;
      }
      MAIN_LOG("[%s]: [%s,%d]err socket write failed! (%s), remove connection..", tag_, __LINE__,
               std::strerror(errno));
      return false;
    }
    c.stalledSince = 0;
    return true;
  }

  bool Stalled(size_t i, int64_t now) const {
    const Client& c = list_[i];
    return !c.out.empty() && c.stalledSince != 0 && now - c.stalledSince > SOIP2_STALL_MS;
  }

 private:
  const char* tag_;
  const SOIP2_SERVER_S* s_;
  std::vector<Client> list_;
  int64_t acceptPauseUntil_ = 0;
};

// Rate counter of one direction: at most one statistics line every 2 s. Add counts a transfer
// and says when the line is due; `times` and `sum` then hold the line's figures.
struct Stat {
  int32_t times = 0;
  int32_t sum = 0;
  int32_t count = 0;
  int64_t bytes = 0;
  int64_t since = 0;
  bool Add(int64_t n) {
    ++count;
    bytes += n;
    const int64_t now = NowMs();
    if (since == 0) since = now;
    if (now - since < 2000) return false;
    times = count;
    sum = static_cast<int32_t>(bytes);
    count = 0;
    bytes = 0;
    since = now;
    return true;
  }
};

// --- the relay loop ---------------------------------------------------------------------------------

// Drops client data that waits for the device because the client it came from has gone.
void DropBacklog(SOIP2_SERVER_S* s, std::string* devOut, const char* tag) {
  if (devOut->empty()) return;
  MAIN_LOG("[%s]: [%s]client gone, %d bytes for the device dropped\n", tag, static_cast<int>(devOut->size()));
  devOut->clear();
  if (s->pfnDropOutput != nullptr) s->pfnDropOutput(s);
}

struct HostLoop {
  SOIP2_SERVER_S* s;
  char tag[24];
  Clients clients{tag, s};
  int owner = -1;         // client descriptor, -1: no owner
  int32_t hold = 0;
  int64_t lastSec = 0;
  std::string devOut;     // client data waiting for the device
  int64_t retryDevice = 0;  // after a device error: when to try again (0: device usable)
  Stat readDev, readClient, writeDev, sendAll;

  explicit HostLoop(SOIP2_SERVER_S* srv) : s(srv) {
    std::snprintf(tag, sizeof tag, "soip2_%d", s->enTcpServerType);
    clients.onRemove = [this](int fd) {
      if (fd == owner) {
        owner = -1;
        DropBacklog(s, &devOut, tag);
      }
      if (s->pfnClientGone != nullptr) s->pfnClientGone(s);
    };
  }

  void RemoveClient(size_t i) { clients.Remove(i); }

  // The statistics lines, each relay with its own texts.
  void CountDeviceRead(int32_t n) {
    if (!readDev.Add(n)) return;
    const int t = readDev.times, sum = readDev.sum;
    if (s->enTcpServerType == SOIP2_TYPE_IR) {
      MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:read ir uc %d IrGuestMode %d\n", tag, 2, t, sum, n, Guest(s) ? 1 : 0);
    } else if (s->enTcpServerType == SOIP2_TYPE_KVM) {
      MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:read kvm usb uc %d\n", tag, 2, t, sum, n);
    } else {
      MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:read uart fd %d uc %d\n", tag, 2, t, sum, DeviceFd(s), n);
    }
  }
  void CountClientRead(int32_t n) {
    if (!readClient.Add(n)) return;
    const int t = readClient.times, sum = readClient.sum;
    if (s->enTcpServerType == SOIP2_TYPE_IR) {
      MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:read tcp(ir) sc %d  IrGuestMode %d\n", tag, 2, t, sum, n,
               Guest(s) ? 1 : 0);
    } else if (s->enTcpServerType == SOIP2_TYPE_KVM) {
      MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:read tcp(kvm usb) sc %d\n", tag, 2, t, sum, n);
    } else {
      MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:read tcp(uart) sc %d\n", tag, 2, t, sum, n);
    }
  }
  void CountDeviceWrite(int32_t n) {
    // The IR and keyboard/mouse writers keep their own counts.
    if (!writeDev.Add(n) || s->enTcpServerType != SOIP2_TYPE_UART) return;
    MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:tcp write uart fd %d sc %d\n", tag, 2, writeDev.times, writeDev.sum,
             DeviceFd(s), n);
  }
  void CountBroadcast(int32_t n) {
    if (!sendAll.Add(n)) return;
    const char* what = s->enTcpServerType == SOIP2_TYPE_IR ? "ir" : s->enTcpServerType == SOIP2_TYPE_KVM ? "kvm" : "uart";
    MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:%s send every tcp uc %d\n", tag, 2, sendAll.times, sendAll.sum, what, n);
  }

  struct EmitCtx {
    HostLoop* loop;
  };
  static void Emit(void* ctx, const uint8_t* data, uint32_t len) { static_cast<HostLoop*>(ctx)->Deliver(data, len); }

  // Device output: to the owner only, else to every client.
  void Deliver(const uint8_t* data, uint32_t len) {
    auto& list = clients.List();
    if (owner >= 0 && s->enTcpServerType != SOIP2_TYPE_KVM) {
      const int i = clients.Find(owner);
      if (i >= 0 && !clients.Send(static_cast<size_t>(i), data, len)) {
        MAIN_LOG("[%s]: [%s]uart send tcp fail\n", tag);
        RemoveClient(static_cast<size_t>(i));
        MAIN_LOG("[%s]: [%s]uart send tcp client_count %d\n", tag, clients.Size());
      }
      return;
    }
    for (size_t i = 0; i < list.size();) {
      if (!clients.Send(i, data, len)) {
        MAIN_LOG("[%s]: [%s]uart send every tcp fail\n", tag);
        RemoveClient(i);
        MAIN_LOG("[%s]: [%s]uart send tcp client_count %d\n", tag, clients.Size());
      } else {
        ++i;
      }
    }
    CountBroadcast(static_cast<int32_t>(len));
  }

  // Closes every client that has taken nothing for longer than the stall limit.
  void SweepStalled() {
    const int64_t now = NowMs();
    for (size_t i = 0; i < clients.List().size();) {
      if (clients.Stalled(i, now)) {
        MAIN_LOG("[%s]: [%s]client socket %d takes nothing, closed\n", tag, clients.List()[i].fd);
        RemoveClient(i);
      } else {
        ++i;
      }
    }
  }

  void DeviceFailed(const char* why) {
    MAIN_LOG("[%s]: [%s,%d]err host uart read failed! (%s)", tag, __LINE__, why);
    retryDevice = NowMs() + 1000;
    devOut.clear();
  }

  void ReadDevice() {
    uint8_t buf[SOIP2_CHUNK];
    const int32_t n = s->pfnRead(s, buf, sizeof buf);
    if (n < 0) {
      DeviceFailed(std::strerror(errno));
      return;
    }
    if (n == 0) return;
    CountDeviceRead(n);
    if (s->pfnDeviceData != nullptr) s->pfnDeviceData(buf, static_cast<uint32_t>(n), DeviceFd(s));
    if (s->pfnFrame != nullptr) {
      s->pfnFrame(s, buf, static_cast<uint32_t>(n), Emit, this);
    } else {
      Deliver(buf, static_cast<uint32_t>(n));
    }
  }

  void WriteDevice() {
    if (devOut.empty() || s->pfnWrite == nullptr) return;
    const int32_t n = s->pfnWrite(s, reinterpret_cast<const uint8_t*>(devOut.data()), static_cast<uint32_t>(devOut.size()));
    if (n < 0) {
      MAIN_LOG("[%s]: [%s,%d]err host UART write failed! (%s)", tag, __LINE__, std::strerror(errno));
      devOut.clear();
      return;
    }
    CountDeviceWrite(n);
    devOut.erase(0, static_cast<size_t>(n));
  }

  void ReadClient(size_t i) {
    Client& c = clients.List()[i];
    uint8_t buf[SOIP2_CHUNK];
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      MAIN_LOG("[%s]: [%s,%d]err socket read failed! (%d)(%s)", tag, __LINE__, static_cast<int>(n),
               n == 0 ? "closed" : std::strerror(errno));
      RemoveClient(i);
      return;
    }
    clients.Heard(i, NowMs());
    CountClientRead(static_cast<int32_t>(n));
    if (owner >= 0 && owner != c.fd) return;  // another client holds the device: dropped
    // A closed or failed device (a reopen that failed waits for the next settings change)
    // takes nothing: the data is dropped rather than left to hold the clients back.
    if (!Guest(s) && retryDevice == 0 && DeviceFd(s) >= 0)
      devOut.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    owner = c.fd;
    hold = 2;
  }

  void Run() {
    char name[16];
    std::snprintf(name, sizeof name, "do_soip2_host_%d", s->enTcpServerType);
    MAIN_SetThreadName(name);
    char liveName[32];
    std::snprintf(liveName, sizeof liveName, "do_soip2_host_%d", s->enTcpServerType);
    MAIN_LivenessScope live(liveName, 5000);
    MAIN_LOG("[%s]: type %d port %d\n", s->enTcpServerType, static_cast<int>(s->u32Port));
    const int listener = Relay_ListenOn(s->u32Port);
    if (listener < 0) {
      MAIN_LOG("[%s]: start listen fail\n");
      return;
    }
    s->u32BoundPort.store(BoundPort(listener));
    MAIN_LOG("[%s]: uart fd %d listener_fd %d\n", DeviceFd(s), listener);
    std::vector<pollfd> pfds;
    while (s->bRun.load() != 0 && g_bRun.load() != 0) {
      live.CheckIn();
      // 1. Reopen the device when asked to, or when its settings changed elsewhere.
      const bool need = s->bRestart.exchange(0) != 0 || (s->pfnNeedRestart != nullptr && s->pfnNeedRestart());
      if (need && s->pfnRestart != nullptr) {
        s->pfnRestart();
        retryDevice = 0;
      }
      // After a device error: try again once a second.
      if (retryDevice != 0 && NowMs() >= retryDevice) {
        if (s->pfnRestart != nullptr && s->pfnRestart() != 0) {
          retryDevice = NowMs() + 1000;
        } else {
          retryDevice = 0;
        }
      }
      const int devFd = DeviceFd(s);
      const bool devActive = devFd >= 0 && retryDevice == 0 && !Guest(s) && s->pfnRead != nullptr;
      const bool devRoom = devOut.size() + SOIP2_CHUNK <= SOIP2_DEVICE_QUEUE;

      pfds.clear();
      pfds.push_back({listener, static_cast<short>(clients.AcceptPaused() ? 0 : POLLIN), 0});
      pfds.push_back({devActive ? devFd : -1,
                      static_cast<short>(POLLIN | (!devOut.empty() && devFd >= 0 ? POLLOUT : 0)), 0});
      // A hang-up is asked for even while the device queue is full.
      for (const Client& c : clients.List())
        pfds.push_back({c.fd, static_cast<short>((devRoom ? POLLIN : 0) | POLLRDHUP | (c.out.empty() ? 0 : POLLOUT)), 0});
      const int timeout = clients.AcceptPaused() ? 100 : 1000;
      const int r = poll(pfds.data(), pfds.size(), timeout);
      if (r < 0 && errno != EINTR) {
        MAIN_LOG("[%s]: [%s,%d]err Client-select() error lol!", tag, __LINE__);
        break;
      }
      // 4. Ownership clock (monotonic seconds).
      const int64_t sec = NowMs() / 1000;
      if (sec != lastSec) {
        lastSec = sec;
        if (hold > 0) {
          --hold;
        } else {
          owner = -1;
        }
      }
      SweepStalled();
      clients.ExpireIdle(NowMs());
      s->s32Clients.store(clients.Size());
      if (r <= 0) {
        if (!devOut.empty() && devActive) WriteDevice();
        if (s->pfnPass != nullptr) s->pfnPass(s);
        continue;
      }
      // Device.
      // The takeover port may have taken the device since the poll began.
      if (devActive && !Guest(s) && (pfds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) ReadDevice();
      if ((pfds[1].revents & POLLOUT) != 0 && !Guest(s)) WriteDevice();
      if (devActive && (pfds[1].revents & POLLNVAL) != 0) DeviceFailed("descriptor closed");
      // Clients (by descriptor: the table changes while it is walked).
      for (size_t k = 2; k < pfds.size(); ++k) {
        const int i = clients.Find(pfds[k].fd);
        if (i < 0) continue;
        if ((pfds[k].revents & POLLOUT) != 0 && !clients.Flush(static_cast<size_t>(i))) {
          RemoveClient(static_cast<size_t>(i));
          continue;
        }
        if (HungUp(pfds[k].revents) && !devRoom) {
          // Gone while its data waits for the device: what it sent is not read any more.
          RemoveClient(static_cast<size_t>(i));
          continue;
        }
        if ((pfds[k].revents & POLLIN) != 0 || HungUp(pfds[k].revents)) ReadClient(static_cast<size_t>(i));
      }
      if (!devOut.empty() && devActive) WriteDevice();
      if (s->pfnPass != nullptr) s->pfnPass(s);
      // New connections last, so a replaced connection is not read after its close.
      if ((pfds[0].revents & POLLIN) != 0) {
        const int fd = clients.Accept(listener, s->enTcpServerType);
        if (fd >= 0 && s->pfnNewClient != nullptr) {
          struct One {
            Clients* c;
            int fd;
          } one{&clients, fd};
          s->pfnNewClient(
              s,
              [](void* ctx, const uint8_t* d, uint32_t n) {
                One* o = static_cast<One*>(ctx);
                const int i = o->c->Find(o->fd);
                if (i >= 0) o->c->Send(static_cast<size_t>(i), d, n);
              },
              &one);
        }
      }
      s->s32Clients.store(clients.Size());
    }
    close(listener);
  }
};

// --- the takeover loop ------------------------------------------------------------------------------

struct GuestLoop {
  SOIP2_SERVER_S* s;
  char tag[24];
  Clients clients{tag, s};
  int newest = -1;  // the client that has the device
  std::string devOut;
  int64_t retryDevice = 0;

  explicit GuestLoop(SOIP2_SERVER_S* srv) : s(srv) {
    std::snprintf(tag, sizeof tag, "soip2_guest_%d", s->enTcpServerType);
    // Only the client that has the device gives it back; an older one leaving changes nothing.
    clients.onRemove = [this](int fd) {
      if (fd == newest) Release();
    };
  }

  // The device goes back to the relay; what the departed client left for it is dropped.
  void Release() {
    newest = -1;
    DropBacklog(s, &devOut, tag);
    if (s->pbGuest != nullptr) s->pbGuest->store(0);
  }

  void RemoveClient(size_t i) { clients.Remove(i); }

  void Run() {
    MAIN_SetThreadName("do_soip2_guest");
    char liveName[32];
    std::snprintf(liveName, sizeof liveName, "do_soip2_guest_host_%d", s->enTcpServerType);
    MAIN_LivenessScope live(liveName, 5000);
    MAIN_LOG("[%s]: %s: type %d port %d\n", "do_soip2_guest_host", s->enTcpServerType, static_cast<int>(s->u32Port));
    const int listener = Relay_ListenOn(s->u32Port);
    if (listener < 0) {
      MAIN_LOG("[%s]: start listen fail\n");
      return;
    }
    s->u32BoundPort.store(BoundPort(listener));
    std::vector<pollfd> pfds;
    while (s->bRun.load() != 0 && g_bRun.load() != 0) {
      live.CheckIn();
      if (retryDevice != 0 && NowMs() >= retryDevice) retryDevice = 0;
      // The descriptor is read afresh on every pass: a reopen of the port is picked up here.
      const int devFd = DeviceFd(s);
      const bool serial = s->enTcpServerType == SOIP2_TYPE_UART && s->pfnRead != nullptr;
      const bool devActive = serial && newest >= 0 && devFd >= 0 && retryDevice == 0;
      const bool devRoom = devOut.size() + SOIP2_GUEST_CHUNK <= SOIP2_DEVICE_QUEUE;
      pfds.clear();
      pfds.push_back({listener, static_cast<short>(clients.AcceptPaused() ? 0 : POLLIN), 0});
      pfds.push_back({devActive ? devFd : -1, static_cast<short>(POLLIN | (devOut.empty() ? 0 : POLLOUT)), 0});
      // A hang-up is asked for even while the device queue is full.
      for (const Client& c : clients.List())
        pfds.push_back({c.fd, static_cast<short>((devRoom ? POLLIN : 0) | POLLRDHUP | (c.out.empty() ? 0 : POLLOUT)), 0});
      // A short wait: a reopened port's new descriptor is taken up within a fraction of a second.
      const int r = poll(pfds.data(), pfds.size(), 200);
      if (r < 0 && errno != EINTR) {
        MAIN_LOG("[%s]: [%s,%d]err Client-select() error lol!", tag, __LINE__);
        break;
      }
      if (r > 0 && devActive && (pfds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        uint8_t buf[SOIP2_GUEST_CHUNK];
        const int32_t n = s->pfnRead(s, buf, sizeof buf);
        if (n < 0) {
          MAIN_LOG("[%s]: [%s,%d]err host uart read failed! (%s)", tag, __LINE__, std::strerror(errno));
          retryDevice = NowMs() + 1000;
        } else if (n > 0) {
          const int i = clients.Find(newest);
          if (i >= 0 && !clients.Send(static_cast<size_t>(i), buf, static_cast<uint32_t>(n))) RemoveClient(static_cast<size_t>(i));
        }
      }
      if (!devOut.empty() && s->pfnWrite != nullptr && newest >= 0) {
        const int32_t n = s->pfnWrite(s, reinterpret_cast<const uint8_t*>(devOut.data()), static_cast<uint32_t>(devOut.size()));
        if (n < 0) {
          MAIN_LOG("[%s]: [%s,%d]err host UART write failed! (%s)", tag, __LINE__, std::strerror(errno));
          devOut.clear();
        } else {
          devOut.erase(0, static_cast<size_t>(n));
        }
      }
      clients.ExpireIdle(NowMs());
      s->s32Clients.store(clients.Size());
      if (r <= 0) continue;
      const int64_t now = NowMs();
      for (size_t k = 2; k < pfds.size(); ++k) {
        const int i = clients.Find(pfds[k].fd);
        if (i < 0) continue;
        const size_t ui = static_cast<size_t>(i);
        if (((pfds[k].revents & POLLOUT) != 0 && !clients.Flush(ui)) || clients.Stalled(ui, now)) {
          RemoveClient(ui);
          continue;
        }
        if (HungUp(pfds[k].revents) && !devRoom) {
          // Gone while its data waits for the device: the rest of it is not written.
          MAIN_LOG("[%s]: [%s]client socket %d hung up with the device queue full\n", tag, pfds[k].fd);
          RemoveClient(ui);
          continue;
        }
        if ((pfds[k].revents & POLLIN) == 0 && !HungUp(pfds[k].revents)) continue;
        uint8_t buf[SOIP2_GUEST_CHUNK];
        const ssize_t n = recv(pfds[k].fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          MAIN_LOG("[%s]: [%s,%d]err socket read failed! (%d)(%s) enTcpServerType %d", tag, __LINE__,
                   static_cast<int>(n), n == 0 ? "closed" : std::strerror(errno), s->enTcpServerType);
          RemoveClient(ui);
          continue;
        }
        clients.Heard(ui, now);
        if (s->enTcpServerType == SOIP2_TYPE_UART) MAIN_LOG("[%s]: [%s]tcp(uart) read %d\n", tag, static_cast<int>(n));
        if (newest >= 0) devOut.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      }
      if ((pfds[0].revents & POLLIN) != 0) {
        const int fd = clients.Accept(listener, s->enTcpServerType);
        if (fd >= 0) {
          newest = fd;
          if (s->pbGuest != nullptr) s->pbGuest->store(1);
        }
      }
      s->s32Clients.store(clients.Size());
    }
    if (newest >= 0) Release();
    close(listener);
  }
};

int32_t StartThread(SOIP2_SERVER_S* s, bool guest) {
  if (s->bRun.exchange(1) != 0) return 0;
  try {
    s->tThread = std::thread([s, guest] {
      if (guest) {
        GuestLoop(s).Run();
      } else {
        HostLoop(s).Run();
      }
    });
  } catch (const std::system_error& e) {
    s->bRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return e.code().value() != 0 ? e.code().value() : -1;
  }
  return 0;
}

}  // namespace

int32_t Soip2_HostStart(SOIP2_SERVER_S* s) { return s == nullptr ? -1 : StartThread(s, false); }
int32_t Soip2_GuestStart(SOIP2_SERVER_S* s) { return s == nullptr ? -1 : StartThread(s, true); }

int32_t Soip2_StartRelay(SOIP2_SERVER_S* s, int32_t type, int32_t* pFd, uint32_t defaultPort, bool guest) {
  if (s == nullptr) return -1;
  s->enTcpServerType = type;
  s->pFd = pFd;
  if (s->u32Port == 0) s->u32Port = defaultPort;
  const int32_t ret = guest ? Soip2_GuestStart(s) : Soip2_HostStart(s);
  if (ret != 0) MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", ret);
  return ret;
}

void Soip2_Stop(SOIP2_SERVER_S* s) {
  if (s == nullptr) return;
  s->bRun.store(0);
  if (s->tThread.joinable()) s->tThread.join();
}
