// Virtual-board extras of the media SDK stand-in: counters and the picture time stamp, for
// tests and benchmarks. The device's own code never uses this header.
#pragma once

#include <cstdint>

namespace misim {

struct VencStats {
  uint64_t u64Received;     // pictures accepted into the encoder's input
  uint64_t u64Encoded;      // pictures encoded into streams
  uint64_t u64DroppedInput; // pictures dropped because the encoder was still busy
  uint64_t u64DroppedOutput;// pictures dropped because all stream slots were taken
};
struct CaptureStats {
  uint64_t u64Captured;     // pictures produced by the video input
  uint64_t u64Late;         // picture times missed because capture fell behind
};

// Counters of an encoder channel since its creation; false when it does not exist.
bool GetVencStats(uint32_t chn, VencStats* stats);
// Counters of the video input since the channel port was enabled.
bool GetCaptureStats(CaptureStats* stats);
// Number of SDK calls made so far (any unit).
uint64_t CallCount();

// How the H.264/H.265 channels produce their pictures (see mi_sim_venc.cc): kLive encodes
// every picture; kReplay encodes one GOP per setting and picture size, then replays it with
// live time stamps; kAuto (the start value) is kReplay in a device that boardsim started
// (ENCODER_ROOT set) unless the file below, under the board root, holds the word "live", and
// kLive elsewhere (unit tests, benchmarks). A channel reads the
// mode when it meets a new setting.
enum class VencMode { kAuto, kLive, kReplay };
inline constexpr const char* kVencModeFile = "/.boardsim/venc_mode";
void SetVencMode(VencMode mode);
// Forgets every recorded GOP.
void ClearVencReplayCache();
// True while the channel replays a recorded GOP (false when encoding live or recording).
bool VencReplaying(uint32_t chn);

// Every captured picture carries its capture time (microseconds, CLOCK_MONOTONIC) in its top
// rows: 64 cells in two rows of 32, each W/32 wide and H/24 high, light for 1, dark for 0,
// most significant bit first: the low 48 bits of the time, then a 16-bit check word. The
// cells scale with the picture, so the stamp survives the scaler and lossy compression and
// can be read back from a decoded picture of any size. ReadStamp fails on a bad check word.
void WriteStamp(uint8_t* y, int stride, int width, int height, uint64_t us);
bool ReadStamp(const uint8_t* y, int stride, int width, int height, uint64_t* us);

// --- audio -------------------------------------------------------------------------------------
// The virtual HDMI source's audio, as the board announces it: a text file under the board
// root with the lines "rate=R" (32000, 44100 or 48000; default 48000) and optionally
// "wav=PATH" (a 16-bit PCM WAV file played in a loop instead of the tone). The audio input
// re-reads it whenever it changes.
inline constexpr const char* kHdmiAudioFile = "/.boardsim/hdmi_audio";
// The generators: HDMI source tone and analog input tone, left and right.
inline constexpr double kHdmiToneLeftHz = 1000.0;
inline constexpr double kHdmiToneRightHz = 2500.0;
inline constexpr double kHdmiToneAmplitude = 0.5;
inline constexpr double kAnalogToneLeftHz = 600.0;
inline constexpr double kAnalogToneRightHz = 3750.0;
inline constexpr double kAnalogToneAmplitude = 0.25;
// Frames the audio output was given; frames the audio input handed out and dropped (full port).
uint64_t AoFrameCount();
uint64_t AiFramesDelivered();
uint64_t AiFramesDropped();

// Current time on the clock the stamps and stream PTS use.
uint64_t NowUs();

}  // namespace misim
