// Bytes as lower-case hexadecimal text (two digits a byte): tokens, salts and keys as the
// device and its CGI program store them.
#pragma once

#include <cstddef>
#include <string>

inline std::string MAIN_Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
