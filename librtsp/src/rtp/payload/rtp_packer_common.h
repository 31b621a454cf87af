// State and helpers shared by the payload encoders.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "rtp/rtp_payload.h"

namespace rtppack {

struct Encoder {
  const RTP_PACKET_HANDLER_S* handler;
  void* ctx;
  int packetSize;  // largest RTP payload, header excluded
  uint32_t ssrc;
  uint32_t timestamp;
  uint32_t clock;
  uint16_t seq;
  uint8_t payload;
  // RTP time of a track is counted from an anchor (the first unit, or the last unit whose
  // distance did not match whole units): ticks since it, so rounding never accumulates.
  bool anchored;
  uint64_t anchorUs;
  uint32_t anchorTs;
  uint64_t lastUs;
};

// Sets the timestamp of the unit at `us`. `unitTicks` (0 when unknown) is the fixed length of
// one unit on the RTP clock (1024 samples for AAC): a unit that follows the previous one by a
// few whole units (within a quarter unit) advances by exactly that many units' ticks, so the
// sample count rules and the capture clock's jitter does not reach the stream.
inline void Stamp(Encoder* e, uint64_t us, uint32_t unitTicks = 0) {
  if (!e->anchored || us < e->lastUs) {
    e->anchored = true;
    e->anchorUs = us;
    e->anchorTs = rtp_timestamp(us, e->clock);
    e->timestamp = e->anchorTs;
    e->lastUs = us;
    return;
  }
  if (unitTicks == 0) {
    e->timestamp = e->anchorTs + rtp_timestamp(us - e->anchorUs, e->clock);
    e->lastUs = us;
    return;
  }
  const uint64_t ticks = rtp_timestamp(us - e->lastUs, e->clock);
  const uint64_t units = (ticks + unitTicks / 2) / unitTicks;
  const uint64_t whole = units * unitTicks;
  const uint64_t off = ticks > whole ? ticks - whole : whole - ticks;
  e->timestamp += static_cast<uint32_t>(units >= 1 && units <= 8 && off <= unitTicks / 4 ? whole : ticks);
  e->anchorUs = us;
  e->anchorTs = e->timestamp;
  e->lastUs = us;
}

inline void* Create(uint32_t ssrc, uint16_t seq, uint8_t payload, uint32_t clock, const RTP_PACKET_HANDLER_S* handler,
                    void* ctx) {
  Encoder* e = new (std::nothrow) Encoder{handler, ctx, RTP_DEFAULT_PACKET_SIZE, ssrc, 0, clock, seq, payload, false, 0, 0, 0};
  return e;
}
inline void Destroy(void* p) {
  delete static_cast<Encoder*>(p);
}
inline void GetInfo(void* p, uint16_t* seq, uint32_t* ts) {
  const Encoder* e = static_cast<const Encoder*>(p);
  *seq = e->seq;
  *ts = e->timestamp;
}
inline int GetPacketSize(void* p) {
  return static_cast<Encoder*>(p)->packetSize;
}
inline void SetPacketSize(void* p, int bytes) {
  static_cast<Encoder*>(p)->packetSize = bytes;
}

// Writes the 12-byte header and advances the sequence number.
inline void WriteHeader(Encoder* e, uint8_t* p, bool marker) {
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (e->payload & 0x7F));
  p[2] = static_cast<uint8_t>(e->seq >> 8);
  p[3] = static_cast<uint8_t>(e->seq);
  p[4] = static_cast<uint8_t>(e->timestamp >> 24);
  p[5] = static_cast<uint8_t>(e->timestamp >> 16);
  p[6] = static_cast<uint8_t>(e->timestamp >> 8);
  p[7] = static_cast<uint8_t>(e->timestamp);
  p[8] = static_cast<uint8_t>(e->ssrc >> 24);
  p[9] = static_cast<uint8_t>(e->ssrc >> 16);
  p[10] = static_cast<uint8_t>(e->ssrc >> 8);
  p[11] = static_cast<uint8_t>(e->ssrc);
  ++e->seq;
}

// Hands one packet to the handler: header and `prefix` bytes as its head, then `len` bytes of
// the unit at `data` as its body. 0 or RTP_ENOMEM.
inline int Emit(Encoder* e, bool marker, const uint8_t* prefix, int prefixLen, const uint8_t* data, int len,
                uint64_t time) {
  if (prefixLen > RTP_MAX_HEAD - RTP_FIXED_HEADER) return RTP_ENOMEM;
  uint8_t head[RTP_MAX_HEAD];
  WriteHeader(e, head, marker);
  if (prefixLen > 0) std::memcpy(head + RTP_FIXED_HEADER, prefix, static_cast<size_t>(prefixLen));
  return e->handler->packet(e->ctx, head, RTP_FIXED_HEADER + prefixLen, data, len, time) == RTP_ENOMEM ? RTP_ENOMEM
                                                                                                      : 0;
}

#define RTPPACK_TABLE(inputFn)                                                                                   \
  static const RTP_PAYLOAD_ENCODER_S kTable = {rtppack::Create, rtppack::Destroy,       rtppack::GetInfo,        \
                                               inputFn,         rtppack::GetPacketSize, rtppack::SetPacketSize}; \
  return &kTable

}  // namespace rtppack
