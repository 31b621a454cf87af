/*
 * Builds TCP and UDP transports on the aio socket layer. A TCP transport keeps one accept armed on
 * its listener; each accepted connection becomes a session that receives into its own buffer and
 * sends directly when nothing is queued, queueing the rest and flushing it when a write-side wait
 * completes. Reply writes record where they end in the byte stream, so the handler's onsend runs
 * on the worker once those bytes reach the kernel. Transports and sessions are reference-counted:
 * each armed operation, deferred callback and live session holds one, and a session's ondestroy
 * runs once. A UDP transport allocates a record per received datagram holding the data and sender,
 * and a reply through that record uses one reference.
 */
#include "socket/aio_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "socket/aio_socket.h"

// ---------------------------------------------------------------------------------------------
// TCP transport
// ---------------------------------------------------------------------------------------------

struct aio_tcp_transport_s {
  aio_socket_t listener = nullptr;
  // One reference for the creator, dropped by destroy; each armed accept, deferred retry and
  // session adds one.
  std::atomic<int> ref{1};
  // Set by destroy; accept is no longer re-armed once it is set.
  std::atomic<int> closed{0};
  std::recursive_mutex mu;
  aio_tcp_transport_handler_t handler{};
  void* param = nullptr;
  std::set<aio_tcp_session_s*> sessions;  // live connections, ended when the transport goes
};

struct aio_tcp_session_s {
  aio_tcp_transport_s* transport = nullptr;  // holds a reference on it
  std::recursive_mutex mu;
  aio_socket_t sock = nullptr;
  int fd = -1;
  // The session's own reference is dropped in SessionDestroyed; armed receives, write waits, a
  // queued deferred end and aio_tcp_transport_addref each add one.
  std::atomic<int> ref{1};
  // Set once the socket object is destroyed; no new operation starts afterwards.
  bool closed = false;
  bool destroyed = false;  // destroyed callback ran
  // One pending operation per side at most, matching the aio socket's single read and write slot.
  bool recvArmed = false;
  bool writeArmed = false;
  bool broken = false;  // a send failed hard; the queue is dropped
  // Keeps EndIfIdleLocked from queueing more than one deferred end.
  bool endQueued = false;
  struct sockaddr_storage peer = {};
  socklen_t peerlen = 0;
  // Data passed to onrecv lives here and is overwritten by the next receive.
  char buf[1024];
  void* conn = nullptr;
  aio_tcp_transport_handler_t handler{};
  // Output queue: bytes [outOff, outq.size()) still to be written.
  std::string outq;
  size_t outOff = 0;
  // queued, sent and replyEnds count stream positions: a reply ending at position 300 completes
  // once sent reaches 300.
  uint64_t queued = 0;  // bytes handed to the session so far
  uint64_t sent = 0;    // bytes the kernel took so far
  std::deque<uint64_t> replyEnds;
};

namespace {

void TransportRelease(aio_tcp_transport_t t) {
  if (t->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

// The transport is released after the session is freed, since the session holds a reference on it.
void SessionRelease(aio_tcp_session_t s) {
  if (s->ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (s->sock != nullptr) aio_socket_destroy(s->sock);
  aio_tcp_transport_t t = s->transport;
  delete s;
  if (t != nullptr) TransportRelease(t);
}

int StartAccept(aio_tcp_transport_t t);
int SessionStartRecv(aio_tcp_session_t s);

// Drops the reference OnAccept took for this retry, whether or not accept restarts.
void OnAcceptRetry(void* param) {
  aio_tcp_transport_t t = static_cast<aio_tcp_transport_t>(param);
  if (!t->closed.load()) StartAccept(t);
  TransportRelease(t);
}

// Called with the session lock held; the socket object is destroyed once.
void CloseSocketLocked(aio_tcp_session_t s) {
  s->closed = true;
  if (s->sock != nullptr) {
    // Destroying the socket object drops only its owner reference; pending operations still
    // complete and then release the session.
    aio_socket_destroy(s->sock);
    s->sock = nullptr;
  }
}

// The destroyed flag makes this run once. Output is dropped, the session leaves the transport's
// set, ondestroy runs outside the session lock, and the session's own reference goes last.
void SessionDestroyed(aio_tcp_session_t s) {
  {
    std::lock_guard<std::recursive_mutex> lk(s->mu);
    if (s->destroyed) return;
    s->destroyed = true;
    CloseSocketLocked(s);
    s->outq.clear();
    s->outOff = 0;
  }
  if (s->transport != nullptr) {
    std::lock_guard<std::recursive_mutex> lk(s->transport->mu);
    s->transport->sessions.erase(s);
  }
  s->handler.ondestroy(s->conn);
  SessionRelease(s);  // the session's own reference
}

// recvArmed is cleared first so that re-arming works. EAGAIN and EINTR retry, an error or zero
// bytes (peer closed) ends the session, and onrecv must return 1 to keep receiving; otherwise
// aio_tcp_transport_recv restarts it.
void OnSessionRecv(void* param, int code, size_t bytes) {
  aio_tcp_session_t s = static_cast<aio_tcp_session_t>(param);
  {
    std::lock_guard<std::recursive_mutex> lk(s->mu);
    s->recvArmed = false;
  }
  if (code == EAGAIN || code == EINTR) {
    SessionStartRecv(s);
  } else if (code != 0 || bytes == 0) {
    SessionDestroyed(s);
  } else if (s->handler.onrecv(s->conn, s->buf, bytes) == 1) {
    SessionStartRecv(s);
  }
  SessionRelease(s);
}

// Returns -1 when closed and 0 when a receive is already pending; a failed arm gives back the
// reference and ends the session.
int SessionStartRecv(aio_tcp_session_t s) {
  int r = 0;
  {
    std::lock_guard<std::recursive_mutex> lk(s->mu);
    if (s->closed) return -1;
    if (s->recvArmed) return 0;
    s->ref.fetch_add(1);
    s->recvArmed = true;
    r = aio_socket_recv(s->sock, s->buf, sizeof s->buf, OnSessionRecv, s);
    if (r != 0) {
      s->recvArmed = false;
      s->ref.fetch_sub(1);
    }
  }
  if (r != 0) SessionDestroyed(s);
  return r;
}

void OnSessionWritable(void* param, int code, size_t bytes);

// With the session lock held: arms the write-side wait once.
void ArmWriteLocked(aio_tcp_session_t s) {
  // If arming fails the flag and reference are restored and no wait stays pending.
  if (s->writeArmed || s->closed) return;
  s->ref.fetch_add(1);
  s->writeArmed = true;
  if (aio_socket_wait_write(s->sock, OnSessionWritable, s) != 0) {
    s->writeArmed = false;
    s->ref.fetch_sub(1);
  }
}

// With the session lock held: writes as much of the queue as the kernel takes now.
void FlushLocked(aio_tcp_session_t s) {
  // Writes until the kernel would block. After a hard error the remaining bytes count as sent, so
  // pending replies still finish and their onsend callbacks run.
  while (!s->broken && s->outOff < s->outq.size()) {
    const ssize_t r = send(s->fd, s->outq.data() + s->outOff, s->outq.size() - s->outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      s->outOff += static_cast<size_t>(r);
      s->sent += static_cast<uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The connection is gone; its receive side reports the end.
      s->broken = true;
      s->sent += s->outq.size() - s->outOff;
      s->outOff = s->outq.size();
    }
    break;
  }
  // A drained queue is reset; otherwise the written prefix is erased once it exceeds 64 KiB and
  // half the buffer. Example: size 200000 with outOff 120000 keeps 80000 bytes; outOff 70000 is
  // under half, so nothing moves.
  if (s->outOff == s->outq.size()) {
    s->outq.clear();
    s->outOff = 0;
  } else if (s->outOff > 65536 && s->outOff > s->outq.size() / 2) {
    s->outq.erase(0, s->outOff);
    s->outOff = 0;
  }
}

// A session closed by this side while no receive was pending ends here, on the worker.
void OnDeferredDestroy(void* param) {
  // Drops the reference EndIfIdleLocked took for this deferred call.
  aio_tcp_session_t s = static_cast<aio_tcp_session_t>(param);
  SessionDestroyed(s);
  SessionRelease(s);
}

// With the session lock held: when the session is closed and no operation will complete any
// more, its end is reported from the worker.
void EndIfIdleLocked(aio_tcp_session_t s) {
  // While operations are pending, their completions end the session instead; this covers a session
  // closed while idle.
  if (s->closed && !s->destroyed && !s->recvArmed && !s->writeArmed && !s->endQueued) {
    s->endQueued = true;
    s->ref.fetch_add(1);
    aio_socket_defer(0, OnDeferredDestroy, s);
  }
}

// code is ignored. EndIfIdleLocked runs after writeArmed clears, so a closed session whose last
// pending operation was this wait is ended. onsend runs once per finished reply, outside the lock,
// and a return of 1 restarts receiving.
void OnSessionWritable(void* param, int /*code*/, size_t /*bytes*/) {
  aio_tcp_session_t s = static_cast<aio_tcp_session_t>(param);
  int done = 0;
  {
    std::lock_guard<std::recursive_mutex> lk(s->mu);
    s->writeArmed = false;
    EndIfIdleLocked(s);
    if (!s->closed) {
      FlushLocked(s);
      while (!s->replyEnds.empty() && s->replyEnds.front() <= s->sent) {
        s->replyEnds.pop_front();
        ++done;
      }
      if (s->outOff < s->outq.size()) ArmWriteLocked(s);
    }
  }
  for (int i = 0; i < done; ++i) {
    if (s->handler.onsend(s->conn, 0, 0) == 1) SessionStartRecv(s);
  }
  SessionRelease(s);
}

// Returns -1 on a null or closed session, 1 when non-reply data is refused, 0 otherwise. The limit
// is checked against bytes already pending: limit 100000 with 120000 pending refuses the write,
// and nothing is queued.
int SessionWrite(aio_tcp_session_t s, const struct iovec* vec, int n, bool reply, size_t limit) {
  if (s == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lk(s->mu);
  if (s->closed) return -1;
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += vec[i].iov_len;
  if (!reply && s->outq.size() - s->outOff > limit) return 1;
  size_t written = 0;
  // Sending directly only when the queue is empty keeps the byte order.
  if (s->outOff == s->outq.size() && !s->broken) {
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec*>(vec);
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t r;
    do {
      r = sendmsg(s->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) written = static_cast<size_t>(r);
    // After a hard error the whole write counts as written, so nothing is queued.
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      s->broken = true;
      written = total;
    }
  }
  // Queues only the unsent tail: with entries of 10 and 20 bytes and 15 written, the first entry
  // is skipped and the last 15 bytes of the second are appended.
  size_t skip = written;
  for (int i = 0; i < n; ++i) {
    const size_t len = vec[i].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    s->outq.append(static_cast<const char*>(vec[i].iov_base) + skip, len - skip);
    skip = 0;
  }
  s->queued += total;
  s->sent += written;
  if (reply) s->replyEnds.push_back(s->queued);
  // A reply always completes through the worker, so its sent callback never runs inside the
  // handler that produced it.
  if (reply || s->outOff < s->outq.size()) ArmWriteLocked(s);
  return 0;
}

void OnAccept(void* param, int code, int socket, const struct sockaddr* addr, socklen_t addrlen) {
  aio_tcp_transport_t t = static_cast<aio_tcp_transport_t>(param);
  if (code != 0) {
    if (!t->closed.load()) {
      std::printf("aio_tcp_transport_onaccept => %d\n", code);
      // Keep the listener accepting: transient errors retry at once, resource shortages
      // (descriptors, memory) after a short pause so the worker does not spin.
      if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED || code == EPROTO) {
        StartAccept(t);
      } else {
        t->ref.fetch_add(1);
        aio_socket_defer(100, OnAcceptRetry, t);
      }
    }
    TransportRelease(t);
    return;
  }
  // A connection accepted after destroy is closed at once.
  if (t->closed.load()) {
    close(socket);
    TransportRelease(t);
    return;
  }
  // If allocation fails the new descriptor is closed and accepting goes on.
  aio_tcp_session_t s = new (std::nothrow) aio_tcp_session_s;
  aio_socket_t sock = s != nullptr ? aio_socket_create(socket, 1) : nullptr;
  if (sock == nullptr) {
    delete s;
    close(socket);
  } else {
    s->sock = sock;
    s->fd = socket;
    if (addrlen > sizeof s->peer) addrlen = sizeof s->peer;
    std::memcpy(&s->peer, addr, addrlen);
    s->peerlen = addrlen;
    s->handler = t->handler;
    t->ref.fetch_add(1);
    s->transport = t;
    {
      std::lock_guard<std::recursive_mutex> lk(t->mu);
      t->sessions.insert(s);
    }
    // onconnected runs before the first receive is armed; its result is passed as conn to every
    // later handler call.
    s->conn = t->handler.onconnected(t->param, s, addr, addrlen, socket);
    SessionStartRecv(s);
  }
  if (!t->closed.load()) StartAccept(t);
  TransportRelease(t);
}

// The reference covers the pending accept and is returned if arming fails.
int StartAccept(aio_tcp_transport_t t) {
  t->ref.fetch_add(1);
  const int r = aio_socket_accept(t->listener, OnAccept, t);
  if (r != 0) TransportRelease(t);
  return r;
}

}  // namespace

// The listener object owns the socket. If the first accept cannot be armed, destroy undoes the
// setup.
aio_tcp_transport_t aio_tcp_transport_create(int socket, const aio_tcp_transport_handler_t* handler, void* param) {
  aio_tcp_transport_t t = new (std::nothrow) aio_tcp_transport_s;
  if (t == nullptr) return nullptr;
  t->handler = *handler;
  t->param = param;
  t->listener = aio_socket_create(socket, 1);
  if (t->listener == nullptr) {
    delete t;
    return nullptr;
  }
  if (StartAccept(t) != 0) {
    std::printf("aio_tcp_transport_create aio accept error.\n");
    aio_tcp_transport_destroy(t);
    return nullptr;
  }
  return t;
}

int aio_tcp_transport_destroy(aio_tcp_transport_t t) {
  if (t == nullptr) return 0;
  // Set first, so completions racing with destroy stop re-arming.
  t->closed.store(1);
  // Open connections end with the transport; their destroyed callbacks follow on the worker.
  std::set<aio_tcp_session_t> open;
  {
    std::lock_guard<std::recursive_mutex> lk(t->mu);
    // The set is copied under the transport lock and sessions are disconnected outside it, because
    // SessionDestroyed takes that lock.
    open = t->sessions;
  }
  for (aio_tcp_session_t s : open) aio_tcp_transport_disconnect(s);
  aio_socket_destroy(t->listener);
  TransportRelease(t);
  return 0;
}

// Replies ignore the limit and always report through onsend.
int aio_tcp_transport_send(aio_tcp_session_t s, const void* data, size_t bytes) {
  struct iovec v = {const_cast<void*>(data), bytes};
  return SessionWrite(s, &v, 1, true, 0);
}

int aio_tcp_transport_sendv(aio_tcp_session_t s, const struct iovec* vec, int n) {
  return SessionWrite(s, vec, n, true, 0);
}

// Media writes have no onsend and are refused while more than limit bytes are pending.
int aio_tcp_transport_send_media(aio_tcp_session_t s, const struct iovec* vec, int n, size_t limit) {
  return SessionWrite(s, vec, n, false, limit);
}

size_t aio_tcp_transport_queued(aio_tcp_session_t s) {
  std::lock_guard<std::recursive_mutex> lk(s->mu);
  // Bytes accepted but not yet written to the kernel.
  return s->outq.size() - s->outOff;
}

int aio_tcp_transport_disconnect(aio_tcp_session_t s) {
  if (s == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lk(s->mu);
  // With no operation pending, the end is deferred to the worker; otherwise the pending
  // completions end the session.
  CloseSocketLocked(s);
  EndIfIdleLocked(s);
  return 0;
}

int aio_tcp_transport_recv(aio_tcp_session_t s) {
  return SessionStartRecv(s);
}

void aio_tcp_transport_addref(aio_tcp_session_t s) {
  s->ref.fetch_add(1);
}
void aio_tcp_transport_release(aio_tcp_session_t s) {
  SessionRelease(s);
}
int aio_tcp_transport_socket(aio_tcp_session_t s) {
  return s->fd;
}

// ---------------------------------------------------------------------------------------------
// UDP transport
// ---------------------------------------------------------------------------------------------

struct aio_udp_transport_s {
  aio_socket_t sock = nullptr;
  int fd = -1;
  // One reference for the creator plus one per live record.
  std::atomic<int> ref{1};
  std::atomic<int> closed{0};
  aio_udp_transport_handler_t handler{};
  void* param = nullptr;
};

// One record per received datagram; its first reference belongs to the pending receive and is
// dropped after the onrecv handler returns.
struct aio_udp_record_s {
  std::atomic<int> ref{1};
  uint8_t data[8192];
  aio_udp_transport_t transport = nullptr;
  struct sockaddr_storage addr = {};
  socklen_t addrlen = 0;
  void* user = nullptr;
};

namespace {

void UdpTransportRelease(aio_udp_transport_t t) {
  if (t->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void UdpStartRecv(aio_udp_transport_t t);

void OnUdpRecv(void* param, int code, size_t bytes, const struct sockaddr* addr, socklen_t addrlen) {
  aio_udp_record_t rec = static_cast<aio_udp_record_t>(param);
  aio_udp_transport_t t = rec->transport;
  // The sender address is copied into the record so a later reply can reach it.
  if (code == 0 && bytes > 0 && !t->closed.load()) {
    if (addrlen > sizeof rec->addr) addrlen = sizeof rec->addr;
    std::memcpy(&rec->addr, addr, addrlen);
    rec->addrlen = addrlen;
    t->handler.onrecv(t->param, rec, rec->data, bytes, addr, addrlen, &rec->user);
  }
  // Errors and empty datagrams are skipped; the port goes on serving.
  if (!t->closed.load()) UdpStartRecv(t);
  aio_udp_transport_release(rec);
}

void UdpStartRecv(aio_udp_transport_t t) {
  aio_udp_record_t rec = new (std::nothrow) aio_udp_record_s;
  // If allocation fails no receive is armed.
  if (rec == nullptr) return;
  t->ref.fetch_add(1);
  rec->transport = t;
  // Releasing the record on failure also drops the transport reference taken above.
  if (aio_socket_recvfrom(t->sock, rec->data, sizeof rec->data, OnUdpRecv, rec) != 0) aio_udp_transport_release(rec);
}

}  // namespace

aio_udp_transport_t aio_udp_transport_create(int socket, const aio_udp_transport_handler_t* handler, void* param) {
  aio_udp_transport_t t = new (std::nothrow) aio_udp_transport_s;
  if (t == nullptr) return nullptr;
  t->handler = *handler;
  t->param = param;
  t->fd = socket;
  t->sock = aio_socket_create(socket, 1);
  if (t->sock == nullptr) {
    delete t;
    return nullptr;
  }
  UdpStartRecv(t);
  return t;
}

int aio_udp_transport_destroy(aio_udp_transport_t t) {
  if (t == nullptr) return 0;
  // Pending records keep the transport alive until their completions run; closed stops them from
  // re-arming.
  t->closed.store(1);
  aio_socket_destroy(t->sock);
  UdpTransportRelease(t);
  return 0;
}

// Sends at once to the record's sender; only IPv4 and IPv6 addresses are used. onsend, if set,
// runs before this call drops one reference on the record. Returns 0 on success and -1 on failure.
int aio_udp_transport_sendv(aio_udp_record_t rec, const struct iovec* vec, int n) {
  aio_udp_transport_t t = rec->transport;
  const sa_family_t fam = rec->addr.ss_family;
  int code = 0;
  size_t bytes = 0;
  if (fam != AF_INET && fam != AF_INET6) {
    code = EAFNOSUPPORT;
  } else {
    // A datagram leaves whole or not at all, so the reply is sent at once.
    struct msghdr msg = {};
    msg.msg_name = &rec->addr;
    msg.msg_namelen = rec->addrlen;
    msg.msg_iov = const_cast<struct iovec*>(vec);
    msg.msg_iovlen = static_cast<size_t>(n);
    const ssize_t r = sendmsg(t->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      code = errno;
    } else {
      bytes = static_cast<size_t>(r);
    }
  }
  if (t->handler.onsend != nullptr) t->handler.onsend(t->param, rec, rec->user, code, bytes);
  aio_udp_transport_release(rec);
  return code == 0 ? 0 : -1;
}

int aio_udp_transport_send(aio_udp_record_t rec, const void* data, size_t bytes) {
  struct iovec v = {const_cast<void*>(data), bytes};
  return aio_udp_transport_sendv(rec, &v, 1);
}

void aio_udp_transport_addref(aio_udp_record_t rec) {
  rec->ref.fetch_add(1);
}

// The last reference frees the record and then drops its transport reference.
void aio_udp_transport_release(aio_udp_record_t rec) {
  if (rec->ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  aio_udp_transport_t t = rec->transport;
  delete rec;
  UdpTransportRelease(t);
}

int aio_udp_transport_socket(aio_udp_transport_t t) {
  return t->fd;
}
