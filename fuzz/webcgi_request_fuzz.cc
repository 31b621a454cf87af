// Feeds arbitrary HTTP requests to the web server's CGI program: method, query, cookie and
// body from the input, the device's answer either an echo of the command or a successful
// login. Every answer must be a complete response with a known status, and a session cookie
// may only be set by a login the device accepted.
//
// Input: one flag byte (bit 0 POST, bit 1 query "upload", bit 2 HTTPS, bit 3 the device
// accepts a login, bit 4 the upload is stored, bits 5-7 pick the declared length), the cookie
// header up to the first newline, then the body.
//
// Build as fuzz/README.md says, then: build-fuzz/webcgi_request_fuzz -max_total_time=60 -max_len=2048
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "webcgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string root = [] {
    char dir[] = "/tmp/webcgi-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir);
  }();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nl = rest.find('\n');
  webcgi::Request req;
  req.method = (flags & 1) ? "POST" : "GET";
  req.query = (flags & 2) ? "upload" : "";
  req.https = (flags & 4) != 0;
  // The content type a page sends for the request's kind, so that the input reaches the
  // session and command paths (other types are refused before them).
  req.contentType = req.query == "upload" ? "application/octet-stream" : "application/json";
  req.remoteAddr = "192.0.2.1";
  req.cookie = std::string(nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl));
  req.body = std::string(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
  static const int64_t kLengths[8] = {-1, 0, 1, 1023, 1024, 32 << 20, (32 << 20) + 1, INT64_MAX};
  req.contentLength = (flags >> 5) == 0 ? static_cast<int64_t>(req.body.size()) : kLengths[flags >> 5];

  webcgi::Config cfg;
  cfg.root = root;
  cfg.now = [] { return int64_t{1700000000}; };
  bool asked = false;
  cfg.exchange = [&](std::string_view command) -> std::optional<std::string> {
    asked = true;
    if (command.size() > webcgi::kMaxCommandBytes) std::abort();
    if (flags & 8) return std::string(R"({"comhead":"login","result":1})");
    return std::string(command);
  };
  const webcgi::Response r =
      webcgi::Handle(req, cfg, [&](const std::string&, int64_t length) {
        if (length <= 0 || static_cast<std::size_t>(length) > webcgi::kMaxUploadBytes) std::abort();
        return (flags & 16) != 0;
      });
  if (r.status < 200 || r.status > 599 || r.contentType.empty()) std::abort();
  for (const std::string& h : r.headers) {
    if (h.find('\n') != std::string::npos || h.find('\r') != std::string::npos) std::abort();
    if (h.rfind("Set-Cookie: sid=", 0) == 0 && h.rfind("Set-Cookie: sid=;", 0) != 0 && !((flags & 8) && asked))
      std::abort();
  }
  return 0;
}
