/*
 * Holds a fixed table of standard video timings and converts between those timings and EDID bytes:
 * it decodes and encodes 18-byte detailed timing descriptors, parses a 256-byte EDID into an
 * EdidInfo of descriptors and VICs, and builds such an EDID from an EdidLayout. ParseEdid and
 * BuildEdid are inverses for what they cover: BuildEdid writes detailed timings and a VIC block
 * that ParseEdid reads back, and EdidOffers then matches a wanted timing against that parse. Rate
 * derives the refresh from the pixel clock and totals, and names like "1920x1080@60i" are parsed
 * and formatted from the same fields.
 */
#include "tools/hwmodels/video_timing.h"

#include <algorithm>
#include <cstring>

namespace hwmodels {
namespace {

// h active, fp, sync, bp; v active, fp, sync, bp (per field); pixel clock kHz; interlaced;
// polarities; VICs.
constexpr VideoTiming TIMINGS[] = {
    {640, 16, 96, 48, 480, 10, 2, 33, 25175, false, false, false, 1, 0},
    {720, 16, 62, 60, 480, 9, 6, 30, 27000, false, false, false, 2, 3},
    {720, 12, 64, 68, 576, 5, 5, 39, 27000, false, false, false, 17, 18},
    {1024, 24, 136, 160, 768, 3, 6, 29, 65000, false, false, false, 0, 0},
    {1280, 110, 40, 220, 720, 5, 5, 20, 74250, false, true, true, 4, 0},
    {1280, 440, 40, 220, 720, 5, 5, 20, 74250, false, true, true, 19, 0},
    {1280, 48, 112, 248, 1024, 1, 3, 38, 108000, false, true, true, 0, 0},
    {1366, 70, 143, 213, 768, 3, 3, 24, 85500, false, true, true, 0, 0},
    {1920, 88, 44, 148, 540, 2, 5, 15, 74250, true, true, true, 5, 0},
    {1920, 528, 44, 148, 540, 2, 5, 15, 74250, true, true, true, 20, 0},
    {1920, 88, 44, 148, 1080, 4, 5, 36, 148500, false, true, true, 16, 0},
    {1920, 528, 44, 148, 1080, 4, 5, 36, 148500, false, true, true, 31, 0},
    {1920, 88, 44, 148, 1080, 4, 5, 36, 74250, false, true, true, 34, 0},
    {1920, 528, 44, 148, 1080, 4, 5, 36, 74250, false, true, true, 33, 0},
    {1920, 638, 44, 148, 1080, 4, 5, 36, 74250, false, true, true, 32, 0},
    {1920, 48, 32, 80, 1200, 3, 6, 26, 154000, false, true, false, 0, 0},
    {2560, 48, 32, 80, 1440, 3, 5, 33, 241500, false, true, false, 0, 0},
    {3840, 176, 88, 296, 2160, 8, 10, 72, 297000, false, true, true, 95, 0},
};

// Each 12-bit field is split into a low byte plus a nibble of byte 4 or 7; for example, 1920 is
// stored as d[2]=0x80 with 7 in the high nibble of d[4]. The pixel clock is little-endian in 10
// kHz units.
VideoTiming TimingFromDtd(const uint8_t* d) {
  VideoTiming t{};
  t.u32PclkKhz = (static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8)) * 10U;
  const uint32_t ha = d[2] | ((d[4] & 0xF0U) << 4);
  const uint32_t hb = d[3] | ((d[4] & 0x0FU) << 8);
  const uint32_t va = d[5] | ((d[7] & 0xF0U) << 4);
  const uint32_t vb = d[6] | ((d[7] & 0x0FU) << 8);
  const uint32_t hfp = d[8] | ((d[11] & 0xC0U) << 2);
  const uint32_t hs = d[9] | ((d[11] & 0x30U) << 4);
  const uint32_t vfp = (d[10] >> 4) | ((d[11] & 0x0CU) << 2);
  const uint32_t vs = (d[10] & 0x0FU) | ((d[11] & 0x03U) << 4);
  t.u16HActive = static_cast<uint16_t>(ha);
  t.u16HFp = static_cast<uint16_t>(hfp);
  t.u16HSync = static_cast<uint16_t>(hs);
  // Back porch is the blanking minus front porch and sync, clamped to 0 when a descriptor is
  // inconsistent; for 1280x720, a blanking of 370 gives 370-110-40=220.
  t.u16HBp = static_cast<uint16_t>(hb > hfp + hs ? hb - hfp - hs : 0);
  t.u16VActive = static_cast<uint16_t>(va);
  t.u16VFp = static_cast<uint16_t>(vfp);
  t.u16VSync = static_cast<uint16_t>(vs);
  t.u16VBp = static_cast<uint16_t>(vb > vfp + vs ? vb - vfp - vs : 0);
  t.bInterlace = (d[17] & 0x80) != 0;
  t.bVPos = (d[17] & 0x04) != 0;
  t.bHPos = (d[17] & 0x02) != 0;
  // A detailed timing that is also a standard one takes its VICs.
  for (const VideoTiming& s : TIMINGS) {
    // A match needs active size, totals, interlace and exact clock, so 640x480's 25175 kHz comes
    // back as 25170 after WriteDtd and gets no VIC, while 720p at 60 and at 50 differ in HTotal
    // and each gets its own VIC.
    if (s.u16HActive == t.u16HActive && s.u16VActive == t.u16VActive && s.bInterlace == t.bInterlace &&
        s.HTotal() == t.HTotal() && s.VTotal() == t.VTotal() && s.u32PclkKhz == t.u32PclkKhz) {
      t.u8Vic = s.u8Vic;
      t.u8VicAlt = s.u8VicAlt;
    }
  }
  return t;
}

void WriteDtd(const VideoTiming& t, uint8_t* d) {
  // The clock is truncated to 10 kHz units, which loses the last digit of 25175.
  const uint32_t p = t.u32PclkKhz / 10;
  const uint32_t hb = t.u16HFp + t.u16HSync + t.u16HBp;
  const uint32_t vb = t.u16VFp + t.u16VSync + t.u16VBp;
  d[0] = static_cast<uint8_t>(p);
  d[1] = static_cast<uint8_t>(p >> 8);
  d[2] = static_cast<uint8_t>(t.u16HActive);
  d[3] = static_cast<uint8_t>(hb);
  d[4] = static_cast<uint8_t>(((t.u16HActive >> 8) << 4) | (hb >> 8));
  d[5] = static_cast<uint8_t>(t.u16VActive);
  d[6] = static_cast<uint8_t>(vb);
  d[7] = static_cast<uint8_t>(((t.u16VActive >> 8) << 4) | (vb >> 8));
  d[8] = static_cast<uint8_t>(t.u16HFp);
  d[9] = static_cast<uint8_t>(t.u16HSync);
  // Vertical front porch and sync get only 6 bits each: the low 4 bits go here and the top 2 bits
  // go into byte 11.
  d[10] = static_cast<uint8_t>(((t.u16VFp & 0x0F) << 4) | (t.u16VSync & 0x0F));
  d[11] = static_cast<uint8_t>(((t.u16HFp >> 8) << 6) | ((t.u16HSync >> 8) << 4) | ((t.u16VFp >> 4) << 2) |
                               (t.u16VSync >> 4));
  d[12] = 0x0F;  // 527 x 296 mm
  d[13] = 0x28;
  d[14] = 0x21;
  d[15] = 0;
  d[16] = 0;
  // 0x18 marks digital separate sync; bits 2 and 1 then carry the vertical and horizontal
  // polarities that TimingFromDtd reads back.
  d[17] = static_cast<uint8_t>((t.bInterlace ? 0x80 : 0) | 0x18 | (t.bVPos ? 0x04 : 0) | (t.bHPos ? 0x02 : 0));
}

// A 128-byte block is valid when all of its bytes, including the checksum, sum to 0 mod 256.
bool ChecksumOk(const uint8_t* block) {
  uint32_t sum = 0;
  for (int i = 0; i < 128; ++i) sum += block[i];
  return (sum & 0xFF) == 0;
}

void SetChecksum(uint8_t* block) {
  uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum += block[i];
  // If the bytes sum to 0x1234, the checksum is 0x100-0x34=0xCC; a low byte of 0 gives 0x100,
  // which the cast turns into 0.
  block[127] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

uint32_t VideoTiming::Rate() const {
  // The rate is computed in millihertz and then rounded: 148500 kHz over 2200x1125 gives 60000, so
  // 60, and 640x480 gives 59940, which also rounds to 60. A zero total returns 0 and avoids a
  // division by zero.
  const uint64_t frame = static_cast<uint64_t>(HTotal()) * FrameLines();
  if (frame == 0) return 0;
  const uint64_t hz1000 = static_cast<uint64_t>(u32PclkKhz) * 1000 * 1000 * (bInterlace ? 2 : 1) / frame;
  return static_cast<uint32_t>((hz1000 + 500) / 1000);
}

std::span<const VideoTiming> StandardTimings() { return TIMINGS; }

namespace {

// Reads a decimal number of 1 to 5 digits at `pos`.
bool ReadNumber(std::string_view s, size_t& pos, uint32_t* out) {
  uint32_t v = 0;
  size_t digits = 0;
  // Reading stops at the first non-digit. More than 5 digits fails, so the value stays at or below
  // 99999; with no digits the call returns false but still writes 0.
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (++digits > 5) return false;
    v = v * 10 + static_cast<uint32_t>(s[pos++] - '0');
  }
  *out = v;
  return digits > 0;
}

}  // namespace

bool ParseTimingName(std::string_view name, uint32_t* width, uint32_t* height, uint32_t* rate, bool* interlace) {
  size_t pos = 0;
  uint32_t w = 0, h = 0, r = 0;
  // Width, 'x', height, '@' and rate must follow each other exactly, with an optional trailing
  // 'i'; "1920x1080@60i" parses, while "1920x1080@60p" fails at the end check. The outputs are
  // written only on success.
  if (!ReadNumber(name, pos, &w) || pos >= name.size() || name[pos++] != 'x') return false;
  if (!ReadNumber(name, pos, &h) || pos >= name.size() || name[pos++] != '@') return false;
  if (!ReadNumber(name, pos, &r)) return false;
  bool il = false;
  if (pos < name.size() && name[pos] == 'i') {
    il = true;
    ++pos;
  }
  if (pos != name.size() || w == 0 || h == 0 || r == 0) return false;
  *width = w;
  *height = h;
  *rate = r;
  *interlace = il;
  return true;
}

std::string TimingName(const VideoTiming& t) {
  return std::to_string(t.u16HActive) + "x" + std::to_string(t.Height()) + "@" + std::to_string(t.Rate()) +
         (t.bInterlace ? "i" : "");
}

// This is the first table entry, 640x480.
const VideoTiming& SafeTiming() { return TIMINGS[0]; }

const VideoTiming* FindStandardTiming(uint32_t width, uint32_t height, uint32_t rate, bool interlace) {
  for (const VideoTiming& t : TIMINGS) {
    // Matching uses the rounded Rate(), so the 59.94 Hz 640x480 is found with rate 60. The first
    // match wins, and the pointer refers into the static table.
    if (t.u16HActive == width && t.Height() == height && t.Rate() == rate && t.bInterlace == interlace) return &t;
  }
  return nullptr;
}

EdidInfo ParseEdid(std::span<const uint8_t, 256> edid) {
  static constexpr uint8_t HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EdidInfo info;
  const uint8_t* e = edid.data();
  // Without the fixed header or a good checksum, the returned info has no descriptors or VICs
  // filled in.
  if (std::memcmp(e, HEADER, sizeof HEADER) != 0 || !ChecksumOk(e)) return info;
  info.bValid = true;
  // The four descriptor slots are at 54, 72, 90 and 108; a slot whose clock bytes are both zero is
  // a display descriptor, such as the monitor name, and is skipped.
  for (int off = 54; off <= 108; off += 18) {
    if (e[off] != 0 || e[off + 1] != 0) info.dtds.push_back(TimingFromDtd(e + off));
  }
  const uint8_t* b1 = e + 128;
  // The extension block is read only when byte 126 counts one, it carries the CTA tag 0x02 and its
  // checksum holds.
  if (e[126] == 0 || b1[0] != 0x02 || !ChecksumOk(b1)) return info;
  const uint32_t d = b1[2];
  // b1[2] is the offset where detailed timings start, so data blocks lie between 4 and it; each
  // block header holds its tag in the top 3 bits and its length in the low 5.
  if (d >= 4 && d <= 127) {
    uint32_t i = 4;
    while (i < d) {
      const uint32_t tag = b1[i] >> 5;
      const uint32_t len = b1[i] & 0x1F;
      if (i + 1 + len > d) break;
      if (tag == 2) {
        for (uint32_t k = 1; k <= len; ++k) {
          const uint8_t v = b1[i + k];
          // VICs 129-192 carry a native flag in bit 7, which is stripped here, so 0x90 becomes 16.
          info.vics.push_back(v >= 129 && v <= 192 ? static_cast<uint8_t>(v & 0x7F) : v);
        }
      } else if (tag == 3 && len >= 5 && b1[i + 1] == 0x03 && b1[i + 2] == 0x0C && b1[i + 3] == 0x00) {
        info.bHdmi = true;
      }
      i += 1 + len;
    }
    // Detailed timings are read until a zero clock appears or no full 18 bytes remain before the
    // checksum at 127.
    for (uint32_t off = d; off + 18 <= 127; off += 18) {
      if (b1[off] == 0 && b1[off + 1] == 0) break;
      info.dtds.push_back(TimingFromDtd(b1 + off));
    }
  }
  return info;
}

// A detailed timing matches on size, interlace and rounded rate, not on the exact clock, so the 10
// kHz truncation does not stop a match; otherwise either of the timing's VICs must be listed.
bool EdidOffers(const EdidInfo& info, const VideoTiming& t) {
  for (const VideoTiming& d : info.dtds) {
    if (d.u16HActive == t.u16HActive && d.Height() == t.Height() && d.bInterlace == t.bInterlace &&
        d.Rate() == t.Rate()) {
      return true;
    }
  }
  if (t.u8Vic == 0) return false;
  return std::any_of(info.vics.begin(), info.vics.end(),
                     [&t](uint8_t v) { return v == t.u8Vic || (t.u8VicAlt != 0 && v == t.u8VicAlt); });
}

std::array<uint8_t, 256> BuildEdid(const EdidLayout& layout) {
  std::array<uint8_t, 256> e{};
  uint8_t* b0 = e.data();
  static constexpr uint8_t HEAD[20] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x69, 0x8B,
                                       0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x22, 0x01, 0x03};
  std::memcpy(b0, HEAD, sizeof HEAD);
  b0[20] = 0x80;
  b0[21] = 0x35;
  b0[22] = 0x1E;
  b0[23] = 0x78;
  b0[24] = 0x0A;
  b0[35] = 0x21;  // established 640x480@60
  // The standard-timing slots are filled with 0x01 pairs, which mark them unused.
  for (int i = 38; i < 54; ++i) b0[i] = 0x01;
  // Block 0: up to three detailed timings, then the monitor name.
  size_t n = 0;
  int off = 54;
  // Only the first three timings go in block 0, and the name descriptor takes the next slot.
  // Timings from index 3 on go to the extension, so they are dropped when cta is off.
  for (; n < layout.dtds.size() && n < 3; ++n, off += 18) WriteDtd(layout.dtds[n], b0 + off);
  static constexpr uint8_t NAME[18] = {0, 0, 0, 0xFC, 0, 'h', 'w', 'm', 'o', 'd', 'e', 'l', 0x0A, ' ', ' ', ' ', ' ', ' '};
  std::memcpy(b0 + off, NAME, sizeof NAME);
  off += 18;
  for (; off <= 108; off += 18) {
    static constexpr uint8_t DUMMY[18] = {0, 0, 0, 0x10};
    std::memcpy(b0 + off, DUMMY, sizeof DUMMY);
  }
  b0[126] = layout.cta ? 1 : 0;
  SetChecksum(b0);
  if (!layout.cta) return e;

  uint8_t* b1 = e.data() + 128;
  b1[0] = 0x02;
  b1[1] = 0x03;
  b1[3] = 0x70;  // basic audio, YCbCr 4:4:4 and 4:2:2
  size_t i = 4;
  if (!layout.vics.empty()) {
    // The 5-bit length field limits the block to 31 VICs.
    const size_t cnt = std::min<size_t>(layout.vics.size(), 31);
    b1[i++] = static_cast<uint8_t>(0x40 | cnt);
    for (size_t k = 0; k < cnt; ++k) b1[i++] = layout.vics[k];
  }
  b1[i++] = 0x23;  // audio: 2-channel LPCM, 32/44.1/48 kHz, 16/20/24 bit
  b1[i++] = 0x09;
  b1[i++] = 0x07;
  b1[i++] = 0x07;
  if (layout.hdmi) {
    // 0x67 is tag 3 with length 7; the 03 0C 00 that follow are what ParseEdid tests to set bHdmi,
    // and the physical address comes next, high byte first.
    b1[i++] = 0x67;
    b1[i++] = 0x03;
    b1[i++] = 0x0C;
    b1[i++] = 0x00;
    b1[i++] = static_cast<uint8_t>(layout.pa >> 8);
    b1[i++] = static_cast<uint8_t>(layout.pa);
    b1[i++] = 0x00;
    b1[i++] = 0x21;  // 165 MHz
  }
  // The end of the data blocks becomes the offset at which the extension's detailed timings start.
  b1[2] = static_cast<uint8_t>(i);
  for (size_t k = 3; k < layout.dtds.size() && i + 18 <= 127; ++k, i += 18) WriteDtd(layout.dtds[k], b1 + i);
  SetChecksum(b1);
  return e;
}

}  // namespace hwmodels
