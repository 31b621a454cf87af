/*
 * Runs a TCP server on one background thread that polls a listening socket and its clients,
 * reassembles frames of '$', a type byte, a 16-bit little-endian length and the payload, and hands
 * each frame to a callback. TcpServer_Start opens the listener and starts ServerLoop.
 * TcpServer_Stop clears s32Running and joins the thread, after which the loop closes each client,
 * reporting it as TCPSERVER_TYPE_CLOSED, and then closes the listener. The Tcpserver_* and MAIN_*
 * wrappers drive one file-level instance, whose callback is copied at start.
 * MAIN_FUNC_TcpserverProc turns frames with bit 0x40 into upgrade packets and answers the sender
 * with 24-byte texts.
 */
#include "relay/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "relay/listen_socket.h"
#include "upgrade/upgrade_flow.h"

namespace {

using Clock = std::chrono::steady_clock;

// peer is the IPv4 address in network order and enforces one connection per address. lastData
// drives the idle close, and partSince times the unfinished message in buf.
struct Client {
  int fd = -1;
  uint32_t peer = 0;
  std::vector<uint8_t> buf;  // bytes of an unfinished message
  Clock::time_point lastData;
  Clock::time_point partSince;
};


// The callback runs before close, while the descriptor is still valid. erase shifts later clients
// down, so callers must not advance their index after this call.
void CloseClient(TCPSERVER_S* s, std::vector<Client>& clients, size_t i) {
  static const uint8_t zeros[32] = {};
  const int fd = clients[i].fd;
  if (s->pfnProc != nullptr) s->pfnProc(fd, TCPSERVER_TYPE_CLOSED, zeros, sizeof zeros);
  close(fd);
  clients.erase(clients.begin() + static_cast<long>(i));
}

// When frames were consumed and bytes remain, the partial timer restarts from now. When nothing
// was consumed, the original start time stands.
void Deliver(TCPSERVER_S* s, Client& c) {
  if (Tcpserver_TakeMessages(c.buf, c.fd, s->pfnProc) > 0 && !c.buf.empty()) c.partSince = Clock::now();
}

// Set only on the server thread; other threads read -1 through Tcpserver_LivenessId.
thread_local int32_t t_liveId = -1;

void ServerLoop(TCPSERVER_S* s, int listener) {
  MAIN_SetThreadName("TcpSrvThread");
  const MAIN_LivenessScope live("TcpSrvThread", 10000);
  t_liveId = live.Id();
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  std::vector<uint8_t> chunk(8192);
  while (s->s32Running.load() != 0 && g_bRun.load() != 0) {
    live.CheckIn();
    fds.clear();
    fds.push_back({listener, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // The 200 ms timeout bounds how long the running flags, liveness check-in and time-outs wait.
    const int n = poll(fds.data(), fds.size(), 200);
    if (n < 0) {
      if (errno == EINTR) continue;
      MAIN_LOG("[%s]: [%s,%d]err Client-select() error lol!", __func__, __LINE__);
      break;
    }
    const auto now = Clock::now();
    // Clients first (indexes of fds follow clients until one is closed).
    std::vector<int> ready;
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.push_back(fds[i].fd);
    // Closing a client shifts `clients`, so each ready descriptor is looked up again by value
    // instead of by pollfd position.
    for (int fd : ready) {
      size_t i = 0;
      while (i < clients.size() && clients[i].fd != fd) ++i;
      if (i == clients.size()) continue;
      const ssize_t got = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      // A transient error leaves the client open; 0 (peer closed) or any other error closes it.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        CloseClient(s, clients, i);
        continue;
      }
      Client& c = clients[i];
      // partSince is set only when the buffer was empty, so a partial frame growing over several
      // reads is timed from its first byte.
      if (c.buf.empty()) c.partSince = now;
      c.lastData = now;
      c.buf.insert(c.buf.end(), chunk.begin(), chunk.begin() + got);
      Deliver(s, c);
    }
    // Time-outs: an unfinished message is dropped after a second; a silent client is closed.
    for (size_t i = 0; i < clients.size();) {
      Client& c = clients[i];
      // Only the stale fragment is discarded; the connection stays open unless it is also idle.
      if (!c.buf.empty() && now - c.partSince > std::chrono::milliseconds(TCPSERVER_PART_MS)) c.buf.clear();
      if (now - c.lastData > std::chrono::milliseconds(s->s32IdleMs)) {
        CloseClient(s, clients, i);
        continue;
      }
      ++i;
    }
    // Accepting after the client pass keeps a new client out of this round's pollfd indexes.
    if (fds[0].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        // One connection per peer address: a new one replaces the old.
        for (size_t i = 0; i < clients.size();) {
          if (clients[i].peer == peer.sin_addr.s_addr) {
            CloseClient(s, clients, i);
            continue;
          }
          ++i;
        }
        // The cap is checked after replacing same-address clients, so a reconnecting peer is
        // admitted even at the limit.
        if (static_cast<int32_t>(clients.size()) >= TCPSERVER_MAX_CLIENTS) {
          MAIN_LOG("[%s]: too many clients, connection on socket %d refused\n", fd);
          close(fd);
        } else {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
          MAIN_LOG("[%s]: new client connection on socket %d! (%s)\n", fd, text);
          Client c;
          c.fd = fd;
          c.peer = peer.sin_addr.s_addr;
          c.lastData = now;
          clients.push_back(std::move(c));
        }
      }
    }
  }
  while (!clients.empty()) CloseClient(s, clients, clients.size() - 1);
  close(listener);
}

TCPSERVER_S g_stTcpServer;
TcpserverProc g_TcpserverProc = nullptr;

}  // namespace

// A second start returns 0 without changing the port or callback. s32Port records the port
// actually bound, which differs from u16Port when 0 lets the kernel choose. s32Running is set
// before the thread starts so the loop does not exit at once, and it is reset if thread creation
// throws.
int32_t TcpServer_Start(TCPSERVER_S* s, uint16_t port, TcpserverProc pfnProc) {
  std::lock_guard<std::mutex> guard(s->lock);
  if (s->s32Running.load() != 0) return 0;
  const int listener = Relay_ListenOn(port);
  if (listener < 0) {
    MAIN_LOG("[%s]: start listen fail\n");
    return -1;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  s->s32Port.store(ntohs(addr.sin_port));
  s->u16Port = port;
  s->pfnProc = pfnProc;
  s->s32Running.store(1);
  try {
    s->thread = std::thread(ServerLoop, s, listener);
  } catch (const std::system_error&) {
    s->s32Running.store(0);
    close(listener);
    MAIN_LOG("[%s]: Telnet: telnet_starting.......err!\n");
    return -1;
  }
  return 0;
}

// The thread is moved out under the lock but joined outside it, so the lock is not held while the
// loop winds down, which takes up to one poll timeout. Stopping a server that never started only
// clears the flag.
int32_t TcpServer_Stop(TCPSERVER_S* s) {
  std::thread t;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->s32Running.store(0);
    t = std::move(s->thread);
  }
  if (t.joinable()) t.join();
  return 0;
}

// Returns the bytes consumed. Bytes that are not '$' are skipped, a header with an oversized
// length is skipped as four bytes to resynchronise, and an incomplete frame stops the scan. For
// example, "$" 0x41 0x03 0x00 "abc" "$" 0x01 delivers type 0x41 with "abc", keeps "$" 0x01, and
// returns 7.
std::size_t Tcpserver_TakeMessages(std::vector<uint8_t>& b, int32_t s32Socket, TcpserverProc pfn) {
  size_t at = 0;
  while (b.size() - at >= 4) {
    if (b[at] != '$') {
      ++at;
      continue;
    }
    const uint32_t len = b[at + 2] | (uint32_t{b[at + 3]} << 8);
    if (len > TCPSERVER_MAX_PAYLOAD) {
      at += 4;
      continue;
    }
    if (b.size() - at < 4 + len) break;
    if (pfn != nullptr) pfn(s32Socket, b[at + 1], b.data() + at + 4, len);
    at += 4 + len;
  }
  // Bytes before a possible "$" that cannot start a message are dropped as well.
  while (at < b.size() && b[at] != '$') ++at;
  b.erase(b.begin(), b.begin() + static_cast<long>(at));
  return at;
}

int32_t Tcpserver_LivenessId() { return t_liveId; }

// Each wait for writability lasts up to a second. Five retries in total are shared by EINTR and
// EAGAIN. MSG_NOSIGNAL turns a closed peer into -1 instead of SIGPIPE. The result is only 0 or -1,
// never a partial count.
int32_t Tcpserver_send(int32_t s32Socket, const void* data, uint32_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  int retries = 0;
  while (done < length) {
    pollfd pfd{s32Socket, POLLOUT, 0};
    const int r = poll(&pfd, 1, 1000);
    if (r < 0 && errno == EINTR && retries++ < 5) continue;
    if (r <= 0) return -1;
    const ssize_t n = send(s32Socket, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && retries++ < 5) continue;
    if (n <= 0) {
      MAIN_LOG("[%s]: [%s,%d]err socket write failed! (%s), remove connection..", __func__, __LINE__,
               std::strerror(errno));
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

int32_t Tcpserver_init() {
  g_TcpserverProc = nullptr;
  return 0;
}

int32_t Tcpserver_registerCallback(TcpserverProc pfn) {
  g_TcpserverProc = pfn;
  return 0;
}

int32_t Tcpserver_start(uint16_t port) { return TcpServer_Start(&g_stTcpServer, port, g_TcpserverProc); }
int32_t Tcpserver_stop() { return TcpServer_Stop(&g_stTcpServer); }
int32_t Tcpserver_deInit() {
  g_TcpserverProc = nullptr;
  return 0;
}

int32_t MAIN_TcpServer_stop() {
  if (Tcpserver_stop() != 0 || Tcpserver_deInit() != 0) {
    MAIN_LOG("[%s]: TcpServer stop failed!\n");
    return -1;
  }
  return 0;
}

// Runs on the server thread. Only frames with bit 0x40 are upgrade data; bit 0x01 (first) wins
// over 0x04 (last), so 0x45 becomes UPDATE_FLAG_FIRST.
int32_t MAIN_FUNC_TcpserverProc(int32_t client, int32_t flags, const uint8_t* data, uint32_t length) {
  // A client that left: its unfinished transfer is dropped; it never starts a new image.
  if (flags == TCPSERVER_TYPE_CLOSED) {
    Image_SenderGone(UPGRADE_SRC_TCP, client);
    return 0;
  }
  if ((flags & 0x40) == 0) return 0;
  UpdatePacket_S pkt{};
  pkt.magic = UPDATE_PACKET_MAGIC;
  pkt.index = 0;
  pkt.flag = (flags & 0x01) ? UPDATE_FLAG_FIRST : (flags & 0x04) ? UPDATE_FLAG_LAST : UPDATE_FLAG_MORE;
  pkt.length = length;
  pkt.data = data;
  Image_SetLivenessId(Tcpserver_LivenessId());
  static_assert(std::char_traits<char>::length(UPGRADE_FAILED_TEXT) == 24);
  const char* kFailed = UPGRADE_FAILED_TEXT;
  static const char kFinish[] = "Firmware upgrade finish!";
  const int32_t ret = Image_RecvFrom(UPGRADE_SRC_TCP, client, &pkt);
  if (ret != 0) {
    MAIN_LOG("[%s]: ImageRecv failed with %#x!\n", ret);
    Tcpserver_send(client, kFailed, 24);
    return -1;
  }
  // The finish text is sent only after the last packet is accepted, and a failed send makes the
  // call return -1.
  if (pkt.flag == UPDATE_FLAG_LAST) return Tcpserver_send(client, kFinish, 24) == 0 ? 0 : -1;
  return 0;
}

// The callback is registered before the start because TcpServer_Start copies it into the server
// instance.
int32_t MAIN_TcpServer_start(uint16_t port) {
  if (Tcpserver_init() != 0 || Tcpserver_registerCallback(MAIN_FUNC_TcpserverProc) != 0 || Tcpserver_start(port) != 0) {
    MAIN_LOG("[%s]: TcpServer start failed!\n");
    return -1;
  }
  return 0;
}
