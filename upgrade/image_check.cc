/*
 * Validates an upgrade image file before any of it is written, and verifies its optional
 * signature. Image_Check reads the description from the start of the last 64 KiB, then runs its
 * checks in a fixed order and stops at the first failure. getCrc32 and getFileCrc32 supply the
 * checksums; Image_SignedDigest and Image_VerifySignature supply the signature step.
 * check_upgrade_file fills an IMAGE_CHECK_ENV_S from the device (model, names in flash, partition
 * sizes, key). It then stores the description and file size it saw in file-level state, which
 * Image_GetInfo and Image_GetRecvLength return until the next call.
 */
#include "upgrade/image_check.h"

#include <sys/stat.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include "upgrade/identity.h"
#include "core/log.h"
#include "platform/board_root.h"
#include "upgrade/flash.h"
#include "upgrade/upgrade_flow.h"

namespace {

// Read size for the file checksum and the digest; each piece read is followed by a liveness beat.
constexpr uint32_t kChunk = 64 * 1024;
// Installed image names (the flash's ii_name) that step 6 accepts when the flash's family name is
// not IMAGE_NAME_HYBRID.
constexpr const char* kBoardImageNames[] = {"KTR-A4700MTX", "KTR-A4700MSTX", "KTR-A4700CTX", "KTR-A4700CSTX"};

ImageInfo_S g_stImageInfo;  // the description buffer
// Size of the file last passed to check_upgrade_file, whatever the check's result; 0 when its size
// could not be read.
uint32_t g_u32CheckedLength = 0;

// Deleter that lets File close the stream on every early return.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A text field of the description as a string, never reading past the field.
std::string Field(const char* text, size_t width) {
  // With no zero inside the field the whole width is taken, so a full 32-byte name still gives 32
  // characters.
  const void* end = std::memchr(text, '\0', width);
  return std::string(text, end != nullptr ? static_cast<const char*>(end) - text : width);
}

// Used for partition names, which are later handed on as C strings to the log, the reason text and
// partSize.
bool FieldTerminated(const char* text, size_t width) { return std::memchr(text, '\0', width) != nullptr; }

// CRC over the bytes [from, to) of the in-memory description; for example 812..844 is the model
// name that ii_crc_model protects.
uint32_t CrcOf(const ImageInfo_S& info, size_t from, size_t to) {
  return getCrc32(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(&info) + from, static_cast<uint32_t>(to - from));
}

// Reads exactly len bytes at offset and retries short reads; end of file or a read error (fread
// returning 0) gives false.
bool ReadAt(FILE* fp, uint64_t offset, void* buf, size_t len) {
  if (fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  size_t done = 0;
  while (done < len) {
    const size_t n = std::fread(static_cast<char*>(buf) + done, 1, len - done, fp);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

uint32_t getCrc32(uint32_t crc, const void* data, uint32_t length) {
  // The table is built once, on the first call: entry i is byte i shifted into the top of the
  // register and run through eight MSB-first steps with polynomial 0x04C11DB7.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const uint8_t*>(data);
  // Each byte is combined with the register's top byte, so calls chain over consecutive pieces:
  // the CRC of A followed by B equals getCrc32(getCrc32(init, A), B).
  for (uint32_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

// On an open, allocation or seek failure the incoming crc comes back unchanged, after a log line.
uint32_t getFileCrc32(uint32_t crc, uint32_t offset, uint32_t length, const char* path) {
  File fp(std::fopen(path, "rb"));
  if (!fp) {
    MAIN_LOG("[%s]: getFileCrc32 fopen failed!\n");
    return crc;
  }
  std::vector<uint8_t> buf;
  try {
    buf.resize(kChunk);
  } catch (const std::bad_alloc&) {
    MAIN_LOG("[%s]: malloc Failed!");
    return crc;
  }
  if (fseeko(fp.get(), offset, SEEK_SET) != 0) {
    MAIN_LOG("[%s]: File Read Error\n");
    return crc;
  }
  uint32_t left = length;
  while (left > 0) {
    const uint32_t want = left < kChunk ? left : kChunk;
    const size_t got = std::fread(buf.data(), 1, want, fp.get());
    crc = getCrc32(crc, buf.data(), static_cast<uint32_t>(got));
    Image_LivenessBeat();
    // A short read still folds in the bytes it got and then stops, so the result covers fewer than
    // length bytes.
    if (got != want) {
      MAIN_LOG("[%s]: File Read Error\n");
      MAIN_LOG("[%s]: ret %d length %d\n", static_cast<int>(got), static_cast<int>(want));
      perror("read File");
      break;  // the file ended: nothing more to fold in
    }
    left -= want;
  }
  return crc;
}

// Returns -1 for a null path, a stat failure, or anything that is not a regular file, such as a
// directory or a device.
int64_t get_image_size(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Reads the four stored bytes as big-endian whatever the host order, so bytes 12 34 56 78 give
// 0x12345678, the form getCrc32 returns.
uint32_t Image_CrcField(uint32_t stored) {
  uint8_t b[4];
  std::memcpy(b, &stored, 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Reads the file sequentially from its start; if size exceeds the file's real length, the
// resulting short read makes it fail.
bool Image_SignedDigest(const char* path, uint64_t size, unsigned char digest[32]) {
  File fp(std::fopen(path, "rb"));
  if (!fp || size < IMAGE_PARAM_SIZE) return false;
  // Example: size 0x20000 puts the block at 0x10400..0x10480, so the last chunk (0x10000..0x20000)
  // contributes its first 0x400 bytes and its last 0xFB80 bytes.
  const uint64_t sigStart = size - IMAGE_PARAM_SIZE + IMAGE_SIG_OFFSET;
  const uint64_t sigEnd = sigStart + IMAGE_SIG_BLOCK;
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  std::vector<uint8_t> buf(kChunk);
  uint64_t at = 0;
  bool ok = true;
  while (at < size) {
    const size_t want = static_cast<size_t>(size - at < kChunk ? size - at : kChunk);
    const size_t got = std::fread(buf.data(), 1, want, fp.get());
    if (got != want) {
      ok = false;
      break;
    }
    // Fold in everything but the bytes of the signature block.
    const uint64_t lo = at, hi = at + got;
    // The chunk lies entirely before or entirely after the block.
    if (hi <= sigStart || lo >= sigEnd) {
      mbedtls_sha256_update_ret(&ctx, buf.data(), got);
    } else {
      if (sigStart > lo) mbedtls_sha256_update_ret(&ctx, buf.data(), static_cast<size_t>(sigStart - lo));
      if (hi > sigEnd) mbedtls_sha256_update_ret(&ctx, buf.data() + (sigEnd - lo), static_cast<size_t>(hi - sigEnd));
    }
    at = hi;
    Image_LivenessBeat();  // a whole image takes a while on the board's CPU
  }
  // The digest is written only on success; after a failed read the caller's buffer is left as it
  // was.
  if (ok) mbedtls_sha256_finish_ret(&ctx, digest);
  mbedtls_sha256_free(&ctx);
  return ok;
}

// Reads the block, checks its magic and length, hashes the rest of the file and verifies the hash
// with the key; every failure logs and fills reason through fail.
int32_t Image_VerifySignature(const char* path, uint64_t size, const std::string& keyPem, std::string* reason) {
  auto fail = [&](const char* why) {
    MAIN_LOG("[%s]: Image signature err: %s\n", why);
    if (reason != nullptr) *reason = why;
    return -1;
  };
  if (size < IMAGE_PARAM_SIZE) return fail("image without a signature block");
  uint8_t block[IMAGE_SIG_BLOCK];
  {
    File fp(std::fopen(path, "rb"));
    if (!fp || !ReadAt(fp.get(), size - IMAGE_PARAM_SIZE + IMAGE_SIG_OFFSET, block, sizeof block))
      return fail("cannot read the signature block");
  }
  if (std::memcmp(block, IMAGE_SIG_MAGIC, 4) != 0) return fail("image is not signed");
  // The signature length is a 16-bit little-endian value after the magic, and the signature
  // follows at offset 6, so at most 122 bytes fit in the 128-byte block.
  const size_t sigLen = block[4] | (size_t{block[5]} << 8);
  if (sigLen == 0 || sigLen > IMAGE_SIG_BLOCK - 6) return fail("malformed signature block");
  unsigned char digest[32];
  if (!Image_SignedDigest(path, size, digest)) return fail("cannot read the image");
  // The key context is freed on every path below, and result keeps the single failure that
  // occurred.
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  int32_t result = 0;
  // The PEM parser wants the terminating zero counted.
  if (mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char*>(keyPem.c_str()), keyPem.size() + 1) != 0 ||
      !mbedtls_pk_can_do(&pk, MBEDTLS_PK_ECDSA)) {
    result = fail("the device's upgrade key is unusable");
  } else if (mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, digest, sizeof digest, block + 6, sigLen) != 0) {
    result = fail("bad signature");
  }
  mbedtls_pk_free(&pk);
  return result;
}

// The per-partition file checksums and the signature, the costly steps, run only after the
// description has passed its own checksums.
int32_t Image_Check(const char* path, const IMAGE_CHECK_ENV_S& env, ImageInfo_S* out, std::string* reason) {
  std::string why;
  auto fail = [&](const std::string& text) {
    if (reason != nullptr) *reason = text;
    return -1;
  };
  // 1. Size. A valid image holds at least its parameter area; the whole flash at most.
  const int64_t size = get_image_size(path);
  if (size < 0) {
    MAIN_LOG("[%s]: can't get size\n");
    return fail("can't get size");
  }
  // Both bounds apply: the file must hold at least the 64 KiB parameter area and be strictly
  // larger than one description.
  if (size <= static_cast<int64_t>(sizeof(ImageInfo_S)) || size < static_cast<int64_t>(IMAGE_PARAM_SIZE)) {
    MAIN_LOG("[%s]: too small\n");
    return fail("too small");
  }
  if (size > static_cast<int64_t>(IMAGE_MAX_SIZE)) {
    MAIN_LOG("[%s]: too large\n");
    return fail("too large");
  }
  // 2. The description at the start of the last 64 KiB.
  ImageInfo_S info;
  std::memset(&info, 0, sizeof info);
  {
    File fp(std::fopen(path, "rb"));
    if (!fp || !ReadAt(fp.get(), static_cast<uint64_t>(size) - IMAGE_PARAM_SIZE, &info, sizeof info)) {
      MAIN_LOG("[%s]: can't get size\n");
      return fail("cannot read the description");
    }
  }
  // out receives the description as soon as it is read, so the caller also sees it when a later
  // check fails.
  if (out != nullptr) *out = info;
  // 3. Magic.
  if (info.ii_magic != IMAGE_MAGIC) {
    MAIN_LOG("[%s]: Image parm magic err!\n");
    return fail("Image parm magic err!");
  }
  // 4. Model.
  const std::string model = Field(info.ii_name_model, sizeof info.ii_name_model);
  // With a valid model checksum the model must match exactly; with a bad one (a family-wide image)
  // only devices listed in IMAGE_FAMILY_MODELS accept it.
  if (!env.model.empty()) {
    const uint32_t crc = CrcOf(info, offsetof(ImageInfo_S, ii_name_model), offsetof(ImageInfo_S, ii_crc_model));
    if (crc == Image_CrcField(info.ii_crc_model)) {
      if (model != env.model) {
        MAIN_LOG("[%s]: Image parm model name err ii_name_model = %s, g_azModel = %s!\n", model.c_str(), env.model.c_str());
        return fail("Image parm model name err: image for " + model + ", device is " + env.model);
      }
    } else {
      MAIN_LOG("[%s]: u32Crc %x,ii_crc_model %x\n", crc, Image_CrcField(info.ii_crc_model));
      bool family = false;
      for (const char* m : IMAGE_FAMILY_MODELS) family = family || env.model == m;
      if (!family) {
        MAIN_LOG("[%s]: Image parm model name crc err!\n");
        return fail("Image parm model name crc err!");
      }
    }
  }
  // 5. What the image says about itself.
  const std::string name = Field(info.ii_name, sizeof info.ii_name);
  const std::string hybrid = Field(info.ii_name_hybrid, sizeof info.ii_name_hybrid);
  MAIN_LOG("[%s]: ### Update Image Info:\n");
  MAIN_LOG("[%s]: name: %s\n", name.c_str());
  MAIN_LOG("[%s]: name_hybrid: %s\n", hybrid.c_str());
  MAIN_LOG("[%s]: version: %d.%d\n", static_cast<int>((info.ii_version >> 8) & 0xFF), static_cast<int>(info.ii_version & 0xFF));
  MAIN_LOG("[%s]: size:%d\n", static_cast<int>(info.ii_size));
  MAIN_LOG("[%s]: ii_name_hybrid strcmp with KTR-A4700HYTX\n");
  // 6. Family name of the image, and of what the flash holds.
  bool namesOk = hybrid == IMAGE_NAME_HYBRID;
  if (env.checkFlashNames) {
    MAIN_LOG("[%s]: flash azName [ %s ],azName_Hybrid [ %s ]\n", env.flashName.c_str(), env.flashHybrid.c_str());
    bool installed = env.flashHybrid == IMAGE_NAME_HYBRID;
    for (const char* n : kBoardImageNames) installed = installed || env.flashName == n;
    namesOk = namesOk && installed;
  }
  if (!namesOk) {
    MAIN_LOG("[%s]: flash parm name err!\n");
    return fail("flash parm name err!");
  }
  // 7. and 8. Checksums of the description.
  {
    // ii_crc_hybrid covers bytes 0..808, which include ii_crc and the family name; ii_crc below
    // covers bytes 0..772.
    const uint32_t crc = CrcOf(info, 0, offsetof(ImageInfo_S, ii_crc_hybrid));
    MAIN_LOG("[%s]: u32Crc %x,ii_crc_hybrid %x\n", crc, Image_CrcField(info.ii_crc_hybrid));
    if (crc != Image_CrcField(info.ii_crc_hybrid)) {
      MAIN_LOG("[%s]: Image ii_crc_hybrid err!\n");
      return fail("Image ii_crc_hybrid err!");
    }
  }
  {
    const uint32_t crc = CrcOf(info, 0, offsetof(ImageInfo_S, ii_crc));
    MAIN_LOG("[%s]: u32Crc %x,ii_crc %x\n", crc, Image_CrcField(info.ii_crc));
    if (crc != Image_CrcField(info.ii_crc)) {
      MAIN_LOG("[%s]: Image parm crc err!\n");
      return fail("Image parm crc err!");
    }
  }
  // 9. Every partition: a name the flash knows, data inside the file and inside its partition,
  // and its checksum.
  for (int i = 0; i < 10; ++i) {
    const PartInfo_S& p = info.ii_part[i];
    if (p.pi_flag == 0) continue;
    if (!FieldTerminated(p.pi_name, sizeof p.pi_name)) {
      MAIN_LOG("[%s]: Image part %d name err!\n", i);
      return fail("partition " + std::to_string(i) + ": name without end");
    }
    MAIN_LOG("[%s]: start check part %d %s\n", i, p.pi_name);
    // The sum is taken in 64 bits, so a large offset plus size cannot wrap around and slip past
    // the file-size comparison.
    if (uint64_t{p.pi_offset} + p.pi_datasize > static_cast<uint64_t>(size)) {
      MAIN_LOG("[%s]: Image %s offset %x size %x outside the file!\n", p.pi_name, p.pi_offset, p.pi_datasize);
      return fail(std::string("partition ") + p.pi_name + ": data lies outside the file");
    }
    // Runs only when the environment supplies partSize; offline tools leave it empty and skip the
    // flash comparison.
    if (env.partSize) {
      uint32_t partSize = 0;
      if (!env.partSize(p.pi_name, &partSize)) {
        MAIN_LOG("[%s]: Image %s no such partition!\n", p.pi_name);
        return fail(std::string("partition ") + p.pi_name + ": not on this device");
      }
      if (p.pi_datasize > partSize) {
        MAIN_LOG("[%s]: %s: buflen %x over mtd size %x\n", p.pi_name, p.pi_datasize, partSize);
        return fail(std::string("partition ") + p.pi_name + ": data larger than the partition");
      }
    }
    // Checksum of the partition's bytes in the file; for example, datasize 0x400000 is read in 64
    // pieces of 64 KiB.
    const uint32_t crc = getFileCrc32(0xFFFFFFFFu, p.pi_offset, p.pi_datasize, path);
    MAIN_LOG("[%s]: u32Crc %x pi_crc %x\n", crc, Image_CrcField(p.pi_crc));
    if (crc != Image_CrcField(p.pi_crc)) {
      MAIN_LOG("[%s]: Image %s crc err!\n", p.pi_name);
      return fail(std::string("Image ") + p.pi_name + " crc err!");
    }
  }
  // 10. Signature, when the device holds a key.
  if (!env.keyPem.empty() && Image_VerifySignature(path, static_cast<uint64_t>(size), env.keyPem, &why) != 0)
    return fail(why);
  return 0;
}

// Builds the environment from the device, runs Image_Check and records what was seen for
// Image_GetInfo and Image_GetRecvLength.
int32_t check_upgrade_file(const char* path, std::string* reason) {
  IMAGE_CHECK_ENV_S env;
  env.model = MAIN_IdentityText().model;
  if (env.model.empty()) env.model = "?";  // a device without a model string matches no image model
  char name[32] = {};
  char hybrid[32] = {};
  GetParamImageName(name, hybrid);
  env.checkFlashNames = true;
  env.flashName = Field(name, sizeof name);
  env.flashHybrid = Field(hybrid, sizeof hybrid);
  // Partition sizes come from the flash layout, so an image partition the flash does not know
  // fails step 9.
  env.partSize = [](const char* n, uint32_t* size) { return FlashGetStartAddrByName(n, nullptr, size) == 0; };
  env.keyPem = Image_DeviceKey();
  ImageInfo_S info;
  std::memset(&info, 0, sizeof info);
  const int32_t ret = Image_Check(path, env, &info, reason);
  // Stored even on failure: it is the description as read, or all zero when the check stopped
  // before reading it.
  g_stImageInfo = info;
  const int64_t size = get_image_size(path);
  // This is the whole file's size, not the sum of partition sizes, and it is recorded whether or
  // not the check passed.
  g_u32CheckedLength = size > 0 ? static_cast<uint32_t>(size) : 0;
  return ret;
}

// Returns a reference to the file-level copy, which the next check_upgrade_file overwrites.
const ImageInfo_S& Image_GetInfo() { return g_stImageInfo; }
uint32_t Image_GetRecvLength() { return g_u32CheckedLength; }
