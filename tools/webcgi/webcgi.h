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
//
// Cross-site requests: every POST must carry the content type of its kind (application/json
// for commands, application/octet-stream for a firmware image; neither can be sent by a form
// or by another site's script without a CORS preflight, which this program never grants) and
// must come from the device's own pages: an Origin header, when present, names this host
// (scheme, host and port); without one, a Referer, when present, must; a request with neither
// comes from a program (avctl, curl), not from a page in a browser, since browsers send Origin
// with every POST.
//
// Password guessing: failed logins are counted per client address (at most kMaxLoginAddrs
// addresses, in the board's /tmp); after kFreeLoginFailures failures each further attempt from
// that address must wait twice as long as the one before (2 s, 4 s, ... up to
// kMaxLoginDelaySeconds) and is refused with HTTP 429 before the device is asked. A success
// clears the address; an address without failures for kLoginForgetSeconds is forgotten.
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
constexpr std::size_t kMaxLoginAddrs = 64;
constexpr int kFreeLoginFailures = 3;
constexpr int64_t kMaxLoginDelaySeconds = 300;
constexpr int64_t kLoginForgetSeconds = 30 * 60;
// GET /cgi-bin/api?snapshot (or ?snapshot&anything) answers the device's latest JPEG snapshot (<root>/tmp/snap.jpg)
// to a logged-in client: 404 while there is none (no signal), 401 without a session.
constexpr std::size_t kMaxSnapshotBytes = 1u << 20;

struct Request {
  std::string method;       // REQUEST_METHOD
  std::string query;        // QUERY_STRING
  std::string cookie;       // HTTP_COOKIE
  bool https = false;       // HTTPS == "on"
  std::string host;         // HTTP_HOST
  std::string origin;       // HTTP_ORIGIN
  std::string referer;      // HTTP_REFERER
  std::string contentType;  // CONTENT_TYPE
  std::string remoteAddr;   // REMOTE_ADDR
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

// Failed logins per client address in <root>/tmp/weblogins.
class LoginGuard {
 public:
  LoginGuard(std::string path, int64_t now) : path_(std::move(path)), now_(now) {}
  // Seconds the address must still wait before its next attempt (0: it may try now).
  int64_t WaitSeconds(std::string_view addr);
  // A refused attempt; the table keeps at most kMaxLoginAddrs addresses, the one whose last
  // failure is oldest makes room.
  void Failed(std::string_view addr);
  void Succeeded(std::string_view addr);

 private:
  struct Entry {
    std::string addr;
    int failures;
    int64_t last;  // time of the last failure
  };
  std::vector<Entry> Load();
  void Store(const std::vector<Entry>& entries);
  std::string path_;
  int64_t now_;
};

// The wait after `failures` refused logins in a row (0 for the first kFreeLoginFailures).
int64_t LoginDelaySeconds(int failures);

// True when the request may change the device's state: the right content type for its kind
// and no sign of another site (see above). `why` says what was wrong.
bool FromOwnPages(const Request& req, std::string* why);

// Value of the cookie "sid" in a Cookie header, or "".
std::string CookieToken(std::string_view cookieHeader);

// Handles one HTTP request. `upload` receives a firmware image for /cgi-bin/api?upload (the
// body is read from `in` by the caller-supplied reader) and returns false on failure.
using UploadReader = std::function<bool(const std::string& destination, int64_t length)>;
Response Handle(const Request& req, const Config& cfg, const UploadReader& upload);

}  // namespace webcgi
