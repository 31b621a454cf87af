// Small helpers of the streaming library: base64, NTP and RFC 822 time, bounded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtsputil {

// RFC 4648 base64 with "=" padding.
std::string Base64Encode(const uint8_t* data, std::size_t len);

// Current wall-clock time as a 64-bit NTP value: seconds since 1900 in the high word,
// fraction in the low word.
uint64_t NtpNow();

// Wall-clock time in microseconds since the Unix epoch.
uint64_t WallMicros();

// Monotonic time in milliseconds.
uint64_t MonoMillis();
// Monotonic clock in microseconds.
uint64_t MonoMicros();

// "%s, %02d %s %04d %02d:%02d:%02d GMT" of the current UTC time.
std::string Rfc822Date();

// Case-insensitive comparison of two ASCII texts.
bool EqualNoCase(std::string_view a, std::string_view b);

// Leading and trailing spaces and tabs removed.
std::string_view Trim(std::string_view s);

}  // namespace rtsputil
