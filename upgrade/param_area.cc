/*
 * Keeps the parameter area in two flash copies and chooses between them. ReadCopy reads one copy
 * and judges it by its trailer, or copy A by the image magic of the single-copy layout. Param_Read
 * takes the newest valid copy. Param_Write derives the next sequence number from the same
 * judgement and then writes the copies one after the other. Neither function takes the flash lock
 * itself.
 */
#include "upgrade/param_area.h"

#include <cstring>

#include "core/log.h"
#include "upgrade/flash.h"
#include "upgrade/image_check.h"
#include "upgrade/image_info.h"

namespace {

// Result of ReadCopy, whose flags build on each other: readable implies present, valid implies
// readable, and legacy is set only when legacyAllowed.
struct Copy {
  bool present = false;  // the partition exists
  bool readable = false;
  uint32_t addr = 0;
  bool valid = false;
  bool legacy = false;
  uint32_t sequence = 0;
};

// Trailer integers are little-endian whatever the host order, so bytes 01 00 00 00 read as 1.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Covers the area up to and including the trailer magic and sequence (0xFFF8 bytes); the CRC field
// and the last four 0xFF bytes lie outside it.
uint32_t TrailerCrc(const std::vector<uint8_t>& area) {
  return getCrc32(0xFFFFFFFFu, area.data(), PARAM_TRAILER_AT + 8);
}

// Reads the copy in partition `name` into `area` and judges it.
Copy ReadCopy(const char* name, bool legacyAllowed, std::vector<uint8_t>& area) {
  // A missing partition, or one smaller than 64 KiB, leaves every flag false and area untouched.
  Copy c;
  uint32_t size = 0;
  if (FlashGetStartAddrByName(name, &c.addr, &size) != 0 || size < IMAGE_PARAM_SIZE) return c;
  c.present = true;
  area.assign(IMAGE_PARAM_SIZE, 0xFF);
  // A failed read leaves the copy present but not readable.
  if (FlashRead(c.addr, area.data(), IMAGE_PARAM_SIZE) != static_cast<int32_t>(IMAGE_PARAM_SIZE)) return c;
  c.readable = true;
  const uint8_t* t = area.data() + PARAM_TRAILER_AT;
  if (std::memcmp(t, PARAM_TRAILER_MAGIC, 4) == 0) {
    c.valid = Le32(t + 8) == TrailerCrc(area);
    c.sequence = Le32(t + 4);
  } else if (legacyAllowed) {
    uint32_t magic = 0;
    std::memcpy(&magic, area.data(), sizeof magic);
    c.valid = c.legacy = magic == IMAGE_MAGIC;
  }
  return c;
}

}  // namespace

bool Param_IsCopy(const char* partition) {
  return partition != nullptr && (std::strcmp(partition, PARAM_COPY_A) == 0 || std::strcmp(partition, PARAM_COPY_B) == 0);
}

bool Param_Read(std::vector<uint8_t>& area, PARAM_COPY_INFO_S* info) {
  std::vector<uint8_t> a, b;
  const Copy ca = ReadCopy(PARAM_COPY_A, true, a);
  const Copy cb = ReadCopy(PARAM_COPY_B, false, b);
  PARAM_COPY_INFO_S got;
  // Equal sequence numbers go to A, so a legacy A (sequence 0) loses only to a valid B with a
  // higher number.
  if (ca.valid && (!cb.valid || ca.sequence >= cb.sequence)) {
    area.swap(a);
    got = {0, ca.sequence, ca.legacy};
  } else if (cb.valid) {
    area.swap(b);
    got = {1, cb.sequence, false};
  } else if (ca.readable) {
    area.swap(a);  // no valid copy: what copy A holds, as firmware without copies read it
  } else {
    area.assign(IMAGE_PARAM_SIZE, 0xFF);
  }
  if (info != nullptr) *info = got;
  // True when a valid copy was found or copy A was at least readable; a valid B with an unreadable
  // A also counts.
  return got.copy >= 0 || ca.readable;
}

int32_t Param_Write(const std::vector<uint8_t>& content) {
  if (content.size() != IMAGE_PARAM_SIZE) return -1;
  std::vector<uint8_t> a, b;
  const Copy ca = ReadCopy(PARAM_COPY_A, true, a);
  const Copy cb = ReadCopy(PARAM_COPY_B, false, b);
  if (!ca.present) {
    MAIN_LOG("[%s]: no parameter partition\n");
    return -1;
  }
  // The new sequence is one above the highest valid one; with no valid copy the write gets 1.
  uint32_t newest = 0;
  if (ca.valid) newest = ca.sequence;
  if (cb.valid && cb.sequence > newest) newest = cb.sequence;
  std::vector<uint8_t> area = content;
  uint8_t* t = area.data() + PARAM_TRAILER_AT;
  std::memcpy(t, PARAM_TRAILER_MAGIC, 4);
  PutLe32(t + 4, newest + 1);
  // The CRC is computed only after the magic and sequence are in place, because it covers them.
  PutLe32(t + 8, TrailerCrc(area));
  std::memset(t + 12, 0xFF, 4);
  // The copy that is not the newest goes first: until it is whole, the newest one stands.
  // (A tie counts A as the newest, as Param_Read does.)
  const bool bFirst = cb.present && (!cb.valid || (ca.valid && cb.sequence <= ca.sequence));
  // Examples: A and B both valid at 3 writes B first; A invalid with B valid writes A first; a
  // board without B writes only A.
  std::vector<uint32_t> order;
  if (cb.present) order = bFirst ? std::vector<uint32_t>{cb.addr, ca.addr} : std::vector<uint32_t>{ca.addr, cb.addr};
  else order = {ca.addr};
  for (const uint32_t addr : order) {
    // A failed write returns at once, before the remaining copy is touched.
    if (FlashWrite(addr, area.data(), IMAGE_PARAM_SIZE) != 0) {
      MAIN_LOG("[%s]: parameter copy at %x not written\n", addr);
      return -1;
    }
  }
  return 0;
}
