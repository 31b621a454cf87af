// avctl edid: filter, show and presets.
#include "edid_cmd.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "hdmi/edid.h"
#include "hdmi/edid_blocks.h"

namespace avctl {

namespace {

// Length of one EDID block; EDID_BLOCK_LEN is the two-block size, 256 bytes, as the size checks
// and messages below show.
constexpr std::size_t kBlock = 128;

// Formats printf-style into a std::string; the attribute lets the compiler check the arguments
// against the format, and vsnprintf cuts output past 511 characters.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Value of one hex digit in either case, or -1 for any other character, which ParseHex treats as a
// format error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex text: every character is printable ASCII or white space.
bool LooksLikeText(const std::string& data) {
  for (unsigned char c : data) {
    if (c == '\n' || c == '\r' || c == '\t') continue;
    if (c < 0x20 || c >= 0x7F) return false;
  }
  // Empty data counts as binary, so it reaches the size check and is reported as 0 bytes. A binary
  // EDID with the header 00 ff ... starts with a zero byte, so it never passes as text.
  return !data.empty();
}

// Appends bytes to out from hex text, a line at a time so errors can name the line. Digits are
// taken strictly in pairs, so a run without separators such as 00FFFF gives three bytes, and a
// lone digit before a separator or the line end is refused.
bool ParseHex(const std::string& data, std::vector<uint8_t>& out, std::string& error) {
  std::istringstream in(data);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      // '#' ends the useful part of the line; the rest of the line is comment.
      if (c == '#') break;
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':') {
        ++i;
        continue;
      }
      // A 0x or 0X prefix is skipped rather than read as the pair '0','x'. This test comes before
      // a pair is read, so "0x1F" yields 0x1F.
      if (c == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
        i += 2;
        continue;
      }
      const int hi = HexDigit(c);
      // The second digit must be on the same line. The message quotes the first character of the
      // pair even when only the second is bad: "00 ff zz" reports 'z', "00 ff f" reports 'f'.
      const int lo = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
      if (hi < 0 || lo < 0) {
        error = Fmt("line %d: '%c' is not a pair of hex digits", lineNo, c);
        return false;
      }
      // Caps the output at twice EDID_BLOCK_LEN, 512 bytes, so oversized text stops early; counts
      // between 256 and that cap are left for ParseEdidData's size check to refuse.
      if (out.size() >= 2 * EDID_BLOCK_LEN) {
        error = "too many bytes";
        return false;
      }
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
      i += 2;
    }
  }
  return true;
}

// Sum of the 128 bytes of one block modulo 256; a block whose checksum byte is right sums to 0.
uint8_t BlockSum(const uint8_t* block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += block[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

// --- summary ------------------------------------------------------------------------------

const std::map<int, const char*>& VicTable() {
  // Short video descriptor codes mapped to the mode names printed in the video data block summary;
  // codes missing from the map are printed as bare numbers.
  static const std::map<int, const char*> t = {
      {1, "640x480p59.94"},     {2, "720x480p59.94"},     {3, "720x480p59.94"},     {4, "1280x720p60"},
      {5, "1920x1080i60"},      {6, "1440x480i59.94"},    {7, "1440x480i59.94"},    {14, "1440x480p59.94"},
      {15, "1440x480p59.94"},   {16, "1920x1080p60"},     {17, "720x576p50"},       {18, "720x576p50"},
      {19, "1280x720p50"},      {20, "1920x1080i50"},     {21, "1440x576i50"},      {22, "1440x576i50"},
      {29, "1440x576p50"},      {30, "1440x576p50"},      {31, "1920x1080p50"},     {32, "1920x1080p24"},
      {33, "1920x1080p25"},     {34, "1920x1080p30"},     {39, "1920x1080i50"},     {40, "1920x1080i100"},
      {41, "1280x720p100"},     {46, "1920x1080i120"},    {47, "1280x720p120"},     {60, "1280x720p24"},
      {61, "1280x720p25"},      {62, "1280x720p30"},      {63, "1920x1080p120"},    {64, "1920x1080p100"},
      {93, "3840x2160p24"},     {94, "3840x2160p25"},     {95, "3840x2160p30"},     {96, "3840x2160p50"},
      {97, "3840x2160p60"},     {98, "4096x2160p24"},     {99, "4096x2160p25"},     {100, "4096x2160p30"},
      {101, "4096x2160p50"},    {102, "4096x2160p60"},    {117, "3840x2160p100"},   {118, "3840x2160p120"},
  };
  return t;
}

// Decodes an 18-byte detailed timing. The pixel clock is a little-endian count of 10 kHz, and each
// active or blanking size is 8 low bits plus a nibble of a shared byte. E.g. clock 14850 with
// 1920+280 by 1080+45 gives 148500 kHz over 2475000 pixels per frame, 60.00 Hz. A zero total gives
// 0 Hz instead of a division by zero.
std::string Dtd(const uint8_t* p) {
  const unsigned clk = (p[0] | (p[1] << 8)) * 10u;  // kHz
  const unsigned ha = p[2] | ((p[4] >> 4) << 8);
  const unsigned hb = p[3] | ((p[4] & 0x0F) << 8);
  const unsigned va = p[5] | ((p[7] >> 4) << 8);
  const unsigned vb = p[6] | ((p[7] & 0x0F) << 8);
  const bool interlaced = (p[17] & 0x80) != 0;
  const double total = static_cast<double>(ha + hb) * (va + vb);
  const double hz = total > 0 ? clk * 1000.0 / total : 0.0;
  // An interlaced timing counts lines per field, so the printed height doubles va.
  return Fmt("%ux%u%s %.2f Hz, %.2f MHz", ha, interlaced ? va * 2 : va, interlaced ? "i" : "p", hz, clk / 1000.0);
}

// Text of a display descriptor: bytes 5 to 17, ending at the first 0x0A, with unprintable bytes
// shown as '.' and trailing space padding dropped.
std::string Text(const uint8_t* p) {
  std::string s;
  for (int i = 5; i < 18 && p[i] != 0x0A; ++i) s += std::isprint(p[i]) ? static_cast<char>(p[i]) : '.';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void DescribeDescriptor(std::ostream& o, const uint8_t* p, int number, bool preferred) {
  // A nonzero pixel clock in the first two bytes marks a detailed timing; otherwise byte 3 is the
  // display descriptor tag.
  if (p[0] != 0 || p[1] != 0) {
    o << "  DTD " << number << ": " << Dtd(p) << (preferred ? " (preferred)" : "") << "\n";
    return;
  }
  switch (p[3]) {
    case 0xFC:
      o << "  Monitor name: " << Text(p) << "\n";
      break;
    case 0xFF:
      o << "  Serial number: " << Text(p) << "\n";
      break;
    case 0xFE:
      o << "  Text: " << Text(p) << "\n";
      break;
    case 0xFD:
      // Bytes 5 to 8 are the vertical and horizontal limits printed as stored; byte 9 counts 10
      // MHz steps.
      o << Fmt("  Range limits: %d-%d Hz V, %d-%d kHz H, max %d MHz\n", p[5], p[6], p[7], p[8], p[9] * 10);
      break;
    case 0x10:
      o << "  Dummy descriptor\n";
      break;
    default:
      // Tags 0x00 to 0x0F are manufacturer-defined; their payload is still shown through Text.
      if (p[3] <= 0x0F) {
        o << Fmt("  Manufacturer-defined descriptor 0x%02x: %s\n", p[3], Text(p).c_str());
      } else {
        o << Fmt("  Display descriptor 0x%02x\n", p[3]);
      }
  }
}

void DescribeBase(std::ostream& o, const uint8_t* b) {
  o << "Block 0: base EDID\n";
  // A wrong header is reported but decoding goes on, so the summary also works on damaged data.
  if (!CheckEdidHead(b)) o << "  Header: wrong (not 00 ff ff ff ff ff ff 00)\n";
  // Manufacturer ID: a big-endian 16-bit word of three 5-bit letters where 1 means 'A' ('@' + 1);
  // e.g. 26, 12, 11 give ZLK.
  const unsigned id = (b[8] << 8) | b[9];
  const char mfg[4] = {static_cast<char>('@' + ((id >> 10) & 0x1F)), static_cast<char>('@' + ((id >> 5) & 0x1F)),
                       static_cast<char>('@' + (id & 0x1F)), 0};
  o << Fmt("  Manufacturer: %s, product 0x%04x, serial %u\n", mfg, b[10] | (b[11] << 8),
           static_cast<unsigned>(b[12] | (b[13] << 8) | (b[14] << 16) | (static_cast<unsigned>(b[15]) << 24)));
  // Week and version bytes are printed as stored; the year byte counts from 1990.
  o << Fmt("  Made: week %d of %d; EDID %d.%d\n", b[16], 1990 + b[17], b[18], b[19]);
  o << Fmt("  %s input, screen %d x %d cm\n", (b[20] & 0x80) ? "Digital" : "Analog", b[21], b[22]);
  static const char* kEst[17] = {"720x400@70",  "720x400@88",   "640x480@60",  "640x480@67",  "640x480@72",
                                 "640x480@75",  "800x600@56",   "800x600@60",  "800x600@72",  "800x600@75",
                                 "832x624@75",  "1024x768i@87", "1024x768@60", "1024x768@70", "1024x768@75",
                                 "1280x1024@75", "1152x870@75"};
  std::string est;
  for (int i = 0; i < 17; ++i) {
    // The 17 established timings are the bits of bytes 35 and 36 and the top bit of 37, most
    // significant bit first, in table order.
    const int byte = 35 + i / 8, bit = 7 - i % 8;
    if (b[byte] & (1 << bit)) est += std::string(est.empty() ? "" : ", ") + kEst[i];
  }
  o << "  Established timings: " << (est.empty() ? "none" : est) << "\n";
  std::string std;
  for (int i = 38; i < 54; i += 2) {
    // Eight two-byte standard timings at 38 to 53; the pair 01 01 or a zero first byte marks an
    // unused slot.
    if ((b[i] == 0x01 && b[i + 1] == 0x01) || b[i] == 0x00) continue;
    // Width is (byte + 31) * 8; the top two bits of the second byte pick 16:10, 4:3, 5:4 or 16:9
    // for the height, and its low six bits are added to 60 Hz. E.g. D1 C0 gives 1920x1080@60.
    const int h = (b[i] + 31) * 8;
    const int a = b[i + 1] >> 6;
    const int v = a == 0 ? h * 10 / 16 : a == 1 ? h * 3 / 4 : a == 2 ? h * 4 / 5 : h * 9 / 16;
    std += Fmt("%s%dx%d@%d", std.empty() ? "" : ", ", h, v, (b[i + 1] & 0x3F) + 60);
  }
  o << "  Standard timings: " << (std.empty() ? "none" : std) << "\n";
  // Four 18-byte descriptors at 54, 72, 90 and 108; only the first is marked preferred, and only
  // when it is a timing.
  for (int i = 0; i < 4; ++i) DescribeDescriptor(o, b + 54 + 18 * i, i + 1, i == 0 && (b[54] || b[55]));
  o << Fmt("  Extension blocks: %d\n", b[126]);
}

// Prints each 3-byte short audio descriptor, ignoring bytes left after the last full triple. Byte
// 0 holds the format in bits 6..3 and channels minus one in bits 2..0. Byte 1 is the rate mask.
// Byte 2 is the LPCM bit-depth mask or, for formats 2 to 8, the maximum rate in 8 kbit/s steps.
// E.g. 15 07 50 reads as AC-3, 6 channels, 32/44.1/48 kHz, max 640 kbit/s.
void DescribeAudio(std::ostream& o, const uint8_t* p, int len) {
  static const char* kFormats[16] = {"reserved", "LPCM",   "AC-3",      "MPEG-1",   "MP3",    "MPEG-2",
                                     "AAC LC",   "DTS",    "ATRAC",     "DSD",      "E-AC-3", "DTS-HD",
                                     "MAT (Dolby TrueHD)", "DST", "WMA Pro", "extended"};
  static const char* kRates[7] = {"32", "44.1", "48", "88.2", "96", "176.4", "192"};
  for (int i = 0; i + 3 <= len; i += 3) {
    const int fmt = (p[i] >> 3) & 0x0F;
    std::string rates;
    for (int r = 0; r < 7; ++r) {
      if (p[i + 1] & (1 << r)) rates += std::string(rates.empty() ? "" : "/") + kRates[r];
    }
    o << Fmt("    Audio: %s, %d channels, %s kHz", kFormats[fmt], (p[i] & 7) + 1, rates.c_str());
    if (fmt == 1) {
      std::string bits;
      static const char* kBits[3] = {"16", "20", "24"};
      for (int s = 0; s < 3; ++s) {
        if (p[i + 2] & (1 << s)) bits += std::string(bits.empty() ? "" : "/") + kBits[s];
      }
      o << ", " << bits << " bit";
    } else if (fmt >= 2 && fmt <= 8) {
      o << Fmt(", max %d kbit/s", p[i + 2] * 8);
    }
    o << "\n";
  }
}

// The block starts with a 3-byte little-endian OUI, printed most significant byte first for
// unknown vendors. The 0x000C03 block has a physical address as four nibbles, then flags and a
// TMDS limit in 5 MHz steps. The 0xC45DD8 block has a version and a limit in the same steps. Each
// field is printed only when the block is long enough to hold it.
void DescribeVendor(std::ostream& o, const uint8_t* p, int len) {
  if (len < 3) {
    o << "    Vendor-specific block (too short)\n";
    return;
  }
  const unsigned oui = p[0] | (p[1] << 8) | (p[2] << 16);
  if (oui == 0x000C03) {
    o << "    HDMI vendor block";
    if (len >= 5) o << Fmt(": physical address %d.%d.%d.%d", p[3] >> 4, p[3] & 0xF, p[4] >> 4, p[4] & 0xF);
    if (len >= 6) o << Fmt(", flags 0x%02x", p[5]);
    if (len >= 7) o << Fmt(", max TMDS %d MHz", p[6] * 5);
    o << Fmt(" (length %d)\n", len);
  } else if (oui == 0xC45DD8) {
    o << "    HDMI Forum block";
    if (len >= 5) o << Fmt(": version %d, max TMDS %d MHz", p[3], p[4] * 5);
    o << Fmt(" (length %d)\n", len);
  } else {
    o << Fmt("    Vendor-specific block, OUI %02X-%02X-%02X (length %d)\n", p[2], p[1], p[0], len);
  }
}

void DescribeExtended(std::ostream& o, const uint8_t* p, int len) {
  if (len < 1) {
    o << "    Extended block (empty)\n";
    return;
  }
  // Extended blocks carry their real tag in the first payload byte.
  const uint8_t ext = p[0];
  switch (ext) {
    case 0:
      o << "    Video capability block\n";
      break;
    case 1: {
      // Blocks shorter than four bytes get OUI 0, which matches neither known value.
      const unsigned oui = len >= 4 ? (p[1] | (p[2] << 8) | (p[3] << 16)) : 0;
      if (oui == 0x00D046) {
        o << "    Dolby Vision block\n";
      } else if (oui == 0x90848B) {
        o << "    HDR10+ block\n";
      } else {
        o << "    Vendor-specific video block\n";
      }
      break;
    }
    case 5:
      o << "    Colorimetry block\n";
      break;
    case 6: {
      std::string eotf;
      static const char* kEotf[4] = {"SDR", "HDR", "SMPTE ST 2084", "HLG"};
      // Bits 0 to 3 of the byte after the extended tag flag EOTFs in table order, and the len >= 2
      // guard keeps a one-byte block from reading past its end. E.g. 0x0D names SDR, SMPTE ST 2084
      // and HLG.
      for (int i = 0; i < 4 && len >= 2; ++i) {
        if (p[1] & (1 << i)) eotf += std::string(eotf.empty() ? "" : ", ") + kEotf[i];
      }
      o << "    HDR static metadata block: " << (eotf.empty() ? "no EOTF" : eotf) << "\n";
      break;
    }
    case 7:
      o << "    HDR dynamic metadata block\n";
      break;
    case 14: {
      o << "    YCbCr 4:2:0 video block: VICs";
      for (int i = 1; i < len; ++i) o << " " << static_cast<int>(p[i]);
      o << "\n";
      break;
    }
    case 15:
      o << "    YCbCr 4:2:0 capability map block\n";
      break;
    case 0x79:
      o << "    HDMI Forum sink capability block\n";
      break;
    default:
      o << Fmt("    Extended block, tag %d (length %d)\n", ext, len);
  }
}

void DescribeCta(std::ostream& o, const uint8_t* e) {
  o << "Block 1: ";
  // Only an extension with tag 0x02 is decoded; any other tag gets one line.
  if (e[0] != 0x02) {
    o << Fmt("extension tag 0x%02x (not CTA-861)\n", e[0]);
    return;
  }
  // Byte 2 is the offset of the first detailed timing and so the end of the data block area. 0
  // means neither is present, 1 to 3 would overlap the 4-byte header, and values over 127 point
  // past the checksum byte.
  const int d = e[2];
  o << Fmt("CTA-861 revision %d, flags 0x%02x, timings at offset %d\n", e[1], e[3], d);
  if (d != 0 && d < 4) o << "  Offset of the timings is invalid\n";
  if (d > 127) o << "  Offset of the timings lies past the block\n";
  o << "  Data blocks:\n";
  // The cursor walks the data blocks in the area; Tag, Len and Payload give the current one.
  EDID_CtaCursor c(e);
  for (; c.Valid(); c.Next()) {
    const int tag = c.Tag(), len = c.Len();
    const uint8_t* p = c.Payload();
    switch (tag) {
      case 1:
        DescribeAudio(o, p, len);
        break;
      case 2: {
        o << "    Video:";
        for (int i = 0; i < len; ++i) {
          int vic = p[i];
          bool native = false;
          // Values 129 to 192 flag a native mode with bit 7 and carry the code in the low 7 bits;
          // larger values are codes in their own right. E.g. 0x90 reads as 16, native.
          if ((vic & 0x80) && vic <= 192) {
            native = true;
            vic &= 0x7F;
          }
          const auto it = VicTable().find(vic);
          o << " " << vic;
          if (it != VicTable().end()) o << " (" << it->second << (native ? ", native" : "") << ")";
          else if (native) o << " (native)";
          if (i + 1 < len) o << ",";
        }
        o << "\n";
        break;
      }
      case 3:
        DescribeVendor(o, p, len);
        break;
      case 4:
        // Prints the first speaker allocation byte; a zero-length block prints 0x00.
        o << Fmt("    Speakers: 0x%02x%s\n", len >= 1 ? p[0] : 0, len >= 1 && p[0] == 0x01 ? " (front left/right)" : "");
        break;
      case 7:
        DescribeExtended(o, p, len);
        break;
      default:
        o << Fmt("    Data block, tag %d (length %d)\n", tag, len);
    }
  }
  // The walk stops short of the end of the area only at a block that does not fit in it.
  if (c.Offset() < EDID_CtaDataEnd(e)) {
    o << Fmt("    Block at offset %d runs past the data block area (damaged)\n", c.Offset());
  }
  int n = 0;
  // Detailed timings follow from offset d in 18-byte steps, stopping at a zero pixel clock or
  // where one would reach the checksum byte at 127; none are read when d is below 4.
  for (int s = d; d >= 4 && s + 18 <= 127; s += 18) {
    if (e[s] == 0 && e[s + 1] == 0) break;
    o << "  DTD " << ++n << ": " << Dtd(e + s) << "\n";
  }
}

}  // namespace

// The text or binary form is chosen by content, not by file name. Binary input over 512 bytes is
// refused at once. Any other wrong size, text or binary, fails the final check with its byte
// count, e.g. "384 bytes".
bool ParseEdidData(const std::string& data, std::vector<uint8_t>& edid, std::string& error) {
  // Cleared so bytes from an earlier call never mix with this one; after a failure it may hold a
  // partial result.
  edid.clear();
  if (LooksLikeText(data)) {
    if (!ParseHex(data, edid, error)) return false;
  } else {
    if (data.size() > 2 * EDID_BLOCK_LEN) {
      error = Fmt("%zu bytes: only a base block and one extension (256 bytes) are supported", data.size());
      return false;
    }
    edid.assign(data.begin(), data.end());
  }
  if (edid.size() != kBlock && edid.size() != EDID_BLOCK_LEN) {
    error = Fmt("%zu bytes: an EDID has 128 or 256 bytes", edid.size());
    return false;
  }
  return true;
}

bool LoadEdidFile(const std::string& path, std::vector<uint8_t>& edid, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Files over 64 KiB are refused before parsing.
  if (data.size() > 64 * 1024) {
    error = "file too large for an EDID";
    return false;
  }
  if (!ParseEdidData(data, edid, error)) {
    // The path is prefixed so callers can print the error as it is.
    error = path + ": " + error;
    return false;
  }
  return true;
}

// The checks run in a fixed order and the first failure sets the message: size, header, a lone
// block that announces extensions, the block 0 checksum, then the block 1 checksum.
bool CheckEdid(const std::vector<uint8_t>& edid, std::string& error) {
  if (edid.size() != kBlock && edid.size() != EDID_BLOCK_LEN) {
    error = "an EDID has 128 or 256 bytes";
    return false;
  }
  if (!CheckEdidHead(edid.data())) {
    error = "header is not 00 ff ff ff ff ff ff 00";
    return false;
  }
  if (edid.size() == kBlock && edid[126] != 0) {
    error = Fmt("block 0 announces %d extension blocks but the file has none", edid[126]);
    return false;
  }
  if (BlockSum(edid.data()) != 0) {
    error = "checksum of block 0 is wrong";
    return false;
  }
  // Block 1 is checked only when block 0 announces an extension, so a 256-byte file with an unused
  // second block passes whatever that block holds.
  if (edid.size() == EDID_BLOCK_LEN && edid[126] != 0 && BlockSum(edid.data() + kBlock) != 0) {
    error = "checksum of block 1 is wrong";
    return false;
  }
  return true;
}

std::vector<uint8_t> FilterEdid(const std::vector<uint8_t>& edid) {
  // EDID_Filte4k works in place on the whole 256-byte buffer, so a one-block input gets an
  // all-zero second block. The result is cut back to the input's size.
  uint8_t buf[EDID_BLOCK_LEN] = {};
  std::memcpy(buf, edid.data(), std::min(edid.size(), EDID_BLOCK_LEN));
  EDID_Filte4k(buf);
  return std::vector<uint8_t>(buf, buf + (edid.size() == kBlock ? kBlock : EDID_BLOCK_LEN));
}

std::string DescribeEdid(const std::vector<uint8_t>& edid) {
  std::ostringstream o;
  // Too-short input returns one line instead of reading past the vector.
  if (edid.size() < kBlock) return "too short for an EDID\n";
  DescribeBase(o, edid.data());
  // EDID_Extension gives the first extension block, or null when there is none; block 1 and its
  // checksum are described only then.
  const uint8_t* ext = EDID_Extension(edid.data(), edid.size(), 0);
  const bool hasExt = ext != nullptr;
  if (hasExt) DescribeCta(o, ext);
  const uint8_t s0 = BlockSum(edid.data());
  // Prints the stored checksum byte and whether the block's sum is 0.
  o << Fmt("Checksum block 0: 0x%02x (%s)\n", edid[127], s0 == 0 ? "right" : "wrong");
  if (hasExt) {
    const uint8_t s1 = BlockSum(edid.data() + kBlock);
    o << Fmt("Checksum block 1: 0x%02x (%s)\n", edid[255], s1 == 0 ? "right" : "wrong");
  }
  return o.str();
}

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::ostream& err) {
  // trunc replaces an existing file. close() runs before the stream state is tested, so a failure
  // while flushing on close is reported too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    err << "avctl edid: cannot write " << path << "\n";
    return false;
  }
  return true;
}

// A preset as a file: one block when it has no extension.
std::vector<uint8_t> AsFile(const uint8_t* edid) {
  // A preset is written as one block when byte 126 announces no extension, else as both blocks.
  return std::vector<uint8_t>(edid, edid + (edid[126] == 0 ? kBlock : EDID_BLOCK_LEN));
}

// Exit codes for every command: 2 for usage, 1 for a failure, 0 on success. The EDID must pass
// CheckEdid before filtering, so OUT is never written for a refused input.
int CmdFilter(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 2) {
    err << "usage: avctl edid filter IN OUT\n";
    return 2;
  }
  std::vector<uint8_t> edid;
  std::string error;
  if (!LoadEdidFile(a[0], edid, error)) {
    err << "avctl edid filter: " << error << "\n";
    return 1;
  }
  if (!CheckEdid(edid, error)) {
    err << "avctl edid filter: " << a[0] << ": " << error << " (the encoder refuses such an EDID)\n";
    return 1;
  }
  if (!WriteFile(a[1], FilterEdid(edid), err)) return 1;
  out << "filtered EDID written to " << a[1] << "\n";
  return 0;
}

// There is no CheckEdid here, so show also describes damaged EDIDs.
int CmdShow(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 1) {
    err << "usage: avctl edid show FILE\n";
    return 2;
  }
  std::vector<uint8_t> edid;
  std::string error;
  if (!LoadEdidFile(a[0], edid, error)) {
    err << "avctl edid show: " << error << "\n";
    return 1;
  }
  out << DescribeEdid(edid);
  return 0;
}

int CmdPresets(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 1) {
    err << "usage: avctl edid presets DIR\n";
    return 2;
  }
  std::error_code ec;
  // An existing directory is not an error; only a failure to create it sets ec.
  std::filesystem::create_directories(a[0], ec);
  if (ec) {
    err << "avctl edid presets: cannot create " << a[0] << ": " << ec.message() << "\n";
    return 1;
  }
  // Writes preset0.bin onward, then default.bin. A write failure stops the command and leaves the
  // files already written.
  for (int i = 0; i < EDID_PRESET_NUM; ++i) {
    const std::string path = a[0] + "/preset" + std::to_string(i) + ".bin";
    if (!WriteFile(path, AsFile(Edid_4600M_Lib[i]), err)) return 1;
    out << path << ": " << g_edid_str[i] << "\n";
  }
  const std::string path = a[0] + "/default.bin";
  if (!WriteFile(path, AsFile(Default_Edid_Block), err)) return 1;
  out << path << ": receiver default EDID\n";
  return 0;
}

// One subcommand: its word, its argument synopsis and help for the usage text, and the function
// run on the words after it.
struct Sub {
  const char* name;
  const char* args;
  const char* help;
  int (*run)(const std::vector<std::string>&, std::ostream&, std::ostream&);
};
const Sub kSubs[] = {
    {"filter", "IN OUT", "run the encoder's EDID filter chain on IN, write the result to OUT", CmdFilter},
    {"show", "FILE", "print a readable summary of an EDID", CmdShow},
    {"presets", "DIR", "write the six built-in presets and the default EDID to DIR", CmdPresets},
};

}  // namespace

// Dispatches on the first word and passes the rest. An empty or unknown word prints the usage
// table to err and returns 2.
int EdidCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    for (const Sub& s : kSubs) {
      if (args[0] == s.name) return s.run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    }
  }
  err << "usage: avctl edid COMMAND\n";
  for (const Sub& s : kSubs) err << Fmt("  %-8s %-7s %s\n", s.name, s.args, s.help);
  err << "IN and FILE may be binary or hex text.\n";
  return 2;
}

}  // namespace avctl
