// /cgi-bin/api of the device's web server (see webcgi.h).
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "webcgi.h"

namespace {

// The board root: the program lives at <root>/customer/cgi-bin/api. The web server names
// the program's file in SCRIPT_FILENAME; /proc/self/exe says the same where /proc is ours.
std::string RootOf(const std::string& path) {
  // "/x/customer/cgi-bin/api" gives "/x". "-" marks no match, because "" is itself a valid root.
  const std::string suffix = "/customer/cgi-bin/api";
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return path.substr(0, path.size() - suffix.size());
  }
  return "-";
}

// Tries SCRIPT_FILENAME, then /proc/self/exe, then ENCODER_ROOT, and falls back to "".
std::string BoardRoot() {
  if (const char* script = std::getenv("SCRIPT_FILENAME"); script != nullptr) {
    if (std::string root = RootOf(script); root != "-") return root;
  }
  char exe[PATH_MAX] = {};
  // readlink does not add a terminating NUL, so the name is built from exactly n bytes.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    if (std::string root = RootOf(std::string(exe, static_cast<size_t>(n))); root != "-") return root;
  }
  const char* env = std::getenv("ENCODER_ROOT");
  return env != nullptr ? env : "";
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Copies `length` bytes of standard input into `destination` (temporary file, then renamed).
bool StoreUpload(const std::string& destination, int64_t length) {
  const std::string tmp = destination + ".part";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char buf[65536];
  int64_t left = length;
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::read(0, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = ::write(fd, buf, static_cast<size_t>(n)) == n;
    left -= n;
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), destination.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Any status not listed, 500 among them, gets "Internal Server Error".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

}  // namespace

int main() {
  webcgi::Request req;
  req.method = Env("REQUEST_METHOD");
  req.query = Env("QUERY_STRING");
  req.cookie = Env("HTTP_COOKIE");
  req.https = Env("HTTPS") == "on";
  req.host = Env("HTTP_HOST");
  req.origin = Env("HTTP_ORIGIN");
  req.referer = Env("HTTP_REFERER");
  req.contentType = Env("CONTENT_TYPE");
  req.remoteAddr = Env("REMOTE_ADDR");
  const std::string len = Env("CONTENT_LENGTH");
  // strtoll gives 0 for a non-numeric value, which the checks in Handle then refuse.
  req.contentLength = len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10);
  // The body is read only for commands within kMaxCommandBytes; a longer command leaves it empty
  // and is refused by its length, and an upload body stays on standard input for StoreUpload.
  if (req.query != "upload" && req.contentLength > 0 &&
      req.contentLength <= static_cast<int64_t>(webcgi::kMaxCommandBytes)) {
    req.body.resize(static_cast<size_t>(req.contentLength));
    size_t got = 0;
    while (got < req.body.size()) {
      const ssize_t n = ::read(0, req.body.data() + got, req.body.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // An early end of input leaves the body cut down to what was actually read.
    req.body.resize(got);
  }
  webcgi::Config cfg;
  cfg.root = BoardRoot();
  const webcgi::Response r = webcgi::Handle(req, cfg, StoreUpload);
  // The CGI Status header carries the HTTP status, and no-store keeps answers such as snapshots
  // out of caches.
  std::printf("Status: %d %s\r\nContent-Type: %s\r\nCache-Control: no-store\r\n", r.status, Reason(r.status),
              r.contentType.c_str());
  for (const std::string& h : r.headers) std::printf("%s\r\n", h.c_str());
  std::printf("\r\n");
  std::fwrite(r.body.data(), 1, r.body.size(), stdout);
  return 0;
}
