// What the device's encoders take, per stream: every path that sets stream parameters (control
// protocol, web, avctl before it sends) checks values against these before anything is stored
// or applied. Header only, so tools can check without the device code.
#pragma once

#include <cstdint>
#include <cstring>

struct MEDIA_STREAM_LIMITS_S {
  uint32_t u32MinBitrate, u32MaxBitrate;  // kbit/s
  uint32_t u32MinFps, u32MaxFps;          // pictures per second; the GOP follows it (one I frame a second)
  uint32_t u32MinWidth, u32MaxWidth;      // even sizes only (sub stream; the main size follows the input)
  uint32_t u32MinHeight, u32MaxHeight;
};

// Main: the web's free bit-rate entry (1024..20480 kbit/s), at most 60 pictures a second (a
// higher stored rate is cut to 60 at the next video start), the input sizes the device encodes.
inline constexpr MEDIA_STREAM_LIMITS_S MEDIA_MAIN_LIMITS{1024, 20480, 1, 60, 256, 1920, 128, 1200};
// Sub: 256..2048 kbit/s, 320..960 x 180..540 even.
inline constexpr MEDIA_STREAM_LIMITS_S MEDIA_SUB_LIMITS{256, 2048, 1, 60, 320, 960, 180, 540};

// Audio bit rate (bit/s) and sample rates a stream setting may carry; 0 is an unset rate and
// 48001 the "no audio" rate that reads report while nothing is captured.
inline constexpr uint32_t MEDIA_MAX_AUDIO_BITRATE = 320000;
inline constexpr uint32_t MEDIA_AUDIO_FREQS[] = {0, 32000, 44100, 48000, 48001};

// The settable fields of one stream, named as the control protocol names them.
enum MEDIA_ENC_FIELD_E : int32_t {
  MEDIA_FIELD_NONE = 0,
  MEDIA_FIELD_ENCTYPE,       // stored coding: 0 H.264, 1 H.265
  MEDIA_FIELD_FPS,
  MEDIA_FIELD_RATECONTROL,   // 1 CBR, 2 VBR
  MEDIA_FIELD_BITRATE,
  MEDIA_FIELD_WIDTH,
  MEDIA_FIELD_HEIGHT,
  MEDIA_FIELD_AUDIOINPUT,    // 1 HDMI, 2 external (main stream)
  MEDIA_FIELD_AUDIOCODEC,    // 0 PCM, 1 AAC
  MEDIA_FIELD_AUDIOFREQ,
  MEDIA_FIELD_AUDIOBITRATE,
  MEDIA_FIELD_AUDIOENABLE,   // 0, 1
};

inline const char* MEDIA_EncFieldName(MEDIA_ENC_FIELD_E f) {
  switch (f) {
    case MEDIA_FIELD_ENCTYPE: return "enctype";
    case MEDIA_FIELD_FPS: return "fps";
    case MEDIA_FIELD_RATECONTROL: return "ratecontrol";
    case MEDIA_FIELD_BITRATE: return "bitrate";
    case MEDIA_FIELD_WIDTH: return "width";
    case MEDIA_FIELD_HEIGHT: return "height";
    case MEDIA_FIELD_AUDIOINPUT: return "audioinput";
    case MEDIA_FIELD_AUDIOCODEC: return "audiocodec";
    case MEDIA_FIELD_AUDIOFREQ: return "audiofreq";
    case MEDIA_FIELD_AUDIOBITRATE: return "audiobitrate";
    case MEDIA_FIELD_AUDIOENABLE: return "audioenable";
    case MEDIA_FIELD_NONE: break;
  }
  return "";
}

inline MEDIA_ENC_FIELD_E MEDIA_EncFieldByName(const char* name) {
  for (int32_t f = MEDIA_FIELD_ENCTYPE; f <= MEDIA_FIELD_AUDIOENABLE; ++f) {
    if (std::strcmp(name, MEDIA_EncFieldName(static_cast<MEDIA_ENC_FIELD_E>(f))) == 0) {
      return static_cast<MEDIA_ENC_FIELD_E>(f);
    }
  }
  return MEDIA_FIELD_NONE;
}

// Smallest and largest value of a field (the audio rate is one of MEDIA_AUDIO_FREQS within
// them). Fields a stream does not act on (the sub stream's size is its own; the main size and
// the sub stream's audio input follow other rules) have no bound and report false.
inline bool MEDIA_EncFieldRange(bool bSub, MEDIA_ENC_FIELD_E f, int64_t* pMin, int64_t* pMax) {
  const MEDIA_STREAM_LIMITS_S& l = bSub ? MEDIA_SUB_LIMITS : MEDIA_MAIN_LIMITS;
  int64_t lo = 0, hi = 1;
  switch (f) {
    case MEDIA_FIELD_ENCTYPE: case MEDIA_FIELD_AUDIOCODEC: case MEDIA_FIELD_AUDIOENABLE: break;
    case MEDIA_FIELD_RATECONTROL: lo = 1; hi = 2; break;
    case MEDIA_FIELD_FPS: lo = l.u32MinFps; hi = l.u32MaxFps; break;
    case MEDIA_FIELD_BITRATE: lo = l.u32MinBitrate; hi = l.u32MaxBitrate; break;
    case MEDIA_FIELD_WIDTH:
      if (!bSub) return false;
      lo = l.u32MinWidth; hi = l.u32MaxWidth;
      break;
    case MEDIA_FIELD_HEIGHT:
      if (!bSub) return false;
      lo = l.u32MinHeight; hi = l.u32MaxHeight;
      break;
    case MEDIA_FIELD_AUDIOINPUT:
      if (bSub) return false;
      lo = 1; hi = 2;
      break;
    case MEDIA_FIELD_AUDIOFREQ: lo = 0; hi = 48001; break;
    case MEDIA_FIELD_AUDIOBITRATE: lo = 0; hi = MEDIA_MAX_AUDIO_BITRATE; break;
    case MEDIA_FIELD_NONE: return false;
  }
  *pMin = lo;
  *pMax = hi;
  return true;
}

// Whether one value of a field is one the device takes.
inline bool MEDIA_EncValueAllowed(bool bSub, MEDIA_ENC_FIELD_E f, int64_t v) {
  int64_t lo = 0, hi = 0;
  if (!MEDIA_EncFieldRange(bSub, f, &lo, &hi)) return true;
  if (v < lo || v > hi) return false;
  if ((f == MEDIA_FIELD_WIDTH || f == MEDIA_FIELD_HEIGHT) && v % 2 != 0) return false;
  if (f == MEDIA_FIELD_AUDIOFREQ) {
    for (uint32_t r : MEDIA_AUDIO_FREQS) {
      if (v == r) return true;
    }
    return false;
  }
  return true;
}
