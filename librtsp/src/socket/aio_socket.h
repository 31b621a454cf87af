// Event-driven socket layer over one epoll instance.
//
// Every operation is started, returns at once and completes later by a callback that runs on
// the thread calling aio_socket_process() (the RTSP worker "pool_worker"). At most one
// read-side and one write-side operation may be pending on a socket object.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct aio_socket_s;
using aio_socket_t = aio_socket_s*;

using aio_onaccept = void (*)(void* param, int code, int socket, const struct sockaddr* addr, socklen_t addrlen);
using aio_onrecv = void (*)(void* param, int code, size_t bytes);
using aio_onrecvfrom = void (*)(void* param, int code, size_t bytes, const struct sockaddr* addr, socklen_t addrlen);
using aio_onsend = void (*)(void* param, int code, size_t bytes);
using aio_onconnect = void (*)(void* param, int code);
using aio_ondeferred = void (*)(void* param);

int aio_socket_init(int threads);
int aio_socket_clean();
// Waits up to `timeout` ms for one event and runs its completions; returns 0 or 1.
int aio_socket_process(int timeout);

aio_socket_t aio_socket_create(int socket, int own);
int aio_socket_destroy(aio_socket_t socket);

int aio_socket_accept(aio_socket_t socket, aio_onaccept proc, void* param);
int aio_socket_recv(aio_socket_t socket, void* buffer, size_t bytes, aio_onrecv proc, void* param);
int aio_socket_recvfrom(aio_socket_t socket, void* buffer, size_t bytes, aio_onrecvfrom proc, void* param);
int aio_socket_recv_v(aio_socket_t socket, struct iovec* vec, int n, aio_onrecv proc, void* param);
int aio_socket_recvfrom_v(aio_socket_t socket, struct iovec* vec, int n, aio_onrecvfrom proc, void* param);
int aio_socket_send(aio_socket_t socket, const void* buffer, size_t bytes, aio_onsend proc, void* param);
int aio_socket_sendto(aio_socket_t socket, const struct sockaddr* addr, socklen_t addrlen, const void* buffer,
                      size_t bytes, aio_onsend proc, void* param);
int aio_socket_send_v(aio_socket_t socket, struct iovec* vec, int n, aio_onsend proc, void* param);
int aio_socket_sendto_v(aio_socket_t socket, const struct sockaddr* addr, socklen_t addrlen, struct iovec* vec, int n,
                        aio_onsend proc, void* param);
int aio_socket_connect(aio_socket_t socket, const struct sockaddr* addr, socklen_t addrlen, aio_onconnect proc,
                       void* param);
// Write-side wait: completes (code 0, bytes 0) as soon as the socket is writable, without a
// system call. Used by the TCP transport to flush its output queue.
int aio_socket_wait_write(aio_socket_t socket, aio_onsend proc, void* param);

// Runs `proc(param)` on the worker once `delay_ms` have passed (used to retry accepting after a
// transient error such as descriptor exhaustion).
int aio_socket_defer(int delay_ms, aio_ondeferred proc, void* param);
