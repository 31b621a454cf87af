/*
 * Runs asynchronous socket operations on one process-wide epoll instance in one-shot mode. Each
 * socket object has one read slot and one write slot. Starting an operation fills a slot, takes a
 * reference and adds EPOLLIN or EPOLLOUT to the object's event mask before registering the
 * descriptor. aio_socket_process waits for one event, takes the fired slots out under the spin
 * lock, re-arms any side still pending and then runs the real system call and callback in
 * Complete, which drops the reference. Deferred callbacks wait in a mutex-guarded vector and run
 * before and after each wait, and the wait is shortened to the nearest due time; without
 * aio_socket_init every start fails with EBADF.
 */
#include "socket/aio_socket.h"

#include "core/liveness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/rtsp_util.h"

namespace {

// Most iovec entries one operation may carry; StartRead and StartWrite reject larger counts with
// EINVAL.
constexpr int kMaxVec = 8;
// Caller address lengths are clamped to this before being copied into a slot or passed to connect.
constexpr socklen_t kMaxAddr = 128;

// None marks an idle slot: Complete returns for it without releasing a reference, because none was
// taken.
enum class OpKind { None, Accept, Recv, RecvFrom, Send, SendTo, Connect, WaitWrite };

// One pending operation. proc is the callback with its type erased, cast back per kind in
// Complete; vec copies the iovec entries but not the buffers, so those must stay valid until
// completion.
struct Slot {
  OpKind kind = OpKind::None;
  void* proc = nullptr;
  void* param = nullptr;
  struct iovec vec[kMaxVec] = {};
  int n = 0;
  struct sockaddr_storage addr = {};
  socklen_t addrlen = 0;
};

// Busy-wait lock guarding the event mask and the slots; it is held only around mask updates and
// epoll_ctl, never across a callback.
class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// -1 means not initialised or already cleaned; atomic because init, clean and process may run on
// different threads.
std::atomic<int> g_epoll{-1};

// due is an absolute MonoMillis time.
struct Deferred {
  uint64_t due;
  aio_ondeferred proc;
  void* param;
};
std::mutex g_deferMutex;
std::vector<Deferred> g_deferred;

}  // namespace

// ref starts at 1 for the owner, dropped by aio_socket_destroy; each pending operation adds one.
// registered chooses EPOLL_CTL_ADD or EPOLL_CTL_MOD, and events keeps EPOLLONESHOT|EPOLLRDHUP plus
// one bit per pending side.
struct aio_socket_s {
  SpinLock lock;
  int socket = -1;
  int own = 0;
  std::atomic<int> ref{1};
  int registered = 0;
  uint32_t events = EPOLLONESHOT | EPOLLRDHUP;
  Slot rd;
  Slot wr;
};

namespace {

// On the last reference the descriptor is removed from epoll, closed if owned, and the object
// freed.
void Release(aio_socket_t s) {
  if (s->ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (s->registered) {
    const int ep = g_epoll.load();
    if (ep >= 0 && epoll_ctl(ep, EPOLL_CTL_DEL, s->socket, nullptr) != 0 && errno != EBADF) {
      // The descriptor is closed below anyway.
    }
  }
  if (s->own && s->socket >= 0) close(s->socket);
  delete s;
}

// Arms `bit` on the object and registers it with epoll.
int Start(aio_socket_t s, uint32_t bit) {
  // The reference keeps the object alive until Complete runs; the failure path gives it back
  // through Release.
  s->ref.fetch_add(1, std::memory_order_acq_rel);
  const int ep = g_epoll.load();
  s->lock.lock();
  s->events |= bit;
  struct epoll_event ev = {};
  ev.events = s->events;
  ev.data.ptr = s;
  int r = -1;
  if (ep >= 0) {
    // If the registered flag disagrees with the kernel, the opposite call is tried: EEXIST on ADD
    // retries as MOD, ENOENT on MOD retries as ADD.
    r = epoll_ctl(ep, s->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s->socket, &ev);
    if (r != 0 && !s->registered && errno == EEXIST) r = epoll_ctl(ep, EPOLL_CTL_MOD, s->socket, &ev);
    if (r != 0 && s->registered && errno == ENOENT) r = epoll_ctl(ep, EPOLL_CTL_ADD, s->socket, &ev);
  } else {
    // Without an epoll instance the caller still gets an error code.
    errno = EBADF;
  }
  if (r == 0) {
    s->registered = 1;
    s->lock.unlock();
    return 0;
  }
  // errno is saved before Release, whose own calls may overwrite it.
  const int err = errno;
  // Clearing the bit keeps aio_socket_process from completing an operation that never started.
  s->events &= ~bit;
  s->lock.unlock();
  if (bit == EPOLLIN) {
    s->rd.kind = OpKind::None;
  } else {
    s->wr.kind = OpKind::None;
  }
  Release(s);
  // Reports the saved errno, or -1 if errno was 0.
  return err != 0 ? err : -1;
}

// For a receive with an address, namelen starts at the full storage size and the kernel writes
// back the real length. MSG_DONTWAIT makes this one attempt, so a spurious wakeup reaches the
// callback as EAGAIN.
ssize_t MsgIo(int fd, Slot& slot, bool send, bool withAddr) {
  struct msghdr msg = {};
  msg.msg_iov = slot.vec;
  msg.msg_iovlen = static_cast<size_t>(slot.n);
  if (withAddr) {
    msg.msg_name = &slot.addr;
    msg.msg_namelen = send ? slot.addrlen : sizeof slot.addr;
  }
  ssize_t r;
  if (send) {
    r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    r = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (withAddr) slot.addrlen = msg.msg_namelen;
  }
  return r;
}

// Runs the completion of one slot; the slot is copied first so that the callback may start
// the next operation on the same side.
void Complete(aio_socket_t s, Slot slot) {
  // Each case does its system call only now, after epoll reported readiness, and passes errno as
  // the code on failure.
  switch (slot.kind) {
    case OpKind::Accept: {
      struct sockaddr_storage addr = {};
      socklen_t len = sizeof addr;
      // The accepted descriptor goes to the callback, which then owns it; the address length is 0
      // on failure.
      const int fd = accept4(s->socket, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      const int code = fd < 0 ? errno : 0;
      reinterpret_cast<aio_onaccept>(slot.proc)(slot.param, code, fd, reinterpret_cast<sockaddr*>(&addr),
                                                fd < 0 ? 0 : len);
      break;
    }
    case OpKind::Recv: {
      const ssize_t r = MsgIo(s->socket, slot, false, false);
      reinterpret_cast<aio_onrecv>(slot.proc)(slot.param, r < 0 ? errno : 0, r < 0 ? 0 : static_cast<size_t>(r));
      break;
    }
    case OpKind::RecvFrom: {
      const ssize_t r = MsgIo(s->socket, slot, false, true);
      const int code = r < 0 ? errno : 0;
      reinterpret_cast<aio_onrecvfrom>(slot.proc)(slot.param, code, r < 0 ? 0 : static_cast<size_t>(r),
                                                  reinterpret_cast<sockaddr*>(&slot.addr), r < 0 ? 0 : slot.addrlen);
      break;
    }
    case OpKind::Send:
    case OpKind::SendTo: {
      const ssize_t r = MsgIo(s->socket, slot, true, slot.kind == OpKind::SendTo);
      reinterpret_cast<aio_onsend>(slot.proc)(slot.param, r < 0 ? errno : 0, r < 0 ? 0 : static_cast<size_t>(r));
      break;
    }
    case OpKind::Connect: {
      int err = 0;
      socklen_t len = sizeof err;
      // A non-blocking connect reports its result through SO_ERROR; 0 means connected.
      if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      reinterpret_cast<aio_onconnect>(slot.proc)(slot.param, err);
      break;
    }
    case OpKind::WaitWrite:
      reinterpret_cast<aio_onsend>(slot.proc)(slot.param, 0, 0);
      break;
    case OpKind::None:
      return;
  }
  // Drops the reference taken in Start; s may be freed here.
  Release(s);
}

// Arms an operation slot with its buffers and completion.
void FillSlot(Slot& slot, OpKind kind, const struct iovec* vec, int n, void* proc, void* param) {
  // Resetting clears any address left from an earlier send, so a plain Send has addrlen 0.
  slot = Slot{};
  slot.kind = kind;
  slot.proc = proc;
  slot.param = param;
  // vec may be null only when n is 0.
  for (int i = 0; i < n; ++i) slot.vec[i] = vec[i];
  slot.n = n;
}

int StartRead(aio_socket_t s, OpKind kind, struct iovec* vec, int n, void* proc, void* param) {
  // The slot is overwritten without checking for a pending operation, so callers keep to one
  // operation per side.
  if (s == nullptr || n < 0 || n > kMaxVec) return EINVAL;
  FillSlot(s->rd, kind, vec, n, proc, param);
  return Start(s, EPOLLIN);
}

int StartWrite(aio_socket_t s, OpKind kind, const struct sockaddr* addr, socklen_t addrlen, struct iovec* vec, int n,
               void* proc, void* param) {
  if (s == nullptr || n < 0 || n > kMaxVec) return EINVAL;
  Slot& slot = s->wr;
  FillSlot(slot, kind, vec, n, proc, param);
  if (addr != nullptr) {
    if (addrlen > kMaxAddr) addrlen = kMaxAddr;
    std::memcpy(&slot.addr, addr, addrlen);
    slot.addrlen = addrlen;
  }
  return Start(s, EPOLLOUT);
}

// Due entries are moved out under the mutex and run after it is released, so a callback may call
// aio_socket_defer; entries added that way wait for a later pass.
void RunDeferred() {
  std::vector<Deferred> due;
  {
    std::lock_guard<std::mutex> lk(g_deferMutex);
    if (g_deferred.empty()) return;
    const uint64_t now = rtsputil::MonoMillis();
    for (auto it = g_deferred.begin(); it != g_deferred.end();) {
      if (it->due <= now) {
        due.push_back(*it);
        it = g_deferred.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Deferred& d : due) d.proc(d.param);
}

// Returns the smaller of timeout and the time left to the earliest entry; a negative timeout (wait
// forever) is replaced. Example: timeout 1000 with entries due in 250 and 40 ms gives 40; an
// overdue entry gives 0.
int NextDeferredWait(int timeout) {
  std::lock_guard<std::mutex> lk(g_deferMutex);
  if (g_deferred.empty()) return timeout;
  const uint64_t now = rtsputil::MonoMillis();
  for (const Deferred& d : g_deferred) {
    const int left = d.due <= now ? 0 : static_cast<int>(d.due - now);
    if (timeout < 0 || left < timeout) timeout = left;
  }
  return timeout;
}

}  // namespace

// threads is ignored. Repeat calls return 0; when two calls race, compare_exchange keeps one
// descriptor and the loser closes its own.
int aio_socket_init(int /*threads*/) {
  if (g_epoll.load() >= 0) return 0;
  // The size argument only has to be positive on current Linux kernels.
  const int ep = epoll_create(10000);
  if (ep < 0) return errno;
  int expected = -1;
  if (!g_epoll.compare_exchange_strong(expected, ep)) close(ep);
  return 0;
}

int aio_socket_clean() {
  // exchange lets only one caller close the descriptor; pending deferred callbacks are dropped
  // without running.
  const int ep = g_epoll.exchange(-1);
  if (ep >= 0) close(ep);
  std::lock_guard<std::mutex> lk(g_deferMutex);
  g_deferred.clear();
  return 0;
}

// A negative delay counts as 0, so the callback runs on the next pass at the earliest.
int aio_socket_defer(int delay_ms, aio_ondeferred proc, void* param) {
  std::lock_guard<std::mutex> lk(g_deferMutex);
  g_deferred.push_back(
      Deferred{rtsputil::MonoMillis() + static_cast<uint64_t>(delay_ms < 0 ? 0 : delay_ms), proc, param});
  return 0;
}

// Handles at most one event per call and returns 1 only when it did.
int aio_socket_process(int timeout) {
  MAIN_Liveness_BeatNamed("pool_worker", 3000);  // the RTSP worker checks in on every pass
  RunDeferred();
  const int ep = g_epoll.load();
  if (ep < 0) return 0;
  struct epoll_event ev = {};
  // The wait ends no later than the next deferred entry is due.
  const int n = epoll_wait(ep, &ev, 1, NextDeferredWait(timeout));
  // Timeout or interrupted wait: runs entries that came due while waiting.
  if (n <= 0) {
    RunDeferred();
    return 0;
  }
  aio_socket_t s = static_cast<aio_socket_t>(ev.data.ptr);
  Slot rd;
  Slot wr;
  bool runRead = false;
  bool runWrite = false;
  s->lock.lock();
  // On error or hang-up every pending side completes, and each callback sees the failure from its
  // own system call.
  if (ev.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
    runRead = (s->events & EPOLLIN) != 0;
    runWrite = (s->events & EPOLLOUT) != 0;
    s->events &= ~(EPOLLIN | EPOLLOUT);
  } else {
    runRead = (ev.events & EPOLLIN) && (s->events & EPOLLIN);
    runWrite = (ev.events & EPOLLOUT) && (s->events & EPOLLOUT);
    if (runRead) s->events &= ~EPOLLIN;
    if (runWrite) s->events &= ~EPOLLOUT;
    // One-shot mode disabled the descriptor when it fired; if the other side is still pending it
    // is re-armed now, otherwise it stays disabled until the next Start.
    if (s->events & (EPOLLIN | EPOLLOUT)) {
      struct epoll_event re = {};
      re.events = s->events;
      re.data.ptr = s;
      epoll_ctl(ep, EPOLL_CTL_MOD, s->socket, &re);
    }
  }
  // Slots are copied and marked idle under the lock, so a callback may start a new operation on
  // the same side.
  if (runRead) {
    rd = s->rd;
    s->rd.kind = OpKind::None;
  }
  if (runWrite) {
    wr = s->wr;
    s->wr.kind = OpKind::None;
  }
  s->lock.unlock();
  // Both completions hold a reference each, so the object outlives the first callback.
  if (runRead) Complete(s, rd);
  if (runWrite) Complete(s, wr);
  return 1;
}

aio_socket_t aio_socket_create(int socket, int own) {
  // The initial reference belongs to the caller and is dropped by aio_socket_destroy.
  aio_socket_t s = new (std::nothrow) aio_socket_s;
  if (s == nullptr) return nullptr;
  s->socket = socket;
  s->own = own;
  return s;
}

int aio_socket_destroy(aio_socket_t s) {
  if (s == nullptr) return -1;
  // Shutting down first makes epoll report pending operations, whose completions then drop their
  // references; the object is freed only when the last one goes.
  shutdown(s->socket, SHUT_RDWR);
  Release(s);
  return 0;
}

int aio_socket_accept(aio_socket_t s, aio_onaccept proc, void* param) {
  // Accept uses the read side with no buffers.
  return StartRead(s, OpKind::Accept, nullptr, 0, reinterpret_cast<void*>(proc), param);
}

int aio_socket_recv(aio_socket_t s, void* buffer, size_t bytes, aio_onrecv proc, void* param) {
  struct iovec v = {buffer, bytes};
  return StartRead(s, OpKind::Recv, &v, 1, reinterpret_cast<void*>(proc), param);
}

int aio_socket_recvfrom(aio_socket_t s, void* buffer, size_t bytes, aio_onrecvfrom proc, void* param) {
  struct iovec v = {buffer, bytes};
  return StartRead(s, OpKind::RecvFrom, &v, 1, reinterpret_cast<void*>(proc), param);
}

int aio_socket_recv_v(aio_socket_t s, struct iovec* vec, int n, aio_onrecv proc, void* param) {
  return StartRead(s, OpKind::Recv, vec, n, reinterpret_cast<void*>(proc), param);
}

int aio_socket_recvfrom_v(aio_socket_t s, struct iovec* vec, int n, aio_onrecvfrom proc, void* param) {
  return StartRead(s, OpKind::RecvFrom, vec, n, reinterpret_cast<void*>(proc), param);
}

int aio_socket_send(aio_socket_t s, const void* buffer, size_t bytes, aio_onsend proc, void* param) {
  struct iovec v = {const_cast<void*>(buffer), bytes};
  return StartWrite(s, OpKind::Send, nullptr, 0, &v, 1, reinterpret_cast<void*>(proc), param);
}

int aio_socket_sendto(aio_socket_t s, const struct sockaddr* addr, socklen_t addrlen, const void* buffer, size_t bytes,
                      aio_onsend proc, void* param) {
  struct iovec v = {const_cast<void*>(buffer), bytes};
  return StartWrite(s, OpKind::SendTo, addr, addrlen, &v, 1, reinterpret_cast<void*>(proc), param);
}

int aio_socket_send_v(aio_socket_t s, struct iovec* vec, int n, aio_onsend proc, void* param) {
  return StartWrite(s, OpKind::Send, nullptr, 0, vec, n, reinterpret_cast<void*>(proc), param);
}

int aio_socket_sendto_v(aio_socket_t s, const struct sockaddr* addr, socklen_t addrlen, struct iovec* vec, int n,
                        aio_onsend proc, void* param) {
  return StartWrite(s, OpKind::SendTo, addr, addrlen, vec, n, reinterpret_cast<void*>(proc), param);
}

int aio_socket_wait_write(aio_socket_t s, aio_onsend proc, void* param) {
  return StartWrite(s, OpKind::WaitWrite, nullptr, 0, nullptr, 0, reinterpret_cast<void*>(proc), param);
}

int aio_socket_connect(aio_socket_t s, const struct sockaddr* addr, socklen_t addrlen, aio_onconnect proc,
                       void* param) {
  if (s == nullptr) return EINVAL;
  if (addrlen > kMaxAddr) addrlen = kMaxAddr;
  // An immediate connect runs the callback inside this call, before it returns.
  if (connect(s->socket, addr, addrlen) == 0) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) proc(param, 0);
    return err;
  }
  // Any error other than EINPROGRESS returns without a callback; EINPROGRESS completes once the
  // socket becomes writable.
  if (errno != EINPROGRESS) return errno;
  return StartWrite(s, OpKind::Connect, nullptr, 0, nullptr, 0, reinterpret_cast<void*>(proc), param);
}
