/*
 * Builds, signs and creates keys for firmware images. Image_Build writes the partition files back
 * to back and appends a parameter area of IMAGE_PARAM_SIZE bytes; that area starts with an
 * ImageInfo_S holding each partition's offset, size and CRC, plus checksums over the header. The
 * output is written to "<out>.part" and renamed only on success. Image_Sign later reads that
 * trailing header and refuses images whose partitions overlap the signature block. It then writes
 * an ECDSA signature over a SHA-256 digest into that block, which lies inside the parameter area.
 * Image_Keygen creates the P-256 key pair whose private half Image_Sign loads.
 */
#include "upgrade/image_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include "upgrade/image_check.h"

namespace {

// Writes v big-endian whatever the host order is, e.g. 0x12345678 becomes bytes 12 34 56 78; the
// CRC fields are stored this way.
void PutBe32(uint32_t* field, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
  std::memcpy(field, b, 4);
}

// Zero-fills the field first and copies at most width-1 bytes, so the field always ends in a zero;
// longer text is cut without an error.
void PutText(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

// Every failure path returns -1 through here after storing its message; err may be null.
int32_t Fail(std::string* err, const std::string& text) {
  if (err != nullptr) *err = text;
  return -1;
}

// Random numbers for key generation and signing.
struct Rng {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool ok;
  // Seeds CTR-DRBG from the entropy source with a fixed personalization string; ok is false if
  // seeding failed, and both key generation and signing stop on it.
  Rng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const char kPers[] = "avctl image";
    ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, reinterpret_cast<const unsigned char*>(kPers),
                               sizeof kPers - 1) == 0;
  }
  // Frees in reverse order of init, the DRBG before the entropy context it draws from.
  ~Rng() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

}  // namespace

bool Image_ParseVersion(const std::string& text, uint32_t* out) {
  unsigned major = 0, minor = 0, patch = 0;
  char tail = 0;
  const int n = std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail);
  if ((n != 2 && n != 3) || major > 255 || minor > 255) return false;
  // Needed because sscanf stops at the first mismatch: "1.2x" still yields n=2.
  if (text.find_first_not_of("0123456789.") != std::string::npos) return false;
  *out = (major << 8) | minor;
  return true;
}

int32_t Image_Build(const IMAGE_BUILD_S& spec, const std::string& out, std::string* err) {
  if (spec.parts.size() > 10) return Fail(err, "at most 10 partitions");
  ImageInfo_S info;
  std::memset(&info, 0, sizeof info);
  info.ii_magic = IMAGE_MAGIC;
  info.ii_version = spec.version;
  PutText(info.ii_name, sizeof info.ii_name, spec.name);
  // Writing under a temporary name means out is only replaced by a complete image; on failure the
  // .part file is left behind.
  const std::string tmp = out + ".part";
  std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
  if (!o) return Fail(err, "cannot write " + tmp);
  uint64_t at = 0;
  std::vector<char> buf(64 * 1024);
  for (size_t i = 0; i < spec.parts.size(); ++i) {
    const IMAGE_BUILD_PART_S& p = spec.parts[i];
    // The name must be non-empty and leave room for the terminating zero in pi_name.
    if (p.name.empty() || p.name.size() >= sizeof info.ii_part[i].pi_name) return Fail(err, "bad partition name: " + p.name);
    std::ifstream in(p.file, std::ios::binary);
    if (!in) return Fail(err, "cannot read " + p.file);
    // The running CRC starts at 0xFFFFFFFF and is fed each chunk in turn as it is copied into the
    // image.
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t len = 0;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      crc = getCrc32(crc, buf.data(), static_cast<uint32_t>(n));
      o.write(buf.data(), static_cast<std::streamsize>(n));
      len += n;
    }
    // A size of 0 means no limit; the check runs after the data is already in the .part file.
    if (p.size != 0 && len > p.size) return Fail(err, "partition " + p.name + ": " + p.file + " is larger than the partition");
    PartInfo_S& r = info.ii_part[i];
    r.pi_flag = 1;
    PutText(r.pi_name, sizeof r.pi_name, p.name);
    // Offsets count from the image start with no padding, e.g. files of 0x1000 and 0x2345 bytes
    // get offsets 0 and 0x1000.
    r.pi_offset = static_cast<uint32_t>(at);
    r.pi_size = p.size;
    r.pi_datasize = static_cast<uint32_t>(len);
    r.pi_addr = p.addr;
    PutBe32(&r.pi_crc, crc);
    at += len;
    // Checked after each partition, so the data plus the trailing parameter area never exceeds
    // IMAGE_MAX_SIZE.
    if (at + IMAGE_PARAM_SIZE > IMAGE_MAX_SIZE) return Fail(err, "image larger than the flash");
  }
  info.ii_size = static_cast<uint32_t>(at + IMAGE_PARAM_SIZE);
  // Each header checksum covers the header bytes before its own field as they stand at that
  // moment, so the fields must be filled in exactly this order.
  PutBe32(&info.ii_crc, getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc)));
  PutText(info.ii_name_hybrid, sizeof info.ii_name_hybrid, spec.nameHybrid);
  PutBe32(&info.ii_crc_hybrid, getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc_hybrid)));
  // The model name and its CRC are optional; with no model both stay zero.
  if (!spec.model.empty()) {
    if (spec.model.size() >= sizeof info.ii_name_model) return Fail(err, "model name too long");
    PutText(info.ii_name_model, sizeof info.ii_name_model, spec.model);
    PutBe32(&info.ii_crc_model, getCrc32(0xFFFFFFFFu, info.ii_name_model, sizeof info.ii_name_model));
  }
  // The header goes at the start of an all-zero parameter area appended after the last partition.
  std::vector<char> tail(IMAGE_PARAM_SIZE, '\0');
  std::memcpy(tail.data(), &info, sizeof info);
  o.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  o.close();
  // Closing flushes the stream, so failures of buffered writes may show only here.
  if (!o) return Fail(err, "cannot write " + tmp);
  if (std::rename(tmp.c_str(), out.c_str()) != 0) return Fail(err, "cannot write " + out);
  return 0;
}

// Only looks for the signature magic at IMAGE_SIG_OFFSET in the trailing parameter area; the
// signature itself is not verified.
bool Image_HasSignature(const std::string& path) {
  const int64_t size = get_image_size(path.c_str());
  if (size < static_cast<int64_t>(IMAGE_PARAM_SIZE)) return false;
  std::ifstream in(path, std::ios::binary);
  in.seekg(size - IMAGE_PARAM_SIZE + IMAGE_SIG_OFFSET);
  char magic[4] = {};
  in.read(magic, 4);
  return in && std::memcmp(magic, IMAGE_SIG_MAGIC, 4) == 0;
}

int32_t Image_Sign(const std::string& path, const std::string& keyPath, std::string* err) {
  const int64_t size = get_image_size(path.c_str());
  if (size < static_cast<int64_t>(IMAGE_PARAM_SIZE)) return Fail(err, "not an image: " + path);
  // No partition may lie in the signature block (its checksum would change with it).
  {
    ImageInfo_S info;
    std::ifstream in(path, std::ios::binary);
    in.seekg(size - IMAGE_PARAM_SIZE);
    in.read(reinterpret_cast<char*>(&info), sizeof info);
    if (!in || info.ii_magic != IMAGE_MAGIC) return Fail(err, "not an image: " + path);
    // Absolute file offset of the signature block.
    const uint64_t sig = static_cast<uint64_t>(size) - IMAGE_PARAM_SIZE + IMAGE_SIG_OFFSET;
    for (const PartInfo_S& p : info.ii_part) {
      // Overlap test on the ranges [pi_offset, pi_offset+pi_datasize) and [sig,
      // sig+IMAGE_SIG_BLOCK); the sum is done in 64 bits so it cannot wrap.
      if (p.pi_flag != 0 && p.pi_offset < sig + IMAGE_SIG_BLOCK && uint64_t{p.pi_offset} + p.pi_datasize > sig)
        return Fail(err, "a partition covers the signature block");
    }
  }
  unsigned char digest[32];
  if (!Image_SignedDigest(path.c_str(), static_cast<uint64_t>(size), digest)) return Fail(err, "cannot read " + path);
  Rng rng;
  if (!rng.ok) return Fail(err, "no random numbers");
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  unsigned char sig[MBEDTLS_ECDSA_MAX_LEN];
  size_t sigLen = 0;
  int rc = mbedtls_pk_parse_keyfile(&pk, keyPath.c_str(), nullptr);
  if (rc != 0 || !mbedtls_pk_can_do(&pk, MBEDTLS_PK_ECDSA)) {
    mbedtls_pk_free(&pk);
    return Fail(err, "cannot use the private key " + keyPath);
  }
  rc = mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, digest, sizeof digest, sig, &sigLen, mbedtls_ctr_drbg_random, &rng.drbg);
  mbedtls_pk_free(&pk);
  // The block holds a 4-byte magic, a 2-byte little-endian length and the signature; this limit
  // keeps all of it inside IMAGE_SIG_BLOCK.
  if (rc != 0 || sigLen == 0 || sigLen > IMAGE_SIG_BLOCK - 6) return Fail(err, "signing failed");
  unsigned char block[IMAGE_SIG_BLOCK] = {};
  std::memcpy(block, IMAGE_SIG_MAGIC, 4);
  block[4] = static_cast<unsigned char>(sigLen);
  block[5] = static_cast<unsigned char>(sigLen >> 8);
  std::memcpy(block + 6, sig, sigLen);
  // Opened for reading and writing so only the block is overwritten in place and the rest of the
  // file stays as it is.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(size - IMAGE_PARAM_SIZE + IMAGE_SIG_OFFSET);
  f.write(reinterpret_cast<const char*>(block), sizeof block);
  if (!f) return Fail(err, "cannot write " + path);
  return 0;
}

int32_t Image_Keygen(const std::string& privPath, const std::string& pubPath, std::string* err) {
  Rng rng;
  if (!rng.ok) return Fail(err, "no random numbers");
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  unsigned char priv[1024] = {}, pub[512] = {};
  int rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc == 0) rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &rng.drbg);
  if (rc == 0) rc = mbedtls_pk_write_key_pem(&pk, priv, sizeof priv);
  if (rc == 0) rc = mbedtls_pk_write_pubkey_pem(&pk, pub, sizeof pub);
  mbedtls_pk_free(&pk);
  if (rc != 0) return Fail(err, "key generation failed");
  // A newly created private key file gets mode 0600; an existing file keeps its mode.
  const int fd = open(privPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The PEM writer leaves zero-terminated text in priv, so strlen gives its length.
  const size_t privLen = std::strlen(reinterpret_cast<char*>(priv));
  const bool ok = fd >= 0 && write(fd, priv, privLen) == static_cast<ssize_t>(privLen);
  if (fd >= 0) close(fd);
  if (!ok) return Fail(err, "cannot write " + privPath);
  std::ofstream p(pubPath, std::ios::trunc);
  p << reinterpret_cast<char*>(pub);
  if (!p) return Fail(err, "cannot write " + pubPath);
  return 0;
}
