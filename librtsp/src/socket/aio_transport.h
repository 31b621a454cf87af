// TCP and UDP transports on the event-driven socket layer.
//
// TCP: a listener with its accept loop and one session per accepted connection. Every message
// handed to a session is sent completely and never interleaved with another one: the session
// keeps an output queue that the worker flushes when the socket becomes writable. Replies
// (aio_tcp_transport_send*) report their completion through the sent callback; media packets
// written by frame threads (aio_tcp_transport_send_media) do not, and are dropped whole when the
// peer does not keep up.
//
// UDP: one record per received datagram; replies go to the datagram's source.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct aio_tcp_transport_s;
struct aio_tcp_session_s;
struct aio_udp_transport_s;
struct aio_udp_record_s;
using aio_tcp_transport_t = aio_tcp_transport_s*;
using aio_tcp_session_t = aio_tcp_session_s*;
using aio_udp_transport_t = aio_udp_transport_s*;
using aio_udp_record_t = aio_udp_record_s*;

struct aio_tcp_transport_handler_t {
  // -> the connection's own parameter
  void* (*onconnected)(void* param, aio_tcp_session_t session, const struct sockaddr* addr, socklen_t addrlen,
                       int socket);
  // -> 1 to go on receiving
  int (*onrecv)(void* conn, const void* data, size_t bytes);
  // -> 1 to go on receiving
  int (*onsend)(void* conn, int code, size_t bytes);
  void (*ondestroy)(void* conn);
};

aio_tcp_transport_t aio_tcp_transport_create(int socket, const aio_tcp_transport_handler_t* handler, void* param);
int aio_tcp_transport_destroy(aio_tcp_transport_t transport);

// Queue a whole reply; 0 when queued, -1 when the session is closed.
int aio_tcp_transport_send(aio_tcp_session_t session, const void* data, size_t bytes);
int aio_tcp_transport_sendv(aio_tcp_session_t session, const struct iovec* vec, int n);
// Queue a whole media message from any thread: 0 when sent or queued, 1 when dropped because
// more than `limit` bytes are already waiting, -1 when the session is closed.
int aio_tcp_transport_send_media(aio_tcp_session_t session, const struct iovec* vec, int n, size_t limit);
// Bytes waiting in the session's output queue.
size_t aio_tcp_transport_queued(aio_tcp_session_t session);
int aio_tcp_transport_disconnect(aio_tcp_session_t session);
// Start receiving again after a callback returned 0.
int aio_tcp_transport_recv(aio_tcp_session_t session);
void aio_tcp_transport_addref(aio_tcp_session_t session);
void aio_tcp_transport_release(aio_tcp_session_t session);
int aio_tcp_transport_socket(aio_tcp_session_t session);

struct aio_udp_transport_handler_t {
  void (*onrecv)(void* param, aio_udp_record_t record, const void* data, size_t bytes, const struct sockaddr* addr,
                 socklen_t addrlen, void** user);
  void (*onsend)(void* param, aio_udp_record_t record, void* user, int code, size_t bytes);
};

aio_udp_transport_t aio_udp_transport_create(int socket, const aio_udp_transport_handler_t* handler, void* param);
int aio_udp_transport_destroy(aio_udp_transport_t transport);
int aio_udp_transport_send(aio_udp_record_t record, const void* data, size_t bytes);
int aio_udp_transport_sendv(aio_udp_record_t record, const struct iovec* vec, int n);
void aio_udp_transport_addref(aio_udp_record_t record);
void aio_udp_transport_release(aio_udp_record_t record);
int aio_udp_transport_socket(aio_udp_transport_t transport);
