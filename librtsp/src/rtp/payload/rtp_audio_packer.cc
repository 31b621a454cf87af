// Audio payload encoders: AAC (RFC 3640 AAC-hbr), G.711 and L16 (RFC 3551), and the device's
// own PCM format (payload type 108).
#include "rtp/payload/rtp_packer_common.h"

namespace {

// Strips a CRC-less ADTS header and sends the frame behind a 4-byte AU header section; a frame too
// long for one packet is cut into packetSize-4 byte pieces that all repeat that same header, and
// only the last piece has the marker.
int AacInput(void* enc, const void* data, int bytes, uint64_t time) {
  auto* e = static_cast<rtppack::Encoder*>(enc);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int len = bytes;
  if (p == nullptr || len <= 0) return 0;
  // ADTS without CRC: its 7-byte header is not part of the RTP payload.
  if (len > 7 && p[0] == 0xFF && (p[1] & 0x01)) {
    p += 7;
    len -= 7;
  }
  rtppack::Stamp(e, time, 1024);  // one AAC-LC frame is 1024 samples
  // AU-headers-length of 16 bits, then the 13-bit AU-size (the whole frame after stripping) and a
  // zero 3-bit index: a 10-byte frame gives 00 10 00 50.
  const uint8_t hdr[4] = {0x00, 0x10, static_cast<uint8_t>((len >> 5) & 0xFF), static_cast<uint8_t>((len & 0x1F) << 3)};
  const int chunk = e->packetSize - 4;
  if (chunk <= 0) return 0;
  // A remainder of exactly one chunk is left to the final Emit so it carries the marker: 3000
  // bytes at packetSize 1440 go as 1436, 1436 and 128.
  while (len >= chunk) {
    if (len == chunk) break;
    if (rtppack::Emit(e, false, hdr, 4, p, chunk, time) != 0) return RTP_ENOMEM;
    p += chunk;
    len -= chunk;
  }
  return rtppack::Emit(e, true, hdr, 4, p, len, time);
}

int G711Input(void* enc, const void* data, int bytes, uint64_t time) {
  auto* e = static_cast<rtppack::Encoder*>(enc);
  if (data == nullptr || bytes <= 0) return 0;
  rtppack::Stamp(e, time);
  // Frames larger than one packet are split so that none exceeds the packet size.
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int len = bytes;
  // Strictly greater, so a frame of exactly packetSize goes as one marked packet; 3000 bytes at
  // 1440 give 1440, 1440 and 120.
  while (len > e->packetSize) {
    if (rtppack::Emit(e, false, nullptr, 0, p, e->packetSize, time) != 0) return RTP_ENOMEM;
    p += e->packetSize;
    len -= e->packetSize;
  }
  return rtppack::Emit(e, true, nullptr, 0, p, len, time);
}

int L16Input(void* enc, const void* data, int bytes, uint64_t time) {
  auto* e = static_cast<rtppack::Encoder*>(enc);
  if (data == nullptr || bytes <= 0 || e->packetSize <= 0) return 0;
  rtppack::Stamp(e, time);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int len = bytes;
  // A whole multiple of packetSize ends inside the loop with the marker on its last full packet,
  // so no empty packet follows: 2880 bytes at 1440 give two packets.
  while (len >= e->packetSize) {
    const bool last = len == e->packetSize;
    if (rtppack::Emit(e, last, nullptr, 0, p, e->packetSize, time) != 0) return RTP_ENOMEM;
    p += e->packetSize;
    len -= e->packetSize;
    if (last) return 0;
  }
  return rtppack::Emit(e, true, nullptr, 0, p, len, time);
}

int PcmInput(void* enc, const void* data, int bytes, uint64_t time) {
  auto* e = static_cast<rtppack::Encoder*>(enc);
  if (data == nullptr || bytes <= 0) return 0;
  const int chunk = e->packetSize - 4;
  if (chunk <= 0) return 0;
  rtppack::Stamp(e, time);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Prefix is 0x00, a position flag and the whole unit length as a big-endian 16-bit value; every
  // packet sets the marker.
  uint8_t hdr[4] = {0x00, 0x90, static_cast<uint8_t>((bytes >> 8) & 0xFF), static_cast<uint8_t>(bytes & 0xFF)};
  if (bytes < chunk) return rtppack::Emit(e, true, hdr, 4, p, bytes, time);
  int left = bytes;
  bool first = true;
  while (left > 0) {
    const int n = left < chunk ? left : chunk;
    const bool last = left <= chunk;
    // Flags are 0x10 first, 0x40 middle and 0x80 last; shorter than a chunk is sent above as 0x90,
    // both bits. 4096 bytes at chunk 1436 give 1436, 1436 and 1224.
    hdr[1] = last ? 0x80 : (first ? 0x10 : 0x40);
    if (rtppack::Emit(e, true, hdr, 4, p, n, time) != 0) return RTP_ENOMEM;
    first = false;
    p += n;
    left -= n;
  }
  return 0;
}

}  // namespace

const RTP_PAYLOAD_ENCODER_S* rtp_aac_packer() {
  RTPPACK_TABLE(AacInput);
}
const RTP_PAYLOAD_ENCODER_S* rtp_g711_packer() {
  RTPPACK_TABLE(G711Input);
}
const RTP_PAYLOAD_ENCODER_S* rtp_l16_packer() {
  RTPPACK_TABLE(L16Input);
}
const RTP_PAYLOAD_ENCODER_S* rtp_pcm_packer() {
  RTPPACK_TABLE(PcmInput);
}
