// The coded units (NAL units) of the encoders' H.264 and H.265 streams: one table of the unit
// types the device knows, what each one is, and the type the stream publisher carries it as.
// The virtual board's encoder, the media pipeline's publisher adapter, the publisher and its
// packetizers all read unit types through this header; nothing else parses a unit header.
#pragma once

#include <cstddef>
#include <cstdint>

// Video codec of an encoded frame, as the encoder channel that produced it says. The codes are
// the publisher's (1 H.264, 2 H.265).
enum VIDEO_CODEC_E : uint32_t {
  VIDEO_CODEC_NONE = 0,
  VIDEO_CODEC_H264 = 1,
  VIDEO_CODEC_H265 = 2,
};

// What a unit is.
enum VIDEO_UNIT_KIND_E : uint8_t {
  VIDEO_UNIT_OTHER = 0,    // not carried (end of sequence, reserved, data partitions, ...)
  VIDEO_UNIT_PICTURE,      // a slice of a picture that is not a key picture
  VIDEO_UNIT_KEY_PICTURE,  // a slice of a key picture (IDR; H.265 IDR and CRA)
  VIDEO_UNIT_VPS,          // parameter sets (VPS: H.265 only)
  VIDEO_UNIT_SPS,
  VIDEO_UNIT_PPS,
  VIDEO_UNIT_SEI,          // supplemental information (H.265: prefix and suffix)
  VIDEO_UNIT_DELIMITER,    // access unit delimiter
  VIDEO_UNIT_FILLER,       // filler data
};

// The unit type in the first byte(s) of a unit's header (after the start code).
inline uint32_t VideoUnit_Type(uint32_t codec, const uint8_t* header) {
  return codec == VIDEO_CODEC_H265 ? static_cast<uint32_t>((header[0] >> 1) & 0x3F)
                                   : static_cast<uint32_t>(header[0] & 0x1F);
}

inline VIDEO_UNIT_KIND_E VideoUnit_Kind(uint32_t codec, uint32_t type) {
  if (codec == VIDEO_CODEC_H265) {
    if (type == 19 || type == 20 || type == 21) return VIDEO_UNIT_KEY_PICTURE;
    if (type < 32) return VIDEO_UNIT_PICTURE;
    switch (type) {
      case 32: return VIDEO_UNIT_VPS;
      case 33: return VIDEO_UNIT_SPS;
      case 34: return VIDEO_UNIT_PPS;
      case 35: return VIDEO_UNIT_DELIMITER;
      case 38: return VIDEO_UNIT_FILLER;
      case 39:
      case 40: return VIDEO_UNIT_SEI;
      default: return VIDEO_UNIT_OTHER;
    }
  }
  if (codec != VIDEO_CODEC_H264) return VIDEO_UNIT_OTHER;
  switch (type) {
    case 1: return VIDEO_UNIT_PICTURE;
    case 5: return VIDEO_UNIT_KEY_PICTURE;
    case 6: return VIDEO_UNIT_SEI;
    case 7: return VIDEO_UNIT_SPS;
    case 8: return VIDEO_UNIT_PPS;
    case 9: return VIDEO_UNIT_DELIMITER;
    case 12: return VIDEO_UNIT_FILLER;
    default: return VIDEO_UNIT_OTHER;
  }
}

inline bool VideoUnit_IsParamSet(VIDEO_UNIT_KIND_E k) {
  return k == VIDEO_UNIT_VPS || k == VIDEO_UNIT_SPS || k == VIDEO_UNIT_PPS;
}

inline bool VideoUnit_IsPicture(VIDEO_UNIT_KIND_E k) {
  return k == VIDEO_UNIT_PICTURE || k == VIDEO_UNIT_KEY_PICTURE;
}

// Part of a key frame: its parameter sets and its slices.
inline bool VideoUnit_IsKey(VIDEO_UNIT_KIND_E k) {
  return k == VIDEO_UNIT_KEY_PICTURE || VideoUnit_IsParamSet(k);
}

// The first unit of a key frame (VPS for H.265, else SPS): a new player starts here.
inline bool VideoUnit_OpensKeyFrame(VIDEO_UNIT_KIND_E k) {
  return k == VIDEO_UNIT_VPS || k == VIDEO_UNIT_SPS;
}

// Informational units the SoC's encoder does not emit (encoder banners, delimiters).
inline bool VideoUnit_IsInformational(VIDEO_UNIT_KIND_E k) {
  return k == VIDEO_UNIT_SEI || k == VIDEO_UNIT_DELIMITER;
}

// The unit type the publisher carries an encoder unit as; false for units it does not carry
// (filler data, delimiters). The H.265 picture types map to the two the publisher knows (19 a
// key picture, 1 any other), both SEI kinds to the prefix SEI.
inline bool VideoUnit_Published(uint32_t codec, uint32_t type, uint32_t* published) {
  const VIDEO_UNIT_KIND_E k = VideoUnit_Kind(codec, type);
  const bool h265 = codec == VIDEO_CODEC_H265;
  switch (k) {
    case VIDEO_UNIT_PICTURE: *published = 1; return true;
    case VIDEO_UNIT_KEY_PICTURE: *published = h265 ? 19 : 5; return true;
    case VIDEO_UNIT_SEI: *published = h265 ? 39 : 6; return true;
    case VIDEO_UNIT_VPS:
    case VIDEO_UNIT_SPS:
    case VIDEO_UNIT_PPS: *published = type; return true;
    default: return false;
  }
}

// Length of the start code (00 00 01 or 00 00 00 01) at p, 0 when there is none.
inline size_t VideoUnit_StartCodeLen(const uint8_t* p, size_t len) {
  if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}
