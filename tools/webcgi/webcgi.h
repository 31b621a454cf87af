// The web server's CGI program /cgi-bin/api: takes one POSTed JSON command, hands it to the
// device through its named pipes and returns the device's answer as application/json.
//
// Login sessions live here: "login" with the right account (checked by the device) sets an
// HttpOnly session cookie with a random 128-bit token; every other command needs a valid
// session, otherwise the answer is HTTP 401 and nothing reaches the device. "logout" ends the
// session. Sessions are kept in the board's /tmp (hashes of the tokens only), at most
// kMaxSessions, each ending after kSessionIdleSeconds without a request.
//
// Requests from concurrent CGI processes are serialised by a lock file, so one exchange on
// the pipes is never mixed with another.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webcgi {

constexpr std::size_t kMaxSessions = 16;
constexpr int64_t kSessionIdleSeconds = 15 * 60;
constexpr std::size_t kMaxCommandBytes = 1023;
constexpr std::size_t kMaxUploadBytes = 32u << 20;  // the whole flash

struct Request {
  std::string method;       // REQUEST_METHOD
  std::string query;        // QUERY_STRING
  std::string cookie;       // HTTP_COOKIE
  bool https = false;       // HTTPS == "on"
  std::string body;         // commands
  int64_t contentLength = -1;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::string> headers;  // extra header lines without line ends
  std::string body;
};

// Sends one command to the device and returns its answer text; nothing when the device did
// not answer in time.
using Exchange = std::function<std::optional<std::string>(std::string_view request)>;

struct Config {
  std::string root;       // board root ("" on the board)
  Exchange exchange;      // the pipe exchange unless a test replaces it
  std::function<int64_t()> now;  // seconds; time(nullptr) unless replaced
};

// The pipe exchange with the device: request on /customer/fifoc2s, answer on /customer/fifos2c.
std::optional<std::string> PipeExchange(const std::string& root, std::string_view request, int timeoutMs);

// Session store in <root>/tmp/websessions.
class Sessions {
 public:
  Sessions(std::string path, int64_t now) : path_(std::move(path)), now_(now) {}
  // A new session; returns its token (32 hexadecimal digits). The oldest session makes room
  // when kMaxSessions are open.
  std::string Create();
  // True and the idle time restarted when the token names a live session.
  bool Touch(std::string_view token);
  void Remove(std::string_view token);
  std::size_t Count();

 private:
  struct Entry {
    std::string hash;
    int64_t expiry;
  };
  std::vector<Entry> Load();
  void Store(const std::vector<Entry>& entries);
  std::string path_;
  int64_t now_;
};

// Value of the cookie "sid" in a Cookie header, or "".
std::string CookieToken(std::string_view cookieHeader);

// Handles one HTTP request. `upload` receives a firmware image for /cgi-bin/api?upload (the
// body is read from `in` by the caller-supplied reader) and returns false on failure.
using UploadReader = std::function<bool(const std::string& destination, int64_t length)>;
Response Handle(const Request& req, const Config& cfg, const UploadReader& upload);

}  // namespace webcgi
