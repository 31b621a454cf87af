// AES-128-CBC for the snapshot reply (see snap_aes.h).
#include "relay/snap_aes.h"

#include <fcntl.h>
#include <mbedtls/aes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/log.h"
#include "platform/board_root.h"

namespace {
// Aes_DefaultKey copies only the first 16 bytes of each array, so the terminating NUL never
// becomes part of the key or IV.
constexpr char kDefaultKey[] = "AvIpSnapKey2024!";
constexpr char kDefaultIv[] = "AvIpSnapIv_2024#";

// Lower-case hex, two digits per byte with the high nibble first, so n bytes give 2n characters;
// for example, bytes 0x0f and 0xa0 give "0fa0".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
}  // namespace

AES_KEY_S Aes_DefaultKey() {
  AES_KEY_S k{};
  std::memcpy(k.au8Key, kDefaultKey, 16);
  std::memcpy(k.au8Iv, kDefaultIv, 16);
  return k;
}

// Accepts exactly 32 digits of either case. It builds the bytes in tmp and copies them out only at
// the end, so a failed parse leaves `out` untouched.
bool Aes_ParseHex16(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) return false;
  uint8_t tmp[16];
  for (size_t i = 0; i < 32; ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    // An even index overwrites the byte with the high nibble, so tmp needs no zeroing; the odd
    // index then ORs in the low nibble. For example, "a7" gives 0xa0 and then 0xa7.
    if (i % 2 == 0) tmp[i / 2] = static_cast<uint8_t>(v << 4);
    else tmp[i / 2] = static_cast<uint8_t>(tmp[i / 2] | v);
  }
  std::memcpy(out, tmp, 16);
  return true;
}

std::string Aes_KeyFileText(const AES_KEY_S& k) {
  return "key=" + Hex(k.au8Key, 16) + "\niv=" + Hex(k.au8Iv, 16) + "\n";
}

// Trailing CR and spaces are trimmed, so CRLF files parse, and lines without either prefix are
// ignored. `out` is written only when both values parsed.
bool Aes_ParseKeyFile(const std::string& text, AES_KEY_S* out) {
  AES_KEY_S k{};
  bool haveKey = false, haveIv = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // rfind(prefix, 0) == 0 is a prefix test. A repeated line replaces the earlier result, so a
    // valid key followed by a bad key= line fails.
    if (line.rfind("key=", 0) == 0) haveKey = Aes_ParseHex16(line.substr(4), k.au8Key);
    else if (line.rfind("iv=", 0) == 0) haveIv = Aes_ParseHex16(line.substr(3), k.au8Iv);
  }
  if (!haveKey || !haveIv) return false;
  *out = k;
  return true;
}

// `out` holds the defaults before any return, so callers get usable values even on -1.
int32_t Aes_LoadKeyFile(const char* path, AES_KEY_S* out) {
  *out = Aes_DefaultKey();
  const std::string p = platform::BoardPath(path);
  std::ifstream f(p);
  if (!f) {
    // Missing: write the defaults, readable by the owner only.
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      MAIN_LOG("[%s]: cannot create %s: %s\n", path, std::strerror(errno));
      return -1;
    }
    // The mode passed to open is reduced by the process umask; fchmod sets exactly 0600
    // regardless.
    fchmod(fd, 0600);
    const std::string text = Aes_KeyFileText(*out);
    // Only one write is attempted; a short write returns -1, though `out` still holds the
    // defaults.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok ? 0 : -1;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (!Aes_ParseKeyFile(ss.str(), out)) {
    MAIN_LOG("[%s]: %s is not two lines key=HEX32 and iv=HEX32, the default key is used\n", path);
    *out = Aes_DefaultKey();
    return -1;
  }
  return 0;
}

// The length cap keeps the padded size within int32, so a success is never negative: 0x7fffffef
// pads to 0x7ffffff0, while 0x7ffffff0 would pad to 0x80000000.
int32_t aes_128_cbc_enc(const AES_KEY_S& key, uint8_t* out, uint32_t outCap, const uint8_t* data, uint32_t length) {
  if (out == nullptr || (data == nullptr && length > 0) || length > 0x7fffffef) return -1;
  // 128 input bytes give 144, with a whole block of sixteen 0x10 bytes; 5 bytes give 16, padded
  // with eleven 0x0b bytes.
  const uint32_t padded = Aes_PaddedLen(length);
  if (outCap < padded) return -1;
  // The padding goes into a scratch copy, never over the caller's bytes.
  std::vector<uint8_t> scratch(padded);
  if (length > 0) std::memcpy(scratch.data(), data, length);
  const uint8_t pad = static_cast<uint8_t>(padded - length);
  std::memset(scratch.data() + length, pad, pad);
  // mbedtls_aes_crypt_cbc advances the IV buffer in place. Working on a copy keeps key.au8Iv
  // unchanged, so every call starts from the same IV.
  uint8_t iv[16];
  std::memcpy(iv, key.au8Iv, 16);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int ret = mbedtls_aes_setkey_enc(&ctx, key.au8Key, 128);
  if (ret != 0) {
    MAIN_LOG("[%s]: [%s]mbedtls_aes_setkey_enc fail %d\n", "aes_128_cbc_enc", ret);
    mbedtls_aes_free(&ctx);
    return -1;
  }
  ret = mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, padded, iv, scratch.data(), out);
  mbedtls_aes_free(&ctx);
  if (ret != 0) {
    MAIN_LOG("[%s]: [%s]mbedtls_aes_crypt_cbc fail %d\n", "aes_128_cbc_enc", ret);
    return -1;
  }
  return static_cast<int32_t>(padded);
}

// The whole padded plaintext is written before the padding is checked, so `out` needs room for
// `length` bytes and `length` must be whole blocks.
int32_t aes_128_cbc_dec(const AES_KEY_S& key, uint8_t* out, uint32_t outCap, const uint8_t* data, uint32_t length) {
  if (out == nullptr || data == nullptr || length == 0 || length % AES_BLOCK != 0 || outCap < length) return -1;
  uint8_t iv[16];
  std::memcpy(iv, key.au8Iv, 16);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int ret = mbedtls_aes_setkey_dec(&ctx, key.au8Key, 128);
  if (ret == 0) ret = mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, length, iv, data, out);
  mbedtls_aes_free(&ctx);
  if (ret != 0) return -1;
  // The last byte must be 1 to 16 and repeated that many times; for example, 144 bytes ending in
  // sixteen 0x10 return 128. On -1, `out` still holds the decrypted bytes.
  const uint8_t pad = out[length - 1];
  if (pad == 0 || pad > AES_BLOCK) return -1;
  for (uint32_t i = length - pad; i < length; ++i)
    if (out[i] != pad) return -1;
  return static_cast<int32_t>(length - pad);
}
