// AES-128-CBC with PKCS#7 padding for the UDP snapshot reply.
//
// The key and the initial vector are an installation setting shared with the peers that ask
// for snapshots: the board file /etc/snapkey holds them as two lines "key=HEX32" and "iv=HEX32".
// When the file is missing it is created (mode 0600) with the built-in default values, so a
// device and its peers agree out of the box and an installation can change both sides.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t AES_BLOCK = 16;

struct AES_KEY_S {
  uint8_t au8Key[16];
  uint8_t au8Iv[16];
};

// The built-in default key and IV (16 printable characters each).
AES_KEY_S Aes_DefaultKey();
// Reads the key file at `path` (a board path such as "/etc/snapkey"), creating it with the
// defaults when it does not exist. A file that cannot be parsed is logged and left alone; the
// defaults are used. Returns 0 when the file's values (or the newly written defaults) are used.
int32_t Aes_LoadKeyFile(const char* path, AES_KEY_S* out);
// Text of a key file for these values ("key=...\niv=...\n").
std::string Aes_KeyFileText(const AES_KEY_S& k);
// Parses a key file's text; false when either line is missing or not 32 hexadecimal digits.
bool Aes_ParseKeyFile(const std::string& text, AES_KEY_S* out);
// 16 bytes from 32 hexadecimal digits; false otherwise.
bool Aes_ParseHex16(const std::string& hex, uint8_t out[16]);

// Bytes `aes_128_cbc_enc` writes for `length` input bytes (always 1 to 16 bytes of padding).
inline uint32_t Aes_PaddedLen(uint32_t length) { return (length / AES_BLOCK + 1) * AES_BLOCK; }

// Pads a copy of `data` with PKCS#7 and encrypts it with AES-128-CBC into `out`, which must
// hold Aes_PaddedLen(length) bytes (`outCap`). The caller's data is never written. Every call
// starts from the key's IV. Returns the padded length, or -1 (library refusal, short `out`).
int32_t aes_128_cbc_enc(const AES_KEY_S& key, uint8_t* out, uint32_t outCap, const uint8_t* data, uint32_t length);
// The reverse (peers; tests): decrypts and strips a valid padding. The plain length, or -1.
int32_t aes_128_cbc_dec(const AES_KEY_S& key, uint8_t* out, uint32_t outCap, const uint8_t* data, uint32_t length);
