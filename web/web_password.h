// The web account's password as the configuration file and the device keep it: never the
// password itself, a salted PBKDF2-HMAC-SHA256 key in one text of at most 63 characters
// (the width of the setting):
//
//   pbkdf2$<iterations>$<salt: 16 hexadecimal digits>$<key: 32 hexadecimal digits>
//
// Any other stored text is a password kept in the clear by an older firmware (or written by
// hand); the device converts it at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t MAIN_PASSWORD_ITERATIONS = 10000;

// The stored form of `clear` with a new random salt ("" if no random bytes could be had).
std::string MAIN_Password_Hash(std::string_view clear, uint32_t iterations = MAIN_PASSWORD_ITERATIONS);
// True when `stored` is in the hashed form above (well formed, iterations 1 to 999999).
bool MAIN_Password_IsHashed(std::string_view stored);
// True when `clear` is the password that `stored` keeps. A stored text that is not hashed is
// compared as a clear password. The comparison takes the same time wherever the texts differ.
bool MAIN_Password_Check(std::string_view stored, std::string_view clear);
