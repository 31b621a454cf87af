/*
 * Turns up to three characters of text into segment codes for three digits and packs them into a
 * fixed 15-byte frame whose last byte makes all bytes sum to zero modulo 256. Digits index the
 * code table directly, and other characters are looked up from the eleventh entry on. A point
 * either takes a digit of its own or is merged into the digit before it.
 */
#include "panel/display_frame.h"

#include <cstddef>
#include <mutex>

#include "core/log.h"

namespace {

// Character map in lookup order; the digits come first.
struct LcdChar {
  char c;
  uint8_t code;
};
constexpr LcdChar kLcdMap[] = {
    {'0', 0x81}, {'1', 0xF3}, {'2', 0x49}, {'3', 0x61}, {'4', 0x33}, {'5', 0x25}, {'6', 0x05},
    {'7', 0xF1}, {'8', 0x01}, {'9', 0x21}, {'C', 0x8D}, {'L', 0x8F}, {'E', 0x0D}, {'F', 0x1D},
    {'H', 0x13}, {'n', 0x57}, {'N', 0x91}, {'b', 0x07}, {'e', 0x09}, {'r', 0x5F}, {'s', 0x25},
    {'t', 0x0F}, {'A', 0x11}, {'I', 0x9F}, {'P', 0x19}, {'d', 0x43}, {'-', 0x7F}, {'.', 0xFE},
    {' ', 0xFF},
};
constexpr uint8_t kBlank = 0xFF;
constexpr uint8_t kPoint = 0xFE;
constexpr int32_t kDigits = 3;

std::once_flag s_mapLenOnce;

}  // namespace

int32_t NumLcd_FUNCTION(const char* text, uint8_t parameter, uint8_t frame[LCD_FRAME_LEN]) {
  if (text == nullptr || frame == nullptr) return -1;
  // Logs the table length once per process, counting entries up to and including the space.
  std::call_once(s_mapLenOnce, [] {
    int32_t len = 0;
    for (const LcdChar& e : kLcdMap) {
      ++len;
      if (e.c == ' ') break;
    }
    MAIN_LOG("[%s]: NumLcdMapLen=%d\n", len);
  });
  uint8_t codes[kDigits] = {kBlank, kBlank, kBlank};
  int32_t pos = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      // pos keeps counting past three, so characters after the third are read but never written,
      // and later points are ignored.
      if (pos < kDigits) codes[pos] = kLcdMap[c - '0'].code;
      ++pos;
    } else if (c == '.') {
      if (pos == 0) {
        codes[pos++] = kPoint;
      } else if (pos <= kDigits && codes[pos - 1] == kPoint) {
        if (pos < kDigits) codes[pos] = kPoint;
        ++pos;
      } else if (pos <= kDigits) {
        // A point after a character clears bit 0 of that digit's code; for "192." the 0x49 of the
        // last digit becomes 0x48.
        codes[pos - 1] &= 0xFE;
      }
    } else {
      uint8_t code = kBlank;
      for (size_t i = 10; i < sizeof kLcdMap / sizeof kLcdMap[0]; ++i) {
        if (kLcdMap[i].c == c) {
          code = kLcdMap[i].code;
          break;
        }
      }
      if (pos < kDigits) codes[pos] = code;
      ++pos;
    }
  }
  frame[0] = 0x00;
  frame[1] = 0x00;
  frame[2] = 0xFF;
  frame[3] = 0xFE;
  frame[4] = codes[0];
  frame[5] = codes[1];
  frame[6] = codes[2];
  frame[7] = 0x08;
  for (int i = 8; i <= 13; ++i) frame[i] = parameter;
  uint8_t sum = 0;
  for (int i = 0; i <= 13; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  // Two's complement of the running sum: if bytes 0 to 13 sum to 0x37, this byte is 0xC9 and the
  // total wraps to 0.
  frame[14] = static_cast<uint8_t>(-sum);
  return 0;
}
