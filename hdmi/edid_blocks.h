// Walks over an EDID: its extension blocks, and the data blocks of a CTA-861 extension. Every
// step is checked against the buffer and the area the EDID's own bytes give, so a damaged or
// hostile EDID (more extensions announced than given, a data block area past the extension, a
// block length running over the area) ends the walk instead of leading it out of the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t EDID_ONE_BLOCK = 128;  // size of one EDID block
constexpr uint8_t EDID_CTA_EXT_TAG = 0x02;   // byte 0 of a CTA-861 extension

// The extension blocks present in an EDID held in `size` bytes: as many as byte 126 of block 0
// announces, but never more than the buffer holds whole. Announced none: none, whatever
// follows block 0.
std::size_t EDID_ExtensionCount(const uint8_t* pu8Edid, std::size_t size);
// Extension `index` (0 is block 1), or null when there is no such extension.
const uint8_t* EDID_Extension(const uint8_t* pu8Edid, std::size_t size, std::size_t index);
// The first CTA-861 extension among them, or null.
const uint8_t* EDID_CtaExtension(const uint8_t* pu8Edid, std::size_t size);

// End (exclusive, counted from the start of the extension) of the data block area of a CTA-861
// extension. Byte 2 ("d") gives it; the area starts at byte 4, so a d below 4 leaves it empty,
// and a d past 127 ends it at the checksum byte.
int32_t EDID_CtaDataEnd(const uint8_t* pu8Ext);

// A cursor over the data blocks of a CTA-861 extension (128 bytes), as their headers chain them
// from byte 4. It is valid while a whole block (header and payload) lies inside the data block
// area. The area and the header are read from the bytes at every step, so a caller may change
// the extension while it walks: after removing the block under the cursor (the next one moves
// into its place) it does not call Next; after rewriting the block's header Next steps over the
// block as it now is.
//
//   for (EDID_CtaCursor c(ext); c.Valid(); c.Next()) { ... c.Tag(), c.Len(), c.Offset() ... }
class EDID_CtaCursor {
 public:
  explicit EDID_CtaCursor(const uint8_t* pu8Ext) : ext_(pu8Ext) {}

  bool Valid() const {
    const int32_t end = EDID_CtaDataEnd(ext_);
    return off_ < end && off_ + 1 + Len() <= end;
  }
  void Next() { off_ += 1 + Len(); }

  int32_t Offset() const { return off_; }                  // of the header, in the extension
  uint8_t Tag() const { return ext_[off_] >> 5; }          // bits 7-5 of the header
  int32_t Len() const { return ext_[off_] & 0x1F; }        // payload bytes after the header
  const uint8_t* Payload() const { return ext_ + off_ + 1; }

 private:
  const uint8_t* ext_;
  int32_t off_ = 4;
};
