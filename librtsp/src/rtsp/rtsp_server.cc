/*
 * Runs the RTSP request side of the server: one TCP and one UDP listener on the same IPv4 address
 * and port, driven by callbacks from the asynchronous socket transport. On TCP, bytes collect in
 * each connection's parser and requests are served strictly one at a time: a request is parsed and
 * answered, and only when the reply's send completes are its bytes consumed and the next buffered
 * request served. Each UDP datagram is parsed and answered on its own. rtsp_server_handle checks
 * CSeq, version and the permission string, then dispatches by method to the RTSP_HANDLER_S
 * callbacks. The connection table is shared between the worker's callbacks and rtsp_server_reap /
 * rtsp_server_connections under connMu, and each connection's recursive mutex guards its parser
 * and transport session.
 */
#include "rtsp/rtsp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "common/rtsp_util.h"
#include "rtsp/rtsp_limits.h"
#include "socket/aio_socket.h"
#include "socket/aio_transport.h"

namespace {

// Guards g_azUserAgent, which is written by RTSPSERVER_SetPermissionStr and read by
// rtsp_server_handle on every request.
std::mutex g_permMutex;
// Permission string matched against the User-Agent header; while it is empty no request is
// checked.
char g_azUserAgent[128] = "";

}  // namespace

namespace {
struct TcpConn;
}

struct rtsp_server_s {
  RTSP_HANDLER_S handler{};
  void* ptr = nullptr;
  const RTSP_CONNECTION_TCP_S* tcpOps = nullptr;
  const RTSP_CONNECTION_UDP_S* udpOps = nullptr;
  // Transport handles made through tcpOps / udpOps; both stay null for a server built by
  // rtsp_server_create_detached, and rtsp_server_destroy skips them then.
  void* tcp = nullptr;  // aio_tcp_transport_t
  void* udp = nullptr;  // aio_udp_transport_t
  // Open RTSP TCP connections and how many come from each peer address (the worker's own
  // bookkeeping; the lock is for readers on other threads).
  std::mutex connMu;
  // Kept in the order connections were accepted; PushOutOldestLocked depends on this order to pick
  // the oldest.
  std::list<TcpConn*> conns;
  // Keyed by AddrText of the peer; an entry is erased when its count drops to zero, so absent
  // means no open connection from that peer.
  std::map<std::string, uint32_t> perSource;
  // Numbers TCP connection owners; fetch_add(1) + 1 makes the first owner "tcp#1".
  std::atomic<uint64_t> serial{0};
};

// snprintf keeps at most 127 characters plus the terminator; a null string stores "" and so turns
// the check off.
int RTSPSERVER_SetPermissionStr(const char* str) {
  std::lock_guard<std::mutex> lk(g_permMutex);
  std::snprintf(g_azUserAgent, sizeof g_azUserAgent, "%s", str != nullptr ? str : "");
  return 0;
}

const char* rtsp_reason_phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 453:
      return "Not Enough Bandwidth";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 461:
      return "Unsupported Transport";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "RTSP Version Not Supported";
    default:
      return "Unknown";
  }
}

namespace {

// Only the first reply of a request is sent; later calls return -1 and change nothing. While defer
// is set (inside rtsp_server_handle), the text is parked in req->deferred and 0 is returned;
// DeferredReply sends it later.
int Send(RTSP_REQUEST_S* req, int code, const std::string& text) {
  if (req->replied) return -1;  // one reply per request
  req->replied = 1;
  req->lastStatus = code;
  if (req->defer) {
    req->deferred = text;
    return 0;
  }
  return req->send != nullptr ? req->send(req, text) : -1;
}

// Builds only the status line, CSeq and Date; callers append any further headers and the blank
// "\r\n" that ends the reply.
std::string StatusHead(RTSP_REQUEST_S* req, int code) {
  char head[160];
  std::snprintf(head, sizeof head, "RTSP/1.0 %d %s\r\nCSeq: %u\r\nDate: %s\r\n", code, rtsp_reason_phrase(code),
                req->cseq, rtsputil::Rfc822Date().c_str());
  return head;
}

// Accepts 1 to 10 decimal digits after trimming. The value is summed in 64 bits, so a 10-digit
// number such as 9999999999 cannot wrap and is refused by the final range check instead of being
// stored modulo 2^32.
bool ParseCSeq(const std::string& v, uint32_t* out) {
  const std::string_view t = rtsputil::Trim(v);
  if (t.empty() || t.size() > 10) return false;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

std::string AddrText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "0.0.0.0";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

std::string LocalText(int fd) {
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "0.0.0.0";
  return AddrText(reinterpret_cast<sockaddr*>(&ss));
}

// ---------------------------------------------------------------------------------------------
// RTSP over TCP: one connection record per accepted connection.
// ---------------------------------------------------------------------------------------------

struct TcpConn {
  rtsp_server_t* server = nullptr;
  // TcpSendReply and TcpServeBuffered test this under mu, so once TcpOnDestroy has cleared it
  // nothing is sent on a dead session.
  aio_tcp_session_t session = nullptr;  // cleared when the connection ends
  std::recursive_mutex mu;
  RtspParser parser;
  // Nonzero while a reply is in flight; during that time TcpOnRecv only buffers bytes and
  // TcpOnSend later consumes exactly this many.
  std::size_t pending = 0;  // bytes of the request being answered
  RTSP_REQUEST_S req;
  int socket = -1;
  std::string peer;
  std::string local;
  std::string owner;
  // Shared through req.conn with the request handlers; reap reads its sessions and lastRxMs, and
  // PushOutOldestLocked reads playing.
  std::shared_ptr<RTSP_CONN_STATE_S> state = std::make_shared<RTSP_CONN_STATE_S>();
  uint64_t requestStartMs = 0;  // first byte of a request not yet whole, 0 when none
  // Set once by PushOutOldestLocked or rtsp_server_reap so a connection is counted out of the open
  // total and never chosen for closing twice.
  bool closing = false;
};

// Reply path for TCP requests; returns -1 once the connection has ended.
int TcpSendReply(RTSP_REQUEST_S* req, const std::string& reply) {
  auto* c = static_cast<TcpConn*>(req->sendParam);
  std::lock_guard<std::recursive_mutex> lk(c->mu);
  if (c->session == nullptr) return -1;
  return c->server->tcpOps->send(c->session, reply.data(), reply.size());
}

// Serves the next buffered request. Returns 1 to read more, 0 while a reply is on its way.
int TcpServeBuffered(TcpConn* c) {
  // The recursive mutex lets this run from TcpOnRecv and TcpOnSend, which already hold mu, and
  // lets handlers send replies on the same thread.
  std::lock_guard<std::recursive_mutex> lk(c->mu);
  if (c->session == nullptr) return 0;
  std::size_t consumed = 0;
  RtspMessage msg;
  const RtspParser::Result r = c->parser.Parse(&msg, &consumed);
  if (r == RtspParser::kIncomplete) {
    // The deadline of a request runs from its first byte to its last.
    if (c->parser.Buffered() == 0) {
      c->requestStartMs = 0;
    } else if (c->requestStartMs == 0) {
      c->requestStartMs = rtsputil::MonoMillis();
    }
    return 1;
  }
  c->requestStartMs = 0;
  // The request record is reset completely so the replied flag, cseq and deferred text of the
  // previous request cannot carry over.
  c->req = RTSP_REQUEST_S{};
  c->req.engine = c->server;
  c->req.socket = c->socket;
  c->req.tcp = c->session;
  c->req.peer = c->peer;
  c->req.local = c->local;
  c->req.owner = c->owner;
  c->req.conn = c->state;
  c->req.send = TcpSendReply;
  c->req.sendParam = c;
  // The buffer is dropped and pending left 0, so a send completion arriving before the disconnect
  // consumes nothing.
  if (r == RtspParser::kTooLarge) {
    // Nothing sensible can follow an oversized request on this connection.
    c->parser.Clear();
    c->pending = 0;
    rtsp_server_reply(&c->req, 400);
    aio_tcp_transport_disconnect(c->session);
    return 0;
  }
  // Set before the reply is sent so the send completion drops exactly this request; for kError it
  // covers the bad bytes and the request behind them is served next.
  c->pending = consumed;
  if (r == RtspParser::kError) {
    rtsp_server_reply(&c->req, 400);
    return 0;
  }
  c->req.msg = std::move(msg);
  rtsp_server_handle(c->server, &c->req);
  // Every served request gets one reply; without one no send completion would come and the buffer
  // would never advance.
  if (!c->req.replied) rtsp_server_reply(&c->req, 500);
  return 0;
}

// Refuses a connection beyond the caps: one status line straight on the new socket (it is
// empty, so the write cannot block), then the connection is closed.
void RefuseConnection(aio_tcp_session_t session, int socket) {
  static const char kBusy[] = "RTSP/1.0 453 Not Enough Bandwidth\r\n\r\n";
  (void)!send(socket, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  aio_tcp_transport_disconnect(session);
}

// Makes room in a full connection table: the oldest connection that has no playing session is
// marked for closing and returned with a reference (null when every one plays). The
// bookkeeping lock is held; the caller closes it once that lock is released.
aio_tcp_session_t PushOutOldestLocked(rtsp_server_t* server, std::string* peer) {
  for (TcpConn* c : server->conns) {  // in the order they were accepted
    std::lock_guard<std::recursive_mutex> cl(c->mu);
    // Skips connections already ended, already marked for closing, or with at least one playing
    // session.
    if (c->session == nullptr || c->closing || c->state->playing.load() > 0) continue;
    c->closing = true;
    // The extra reference keeps the session valid after the locks are dropped; TcpOnConnected
    // releases it after the disconnect.
    aio_tcp_transport_addref(c->session);
    *peer = c->peer;
    return c->session;
  }
  return nullptr;
}

// Returns the TcpConn that the transport hands back to the later callbacks, or null when the
// connection is refused. A peer already at u32MaxConnectionsPerSource is refused even when the
// table has room, as is any connection once the table, counting those still closing, holds twice
// u32MaxConnections. Example: with a cap of 4 and four open connections that all play, nothing can
// be pushed out, so the new one is refused.
void* TcpOnConnected(void* param, aio_tcp_session_t session, const struct sockaddr* addr, socklen_t, int socket) {
  auto* server = static_cast<rtsp_server_t*>(param);
  const std::string peer = AddrText(addr);
  const RTSP_LIMITS_S& lim = rtsp_limits();
  aio_tcp_session_t pushed = nullptr;
  std::string pushedPeer;
  {
    std::lock_guard<std::mutex> lk(server->connMu);
    const auto it = server->perSource.find(peer);
    const uint32_t fromPeer = it == server->perSource.end() ? 0 : it->second;
    std::size_t open = 0;
    // Connections marked closing do not count toward the cap, so a pushed-out connection frees its
    // slot at once.
    for (TcpConn* c : server->conns) open += c->closing ? 0 : 1;
    // Connections being closed still hold a descriptor until the worker has ended them: at
    // most as many again as the table holds.
    const bool full = open >= lim.u32MaxConnections;
    if (fromPeer >= lim.u32MaxConnectionsPerSource || server->conns.size() >= 2u * lim.u32MaxConnections ||
        (full && (pushed = PushOutOldestLocked(server, &pushedPeer)) == nullptr)) {
      RefuseConnection(session, socket);
      return nullptr;
    }
  }
  // Disconnected outside connMu for the same reason as in rtsp_server_reap.
  if (pushed != nullptr) {
    std::printf("rtsp connection from %s closed: room for %s\n", pushedPeer.c_str(), peer.c_str());
    aio_tcp_transport_disconnect(pushed);
    aio_tcp_transport_release(pushed);
  }
  // On allocation failure no table entry or per-peer count has been made yet, so only the session
  // needs ending.
  auto* c = new (std::nothrow) TcpConn;
  if (c == nullptr) {
    aio_tcp_transport_disconnect(session);
    return nullptr;
  }
  c->server = server;
  c->session = session;
  c->socket = socket;
  c->peer = peer;
  c->local = LocalText(socket);
  c->owner = "tcp#" + std::to_string(server->serial.fetch_add(1) + 1);
  // Starts the idle clock at accept, so a connection that never sends anything is reaped after
  // u32IdleConnectionMs.
  c->state->lastRxMs.store(rtsputil::MonoMillis());
  std::lock_guard<std::mutex> lk(server->connMu);
  server->conns.push_back(c);
  // Both table entries are added under the same lock that TcpOnDestroy takes to remove them again.
  ++server->perSource[peer];
  return c;
}

int TcpOnRecv(void* conn, const void* data, std::size_t bytes) {
  auto* c = static_cast<TcpConn*>(conn);
  // A null context means TcpOnConnected refused the connection.
  if (c == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lk(c->mu);
  // Anything from the peer (requests, interleaved RTCP reports) shows it is alive.
  c->state->lastRxMs.store(rtsputil::MonoMillis());
  // Bytes arriving into an empty buffer with no reply pending are the first bytes of a new
  // request, so the deadline starts here.
  if (c->parser.Buffered() == 0 && c->pending == 0) c->requestStartMs = rtsputil::MonoMillis();
  c->parser.Append(data, bytes);
  // Requests are answered one at a time; the bytes wait until TcpOnSend has seen the current reply
  // go out.
  if (c->pending != 0) return 0;  // a reply is still on its way
  return TcpServeBuffered(c);
}

int TcpOnSend(void* conn, int, std::size_t) {
  auto* c = static_cast<TcpConn*>(conn);
  if (c == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lk(c->mu);
  // The answered request leaves the buffer; what followed it is served next.
  c->parser.Consume(c->pending);
  c->pending = 0;
  return TcpServeBuffered(c);
}

// Runs once the transport has ended the connection. The table entries are removed first so reap
// and push-out stop seeing it, the onclose handler gets the owner name, and the session is cleared
// under mu before the record is freed.
void TcpOnDestroy(void* conn) {
  auto* c = static_cast<TcpConn*>(conn);
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(c->server->connMu);
    c->server->conns.remove(c);
    const auto it = c->server->perSource.find(c->peer);
    // The per-peer count is decremented and the entry erased at zero, matching the increment in
    // TcpOnConnected.
    if (it != c->server->perSource.end() && --it->second == 0) c->server->perSource.erase(it);
  }
  rtsp_server_connection_closed_owner(c->server, c->owner.c_str());
  {
    std::lock_guard<std::recursive_mutex> lk(c->mu);
    c->session = nullptr;
  }
  delete c;
}

const aio_tcp_transport_handler_t kTcpHandler = {TcpOnConnected, TcpOnRecv, TcpOnSend, TcpOnDestroy};

// ---------------------------------------------------------------------------------------------
// RTSP over UDP: every datagram is one request, answered to its source.
// ---------------------------------------------------------------------------------------------

struct UdpCtx {
  aio_udp_record_t record;
};

// Takes a reference on the datagram's record before passing it to the UDP send.
int UdpSendReply(RTSP_REQUEST_S* req, const std::string& reply) {
  auto* rec = static_cast<aio_udp_record_t>(req->sendParam);
  aio_udp_transport_addref(rec);
  return req->engine->udpOps->send(rec, reply.data(), reply.size());
}

void UdpOnRecv(void* param, aio_udp_record_t record, const void* data, std::size_t bytes, const struct sockaddr* addr,
               socklen_t, void**) {
  auto* server = static_cast<rtsp_server_t*>(param);
  RTSP_REQUEST_S req;
  req.engine = server;
  req.socket = aio_udp_transport_socket(static_cast<aio_udp_transport_t>(server->udp));
  req.peer = AddrText(addr);
  req.local = LocalText(req.socket);
  uint16_t port = 0;
  if (addr->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  req.owner = "udp#" + req.peer + ":" + std::to_string(port);
  req.send = UdpSendReply;
  req.sendParam = record;
  const RtspParser::Result r = RtspParseOne(data, bytes, &req.msg);
  if (r != RtspParser::kComplete) {
    rtsp_server_reply(&req, 400);
    return;
  }
  rtsp_server_handle(server, &req);
  if (!req.replied) rtsp_server_reply(&req, 500);
}

const aio_udp_transport_handler_t kUdpHandler = {UdpOnRecv, nullptr};

// These wrappers cast the opaque pointers of the connection operation tables to the transport's
// own handle types.
void* TcpCreate(int socket, rtsp_server_t* server) { return aio_tcp_transport_create(socket, &kTcpHandler, server); }
int TcpDestroy(void* t) { return aio_tcp_transport_destroy(static_cast<aio_tcp_transport_t>(t)); }
int TcpSend(void* c, const void* data, std::size_t bytes) {
  return aio_tcp_transport_send(static_cast<aio_tcp_session_t>(c), data, bytes);
}
int TcpSendv(void* c, const struct iovec* vec, int n) {
  return aio_tcp_transport_sendv(static_cast<aio_tcp_session_t>(c), vec, n);
}
void* UdpCreate(int socket, rtsp_server_t* server) { return aio_udp_transport_create(socket, &kUdpHandler, server); }
int UdpDestroy(void* t) { return aio_udp_transport_destroy(static_cast<aio_udp_transport_t>(t)); }
int UdpSend(void* r, const void* data, std::size_t bytes) {
  return aio_udp_transport_send(static_cast<aio_udp_record_t>(r), data, bytes);
}
int UdpSendv(void* r, const struct iovec* vec, int n) {
  return aio_udp_transport_sendv(static_cast<aio_udp_record_t>(r), vec, n);
}

const RTSP_CONNECTION_TCP_S kTcpOps = {TcpCreate, TcpDestroy, TcpSend, TcpSendv};
const RTSP_CONNECTION_UDP_S kUdpOps = {UdpCreate, UdpDestroy, UdpSend, UdpSendv};

// Resolves only IPv4 with a numeric port and returns the first socket that binds (and, for TCP,
// listens), or -1 when none does.
int OpenListener(const char* ip, uint16_t port, int type, int backlog) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  char service[16];
  std::snprintf(service, sizeof service, "%u", port);
  struct addrinfo* res = nullptr;
  if (getaddrinfo(ip, service, &hints, &res) != 0) return -1;
  int fd = -1;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;  // IPv6 entries are skipped
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_STREAM) {
      // Accepted connections inherit these: a vanished peer is dropped about 10 s later.
      int idle = 5, intvl = 5, cnt = 1;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    } else {
      // Asks for a 5 MiB (5 × 1024 × 1024 bytes) receive buffer on the UDP socket.
      int rcv = 5242880;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && (type != SOCK_STREAM || listen(fd, backlog) == 0)) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

const RTSP_CONNECTION_TCP_S* rtsp_transport_tcp() { return &kTcpOps; }
const RTSP_CONNECTION_UDP_S* rtsp_transport_udp() { return &kUdpOps; }

// Builds a server with no listeners or transports; tcpOps and udpOps stay null.
rtsp_server_t* rtsp_server_create_detached(const RTSP_HANDLER_S* handler, void* ptr) {
  auto* s = new (std::nothrow) rtsp_server_s;
  if (s == nullptr) return nullptr;
  s->handler = *handler;
  s->ptr = ptr;
  return s;
}

// Opens TCP first and UDP on the same port only when TCP succeeded; returns null when either
// listener or either transport cannot be created.
rtsp_server_t* rtsp_server_create(const char* ip, uint16_t port, int backlog, const RTSP_HANDLER_S* handler,
                                  void* ptr) {
  rtsp_server_t* s = rtsp_server_create_detached(handler, ptr);
  if (s == nullptr) return nullptr;
  const int tfd = OpenListener(ip, port, SOCK_STREAM, backlog);
  const int ufd = tfd < 0 ? -1 : OpenListener(ip, port, SOCK_DGRAM, 0);
  if (tfd < 0 || ufd < 0) {
    if (tfd >= 0) close(tfd);
    delete s;
    return nullptr;
  }
  s->tcpOps = rtsp_transport_tcp();
  s->udpOps = rtsp_transport_udp();
  s->tcp = s->tcpOps->create(tfd, s);
  s->udp = s->tcp != nullptr ? s->udpOps->create(ufd, s) : nullptr;
  if (s->tcp == nullptr || s->udp == nullptr) {
    if (s->tcp != nullptr) s->tcpOps->destroy(s->tcp);
    if (s->udp == nullptr) close(ufd);
    delete s;
    return nullptr;
  }
  return s;
}

std::string rtsp_request_owner(const RTSP_REQUEST_S* req) {
  // The fallback "fd#<socket>" matches the name rtsp_server_connection_closed builds, so both
  // paths report the same owner for the same socket.
  return req->owner.empty() ? "fd#" + std::to_string(req->socket) : req->owner;
}

void rtsp_server_connection_closed_owner(rtsp_server_t* server, const char* owner) {
  if (server->handler.onclose != nullptr) server->handler.onclose(server->ptr, owner);
}

void rtsp_server_connection_closed(rtsp_server_t* server, int socket) {
  rtsp_server_connection_closed_owner(server, ("fd#" + std::to_string(socket)).c_str());
}

int rtsp_server_connections(rtsp_server_t* server) {
  std::lock_guard<std::mutex> lk(server->connMu);
  // Includes connections already marked closing that TcpOnDestroy has not yet removed.
  return static_cast<int>(server->conns.size());
}

// Meant to be called periodically. A connection is overdue when a partial request started more
// than u32RequestDeadlineMs ago, and idle when it has no sessions and has received nothing for
// u32IdleConnectionMs. Example: with a 5000 ms deadline, a request begun at 1000 ms is overdue at
// 6500 ms, since 5500 > 5000.
void rtsp_server_reap(rtsp_server_t* server) {
  const RTSP_LIMITS_S& lim = rtsp_limits();
  const uint64_t now = rtsputil::MonoMillis();
  struct Doomed {
    aio_tcp_session_t session;
    std::string peer;
    bool overdue;
  };
  std::vector<Doomed> doomed;
  {
    std::lock_guard<std::mutex> lk(server->connMu);
    for (TcpConn* c : server->conns) {
      std::lock_guard<std::recursive_mutex> cl(c->mu);
      // Skipping ended or already-closing connections keeps any connection from being disconnected
      // twice.
      if (c->session == nullptr || c->closing) continue;
      const bool overdue = c->requestStartMs != 0 && now - c->requestStartMs > lim.u32RequestDeadlineMs;
      const bool idle = c->state->sessions.load() == 0 && now - c->state->lastRxMs.load() > lim.u32IdleConnectionMs;
      if (!overdue && !idle) continue;
      c->closing = true;
      // The reference keeps the session valid once connMu is released; it is dropped after the
      // disconnect below.
      aio_tcp_transport_addref(c->session);
      doomed.push_back({c->session, c->peer, overdue});
    }
  }
  // Closed outside the bookkeeping lock: the connection-closed path takes it again.
  for (const Doomed& d : doomed) {
    std::printf("rtsp connection from %s closed: %s\n", d.peer.c_str(), d.overdue ? "request overdue" : "idle");
    aio_tcp_transport_disconnect(d.session);
    aio_tcp_transport_release(d.session);
  }
}

int rtsp_server_destroy(rtsp_server_t* s) {
  if (s == nullptr) return 0;
  if (s->tcp != nullptr) s->tcpOps->destroy(s->tcp);
  if (s->udp != nullptr) s->udpOps->destroy(s->udp);
  // The worker has stopped: run the completions of the shut-down sockets here so that the
  // listeners and connections are released (and their connection-closed handlers run) now.
  if (s->tcp != nullptr || s->udp != nullptr) {
    // The loop stops at the first round that reports no work done, or after 1000 rounds.
    for (int i = 0; i < 1000 && aio_socket_process(20) > 0; ++i) {
    }
  }
  delete s;
  return 0;
}

// A reply with only the status head and the blank line that ends it.
int rtsp_server_reply(RTSP_REQUEST_S* req, int code) {
  return Send(req, code, StatusHead(req, code) + "\r\n");
}

int rtsp_server_reply_options(RTSP_REQUEST_S* req) {
  char text[160];
  // This reply carries no Date header, unlike replies built by StatusHead.
  std::snprintf(text, sizeof text, "RTSP/1.0 200 OK\r\nCSeq: %u\r\nPublic: %s\r\n\r\n", req->cseq,
                "DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE");
  return Send(req, 200, text);
}

int rtsp_server_reply_describe(RTSP_REQUEST_S* req, const std::string& sdp) {
  char len[64];
  // The length is the byte count of the SDP text that follows the blank line.
  std::snprintf(len, sizeof len, "Content-Length: %u\r\n\r\n", static_cast<unsigned>(sdp.size()));
  return Send(req, 200, StatusHead(req, 200) + "Content-Type: application/sdp\r\n" + len + sdp);
}

int rtsp_server_reply_setup(RTSP_REQUEST_S* req, const char* session, const std::string& transport) {
  return Send(req, 200, StatusHead(req, 200) + "Session: " + session + "\r\nTransport: " + transport + "\r\n\r\n");
}

int rtsp_server_reply_play(RTSP_REQUEST_S* req, const std::string& rtpinfo) {
  return Send(req, 200, StatusHead(req, 200) + "RTP-Info: " + rtpinfo + "\r\n\r\n");
}

namespace {

// Sends the reply a handler left in the request once every lock of the handler is released.
struct DeferredReply {
  RTSP_REQUEST_S* req;
  // Setting defer makes every Send during rtsp_server_handle park its text instead of sending it.
  explicit DeferredReply(RTSP_REQUEST_S* r) : req(r) { req->defer = 1; }
  // At scope exit, after the handler has returned, the parked reply is moved out and sent, leaving
  // deferred empty.
  ~DeferredReply() {
    req->defer = 0;
    if (req->replied && req->send != nullptr && !req->deferred.empty()) {
      const std::string text = std::move(req->deferred);
      req->deferred.clear();
      req->send(req, text);
    }
  }
};

}  // namespace

// Checks run in order and the first failure answers and returns; a handler that leaves the request
// unanswered is given 500 by the TCP and UDP callers. The reply goes out only when the
// DeferredReply guard leaves scope.
void rtsp_server_handle(rtsp_server_t* server, RTSP_REQUEST_S* req) {
  DeferredReply deferred(req);
  const RtspMessage& m = req->msg;
  // 1. CSeq
  const std::string* cseq = m.Header("CSeq");
  if (cseq == nullptr || !ParseCSeq(*cseq, &req->cseq)) {
    rtsp_server_reply(req, 400);
    return;
  }
  // 2. Version: RTSP/1.x is served, every other major version is refused.
  if (m.major != 1) {
    rtsp_server_reply(req, 505);
    return;
  }
  // 3. Permission string.
  {
    std::lock_guard<std::mutex> lk(g_permMutex);
    const std::string* ua = m.Header("User-Agent");
    // The match is exact and case-sensitive, and a request without a User-Agent header passes.
    if (g_azUserAgent[0] != '\0' && ua != nullptr && *ua != g_azUserAgent) {
      rtsp_server_reply(req, 400);
      return;
    }
  }
  // 4. Method.
  const std::string& method = m.method;
  const char* uri = m.uri.c_str();
  const RTSP_HANDLER_S& h = server->handler;
  std::string session;
  const std::string* sh = m.Header("Session");
  // Read once for all methods; a Session header that does not parse counts as absent.
  const bool hasSession = sh != nullptr && rtsp_header_session(*sh, &session);
  if (rtsputil::EqualNoCase(method, "OPTIONS")) {
    // OPTIONS is a player's usual keep-alive: it refreshes the session it names.
    if (hasSession && h.onkeepalive != nullptr) h.onkeepalive(server->ptr, req, session.c_str());
    rtsp_server_reply_options(req);
    return;
  }
  if (rtsputil::EqualNoCase(method, "DESCRIBE")) {
    // DESCRIBE needs no session; the handler gets the URI and must reply itself.
    h.ondescribe(server->ptr, req, uri);
    return;
  }
  // GET_PARAMETER without a session, or with no keep-alive handler, falls through and is answered
  // 501 below.
  if (rtsputil::EqualNoCase(method, "GET_PARAMETER") && hasSession && h.onkeepalive != nullptr) {
    // The other keep-alive: answered for a session of the requester, 454 for any other.
    rtsp_server_reply(req, h.onkeepalive(server->ptr, req, session.c_str()) == 1 ? 200 : 454);
    return;
  }
  if (rtsputil::EqualNoCase(method, "SETUP")) {
    const std::string* th = m.Header("Transport");
    std::vector<RTSP_TRANSPORT_S> transports;
    if (th == nullptr || !rtsp_header_transport(*th, &transports)) {
      rtsp_server_reply(req, 461);
      return;
    }
    // Only the first parsed transport entry is offered to the handler (count 1), with the session
    // id or null when none was given.
    h.onsetup(server->ptr, req, uri, hasSession ? session.c_str() : nullptr, transports.data(), 1);
    return;
  }
  const bool play = rtsputil::EqualNoCase(method, "PLAY");
  const bool pause = rtsputil::EqualNoCase(method, "PAUSE");
  const bool teardown = rtsputil::EqualNoCase(method, "TEARDOWN");
  if (!play && !pause && !teardown) {
    rtsp_server_reply(req, 501);
    return;
  }
  // PLAY, PAUSE and TEARDOWN all need a readable Session header; otherwise they are answered 454.
  if (!hasSession) {
    rtsp_server_reply(req, 454);
    return;
  }
  // Range and Scale are passed on as raw header text, null when absent.
  const std::string* range = m.Header("Range");
  const std::string* scale = m.Header("Scale");
  if (play) {
    h.onplay(server->ptr, req, uri, session.c_str(), range ? range->c_str() : nullptr,
             scale ? scale->c_str() : nullptr);
  } else if (pause) {
    h.onpause(server->ptr, req, uri, session.c_str(), range ? range->c_str() : nullptr);
  } else {
    h.onteardown(server->ptr, req, uri, session.c_str());
  }
}
