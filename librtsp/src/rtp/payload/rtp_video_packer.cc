// H.264 (RFC 6184, packetization mode 1) and H.265 (RFC 7798) payload encoders.
#include <cstddef>

#include "platform/video_unit.h"
#include "rtp/payload/rtp_packer_common.h"

namespace {

// Strips the start code and the trailing zero bytes; false when there is no start code.
bool NalBody(const uint8_t*& p, int& len) {
  // Leaves p and len on the NAL header and its payload; a negative len counts as empty, and a body
  // of only zeros ends with len 0, which both callers reject.
  const std::size_t sc = VideoUnit_StartCodeLen(p, len < 0 ? 0 : static_cast<std::size_t>(len));
  if (sc == 0) return false;
  p += sc;
  len -= static_cast<int>(sc);
  while (len > 0 && p[len - 1] == 0) --len;
  return true;
}

int H264Input(void* enc, const void* data, int bytes, uint64_t time) {
  auto* e = static_cast<rtppack::Encoder*>(enc);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int len = bytes;
  if (p == nullptr || !NalBody(p, len) || len < 1) return 0;
  const auto type = static_cast<uint8_t>(VideoUnit_Type(VIDEO_CODEC_H264, p));
  // Only single NAL unit types are sent; aggregation and fragmentation types such as 24 and 28
  // return 0 without a packet.
  if (type < 1 || type > 23) return 0;
  rtppack::Stamp(e, time);
  // A NAL of exactly packetSize bytes is fragmented: at 1450, 1449 bytes go whole and 1450 bytes
  // become FU-A pieces of 1448 and 1.
  if (len < e->packetSize) return rtppack::Emit(e, true, nullptr, 0, p, len, time);
  // FU-A: the NAL header travels in the FU indicator and header only.
  const int chunk = e->packetSize - 2;
  if (chunk <= 0) return 0;
  // The FU indicator keeps the F and NRI bits with type 28 and the FU header holds the start bit
  // and the type, so the NAL header byte itself is skipped; left is at least chunk+1, so there are
  // always two or more fragments.
  uint8_t fu[2] = {static_cast<uint8_t>((p[0] & 0xE0) | 28), static_cast<uint8_t>(0x80 | type)};
  const uint8_t* body = p + 1;
  int left = len - 1;
  while (left > 0) {
    const bool last = left <= chunk;
    const int n = last ? left : chunk;
    if (last) fu[1] = static_cast<uint8_t>((fu[1] & 0x7F) | 0x40);
    if (rtppack::Emit(e, last, fu, 2, body, n, time) != 0) return RTP_ENOMEM;
    fu[1] &= 0x7F;  // start bit only on the first fragment
    body += n;
    left -= n;
  }
  return 0;
}

int H265Input(void* enc, const void* data, int bytes, uint64_t time) {
  auto* e = static_cast<rtppack::Encoder*>(enc);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int len = bytes;
  if (p == nullptr || !NalBody(p, len) || len < 2) return 0;
  const auto type = static_cast<uint8_t>(VideoUnit_Type(VIDEO_CODEC_H265, p));
  rtppack::Stamp(e, time);
  if (len < e->packetSize) return rtppack::Emit(e, true, nullptr, 0, p, len, time);
  const int chunk = e->packetSize - 3;
  if (chunk <= 0) return 0;
  // Payload header of type 49 with layer 0 and TID 1, then start bit and type; the 2-byte NAL
  // header is skipped. 4000 bytes at 1450 go as 1447, 1447 and 1104.
  uint8_t fu[3] = {0x62, 0x01, static_cast<uint8_t>(0x80 | type)};
  const uint8_t* body = p + 2;
  int left = len - 2;
  while (left > 0) {
    const bool last = left <= chunk;
    const int n = last ? left : chunk;
    if (last) fu[2] = static_cast<uint8_t>((fu[2] & 0x7F) | 0x40);
    if (rtppack::Emit(e, last, fu, 3, body, n, time) != 0) return RTP_ENOMEM;
    fu[2] &= 0x7F;
    body += n;
    left -= n;
  }
  return 0;
}

}  // namespace

const RTP_PAYLOAD_ENCODER_S* rtp_h264_packer() {
  RTPPACK_TABLE(H264Input);
}
const RTP_PAYLOAD_ENCODER_S* rtp_h265_packer() {
  RTPPACK_TABLE(H265Input);
}
