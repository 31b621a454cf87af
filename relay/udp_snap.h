// The UDP snapshot service (port 6888): a datagram containing "ss get snap!" is answered with
// the current JPEG snapshot, its first 128 bytes encrypted with AES-128-CBC.
//
// Reply (little-endian u32 fields): 00 00 FE FE, E = 144, total length 12 + E + (N - 128),
// the 144 encrypted bytes, then the picture's bytes 128 .. N - 1.
#pragma once

#include <cstdint>
#include <vector>

#include "Protocol/protocol_aes.h"

constexpr uint32_t UDP_SNAP_PORT = 6888;
constexpr uint32_t UDP_SNAP_FILE_MAX = 262144;
constexpr uint32_t UDP_SNAP_RECV_MAX = 2047;
constexpr uint32_t UDP_SNAP_ENC_HEAD = 128;
constexpr uint32_t UDP_SNAP_DGRAM_MAX = 65507;

// True when the datagram's bytes contain the request text (searched by length).
bool Snap_IsRequest(const uint8_t* data, uint32_t len);
// Builds the reply for a picture of `len` bytes. Empty when the picture has 128 bytes or fewer
// or the encryption fails.
std::vector<uint8_t> Snap_BuildReply(const AES_KEY_S& key, const uint8_t* pic, uint32_t len);

// Starts "UDPServer" on port `port` (0: 6888). 0, or the thread error.
int32_t MAIN_UDPServer_Start(uint32_t port = 0);
// Stops and joins the service (tests; on the device it runs for good).
void MAIN_UDPServer_Stop();
