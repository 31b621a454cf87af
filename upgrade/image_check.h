// Checks of an upgrade image before anything of it is written: size, description, model and
// family names, the checksums of the description and of every partition, the partitions
// against the flash, and the signature when the device holds an upgrade key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "upgrade/image_info.h"

// Where the optional signature lives: a block inside the parameter-area image (the last 64 KiB
// of the file), after the description, so that tools which read only the description see the
// same image. The signature is ECDSA P-256 over the SHA-256 of the whole file without this block.
constexpr uint32_t IMAGE_SIG_OFFSET = 1024;  // from the start of the last 64 KiB
constexpr uint32_t IMAGE_SIG_BLOCK = 128;
constexpr const char* IMAGE_SIG_MAGIC = "ISG1";
// A board's own public key, used only by a build without a built-in key (Image_DeviceKey).
constexpr const char* IMAGE_KEY_PATH = "/etc/upgrade_key.pem";
// Device models that take an image without a usable model field.
inline constexpr const char* IMAGE_FAMILY_MODELS[] = {"A4700M", "A4700MS", "A4700C", "A4700CS", "A4700HY"};
// Largest image the device takes: the whole flash.
constexpr uint32_t IMAGE_MAX_SIZE = 0x2000000;

// CRC-32/MPEG-2: folds `length` bytes into `crc` (start with 0xFFFFFFFF); no final step.
uint32_t getCrc32(uint32_t crc, const void* data, uint32_t length);
// The same over `length` bytes of the file at `path` from `offset`, read in 64 KiB pieces.
uint32_t getFileCrc32(uint32_t crc, uint32_t offset, uint32_t length, const char* path);
// File size in bytes, or -1.
int64_t get_image_size(const char* path);
// The 32-bit checksum field as stored (big-endian bytes) to the CRC register value.
uint32_t Image_CrcField(uint32_t stored);

// What the checks compare an image with. Empty members are not checked (offline tools).
struct IMAGE_CHECK_ENV_S {
  std::string model;            // the device's model string; empty: not checked
  bool checkFlashNames = false;  // compare with the installed names below
  std::string flashName;
  std::string flashHybrid;
  // Size of the flash partition `name`; false when there is none. Empty: not checked.
  std::function<bool(const char* name, uint32_t* size)> partSize;
  std::string keyPem;  // PEM public key the image must be signed with; empty: no signature needed
};

// Every check, in order; the first failure logs its message, puts a short reason into
// `reason` and returns -1. On success fills `info` and returns 0.
int32_t Image_Check(const char* path, const IMAGE_CHECK_ENV_S& env, ImageInfo_S* info, std::string* reason);

// The device's own check: its model, the names installed in flash, its partitions and its key.
// Fills the description buffer and the received length. 0 or -1 (with the reason in
// `reason` when given).
int32_t check_upgrade_file(const char* path, std::string* reason = nullptr);
// The description of the image last checked by check_upgrade_file.
const ImageInfo_S& Image_GetInfo();
uint32_t Image_GetRecvLength();

// Signature of the image at `path` (size `size`) with the PEM public key `keyPem`.
// 0 when the signature is present and right; -1 with `reason` otherwise.
int32_t Image_VerifySignature(const char* path, uint64_t size, const std::string& keyPem, std::string* reason);

// The key images must be signed with on this device (PEM): the one built into the firmware;
// a build without one uses /etc/upgrade_key.pem when the board has it; empty: no signature
// needed (checksums decide, as on old boards).
std::string Image_DeviceKey();
// The built-in key alone ("" for a build without one).
std::string Image_BuiltinKey();
// Replaces the built-in key for the rest of the process (unit tests).
void Image_SetBuiltinKey(const std::string& pem);
// SHA-256 of the file without its signature block. false when the file cannot be read.
bool Image_SignedDigest(const char* path, uint64_t size, unsigned char digest[32]);
