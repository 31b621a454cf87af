// RTP payload encoders (RFC 3550 header plus one payload format each).
//
// An encoder hands each packet to its handler as two parts: the head it built (the RTP header
// and the payload format's own bytes) and the body, a slice of the unit it was given, so the
// unit itself is never copied by the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

struct RTP_PACKET_HANDLER_S {
  // One packet: `head` (at most RTP_MAX_HEAD bytes, valid during the call) and `body` (valid
  // until the encoder's `input` returns); `time` is the unit's media time in microseconds.
  // RTP_ENOMEM when the packet could not be taken: the encoder stops the unit there.
  int (*packet)(void* ctx, const uint8_t* head, int headBytes, const uint8_t* body, int bodyBytes, uint64_t time);
};

struct RTP_PAYLOAD_ENCODER_S {
  void* (*create)(uint32_t ssrc, uint16_t seq, uint8_t payload, uint32_t clock, const RTP_PACKET_HANDLER_S* handler,
                  void* ctx);
  void (*destroy)(void* encoder);
  // The sequence number the next packet carries and the RTP timestamp of the last unit.
  void (*get_info)(void* encoder, uint16_t* seq, uint32_t* timestamp);
  // `time_us` is the unit's media time in microseconds (monotonic, from the capture clock).
  // 0, or RTP_ENOMEM when the handler could not take a packet.
  int (*input)(void* encoder, const void* data, int bytes, uint64_t time_us);
  int (*get_packet_size)(void* encoder);
  void (*set_packet_size)(void* encoder, int bytes);
};

constexpr int RTP_FIXED_HEADER = 12;
constexpr int RTP_MAX_HEAD = RTP_FIXED_HEADER + 4;  // header and the longest payload-format prefix
constexpr int RTP_DEFAULT_PACKET_SIZE = 1450;
constexpr int RTP_ENOMEM = 12;

const RTP_PAYLOAD_ENCODER_S* rtp_h264_packer();
const RTP_PAYLOAD_ENCODER_S* rtp_h265_packer();
const RTP_PAYLOAD_ENCODER_S* rtp_aac_packer();
const RTP_PAYLOAD_ENCODER_S* rtp_g711_packer();
const RTP_PAYLOAD_ENCODER_S* rtp_pcm_packer();
const RTP_PAYLOAD_ENCODER_S* rtp_l16_packer();

// RTP timestamp of media time `time_us` for `clock` Hz, rounded to the nearest tick, modulo
// 2^32. Whole seconds and the rest are scaled apart, so no media time overflows.
inline uint32_t rtp_timestamp(uint64_t time_us, uint32_t clock) {
  const uint64_t sec = time_us / 1000000u;
  const uint64_t rest = time_us % 1000000u;
  return static_cast<uint32_t>(sec * clock + (rest * clock + 500000u) / 1000000u);
}
