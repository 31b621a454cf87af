// RTSP/1.0 session engine: listeners on TCP and UDP, request screening, reply texts, and the
// dispatch to the stream handlers of the library front end (rtsp_media.h).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/rtsp_parser.h"

struct rtsp_server_s;
using rtsp_server_t = rtsp_server_s;
struct RTSP_REQUEST_S;

// What the sessions of an RTSP TCP connection know of it: when it last received anything
// (requests, interleaved RTCP), how many sessions it owns and how many of them are playing.
struct RTSP_CONN_STATE_S {
  std::atomic<uint64_t> lastRxMs{0};
  std::atomic<int32_t> sessions{0};
  std::atomic<int32_t> playing{0};
};

struct RTSP_HANDLER_S {
  int (*ondescribe)(void* ptr, RTSP_REQUEST_S* req, const char* uri);
  int (*onsetup)(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* session,
                 const RTSP_TRANSPORT_S* transports, std::size_t num);
  int (*onplay)(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* session, const char* range,
                const char* scale);
  int (*onpause)(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* session, const char* range);
  int (*onteardown)(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* session);
  // Ends the sessions owned by a connection that closed (`owner` as in RTSP_REQUEST_S).
  void (*onclose)(void* ptr, const char* owner);
  // A request naming a session outside PLAY/PAUSE/TEARDOWN/SETUP (OPTIONS, GET_PARAMETER):
  // refreshes the session when the requester owns it. 1 found, 0 not.
  int (*onkeepalive)(void* ptr, RTSP_REQUEST_S* req, const char* session);
};

// One request being served. Replies go out through `send`, exactly once per request.
struct RTSP_REQUEST_S {
  rtsp_server_t* engine = nullptr;
  int socket = -1;
  void* tcp = nullptr;  // aio_tcp_session_t of an RTSP TCP connection, null over UDP
  std::string peer;     // peer IPv4 address text
  std::string local;    // local IPv4 address text of the connection
  // Who may use the sessions this request makes: the TCP connection ("tcp#<serial>"), or over
  // RTSP-over-UDP the datagram's source ("udp#<address>:<port>"). Empty: "fd#<socket>".
  std::string owner;
  std::shared_ptr<RTSP_CONN_STATE_S> conn;  // the TCP connection's state, null over UDP
  uint32_t cseq = 0xFFFFFFFFu;
  RtspMessage msg;
  int replied = 0;
  int lastStatus = 0;
  // While a request is being handled its reply is held here and sent once the handler has
  // returned, so that nothing is written to a peer while stream locks are held.
  int defer = 0;
  std::string deferred;
  // Sends one reply; set by the transport binding (or by a test).
  int (*send)(RTSP_REQUEST_S* req, const std::string& reply) = nullptr;
  void* sendParam = nullptr;
};

// Operations of the two RTSP transports: create (on a bound socket, with the engine), destroy,
// and send / send-vector of one whole reply on a connection (TCP) or to a datagram's source (UDP).
struct RTSP_CONNECTION_TCP_S {
  void* (*create)(int socket, rtsp_server_t* server);
  int (*destroy)(void* transport);
  int (*send)(void* connection, const void* data, std::size_t bytes);
  int (*sendv)(void* connection, const struct iovec* vec, int n);
};
struct RTSP_CONNECTION_UDP_S {
  void* (*create)(int socket, rtsp_server_t* server);
  int (*destroy)(void* transport);
  int (*send)(void* record, const void* data, std::size_t bytes);
  int (*sendv)(void* record, const struct iovec* vec, int n);
};
const RTSP_CONNECTION_TCP_S* rtsp_transport_tcp();
const RTSP_CONNECTION_UDP_S* rtsp_transport_udp();

// Creates the engine listening on `port` (TCP and UDP, all IPv4 addresses); null on failure.
// The socket layer must be initialised.
rtsp_server_t* rtsp_server_create(const char* ip, uint16_t port, int backlog, const RTSP_HANDLER_S* handler, void* ptr);
int rtsp_server_destroy(rtsp_server_t* server);

// Screens and dispatches one complete request (all transports come through here).
void rtsp_server_handle(rtsp_server_t* server, RTSP_REQUEST_S* req);
// Ends the sessions of a closed RTSP connection (the connection-closed handler); the socket
// form names requests that carried no owner ("fd#<socket>").
void rtsp_server_connection_closed(rtsp_server_t* server, int socket);
void rtsp_server_connection_closed_owner(rtsp_server_t* server, const char* owner);
// The owner text of a request (see RTSP_REQUEST_S::owner).
std::string rtsp_request_owner(const RTSP_REQUEST_S* req);
// Closes connections whose request is overdue or that idle without sessions; the worker
// calls it at least every reap interval.
void rtsp_server_reap(rtsp_server_t* server);
// RTSP TCP connections open now.
int rtsp_server_connections(rtsp_server_t* server);
// An engine without listeners, for driving the handlers directly.
rtsp_server_t* rtsp_server_create_detached(const RTSP_HANDLER_S* handler, void* ptr);

const char* rtsp_reason_phrase(int code);

// Reply forms. Each returns the result of the request's send.
int rtsp_server_reply(RTSP_REQUEST_S* req, int code);
int rtsp_server_reply_describe(RTSP_REQUEST_S* req, const std::string& sdp);
int rtsp_server_reply_setup(RTSP_REQUEST_S* req, const char* session, const std::string& transport);
int rtsp_server_reply_play(RTSP_REQUEST_S* req, const std::string& rtpinfo);
int rtsp_server_reply_options(RTSP_REQUEST_S* req);

// When non-empty, requests whose User-Agent differs are refused with 400.
int RTSPSERVER_SetPermissionStr(const char* str);
