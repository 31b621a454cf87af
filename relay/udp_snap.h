// The UDP snapshot service (port 6888): a datagram containing "ss get snap!" is answered with
// the current JPEG snapshot, its first 128 bytes encrypted with AES-128-CBC.
//
// Reply (little-endian u32 fields): 00 00 FE FE, E = 144, total length 12 + E + (N - 128),
// the 144 encrypted bytes, then the picture's bytes 128 .. N - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/snap_aes.h"

constexpr uint32_t UDP_SNAP_PORT = 6888;
constexpr uint32_t UDP_SNAP_FILE_MAX = 262144;
constexpr uint32_t UDP_SNAP_RECV_MAX = 2047;
constexpr uint32_t UDP_SNAP_ENC_HEAD = 128;
constexpr uint32_t UDP_SNAP_DGRAM_MAX = 65507;

// Who is answered: a sender on the device's own subnet (the interface's address and mask at the
// time; an unaddressed interface answers nobody), at most UDP_SNAP_SENDER_BURST replies at once
// and UDP_SNAP_SENDER_PER_S a second after that per sender, and UDP_SNAP_TOTAL_BURST /
// UDP_SNAP_TOTAL_PER_S for everyone together. The sender table is bounded (the sender heard
// longest ago gives its entry up). Whatever is refused gets no answer.
constexpr uint32_t UDP_SNAP_SENDER_BURST = 4;
constexpr uint32_t UDP_SNAP_SENDER_PER_S = 2;
constexpr uint32_t UDP_SNAP_TOTAL_BURST = 20;
constexpr uint32_t UDP_SNAP_TOTAL_PER_S = 20;
constexpr uint32_t UDP_SNAP_SENDERS = 64;

// True when `sender` is a host of the subnet of `addr`/`mask` (all in network order): not the
// subnet's own or broadcast address, and never when the interface has no address.
bool Snap_OnSubnet(uint32_t sender, uint32_t addr, uint32_t mask);

// Per-sender and overall reply budgets (token buckets, times in ms).
class SnapRateLimit {
 public:
  // True when a reply to `sender` is within the budgets; `charge` takes it from them.
  bool Allow(uint32_t sender, int64_t nowMs, bool charge = true);
  std::size_t Senders() const { return senders_.size(); }

 private:
  struct Bucket {
    uint32_t sender = 0;
    double tokens = 0;
    int64_t lastMs = 0;
  };
  static void Refill(Bucket* b, int64_t nowMs, double perS, double burst);
  std::vector<Bucket> senders_;
  Bucket total_{0, UDP_SNAP_TOTAL_BURST, -1};
};

// True when the datagram's bytes contain the request text (searched by length).
bool Snap_IsRequest(const uint8_t* data, uint32_t len);
// Builds the reply for a picture of `len` bytes. Empty when the picture has 128 bytes or fewer
// or the encryption fails.
std::vector<uint8_t> Snap_BuildReply(const AES_KEY_S& key, const uint8_t* pic, uint32_t len);

// Starts "UDPServer" on port `port` (0: 6888), answering the subnet of `ifname`. 0, or the
// thread error.
int32_t MAIN_UDPServer_Start(uint32_t port = 0, const char* ifname = "eth0");
// Stops and joins the service (tests; on the device it runs for good).
void MAIN_UDPServer_Stop();
