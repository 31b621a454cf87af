// avctl upgrade --via web: the device's web API (/cgi-bin/api) as its pages use it: "login"
// with the account in base64, the session cookie the CGI hands out, the image POSTed to
// "?upload", "SetUpgradeFW", then the write's progress ("GetUpgradeFW") and the restart.
#pragma once

#include <cstdint>
#include <ostream>
#include <map>
#include <string>
#include <string_view>

#include "http_client.h"

namespace avctl {

struct WebAccount {
  std::string user;
  std::string password;
};

// The device's factory web account (the defaults of its configuration).
WebAccount FactoryWebAccount();

// A login session with a device's web API.
class WebApi {
 public:
  explicit WebApi(HttpTarget target) : target_(std::move(target)) {}

  struct Result {
    bool ok = false;            // HTTP 200 with a JSON object (and for "login": "result" 1)
    HttpError transport = HttpError::kNone;
    int status = 0;             // HTTP status, 0 without a reply
    bool httpsOnly = false;     // the device redirected to https://
    std::string body;           // the device's answer
    std::string message;        // why it failed, one line
    // A number of the JSON answer; false when it has none.
    bool Number(const char* name, int64_t& out) const;
    std::string Text(const char* name) const;
  };

  Result Login(const WebAccount& account);
  // A command without members: {"comhead":"<comhead>"}.
  Result Command(const std::string& comhead);
  // The image to "?upload"; `progress` as for HttpRequest.
  Result Upload(std::string_view image, const std::function<void(uint64_t, uint64_t)>& progress);

  bool HasSession() const { return cookies_.count("sid") != 0; }
  void ForgetSession() { cookies_.clear(); }
  HttpTarget& target() { return target_; }

 private:
  Result Post(const std::string& path, const std::string& contentType, std::string_view body,
              const std::function<void(uint64_t, uint64_t)>& progress);
  HttpTarget target_;
  std::map<std::string, std::string> cookies_;
};

// A text from a device as avctl prints it: at most 200 characters, control characters blanked.
std::string Printable(std::string_view text);

// Sends `file` to the device's web API at host:port and follows the write and the restart,
// all bounded by `timeoutS`. Exit status: 0 when the device restarted after writing the image,
// 1 on any refusal or time-out (one line on `err`).
int SendViaWeb(const std::string& host, uint16_t port, const std::string& file, int timeoutS,
               const WebAccount& account, std::ostream& out, std::ostream& err);

}  // namespace avctl
