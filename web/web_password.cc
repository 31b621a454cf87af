/*
 * Stores and checks passwords as one text, "pbkdf2$iterations$salt$key". MAIN_Password_Hash draws
 * an 8-byte salt with getrandom, derives a 16-byte PBKDF2-HMAC-SHA256 key through Derive, and
 * writes both in lowercase hex. MAIN_Password_Check splits the stored text with Parse, runs Derive
 * again with that salt and iteration count, and compares the two keys with SameBytes. A stored
 * text that does not parse is compared byte by byte as a clear password. Both functions zero their
 * derived key before returning.
 */
#include "web/web_password.h"

#include "core/hex.h"

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr std::string_view kTag = "pbkdf2$";
constexpr std::size_t kSaltBytes = 8;
constexpr std::size_t kKeyBytes = 16;

// Accepts exactly 2*bytes lowercase hex digits. Uppercase digits or a wrong length give nullopt.
std::optional<std::vector<unsigned char>> FromHex(std::string_view s, std::size_t bytes) {
  if (s.size() != 2 * bytes) return std::nullopt;
  std::vector<unsigned char> out(bytes);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return std::nullopt;
    // Each digit shifts the byte left by four bits. For "0a", out[0] goes from 0 to 0x0a.
    out[i / 2] = static_cast<unsigned char>(out[i / 2] << 4 | v);
  }
  return out;
}

struct Parsed {
  uint32_t iterations;
  std::vector<unsigned char> salt, key;
};

std::optional<Parsed> Parse(std::string_view stored) {
  if (stored.substr(0, kTag.size()) != kTag) return std::nullopt;
  std::string_view rest = stored.substr(kTag.size());
  const std::size_t a = rest.find('$');
  // A count of one to six digits keeps iterations at or below 999999, so the sum below cannot
  // overflow.
  if (a == std::string_view::npos || a == 0 || a > 6) return std::nullopt;
  uint32_t iterations = 0;
  for (char c : rest.substr(0, a)) {
    if (c < '0' || c > '9') return std::nullopt;
    iterations = iterations * 10 + static_cast<uint32_t>(c - '0');
  }
  if (iterations == 0) return std::nullopt;
  rest.remove_prefix(a + 1);
  const std::size_t b = rest.find('$');
  if (b == std::string_view::npos) return std::nullopt;
  auto salt = FromHex(rest.substr(0, b), kSaltBytes);
  // The key is everything after the second '$'. A third '$' makes FromHex fail on the length or on
  // the digit.
  auto key = FromHex(rest.substr(b + 1), kKeyBytes);
  if (!salt || !key) return std::nullopt;
  return Parsed{iterations, std::move(*salt), std::move(*key)};
}

bool Derive(std::string_view clear, const std::vector<unsigned char>& salt, uint32_t iterations,
            unsigned char (&key)[kKeyBytes]) {
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int ret = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (ret == 0) {
    ret = mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
                                    salt.data(), salt.size(), iterations, kKeyBytes, key);
  }
  mbedtls_md_free(&md);
  return ret == 0;
}

bool SameBytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
  unsigned diff = 0;
  // Every byte pair is folded in, so the loop's time does not depend on where the keys first
  // differ.
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string MAIN_Password_Hash(std::string_view clear, uint32_t iterations) {
  // Allows the same range that Parse accepts, so every hash written here parses back.
  if (iterations == 0 || iterations > 999999) return "";
  std::vector<unsigned char> salt(kSaltBytes);
  std::size_t got = 0;
  while (got < salt.size()) {
    const ssize_t n = ::getrandom(salt.data() + got, salt.size() - got, 0);
    // getrandom may return fewer bytes than asked for. The loop continues until the salt is full
    // and retries on EINTR.
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) return "";
  }
  unsigned char key[kKeyBytes];
  if (!Derive(clear, salt, iterations, key)) return "";
  std::string out = std::string(kTag) + std::to_string(iterations) + "$" + MAIN_Hex(salt.data(), salt.size()) + "$" +
                    MAIN_Hex(key, sizeof key);
  std::memset(key, 0, sizeof key);
  return out;
}

bool MAIN_Password_IsHashed(std::string_view stored) { return Parse(stored).has_value(); }

bool MAIN_Password_Check(std::string_view stored, std::string_view clear) {
  const std::optional<Parsed> p = Parse(stored);
  if (!p) {
    const std::size_t n = std::max(stored.size(), clear.size());
    // A length mismatch alone sets diff. The shorter text is padded with zeros up to the longer
    // one, so "ab" against "abc" gives 1.
    unsigned diff = stored.size() == clear.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
      diff |= static_cast<unsigned char>(i < stored.size() ? stored[i] : 0) ^
              static_cast<unsigned char>(i < clear.size() ? clear[i] : 0);
    }
    return diff == 0;
  }
  unsigned char key[kKeyBytes];
  if (!Derive(clear, p->salt, p->iterations, key)) return false;
  const bool same = SameBytes(key, p->key.data(), kKeyBytes);
  std::memset(key, 0, sizeof key);
  return same;
}
