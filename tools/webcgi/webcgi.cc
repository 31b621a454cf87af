/*
 * Handles one CGI request for the device. GET snapshot requests are checked against the session
 * store and answered from the JPEG file. POSTed commands must pass content-type and origin checks,
 * then a session or login-throttle check, and then go to the device through a pair of named pipes;
 * firmware uploads are handed to a caller-supplied reader instead. Sessions and LoginGuard each
 * keep a small text file under <root>/tmp: every public method reads it with Load and those that
 * change it rewrite it whole with Store, so an instance holds only the path and one fixed "now".
 * Concurrent CGI processes share that state only through files, so Handle takes the exclusive
 * webcgi.lock before touching session or login files or the pipes, while an upload takes
 * webupload.lock for the time its image streams in.
 */
#include "webcgi.h"

#include "core/hex.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace webcgi {
namespace {

// Only this digest's hex form is written to the session file and compared by Touch and Remove; the
// final argument 0 selects SHA-256 rather than SHA-224, and Load drops any stored hash whose
// length is not 64.
std::string HashToken(std::string_view token) {
  unsigned char out[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out, 0);
  return MAIN_Hex(out, sizeof out);
}

// Only exactly 32 characters of 0-9 and a-f pass, so a cookie such as "../../etc/passwd" or an
// empty "sid=" is refused before any file is read.
bool ValidToken(std::string_view t) {
  return t.size() == 32 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Response Json(int status, const std::string& body) {
  Response r;
  r.status = status;
  r.body = body;
  return r;
}

// Error answers keep the device's answer shape: the comhead echoed, result 0 and an error text; if
// printing fails the body falls back to "{}".
std::string ErrorBody(std::string_view comhead, std::string_view text) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "comhead", std::string(comhead).c_str());
  cJSON_AddNumberToObject(o, "result", 0);
  cJSON_AddStringToObject(o, "error", std::string(text).c_str());
  char* s = cJSON_PrintUnformatted(o);
  std::string out = s != nullptr ? s : "{}";
  cJSON_free(s);
  cJSON_Delete(o);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which it does not accept.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string MediaType(std::string_view contentType) {
  // With no ';' find returns npos and substr keeps the whole value; for example "
  // Application/JSON; charset=UTF-8" becomes "application/json".
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return Lower(t);
}

// "scheme://host[:port]" of a URL or an Origin, in lower case and without the scheme's default
// port; "" for anything else (another scheme, user information, no host).
std::string OriginOf(std::string_view url) {
  const std::size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  const std::string scheme = Lower(url.substr(0, p));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(p + 3);
  std::string auth = Lower(rest.substr(0, rest.find_first_of("/?#")));
  if (auth.empty() || auth.find('@') != std::string::npos || auth.front() == ':') return "";
  const std::string defaultPort = scheme == "http" ? ":80" : ":443";
  if (auth.size() > defaultPort.size() && auth.ends_with(defaultPort)) auth.resize(auth.size() - defaultPort.size());
  return scheme + "://" + auth;
}

// A client address as lighttpd names it; anything else is kept as one shared name.
std::string AddrKey(std::string_view addr) {
  // 45 characters is the longest textual IPv6 address. Mapping everything else to "-" keeps spaces
  // and newlines out of the whitespace-separated login file, at the price of all such names
  // sharing one entry.
  const bool ok = !addr.empty() && addr.size() <= 45 && std::all_of(addr.begin(), addr.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
  });
  return ok ? std::string(addr) : "-";
}

// Tests replace cfg.now to move the clock; otherwise the wall clock in seconds is used.
int64_t Now(const Config& cfg) { return cfg.now ? cfg.now() : static_cast<int64_t>(::time(nullptr)); }

// Exclusive lock on <root>/tmp/webcgi.lock, waited for at most `timeoutMs`.
class FileLock {
 public:
  // flock holds the lock as long as this descriptor is open, so the destructor's close releases
  // it. A failed open leaves locked() false, which callers answer with 503.
  FileLock(const std::string& path, int timeoutMs) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // LOCK_NB with a 10 ms sleep stands in for a blocking wait that has a deadline; with a timeout
    // of 0 the attempt ends as soon as the deadline has passed.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    locked_ = true;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace

// Writes the request to the c2s FIFO and closes it so the device sees the request end, then reads
// the answer from s2c until the device closes its end. The answer is returned only if this
// finishes within timeoutMs, stays within 64 KiB and meets no I/O error; otherwise the result is
// nullopt.
std::optional<std::string> PipeExchange(const std::string& root, std::string_view request, int timeoutMs) {
  const std::string c2s = root + "/customer/fifoc2s", s2c = root + "/customer/fifos2c";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Remaining time clamped at 0, so poll is never given a negative, that is infinite, timeout.
  auto left = [&end] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
  };
  // The device reopens its request pipe after each exchange: wait for its reader.
  int w = -1;
  // A non-blocking open of a FIFO for writing fails with ENXIO while no reader has it open, so
  // this retries every 10 ms until the device opens its end or the time runs out.
  while ((w = ::open(c2s.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if ((errno != ENXIO && errno != EINTR) || left() == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The answer pipe is open before the request is complete, so the answer has its reader.
  const int r = ::open(s2c.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (r < 0) {
    ::close(w);
    return std::nullopt;
  }
  ::fcntl(w, F_SETFL, 0);  // the request is written whole
  std::size_t off = 0;
  bool ok = true;
  while (off < request.size()) {
    const ssize_t n = ::write(w, request.data() + off, request.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(w);  // end of the request
  std::string answer;
  // Before any writer has opened the pipe, a non-blocking read also returns 0, so 0 counts as the
  // end of the answer only after data or a hang-up has shown that the device had the pipe open.
  bool writerSeen = false;
  while (ok) {
    char buf[4096];
    const ssize_t n = ::read(r, buf, sizeof buf);
    if (n > 0) {
      writerSeen = true;
      // An answer over 65536 bytes fails the whole exchange rather than being cut short.
      if (answer.size() + static_cast<std::size_t>(n) > 65536) {
        ok = false;
        break;
      }
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 && writerSeen) break;  // the device closed its end: the answer is complete
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ok = false;
      break;
    }
    const int ms = left();
    if (ms == 0) {
      ok = false;
      break;
    }
    pollfd p{r, POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop recheck the deadline and retry the read.
    const int ready = ::poll(&p, 1, std::min(ms, 100));
    // A hang-up without data: the device opened and closed the answer pipe (an empty answer).
    if (ready > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
      // The next read then returns 0 and ends the loop with an empty answer, which Handle reports
      // as an unknown command.
      writerSeen = true;
    }
  }
  ::close(r);
  if (!ok) return std::nullopt;
  return answer;
}

// Expired entries and hashes of the wrong length are dropped while reading; a missing file gives
// an empty list, and reading stops at the first line that does not parse.
std::vector<Sessions::Entry> Sessions::Load() {
  std::vector<Entry> out;
  std::ifstream in(path_);
  std::string hash;
  int64_t expiry = 0;
  while (in >> hash >> expiry) {
    if (expiry > now_ && hash.size() == 64) out.push_back({hash, expiry});
  }
  return out;
}

void Sessions::Store(const std::vector<Entry>& entries) {
  const std::string tmp = path_ + ".tmp";
  {
    // The inner scope closes the stream so the file is complete before chmod and the rename; the
    // rename then replaces the old file whole, and readers see either the old content or the new.
    std::ofstream out(tmp, std::ios::trunc);
    for (const Entry& e : entries) out << e.hash << ' ' << e.expiry << '\n';
  }
  ::chmod(tmp.c_str(), 0600);
  std::rename(tmp.c_str(), path_.c_str());
}

std::string Sessions::Create() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom is retried on EINTR and after short reads; any other error returns "", which
    // Handle answers with 500.
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) return "";
  }
  const std::string token = MAIN_Hex(raw, sizeof raw);
  std::vector<Entry> entries = Load();
  // Sorting by expiry, latest first, and keeping kMaxSessions - 1 drops the sessions closest to
  // ending: with 16 live ones, the 15 latest stay and the new one makes 16 again.
  if (entries.size() >= kMaxSessions) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.expiry > b.expiry; });
    entries.resize(kMaxSessions - 1);
  }
  // Only the hash is stored; the plain token exists only in the value returned to the caller.
  entries.push_back({HashToken(token), now_ + kSessionIdleSeconds});
  Store(entries);
  return token;
}

bool Sessions::Touch(std::string_view token) {
  // A token of the wrong shape returns false without reading the file. An expired session was
  // already dropped by Load, so it is not found either.
  if (!ValidToken(token)) return false;
  std::vector<Entry> entries = Load();
  const std::string h = HashToken(token);
  bool found = false;
  for (Entry& e : entries) {
    if (e.hash == h) {
      e.expiry = now_ + kSessionIdleSeconds;
      found = true;
    }
  }
  Store(entries);  // also drops the expired ones
  return found;
}

void Sessions::Remove(std::string_view token) {
  // The token shape is not checked here; Handle checks it with ValidToken before calling.
  std::vector<Entry> entries = Load();
  const std::string h = HashToken(token);
  std::erase_if(entries, [&h](const Entry& e) { return e.hash == h; });
  Store(entries);
}

// Counts live sessions only, since Load filters out expired ones.
std::size_t Sessions::Count() { return Load().size(); }

int64_t LoginDelaySeconds(int failures) {
  // With kFreeLoginFailures at 3: 3 failures give 2 << 0 = 2 s, 4 give 4 s, 10 give 256 s, and 11
  // would give 512 s, capped at 300.
  if (failures < kFreeLoginFailures) return 0;
  const int doublings = failures - kFreeLoginFailures;
  // From 16 doublings on, the cap is returned without shifting, so counts up to the 1000 that
  // Failed allows never shift by more bits than the type has.
  if (doublings >= 16) return kMaxLoginDelaySeconds;
  return std::min<int64_t>(int64_t{2} << doublings, kMaxLoginDelaySeconds);
}

std::vector<LoginGuard::Entry> LoginGuard::Load() {
  std::vector<Entry> out;
  std::ifstream in(path_);
  std::string addr;
  int failures = 0;
  int64_t last = 0;
  while (out.size() < kMaxLoginAddrs && in >> addr >> failures >> last) {
    // An entry is kept while last + kLoginForgetSeconds is still ahead of now: with last 1000 and
    // 1800 s, it is forgotten from now 2800 on. Addresses are re-keyed through AddrKey on every
    // read.
    if (last + kLoginForgetSeconds > now_ && failures > 0) out.push_back({AddrKey(addr), failures, last});
  }
  return out;
}

void LoginGuard::Store(const std::vector<Entry>& entries) {
  const std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const Entry& e : entries) out << e.addr << ' ' << e.failures << ' ' << e.last << '\n';
  }
  ::chmod(tmp.c_str(), 0600);
  std::rename(tmp.c_str(), path_.c_str());
}

int64_t LoginGuard::WaitSeconds(std::string_view addr) {
  const std::string key = AddrKey(addr);
  for (const Entry& e : Load()) {
    // For example, with 4 failures the delay is 4 s; if the last failure was at 100 and now is
    // 102, 2 s remain.
    if (e.addr == key) return std::max<int64_t>(0, e.last + LoginDelaySeconds(e.failures) - now_);
  }
  return 0;
}

void LoginGuard::Failed(std::string_view addr) {
  const std::string key = AddrKey(addr);
  std::vector<Entry> entries = Load();
  auto it = std::find_if(entries.begin(), entries.end(), [&key](const Entry& e) { return e.addr == key; });
  if (it == entries.end()) {
    // A new address in a full table evicts the entry whose last failure is oldest.
    if (entries.size() >= kMaxLoginAddrs) {
      entries.erase(std::min_element(entries.begin(), entries.end(),
                                     [](const Entry& a, const Entry& b) { return a.last < b.last; }));
    }
    entries.push_back({key, 0, now_});
    // The iterator is taken again after push_back, because push_back may invalidate the earlier
    // one.
    it = entries.end() - 1;
  }
  // The failure count saturates at 1000.
  it->failures = std::min(it->failures + 1, 1000);
  it->last = now_;
  Store(entries);
}

void LoginGuard::Succeeded(std::string_view addr) {
  const std::string key = AddrKey(addr);
  std::vector<Entry> entries = Load();
  // Removing the entry means the next failure from this address starts again at 1.
  std::erase_if(entries, [&key](const Entry& e) { return e.addr == key; });
  Store(entries);
}

bool FromOwnPages(const Request& req, std::string* why) {
  const std::string want = req.query == "upload" ? "application/octet-stream" : "application/json";
  // The content type is checked before the origin, so a form post is refused with 415 even when it
  // comes from the device's own origin.
  if (MediaType(req.contentType) != want) {
    *why = "the content type must be " + want;
    return false;
  }
  // Built from the Host header, so an empty Host gives "", and then any Origin or Referer is
  // refused.
  const std::string self = OriginOf(std::string(req.https ? "https://" : "http://") + req.host);
  // When an Origin is present it decides alone. An opaque "null" has no "://", gives "" and is
  // refused; the Referer is consulted only without an Origin, and a request with neither passes.
  if (!req.origin.empty()) {
    if (self.empty() || OriginOf(req.origin) != self) {
      *why = "cross-site request refused";
      return false;
    }
    return true;
  }
  if (!req.referer.empty() && (self.empty() || OriginOf(req.referer) != self)) {
    *why = "cross-site request refused";
    return false;
  }
  return true;
}

std::string CookieToken(std::string_view header) {
  std::size_t pos = 0;
  // The header is split on ';' and leading spaces are skipped; the first "sid=" wins. "other=1;
  // sid=" yields "", and trailing spaces stay in the value.
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.substr(0, 4) == "sid=") return std::string(part.substr(4));
    pos = end + 1;
  }
  return "";
}

namespace {

// The device's latest snapshot (written once a second while a signal is captured, replaced
// whole by a rename) for a logged-in page. Reading changes nothing, so a plain GET serves it;
// the session cookie is SameSite=Strict, so other sites' pages cannot load it with it.
Response Snapshot(const Request& req, const Config& cfg) {
  if (req.method != "GET") {
    Response r = Json(405, ErrorBody("snapshot", "GET the snapshot"));
    r.headers.push_back("Allow: GET");
    return r;
  }
  const std::string tmp = cfg.root + "/tmp";
  ::mkdir(tmp.c_str(), 0755);
  {
    // The lock covers only the session check; the scope releases it before the picture is read.
    FileLock lock(tmp + "/webcgi.lock", 30000);
    if (!lock.locked()) return Json(503, ErrorBody("snapshot", "device busy"));
    if (!Sessions(tmp + "/websessions", Now(cfg)).Touch(CookieToken(req.cookie))) {
      return Json(401, ErrorBody("snapshot", "login required"));
    }
  }
  // A missing file leaves the stream failed and the picture empty, which leads to the 404 below.
  std::ifstream in(tmp + "/snap.jpg", std::ios::binary);
  std::string picture;
  if (in) {
    // Reading one byte past the limit tells a file over the limit from one of exactly
    // kMaxSnapshotBytes.
    picture.resize(kMaxSnapshotBytes + 1);
    in.read(picture.data(), static_cast<std::streamsize>(picture.size()));
    picture.resize(static_cast<std::size_t>(in.gcount()));
  }
  // No signal, no picture: the device removes the file.
  if (picture.empty()) return Json(404, ErrorBody("snapshot", "no picture (no signal)"));
  if (picture.size() > kMaxSnapshotBytes) return Json(500, ErrorBody("snapshot", "picture too large"));
  Response r;
  r.contentType = "image/jpeg";
  r.body = std::move(picture);
  return r;
}

}  // namespace

Response Handle(const Request& req, const Config& cfg, const UploadReader& upload) {
  // Pages add a changing parameter ("snapshot&t=...") so that every refresh is a new request.
  if (req.query == "snapshot" || req.query.rfind("snapshot&", 0) == 0) return Snapshot(req, cfg);
  if (req.method != "POST") {
    Response r = Json(405, ErrorBody("", "POST a JSON command"));
    r.headers.push_back("Allow: POST");
    return r;
  }
  if (std::string why; !FromOwnPages(req, &why)) {
    // The wording of why picks the status: a cross-site refusal gets 403, a wrong content type
    // 415.
    return Json(why == "cross-site request refused" ? 403 : 415, ErrorBody("", why));
  }
  const std::string tmp = cfg.root + "/tmp";
  ::mkdir(tmp.c_str(), 0755);
  const std::string token = CookieToken(req.cookie);

  if (req.query == "upload") {
    // The image arrives while this program runs (the web server streams it): the session is
    // checked before a byte of it is read, and the command lock is not held while it arrives.
    {
      FileLock lock(tmp + "/webcgi.lock", 30000);
      if (!lock.locked()) return Json(503, ErrorBody("upload", "device busy"));
      if (!Sessions(tmp + "/websessions", Now(cfg)).Touch(token)) {
        return Json(401, ErrorBody("upload", "login required"));
      }
    }
    // A missing CONTENT_LENGTH arrives as -1 and is refused here together with empty and oversized
    // images.
    if (req.contentLength <= 0 || static_cast<std::size_t>(req.contentLength) > kMaxUploadBytes) {
      return Json(413, ErrorBody("upload", "firmware image missing or larger than the flash"));
    }
    // With a timeout of 0, a second upload that arrives while one is streaming is refused almost
    // at once instead of waiting.
    FileLock one(tmp + "/webupload.lock", 0);
    if (!one.locked()) return Json(503, ErrorBody("upload", "another firmware image is being uploaded"));
    const std::string dir = cfg.root + "/tmp/upgrade";
    ::mkdir(dir.c_str(), 0700);
    // A missing reader counts as a failed store.
    if (!upload || !upload(dir + "/firmware.img", req.contentLength)) {
      return Json(500, ErrorBody("upload", "firmware image not stored"));
    }
    return Json(200, R"({"comhead":"upload","result":1})");
  }

  // This lock is held until the function returns, including the pipe exchange of up to 20 s, so
  // exchanges of concurrent processes never interleave.
  FileLock lock(tmp + "/webcgi.lock", 30000);
  if (!lock.locked()) return Json(503, ErrorBody("", "device busy"));
  Sessions sessions(tmp + "/websessions", Now(cfg));

  // Both the announced length and the body read are checked; the body is not filled for commands
  // whose announced length is longer.
  if (req.contentLength > static_cast<int64_t>(kMaxCommandBytes) || req.body.size() > kMaxCommandBytes) {
    return Json(413, ErrorBody("", "command longer than 1023 bytes"));
  }
  cJSON* parsed = cJSON_ParseWithLength(req.body.data(), req.body.size());
  const cJSON* head = parsed != nullptr ? cJSON_GetObjectItemCaseSensitive(parsed, "comhead") : nullptr;
  // comhead is copied into a std::string before cJSON_Delete frees the tree that it points into.
  const std::string comhead = cJSON_IsString(head) && head->valuestring != nullptr ? head->valuestring : "";
  const bool isObject = cJSON_IsObject(parsed);
  cJSON_Delete(parsed);
  // A JSON array, a non-object, or a missing or empty comhead is answered with 400 before anything
  // reaches the device.
  if (!isObject || comhead.empty()) return Json(400, ErrorBody("", "not a JSON command"));

  if (comhead == "logout") {
    // Logout needs no live session and never reaches the device; a token of the wrong shape skips
    // the file.
    if (ValidToken(token)) sessions.Remove(token);
    Response r = Json(200, R"({"comhead":"logout","result":1})");
    r.headers.push_back("Set-Cookie: sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    return r;
  }
  const bool login = comhead == "login";
  // Every command but login needs a live session, and Touch also restarts its idle time.
  if (!login && !sessions.Touch(token)) return Json(401, ErrorBody(comhead, "login required"));
  LoginGuard guard(tmp + "/weblogins", Now(cfg));
  if (login) {
    // The throttle is checked before the device is asked, so a refused attempt adds no failure.
    if (const int64_t wait = guard.WaitSeconds(req.remoteAddr); wait > 0) {
      Response r = Json(429, ErrorBody(comhead, "too many failed logins from this address; try again in " +
                                                    std::to_string(wait) + " s"));
      r.headers.push_back("Retry-After: " + std::to_string(wait));
      return r;
    }
  }

  // Without a replacement exchange, the pipe exchange is used with a 20000 ms timeout.
  const Exchange exchange = cfg.exchange ? cfg.exchange : [&cfg](std::string_view r) {
    return PipeExchange(cfg.root, r, 20000);
  };
  // The raw body is forwarded unchanged, not the parsed tree.
  const std::optional<std::string> answer = exchange(req.body);
  if (!answer) return Json(503, ErrorBody(comhead, "the device did not answer"));
  if (answer->empty()) return Json(400, ErrorBody(comhead, "unknown command"));
  Response r = Json(200, *answer);
  if (comhead == "getinfo") r.contentType = "text/plain; charset=utf-8";
  if (login) {
    // Only a numeric result of 1 counts as success; an unparsable answer or any other result
    // counts as a failed login.
    cJSON* a = cJSON_Parse(answer->c_str());
    const cJSON* result = a != nullptr ? cJSON_GetObjectItemCaseSensitive(a, "result") : nullptr;
    const bool ok = cJSON_IsNumber(result) && result->valueint == 1;
    cJSON_Delete(a);
    if (ok) guard.Succeeded(req.remoteAddr);
    else guard.Failed(req.remoteAddr);
    if (ok) {
      const std::string sid = sessions.Create();
      if (sid.empty()) return Json(500, ErrorBody(comhead, "no session"));
      // Secure is added only over HTTPS, so the cookie still works when the pages are served over
      // plain HTTP.
      r.headers.push_back("Set-Cookie: sid=" + sid + "; Path=/; HttpOnly; SameSite=Strict" + (req.https ? "; Secure" : ""));
    }
  }
  return r;
}

}  // namespace webcgi
