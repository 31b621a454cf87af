// EDID checks and the filter chain EDID_Filte4k.
//
// Block 1 (bytes 128-255) is treated as a CTA-861 extension: byte 130 ("d") is the offset of
// its first detailed timing descriptor, and its data blocks run from byte 132 to 128 + d - 1.
// The chain works on the data blocks as they are chained by their headers (EDID_CtaCursor). A
// block whose header length runs past the data block area, a d past the end of the extension
// and the like come from damaged or hostile sinks: the walk stops at such a block, so no move
// ever leaves the 256-byte buffer and d always stays inside the extension.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "hdmi/edid.h"
#include "hdmi/edid_blocks.h"

namespace {

constexpr int kExtStart = 128;
constexpr int kDOffset = 130;      // byte holding d
constexpr int kBlocksStart = 132;  // first data block
constexpr int kChecksum = 255;     // content of the extension ends at byte 254
constexpr int kMaxD = 127;
constexpr int kLastSlotStart = 233;
constexpr uint16_t kMaxPixelClock = 15400;  // 154.00 MHz in 10 kHz units

constexpr uint8_t kTagAudio = 1;
constexpr uint8_t kTagVideo = 2;
constexpr uint8_t kTagVendor = 3;
constexpr uint8_t kTagSpeaker = 4;
constexpr uint8_t kTagExtended = 7;

constexpr uint8_t kExtVendorVideo = 1;  // Dolby Vision and other vendor video blocks
constexpr uint8_t kExtColorimetry = 5;
constexpr uint8_t kExtHdrStatic = 6;
constexpr uint8_t kExtY420Video = 14;
constexpr uint8_t kExtY420CapMap = 15;

uint16_t PixelClock(const uint8_t* dtd) { return static_cast<uint16_t>(dtd[0] | (dtd[1] << 8)); }

// The data blocks of block 1, taken as a CTA-861 extension; At() is the header's place in the
// whole EDID.
EDID_CtaCursor DataBlocks(const uint8_t* edid) { return EDID_CtaCursor(edid + kExtStart); }
int At(const EDID_CtaCursor& c) { return kExtStart + c.Offset(); }

// Removes `n` bytes at `pos` from the extension: the bytes behind them up to byte 254 move
// down, the freed bytes before the checksum become 0 and d shrinks by n. The caller only
// removes whole blocks inside the data block area, so d never drops below 4.
void RemoveBytes(uint8_t* edid, int pos, int n) {
  if (n <= 0 || pos < kBlocksStart || pos + n > kChecksum) return;
  std::memmove(edid + pos, edid + pos + n, static_cast<std::size_t>(kChecksum - (pos + n)));
  std::memset(edid + kChecksum - n, 0, static_cast<std::size_t>(n));
  edid[kDOffset] = static_cast<uint8_t>(edid[kDOffset] - n);
}

bool IsExtended(const EDID_CtaCursor& c, uint8_t extTag) {
  return c.Tag() == kTagExtended && c.Len() >= 1 && c.Payload()[0] == extTag;
}

bool IsVendor(const EDID_CtaCursor& c, uint8_t a, uint8_t b, uint8_t d) {
  const uint8_t* p = c.Payload();
  return c.Tag() == kTagVendor && c.Len() >= 3 && p[0] == a && p[1] == b && p[2] == d;
}

// Removes every block for which `match` holds (all of them, or only the first); blocks that
// move into the place of a removed one are examined too.
template <typename Match>
bool RemoveBlocks(uint8_t* edid, Match match, bool firstOnly) {
  bool removed = false;
  for (EDID_CtaCursor c = DataBlocks(edid); c.Valid();) {
    if (match(c)) {
      RemoveBytes(edid, At(c), c.Len() + 1);
      removed = true;
      if (firstOnly) break;
      continue;
    }
    c.Next();
  }
  return removed;
}

// Step 1: preferred and second timing of block 0.
void FilterBaseTimings(uint8_t* edid) {
  for (int off : {54, 72}) {
    const uint16_t clk = PixelClock(edid + off);
    if (clk > kMaxPixelClock) {
      MAIN_LOG("[%s]: Disable above 150M detail timing %d\n", clk);
      std::memcpy(edid + off, g_au8Dtd1080p60, EDID_DTD_LEN);
    }
  }
}

// Step 3: VICs above 62 in the video data block become VIC 16 (native flag kept). Sinks
// put the video block first as a rule; one that does not must not have another block's
// bytes (an HDMI Forum OUI, say) rewritten as if they were video codes.
void FilterVideoCodes(uint8_t* edid) {
  EDID_CtaCursor c = DataBlocks(edid);
  while (c.Valid() && c.Tag() != kTagVideo) c.Next();
  if (!c.Valid()) return;
  for (int i = At(c) + 1; i <= At(c) + c.Len(); ++i) {
    if ((edid[i] & 0x7F) > 62) edid[i] = static_cast<uint8_t>((edid[i] & 0x80) | 0x10);
  }
}

// Steps 4 and 5: audio down to 2-channel LPCM, speakers down to front left/right.
void FilterAudio(uint8_t* edid) {
  for (EDID_CtaCursor c = DataBlocks(edid); c.Valid(); c.Next()) {
    const int o = At(c);
    const int len = c.Len();
    if (c.Tag() == kTagAudio && len >= 3) {
      // One 3-byte descriptor stays: the cursor then steps over the block as it now is.
      static const uint8_t kLpcm2ch[4] = {0x23, 0x09, 0x07, 0x07};
      std::memcpy(edid + o, kLpcm2ch, sizeof kLpcm2ch);
      RemoveBytes(edid, o + 4, len - 3);
      continue;
    }
    if (c.Tag() == kTagSpeaker && len >= 1) edid[o + 1] = 0x01;
  }
}

// Step 6: HDMI vendor block limited to 165 MHz and cut after the TMDS byte.
void FilterHdmiVendor(uint8_t* edid) {
  for (EDID_CtaCursor c = DataBlocks(edid); c.Valid(); c.Next()) {
    const int o = At(c);
    const int len = c.Len();
    if (IsVendor(c, 0x03, 0x0C, 0x00)) {
      if (len > 6) edid[o + 7] = 0x21;
      if (len > 7) {
        RemoveBytes(edid, o + 8, len - 7);
        edid[o] = 0x67;
      }
      return;
    }
  }
}

}  // namespace

int32_t CheckEdidHead(const uint8_t* edid) {
  static const uint8_t kHead[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  return edid != nullptr && std::memcmp(edid, kHead, sizeof kHead) == 0 ? 1 : 0;
}

int32_t IsCheckSumRight(const uint8_t* edid) {
  if (edid == nullptr) return 0;
  const std::size_t n = EDID_ONE_BLOCK * (1 + EDID_ExtensionCount(edid, EDID_BLOCK_LEN));
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += edid[i];
  return (sum & 0xFF) == 0 ? 1 : 0;
}

int32_t IsEdidRight(const uint8_t* edid) { return CheckEdidHead(edid) && IsCheckSumRight(edid) ? 1 : 0; }

void EDID_Filte4k(uint8_t* edid) {
  if (edid == nullptr) return;
  // A d past the extension would put the timings outside the buffer: the data block area
  // then runs to the end of the extension.
  if (edid[kDOffset] > kMaxD) edid[kDOffset] = kMaxD;

  FilterBaseTimings(edid);                           // 1
  edid[35] &= 0x21;                                  // 2: 640x480, 800x600
  edid[36] &= 0x08;                                  //    1024x768
  edid[37] &= 0x7F;                                  //    manufacturer timings
  FilterVideoCodes(edid);                            // 3
  FilterAudio(edid);                                 // 4, 5
  FilterHdmiVendor(edid);                            // 6
  if (RemoveBlocks(                                  // 7: HDMI Forum block
          edid, [](const EDID_CtaCursor& c) { return IsVendor(c, 0xD8, 0x5D, 0xC4); }, true)) {
    MAIN_LOG("[%s]: Del HDMI 2.0\n");
  }
  RemoveBlocks(                                      // 8: YCbCr 4:2:0
      edid,
      [](const EDID_CtaCursor& c) { return IsExtended(c, kExtY420Video) || IsExtended(c, kExtY420CapMap); },
      false);
  RemoveBlocks(                                      // 9: HDR static metadata
      edid, [](const EDID_CtaCursor& c) { return IsExtended(c, kExtHdrStatic); }, true);
  RemoveBlocks(                                      // 10: colorimetry
      edid, [](const EDID_CtaCursor& c) { return IsExtended(c, kExtColorimetry); }, true);
  RemoveBlocks(                                      // 11: Dolby Vision / vendor video
      edid, [](const EDID_CtaCursor& c) { return IsExtended(c, kExtVendorVideo); }, false);

  // 12: the extension's timings: 1920x1200 first, nothing above 154 MHz after it.
  const int d = edid[kDOffset];
  if (d >= 4 && d <= 105) {
    std::memcpy(edid + kExtStart + d, g_au8Dtd1200p60, EDID_DTD_LEN);
    for (int s = kExtStart + d + static_cast<int>(EDID_DTD_LEN); s <= kLastSlotStart;
         s += static_cast<int>(EDID_DTD_LEN)) {
      if (PixelClock(edid + s) > kMaxPixelClock) std::memcpy(edid + s, g_au8Dtd1080p60, EDID_DTD_LEN);
    }
  }

  // 13: checksums of both blocks.
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += edid[i];
  edid[127] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  sum = 0;
  for (int i = 0; i < kChecksum; ++i) sum += edid[i];
  edid[kChecksum] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  MAIN_LOG("[%s]: EDID_Filte4k complete\n");
}
