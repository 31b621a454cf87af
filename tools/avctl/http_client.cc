/*
 * Implements the POST client declared in http_client.h. TcpConnect resolves and connects a
 * non-blocking IPv4 socket within the time-out. HttpPost builds the request head and sends the
 * head, then the body, through SendAll, which stops early if the device answers or closes first.
 * It then polls and receives into one buffer, parsing it again with ParseReply after each read
 * until there is a whole reply, an error, the size cap or the deadline. Socket owns the
 * descriptor, so HttpPost's early returns close it, and Wait wraps poll with a deadline and
 * retries after signals.
 */
#include "http_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace avctl {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `end`, clamped to [0, 2^30]: a passed deadline makes poll return at
// once, and the value always fits poll's int argument.
int LeftMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Owns one descriptor and closes it on destruction or on Reset. Release hands ownership to the
// caller, which is how TcpConnect returns its descriptor.
class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Waits for `events` until `end`: the revents, 0 at the deadline.
int Wait(int fd, short events, Clock::time_point end) {
  // Only an interrupted poll is retried. LeftMs is computed again on each pass, so retries never
  // push the deadline back. Other poll failures come back as POLLERR, so callers treat them like a
  // broken connection.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, LeftMs(end));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

// On failure TcpConnect gives -1, which Reset stores harmlessly. The kind stays kNone only on
// success.
HttpError Connect(const HttpTarget& t, Socket& sock, std::string& error) {
  HttpError kind = HttpError::kNone;
  sock.Reset(TcpConnect(t.host, t.port, t.timeoutMs, error, &kind));
  return kind;
}

enum class Parse { kNeedMore, kDone, kMalformed, kTooLarge };

// Plain digits only, with no sign or spaces. At most 16 characters are accepted, so 16 hex digits
// still fit 64 bits. Example: "1a" in base 16 gives 1*16+10 = 26.
bool ParseSize(std::string_view text, int base, std::size_t& out) {
  if (text.empty() || text.size() > 16) return false;
  std::size_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  out = v;
  return true;
}

// A "\r" is removed only at the end, which drops a line's CR left by splitting on "\n".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A chunked body from `data`: kDone with the body, kNeedMore, or kMalformed.
Parse Dechunk(std::string_view data, std::string& body) {
  // Every call parses again from the start of `data`, so the body is rebuilt from nothing each
  // time more bytes arrive.
  body.clear();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t eol = data.find("\r\n", pos);
    // A size line still without CRLF after 64 bytes cannot be a chunk size, so it is refused
    // instead of being waited on.
    if (eol == std::string_view::npos) return data.size() - pos > 64 ? Parse::kMalformed : Parse::kNeedMore;
    std::string_view line = data.substr(pos, eol - pos);
    // Chunk extensions after ';' are dropped before the hex size is read.
    line = Trim(line.substr(0, line.find(';')));
    std::size_t size = 0;
    if (!ParseSize(line, 16, size)) return Parse::kMalformed;
    pos = eol + 2;
    if (size == 0) {
      // Trailer lines up to an empty one.
      for (;;) {
        const std::size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return Parse::kNeedMore;
        // An empty line ends the trailers; any bytes after it are ignored.
        if (end == pos) return Parse::kDone;
        pos = end + 2;
      }
    }
    // A chunk needs its data plus the closing CRLF. Size 5 needs "hello\r\n", which is 7 bytes
    // after the size line.
    if (data.size() - pos < size + 2) return Parse::kNeedMore;
    if (data.substr(pos + size, 2) != "\r\n") return Parse::kMalformed;
    body.append(data.substr(pos, size));
    pos += size + 2;
  }
}

// One reply from the bytes received so far (`eof`: the peer closed, so a body without a length
// ends here).
Parse ParseReply(std::string_view data, bool eof, std::size_t maxBytes, HttpReply& reply) {
  // The loop repeats only to skip interim 1xx replies.
  for (;;) {
    const std::size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return Parse::kNeedMore;
    std::string_view head = data.substr(0, headEnd + 2);
    std::string_view rest = data.substr(headEnd + 4);
    const std::size_t eol = head.find("\r\n");
    const std::string_view status = head.substr(0, eol);
    // "HTTP/1.x NNN reason"
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
        (status.size() > 12 && status[12] != ' ')) {
      return Parse::kMalformed;
    }
    std::size_t code = 0;
    // A code below 100, such as "099", is refused.
    if (!ParseSize(status.substr(9, 3), 10, code) || code < 100) return Parse::kMalformed;
    reply = HttpReply{};
    reply.status = static_cast<int>(code);
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
      const std::size_t end = head.find("\r\n", pos);
      const std::string_view line = head.substr(pos, end - pos);
      pos = end + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Parse::kMalformed;
      std::string name(line.substr(0, colon));
      // Names are lower-cased here, so Header lookups must use lower-case names.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers.emplace_back(std::move(name), std::string(Trim(line.substr(colon + 1))));
    }
    // The interim reply's headers are discarded when `reply` is reset on the next pass over
    // `rest`.
    if (code / 100 == 1) {  // an interim reply ("100 Continue"): the real one follows
      data = rest;
      continue;
    }
    // These replies have no body, so they are done even if more bytes follow.
    if (code == 204 || code == 304) return Parse::kDone;
    std::string te = reply.Header("transfer-encoding");
    std::transform(te.begin(), te.end(), te.begin(), [](unsigned char c) { return std::tolower(c); });
    // Chunked encoding is checked before Content-Length, so it wins when both are given.
    if (te.find("chunked") != std::string::npos) {
      return Dechunk(rest, reply.body);
    }
    if (const std::string cl = reply.Header("content-length"); !cl.empty()) {
      std::size_t length = 0;
      if (!ParseSize(cl, 10, length)) return Parse::kMalformed;
      // A declared length over the cap is refused at once, before the body is waited for.
      if (length > maxBytes) return Parse::kTooLarge;
      if (rest.size() < length) return Parse::kNeedMore;
      reply.body.assign(rest.substr(0, length));
      return Parse::kDone;
    }
    // With neither chunking nor a length, only the peer's close can end the body.
    if (!eof) return Parse::kNeedMore;  // the body ends with the connection
    reply.body.assign(rest);
    return Parse::kDone;
  }
}

// Sends `data`; stops early with `answered` set when the peer answers or closes before taking
// it all (the CGI refuses an upload without reading it).
HttpError SendAll(int fd, std::string_view data, int timeoutMs, bool& answered, uint64_t& sent,
                  const std::function<void(uint64_t)>& onSent, std::string& error) {
  std::size_t off = 0;
  while (off < data.size() && !answered) {
    // Each wait gets a fresh timeoutMs from now, so the limit applies per step of sending, not to
    // the whole upload.
    const int ev = Wait(fd, POLLOUT | POLLIN, Clock::now() + std::chrono::milliseconds(timeoutMs));
    if (ev == 0) {
      error = "the device took nothing for " + std::to_string(timeoutMs) + " ms";
      return HttpError::kTimeout;
    }
    // Readable data stops the sending so that an early refusal is read rather than lost. It
    // returns kNone with `answered` set, and the receive phase parses that reply.
    if (ev & (POLLIN | POLLHUP | POLLERR)) {
      answered = true;  // an early answer (or a close): read it
      break;
    }
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    // A transient failure waits again rather than giving up.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A zero return or a hard error counts like a close: sending stops and the receive phase
    // reports what arrived.
    if (n <= 0) {
      answered = true;  // reset or closed: whatever answer came is read
      break;
    }
    off += static_cast<std::size_t>(n);
    sent += static_cast<uint64_t>(n);
    if (onSent) onSent(sent);
  }
  return HttpError::kNone;
}

}  // namespace

int TcpConnect(const std::string& host, uint16_t port, int timeoutMs, std::string& error, HttpError* kind) {
  HttpError unused;
  // `result` refers either to the caller's kind or to a local, so each error path sets it without
  // a null check.
  HttpError& result = kind != nullptr ? *kind : unused;
  result = HttpError::kNone;
  addrinfo hints{};
  // Only IPv4 addresses are asked for.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
    error = "unknown device " + host;
    result = HttpError::kResolve;
    return -1;
  }
  const std::string where = host + ":" + std::to_string(port);
  Socket sock;
  sock.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // A non-blocking connect normally fails with EINPROGRESS, and writability then signals its
  // outcome.
  int rc = sock.fd() < 0 ? -1 : ::connect(sock.fd(), res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0 && sock.fd() >= 0 && errno == EINPROGRESS) {
    const int ev = Wait(sock.fd(), POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs));
    if (ev == 0) {
      error = "no connection to " + where + " within " + std::to_string(timeoutMs) + " ms";
      result = HttpError::kTimeout;
      return -1;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soError, &len);
    errno = soError;
    rc = soError == 0 ? 0 : -1;
  }
  if (rc != 0) {
    error = "cannot connect to " + where + ": " + std::strerror(errno);
    result = HttpError::kConnect;
    return -1;
  }
  return sock.Release();
}


// An exact comparison: `name` must be lower case to match.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

HttpError HttpPost(const HttpTarget& target, const HttpRequest& request, HttpReply& reply, std::string& error) {
  reply = HttpReply{};
  Socket sock;
  if (const HttpError e = Connect(target, sock, error); e != HttpError::kNone) return e;
  const int fd = sock.fd();

  // The Host header carries the port only when it is not 80.
  std::string head = "POST " + request.path + " HTTP/1.1\r\nHost: " + target.host;
  if (target.port != 80) head += ":" + std::to_string(target.port);
  head += "\r\nUser-Agent: avctl\r\nAccept: application/json\r\nConnection: close\r\n";
  head += "Content-Type: " + request.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  if (!request.cookie.empty()) head += "Cookie: " + request.cookie + "\r\n";
  head += "\r\n";

  bool answered = false;
  uint64_t sent = 0;
  const uint64_t total = request.body.size();
  uint64_t nextReport = 0;
  // An empty callback, so that sending the head reports no progress.
  const std::function<void(uint64_t)> none;
  // Reports are limited to one per 256 KiB, plus the last. For a 600 KiB body sent in 64 KiB
  // steps, reports come at 64, 320, 576 and 600 KiB.
  const std::function<void(uint64_t)> onBody = [&](uint64_t s) {
    if (request.progress && (s >= nextReport || s == total)) {
      request.progress(s, total);
      nextReport = s + (256u << 10);
    }
  };
  if (HttpError e = SendAll(fd, head, target.timeoutMs, answered, sent, none, error); e != HttpError::kNone) return e;
  // The counter is reset so that progress counts body bytes only.
  sent = 0;
  // If the device answered during the head, `answered` makes this call send nothing.
  if (HttpError e = SendAll(fd, request.body, target.timeoutMs, answered, sent, onBody, error); e != HttpError::kNone) {
    return e;
  }
  // An empty body never reaches onBody, so its single report is (0, 0).
  if (request.progress && total == 0) request.progress(0, 0);

  // One deadline covers the whole reply, unlike the per-step limits while sending.
  const auto end = Clock::now() + std::chrono::milliseconds(target.timeoutMs);
  std::string got;
  for (;;) {
    const int ev = Wait(fd, POLLIN, end);
    if (ev == 0) {
      error = got.empty() ? "no answer from the device within " + std::to_string(target.timeoutMs) + " ms"
                          : "the device's answer did not end within " + std::to_string(target.timeoutMs) + " ms";
      return HttpError::kTimeout;
    }
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A close or an error ends the stream; the bytes received so far are still parsed with eof
    // set.
    const bool eof = n <= 0;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    // The cap counts head and body together, which also bounds chunked bodies.
    if (got.size() > target.maxReplyBytes) {
      error = "the device's answer is larger than " + std::to_string(target.maxReplyBytes) + " bytes";
      return HttpError::kTooLarge;
    }
    switch (ParseReply(got, eof, target.maxReplyBytes, reply)) {
      case Parse::kDone:
        return HttpError::kNone;
      case Parse::kTooLarge:
        error = "the device's answer is larger than " + std::to_string(target.maxReplyBytes) + " bytes";
        return HttpError::kTooLarge;
      case Parse::kMalformed:
        error = "the device's answer is not HTTP";
        return HttpError::kMalformed;
      case Parse::kNeedMore:
        break;
    }
    // Still incomplete after the peer is gone: no further bytes can finish it.
    if (eof) {
      error = got.empty() ? "the device closed the connection without an answer"
                          : "the device closed the connection in the middle of its answer";
      return HttpError::kClosed;
    }
  }
}

}  // namespace avctl
