// Helpers for the EDID tests: building EDIDs block by block and reading them back.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hdmi/edid.h"

namespace edidtest {

using Edid = std::array<uint8_t, EDID_BLOCK_LEN>;
using Bytes = std::vector<uint8_t>;

// A detailed timing descriptor with the given pixel clock (10 kHz units) and active size.
inline Bytes Dtd(uint16_t clk, unsigned ha, unsigned va) {
  Bytes b(18, 0);
  b[0] = clk & 0xFF;
  b[1] = clk >> 8;
  b[2] = ha & 0xFF;
  b[3] = 0x18;
  b[4] = static_cast<uint8_t>(((ha >> 8) << 4) | 0x01);
  b[5] = va & 0xFF;
  b[6] = 0x2D;
  b[7] = static_cast<uint8_t>((va >> 8) << 4);
  b[17] = 0x1E;
  return b;
}

inline void FixChecksums(Edid& e) {
  unsigned s = 0;
  for (int i = 0; i < 127; ++i) s += e[i];
  e[127] = static_cast<uint8_t>(0x100 - (s & 0xFF));
  s = 0;
  for (int i = 128; i < 255; ++i) s += e[i];
  e[255] = static_cast<uint8_t>(0x100 - (s & 0xFF));
}

inline bool BlockSumZero(const uint8_t* b) {
  unsigned s = 0;
  for (int i = 0; i < 128; ++i) s += b[i];
  return (s & 0xFF) == 0;
}

// Block 0 of preset 0 (with the given first two timings) and a CTA-861 extension made of
// `blocks` followed by `dtds`.
inline Edid Build(const std::vector<Bytes>& blocks, const std::vector<Bytes>& dtds = {},
                  const Bytes& dtd1 = {}, const Bytes& dtd2 = {}) {
  Edid e{};
  std::copy(Edid_4600M_Lib[0], Edid_4600M_Lib[0] + 128, e.begin());
  if (!dtd1.empty()) std::copy(dtd1.begin(), dtd1.end(), e.begin() + 54);
  if (!dtd2.empty()) std::copy(dtd2.begin(), dtd2.end(), e.begin() + 72);
  e[126] = 1;
  std::size_t o = 132;
  for (const Bytes& b : blocks) {
    for (uint8_t x : b) e[o++] = x;
  }
  e[128] = 0x02;
  e[129] = 0x03;
  e[130] = static_cast<uint8_t>(o - 128);
  e[131] = 0xF0;
  for (const Bytes& d : dtds) {
    for (uint8_t x : d) e[o++] = x;
  }
  FixChecksums(e);
  return e;
}

struct Block {
  int offset;
  uint8_t tag;
  int len;
  Bytes bytes;  // header and payload
};

// The data blocks of the extension as their headers chain them (stops at a damaged one).
inline std::vector<Block> Blocks(const Edid& e) {
  std::vector<Block> out;
  const int end = 128 + e[130];
  for (int o = 132; o < end && o < 255;) {
    const int len = e[o] & 0x1F;
    if (o + 1 + len > end) break;
    out.push_back({o, static_cast<uint8_t>(e[o] >> 5), len, Bytes(e.begin() + o, e.begin() + o + 1 + len)});
    o += 1 + len;
  }
  return out;
}

// Filler data blocks (tag 3, an unknown OUI) adding up to exactly n bytes (n >= 4 or 0).
inline std::vector<Bytes> Filler(int n) {
  std::vector<Bytes> out;
  while (n > 0) {
    int take = n > 32 ? 32 : n;
    if (n - take > 0 && n - take < 4) take -= 4;
    Bytes b(static_cast<std::size_t>(take), 0x5A);
    b[0] = static_cast<uint8_t>(0x60 | (take - 1));
    b[1] = 0x01;
    b[2] = 0x00;
    b[3] = 0x00;
    out.push_back(b);
    n -= take;
  }
  return out;
}

// A hex fixture of tests/data/edid ('#' comments).
inline Edid LoadFixture(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/data/edid" / name;
  std::ifstream in(path);
  Edid e{};
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w && n < e.size()) e[n++] = static_cast<uint8_t>(std::stoul(w, nullptr, 16));
  }
  return e;
}

}  // namespace edidtest
