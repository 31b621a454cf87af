#include "tools/firmware/servicedaemon/lease_file.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>
#include <string_view>

#include "platform/board_root.h"
#include "platform/fd_io.h"

namespace servicedaemon {
namespace {

// The dotted form of `text` when it is one IPv4 address ("1.2.3.4"), else nullopt.
std::optional<std::string> Dotted(const char* text) {
  if (text == nullptr) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
  char out[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

// The first word of a blank-separated list ("router" and "dns" may carry several).
std::string FirstWord(std::string_view list, size_t index) {
  std::istringstream in{std::string(list)};
  std::string w;
  for (size_t i = 0; in >> w; ++i) {
    if (i == index) return w;
  }
  return {};
}

}  // namespace

std::optional<std::string> LeaseText(const std::function<const char*(const char*)>& env) {
  const auto ip = Dotted(env("ip"));
  const auto mask = Dotted(env("subnet"));
  if (!ip || !mask) return std::nullopt;
  std::string text = "DHCP:true\nIP:" + *ip + "\nNETMASK:" + *mask + "\n";
  const char* router = env("router");
  if (router != nullptr) {
    if (auto gw = Dotted(FirstWord(router, 0).c_str())) text += "GATEWAY:" + *gw + "\n";
  }
  const char* dns = env("dns");
  for (size_t i = 0; dns != nullptr && i < 2; ++i) {
    if (auto d = Dotted(FirstWord(dns, i).c_str())) text += "DNS" + std::to_string(i) + ":" + *d + "\n";
  }
  return text;
}

int LeaseScript(const std::string& event, const std::function<const char*(const char*)>& env) {
  // "deconfig", "leasefail" and "nak" leave the file alone: the daemon removed it before the
  // exchange, and the device reads it only after the daemon reported success.
  if (event != "bound" && event != "renew") return 0;
  const auto text = LeaseText(env);
  if (!text) {
    std::fprintf(stderr, "udhcpc_lease: %s: lease without a usable address or netmask, not written\n", event.c_str());
    return 1;
  }
  const std::string path = platform::BoardPath("/etc/network.conf");
  if (!platform::WriteFileAtomic(path, *text)) {
    std::fprintf(stderr, "udhcpc_lease: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace servicedaemon
