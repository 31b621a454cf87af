// Walks over an EDID's extension blocks and a CTA-861 extension's data blocks.
#include "hdmi/edid_blocks.h"

#include <algorithm>

namespace {

constexpr std::size_t kExtensionsByte = 126;
constexpr int32_t kDByte = 2;
constexpr int32_t kDataStart = 4;
constexpr int32_t kChecksumByte = 127;

}  // namespace

std::size_t EDID_ExtensionCount(const uint8_t* edid, std::size_t size) {
  if (edid == nullptr || size < EDID_ONE_BLOCK) return 0;
  // The announced count is capped by the whole blocks after block 0. For example, 192 bytes give
  // 192/128 - 1 = 0, and 512 bytes with 255 announced give 3.
  return std::min<std::size_t>(edid[kExtensionsByte], size / EDID_ONE_BLOCK - 1);
}

const uint8_t* EDID_Extension(const uint8_t* edid, std::size_t size, std::size_t index) {
  // Checking the index against the capped count keeps the returned block inside `size` bytes.
  if (index >= EDID_ExtensionCount(edid, size)) return nullptr;
  return edid + (index + 1) * EDID_ONE_BLOCK;
}

const uint8_t* EDID_CtaExtension(const uint8_t* edid, std::size_t size) {
  for (std::size_t i = 0; i < EDID_ExtensionCount(edid, size); ++i) {
    const uint8_t* ext = EDID_Extension(edid, size, i);
    if (ext[0] == EDID_CTA_EXT_TAG) return ext;
  }
  return nullptr;
}

int32_t EDID_CtaDataEnd(const uint8_t* ext) {
  // d is an unsigned byte: 0..3 give an empty area ending at 4, and 200 ends the area at 127.
  const int32_t d = ext[kDByte];
  if (d < kDataStart) return kDataStart;
  return std::min(d, kChecksumByte);
}
