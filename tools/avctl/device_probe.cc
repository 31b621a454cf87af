/*
 * Resolves one device host to an IPv4 address and picks the local address facing it, then asks
 * that device alone for its discovery facts or its upgrade refusal status. Each query opens a
 * fresh ControllerLink with `dest` set to the device, sends one request, and keeps the first
 * answer that carries the wanted object and passes the caller's check. Open must succeed before
 * Facts or Refusal, because both read the two addresses it stores.
 */
#include "device_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>

#include "ctl_link.h"
#include "web_upgrade.h"

namespace avctl {

namespace {

// Empty for a missing member or one that is not a string.
std::string Member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(m) && m->valuestring != nullptr ? m->valuestring : "";
}

// The local IPv4 address the kernel sends from towards `addr` (nothing is sent).
std::string LocalAddressTowards(const in_addr& addr) {
  // Connecting a UDP socket sends nothing but makes the kernel choose the route and source
  // address, which getsockname then reads. Any failure gives an empty string.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = addr;
  to.sin_port = htons(8002);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  std::string out;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) != nullptr) out = text;
  }
  close(fd);
  return out;
}

// One request to the device; its answers (JSON texts) within the time-out.
std::vector<std::string> Ask(const std::string& local, const std::string& device, const char* cmd, bool groupAnswers,
                             double timeoutS) {
  LinkOptions o;
  o.iface = local;
  o.dest = device;
  o.timeout = timeoutS;
  ControllerLink link;
  std::string error;
  // Each failure to open or send gives no answers, so the caller's result keeps `answered` false.
  if (!link.Open(o, groupAnswers, error)) return {};
  const int32_t seq = link.Send(cmd, "All", nullptr, error);
  if (seq < 0) return {};
  // Returns at the first answer that matches the sequence and hostid.
  return link.Collect(seq, true);
}

// Hands the object `member` of each answer to `take` until it takes one.
template <typename Take>
void FirstAnswer(const std::vector<std::string>& answers, const char* member, Take take) {
  for (const std::string& text : answers) {
    // A text that does not parse gives null, so there is no member, it is skipped, and the next
    // answer is tried.
    cJSON* j = cJSON_Parse(text.c_str());
    const cJSON* o = cJSON_GetObjectItemCaseSensitive(j, member);
    const bool taken = cJSON_IsObject(o) && take(o);
    cJSON_Delete(j);
    if (taken) return;
  }
}

}  // namespace

bool DeviceProbe::Open(const std::string& host, const std::string& iface, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    error = "unknown device " + host;
    return false;
  }
  // Only the first resolved address is used.
  const in_addr addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, text, sizeof text);
  address_ = text;
  // A given --iface is used as it is; otherwise the source address the kernel would use towards
  // the device is taken.
  local_ = iface.empty() ? LocalAddressTowards(addr) : iface;
  if (local_.empty()) {
    error = "no route to " + address_;
    return false;
  }
  return true;
}

DeviceFacts DeviceProbe::Facts(double timeoutS) const {
  DeviceFacts f;
  // Group answers are needed because devices send discovery answers to the group.
  FirstAnswer(Ask(local_, address_, "config get device", true, timeoutS), "device", [&](const cJSON* d) {
    // Group answers of other devices are not this one's.
    if (Member(d, "devaddr") != address_) return false;
    f.answered = true;
    f.model = Printable(Member(d, "model"));
    f.version = Printable(Member(d, "version"));
    f.deviceId = Member(d, "deviceid");
    return true;
  });
  return f;
}

UpgradeRefusal DeviceProbe::Refusal(double timeoutS) const {
  UpgradeRefusal r;
  // This answer comes back to the sender, so no group socket is opened. An answer without a
  // numeric "refusals" is passed over.
  FirstAnswer(Ask(local_, address_, "update get status", false, timeoutS), "update", [&](const cJSON* u) {
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(u, "refusals");
    if (!cJSON_IsNumber(n)) return false;
    r.answered = true;
    r.refusals = static_cast<uint32_t>(n->valuedouble);
    r.source = Member(u, "source");
    r.reason = Printable(Member(u, "reason"));
    return true;
  });
  return r;
}

}  // namespace avctl
