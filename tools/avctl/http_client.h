// avctl's HTTP/1.1 client for a device's web interface: one POST per connection over plain
// TCP ("Connection: close"), a Content-Length request body, replies bounded in size and time
// (Content-Length, chunked or ended by the close). No TLS: a device that serves only HTTPS
// answers with a redirect, which the caller reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace avctl {

struct HttpTarget {
  std::string host;
  uint16_t port = 80;
  // The longest wait for the connect, for each step of sending the request, and for the
  // whole reply once the request is sent.
  int timeoutMs = 10000;
  // Head and body of a reply together.
  std::size_t maxReplyBytes = 64 * 1024;
};

struct HttpRequest {
  std::string path = "/";
  std::string contentType = "application/json";
  std::string_view body;
  std::string cookie;  // the Cookie header's value; none when empty
  // Called while the body goes out (bytes sent, body size), and once when it is all sent.
  std::function<void(uint64_t sent, uint64_t total)> progress;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first header of that name (lower case), or "".
  std::string Header(std::string_view name) const;
};

enum class HttpError {
  kNone,
  kResolve,   // unknown host
  kConnect,   // refused, unreachable
  kTimeout,   // no progress (connect, send) or no whole reply in time
  kClosed,    // the connection ended before a whole reply
  kTooLarge,  // the reply exceeds maxReplyBytes
  kMalformed  // not an HTTP/1.x reply
};

// A TCP connection to host:port (IPv4) made within `timeoutMs`: a non-blocking descriptor the
// caller owns, or -1 with `error` ("unknown device H", "cannot connect to H:P: reason", or the
// time-out) and, when asked, its kind.
int TcpConnect(const std::string& host, uint16_t port, int timeoutMs, std::string& error, HttpError* kind = nullptr);

// Sends one POST and reads the reply. On failure `error` says what happened (one line,
// without the request's contents).
HttpError HttpPost(const HttpTarget& target, const HttpRequest& request, HttpReply& reply, std::string& error);

}  // namespace avctl
