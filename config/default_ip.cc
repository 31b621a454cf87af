/*
 * Derives a link-local 169.254.x.y address from two octets of a MAC text and writes it into the
 * caller's buffer of at least 32 bytes; two octet pairs get fixed addresses instead.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "config/default_ip.h"

namespace {

// Two hexadecimal characters of the MAC text starting at `pos` (0-based); missing ones read 0.
unsigned char MacOctet(const char* mac, std::size_t pos) {
  char pair[3] = {0, 0, 0};
  const std::size_t len = std::strlen(mac);
  if (pos < len) pair[0] = mac[pos];
  if (pos + 1 < len) pair[1] = mac[pos + 1];
  return static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
}

}  // namespace

int32_t getDefaultIp(char* out, const char* mac) {
  if (out == nullptr) return 0;
  if (mac == nullptr) mac = "";
  const unsigned char ipVal1 = MacOctet(mac, 12);  // octet 5
  const unsigned char ipVal2 = MacOctet(mac, 15);  // octet 6
  MAIN_LOG("[%s]: ipVal1 %hhu ipVal2 %hhu\n", ipVal1, ipVal2);
  if (ipVal2 == 255 && ipVal1 == 0) {
    std::snprintf(out, 32, "169.254.0.128");
  } else if (ipVal2 == 254 && ipVal1 == 255) {
    std::snprintf(out, 32, "169.254.255.127");
  } else {
    // The third byte is octet 6 plus 1, wrapping to 0 after 255, and the fourth is octet 5: a MAC
    // ending 0a:1b gives 169.254.28.10.
    std::snprintf(out, 32, "169.254.%hhu.%hhu", static_cast<unsigned char>(ipVal2 + 1), ipVal1);
  }
  MAIN_LOG("[%s]: %s: default ip %s\n", __func__, out);
  return 0;
}
