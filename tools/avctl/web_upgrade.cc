/*
 * Drives a firmware upgrade through the device's web CGI API at /cgi-bin/api: SendViaWeb logs in
 * with the base64-encoded account, uploads the whole image, asks SetUpgradeFW for a verdict, polls
 * GetUpgradeFW during the flash write until the device stops answering, then logs in again to
 * report the new version. WebApi::Post is the one request path; it keeps the session cookies from
 * each reply's set-cookie headers and sends them with every later request, so Login must come
 * before Upload and Command. A Result is ok only for HTTP 200 with a JSON object body; otherwise
 * it carries the transport error, status or a message, and httpsOnly marks a redirect to HTTPS.
 */
#include "web_upgrade.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "Protocol/protocol_frame.h"
#include "config/config.h"
#include "image_cmd.h"

namespace avctl {
namespace {

using Clock = std::chrono::steady_clock;

// The account texts as the pages send them: base64 with padding, the device's own encoding.
std::string Base64(std::string_view text) {
  // Padded base64 takes 4 characters per started 3 bytes, e.g. 5 bytes give 8; a negative return
  // from the encoder leaves the text empty.
  std::string out((text.size() + 2) / 3 * 4, '\0');
  const int32_t n = base64_encode_zelka(out.data(), out.size(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string CommandText(const std::string& comhead) {
  // Builds the request body {"comhead":"..."}; if printing fails the text is empty.
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "comhead", comhead.c_str());
  char* s = cJSON_PrintUnformatted(o);
  std::string text = s != nullptr ? s : "";
  cJSON_free(s);
  cJSON_Delete(o);
  return text;
}

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Parses the whole body; a parse failure or JSON that is not an object (an array, a number) gives
// null.
Json ParseObject(const std::string& body) {
  Json j(cJSON_ParseWithLength(body.data(), body.size()));
  if (!cJSON_IsObject(j.get())) j.reset();
  return j;
}

// A text from the device as one printable line of at most 120 characters.
// The CGI's reason in a refusal ({"error": ...}), or the start of whatever came.
std::string Reason(const std::string& body) {
  const Json j = ParseObject(body);
  const cJSON* e = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "error") : nullptr;
  // Falls back to the raw body when it is not JSON or has no string "error" member.
  return Printable(cJSON_IsString(e) && e->valuestring != nullptr ? e->valuestring : body);
}

// Only these statuses count as redirects whose location is examined.
bool Redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

std::string Printable(std::string_view text) {
  // Keeps the first 200 bytes and turns control characters and DEL into spaces, so a device text
  // cannot break the line it is printed in; bytes of 0x80 and above are kept.
  std::string s(text.substr(0, 200));
  std::replace_if(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, ' ');
  return s;
}

WebAccount FactoryWebAccount() {
  // The web user and password are taken from the default configuration record that Config_default
  // fills.
  auto rec = std::make_unique<CONFIG_ATTR_S>();
  Config_default(rec.get(), nullptr, "00:00:00:00:00:00");
  return {rec->stMiscAttr.azWebUser, rec->stMiscAttr.azWebPsw};
}

bool WebApi::Result::Number(const char* name, int64_t& out) const {
  const Json j = ParseObject(body);
  const cJSON* v = j ? cJSON_GetObjectItemCaseSensitive(j.get(), name) : nullptr;
  if (!cJSON_IsNumber(v)) return false;
  // cJSON holds numbers as doubles; a fraction is truncated, e.g. 99.7 gives 99.
  out = static_cast<int64_t>(v->valuedouble);
  return true;
}

std::string WebApi::Result::Text(const char* name) const {
  const Json j = ParseObject(body);
  const cJSON* v = j ? cJSON_GetObjectItemCaseSensitive(j.get(), name) : nullptr;
  // Empty when the body is not an object or the member is missing or not a string.
  return cJSON_IsString(v) && v->valuestring != nullptr ? v->valuestring : "";
}

WebApi::Result WebApi::Post(const std::string& path, const std::string& contentType, std::string_view body,
                            const std::function<void(uint64_t, uint64_t)>& progress) {
  HttpRequest req;
  req.path = path;
  req.contentType = contentType;
  req.body = body;
  req.progress = progress;
  // All cookies held from earlier replies go into one Cookie header, e.g. "sid=ab12; lang=en".
  for (const auto& [name, value] : cookies_) req.cookie += (req.cookie.empty() ? "" : "; ") + name + "=" + value;
  HttpReply reply;
  Result r;
  r.transport = HttpPost(target_, req, reply, r.message);
  // On a transport failure only transport and message are set; status and body stay empty.
  if (r.transport != HttpError::kNone) return r;
  r.status = reply.status;
  r.body = reply.body;
  // The session: "sid=<token>; Path=/; HttpOnly ..."; an empty value or Max-Age=0 ends it.
  for (const auto& [name, value] : reply.headers) {
    if (name != "set-cookie") continue;
    // Only the part before the first ';' is the cookie, e.g. "sid=ab12; Path=/" gives name sid and
    // value ab12; a pair without '=' or with an empty name is ignored.
    const std::string pair = value.substr(0, value.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string cookie = pair.substr(0, eq), v = pair.substr(eq + 1);
    if (v.empty() || value.find("Max-Age=0") != std::string::npos) cookies_.erase(cookie);
    else cookies_[cookie] = v;
  }
  const std::string location = reply.Header("location");
  if (Redirect(reply.status) && location.rfind("https://", 0) == 0) {
    r.httpsOnly = true;
    r.message = "the device serves its web interface only over HTTPS (redirect to " + Printable(location) +
                "); avctl speaks plain HTTP: turn HTTPS off on the device or use --via tcp";
    return r;
  }
  if (reply.status != 200) {
    r.message = "HTTP " + std::to_string(reply.status) + (reply.body.empty() ? "" : ": " + Reason(reply.body));
    return r;
  }
  if (!ParseObject(reply.body)) {
    r.message = "the device's answer is not a JSON object: " + Reason(reply.body);
    return r;
  }
  // ok means only HTTP 200 with a JSON object; whether the device accepted the request is in the
  // body and left to the caller.
  r.ok = true;
  return r;
}

WebApi::Result WebApi::Login(const WebAccount& account) {
  // Drops any earlier session, so the login request goes out without cookies.
  cookies_.clear();
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "comhead", "login");
  cJSON_AddStringToObject(o, "user", Base64(account.user).c_str());
  cJSON_AddStringToObject(o, "password", Base64(account.password).c_str());
  char* s = cJSON_PrintUnformatted(o);
  std::string text = s != nullptr ? s : "";
  cJSON_free(s);
  cJSON_Delete(o);
  Result r = Post("/cgi-bin/api", "application/json", text, nullptr);
  // The request text holding the encoded credentials is overwritten once it has been sent.
  std::fill(text.begin(), text.end(), '\0');
  int64_t result = 0;
  // The device signals acceptance with result 1; a missing or different result is a refused login,
  // and an accepted login must also leave a session for the later requests.
  if (r.ok && (!r.Number("result", result) || result != 1)) {
    r.ok = false;
    r.message = "the device refused the login of user '" + account.user +
                "' (give the password in AVCTL_WEB_PASSWORD or with --password-file)";
  } else if (r.ok && !HasSession()) {
    r.ok = false;
    r.message = "the device accepted the login but handed out no session";
  }
  return r;
}

WebApi::Result WebApi::Command(const std::string& comhead) {
  return Post("/cgi-bin/api", "application/json", CommandText(comhead), nullptr);
}

WebApi::Result WebApi::Upload(std::string_view image, const std::function<void(uint64_t, uint64_t)>& progress) {
  // The raw image is the body; progress receives the bytes sent so far and the total.
  return Post("/cgi-bin/api?upload", "application/octet-stream", image, progress);
}

int SendViaWeb(const std::string& host, uint16_t port, const std::string& file, int timeoutS,
               const WebAccount& account, std::ostream& out, std::ostream& err) {
  std::ifstream in(file, std::ios::binary);
  // The whole image is held in memory because Upload sends it as one body.
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed without eof and is reported here.
  if (!in.good() && !in.eof()) {
    err << "avctl upgrade: cannot read " << file << "\n";
    return 1;
  }
  HttpTarget target;
  target.host = host;
  target.port = port;
  // Each request waits at most 30 s, or less when the whole timeout is shorter.
  target.timeoutMs = std::min(timeoutS, 30) * 1000;
  WebApi api(target);
  const auto t0 = Clock::now();
  auto seconds = [&t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  WebApi::Result r = api.Login(account);
  if (!r.ok) {
    // A refused account, an HTTPS-only device or no connection say so themselves; other HTTP
    // refusals name the step.
    const bool plainHttpError = r.status != 0 && r.status != 200 && !r.httpsOnly;
    err << "upgrade failed: " << (plainHttpError ? "login: " : "") << r.message << "\n";
    return 1;
  }
  r = api.Upload(image, [&out](uint64_t sent, uint64_t total) { UpgradeProgressBar(out, sent, total); });
  out << "\n";
  if (!r.ok) {
    err << "upgrade failed: the device refused the upload (" << r.message << ")\n";
    return 1;
  }
  out << "sent " << image.size() << " bytes in " << seconds() << " s; the device checks the image...\n" << std::flush;
  r = api.Command("SetUpgradeFW");
  int64_t errnum = -1;
  // The verdict is the errnum member of the SetUpgradeFW answer; an answer without it counts as no
  // verdict.
  if (!r.ok || !r.Number("errnum", errnum)) {
    err << "upgrade failed: no verdict from the device (" << (r.ok ? "no errnum in its answer" : r.message) << ")\n";
    return 1;
  }
  // Any nonzero errnum is a refusal before flashing, with the device's reason when it gives one.
  if (errnum != 0) {
    const std::string reason = Printable(r.Text("reason"));
    err << "upgrade failed: the device refused the image (errnum " << errnum << ")"
        << (reason.empty() ? "" : ": " + reason) << "; nothing was changed"
        << (reason.empty() ? " (see the device log)" : "") << "\n";
    return 1;
  }
  out << "the device accepted the image and writes it to flash\n" << std::flush;

  // The write's progress until the device goes away to restart (the connection fails or its
  // sessions are gone), then a fresh login once it answers again; all within `timeoutS`.
  const auto end = Clock::now() + std::chrono::seconds(timeoutS);
  // Milliseconds until end, never negative, so it can bound request time-outs and sleeps.
  auto left = [&end] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
  };
  bool gone = false;
  int64_t percent = -1;
  while (left() > 0) {
    // Each poll or login attempt waits at most 5 s and never past the deadline.
    api.target().timeoutMs = std::min(5000, left());
    if (!gone) {
      r = api.Command("GetUpgradeFW");
      int64_t p = 0;
      int64_t failed = 0;
      // A nonzero errnum while polling means the write itself failed; an open progress line is
      // ended first.
      if (r.ok && r.Number("errnum", failed) && failed != 0) {
        const std::string msg = Printable(r.Text("msg"));
        const std::string reason = Printable(r.Text("reason"));
        if (percent >= 0) out << "\n";
        err << "upgrade failed: the device could not write the image: "
            << (msg.empty() ? "errnum " + std::to_string(failed) : msg)
            << (reason.empty() ? " (see the device log)" : " (" + reason + ")") << "\n";
        return 1;
      }
      if (r.ok && r.Number("percent", p)) {
        // Redrawn only when the percent changes, clamped to 0..100 and shown without byte counts.
        if (p != percent) UpgradeProgressBar(out, static_cast<uint64_t>(std::clamp<int64_t>(p, 0, 100)), 100, false);
        percent = p;
      } else if (r.transport != HttpError::kNone || r.status == 401) {
        gone = true;
        out << (percent >= 0 ? "\n" : "") << "the device restarts...\n" << std::flush;
      }
    } else {
      r = api.Login(account);
      // The device is back once the login succeeds, it redirects to HTTPS, or it answers HTTP 200
      // even though the login did not succeed; a failing connection or another status keeps
      // waiting.
      if (r.ok || r.httpsOnly || (r.status == 200 && r.transport == HttpError::kNone)) {
        std::string version;
        if (r.ok) {
          // The version as discovery shows it; older firmware knows only "get status".
          version = Printable(api.Command("get identity").Text("version"));
          // "get status" is asked only when "get identity" gave no version.
          if (version.empty()) version = Printable(api.Command("get status").Text("version"));
        }
        out << "upgrade finished after " << seconds() << " s: the device restarted into the new firmware";
        if (!version.empty()) out << " (version " << version << ")";
        else if (r.httpsOnly) out << " (it now answers only over HTTPS)";
        else if (!r.ok) out << " (its login was refused afterwards; version not read)";
        out << "\n";
        return 0;
      }
    }
    // Never sleeps past the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(500, left())));
  }
  // "did not restart" means polling never saw the device go; the flash-write hint is left out once
  // it went away or reported 100 %.
  err << "upgrade failed: " << (gone ? "the device did not answer again" : "the device did not restart") << " within "
      << timeoutS << " s after taking the image"
      << (gone || percent >= 100 ? "" : " (the flash write may have failed: see the device log)") << "\n";
  return 1;
}

}  // namespace avctl
