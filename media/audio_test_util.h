// Helpers of the audio tests: the board's GPIO value files, tone detection and an AAC-LC
// decoder for what the encoder produced.
#pragma once

#include <fdk-aac/aacdecoder_lib.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/media.h"
#include "support/test_support.h"

namespace audiotest {

// Creates /sys/class/gpio/gpioN/value (exported pins) under the test's board root.
inline void MakePins(const testsupport::TempBoardRoot& root, std::initializer_list<int> pins) {
  for (int pin : pins) {
    const std::string dir = root.Host("/sys/class/gpio/gpio" + std::to_string(pin));
    std::filesystem::create_directories(dir);
    testsupport::WriteFile(dir + "/value", "0\n");
  }
}

inline int ReadPin(const testsupport::TempBoardRoot& root, int pin) {
  const std::string v = testsupport::ReadFile(root.Host("/sys/class/gpio/gpio" + std::to_string(pin) + "/value"));
  return v.empty() ? -1 : std::atoi(v.c_str());
}

// Power of one frequency in a block of samples (Goertzel), normalised by the block length.
inline double Power(const std::vector<double>& x, double hz, double rate) {
  const double w = 2.0 * M_PI * hz / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return p / (static_cast<double>(x.size()) * x.size());
}

// One channel of interleaved stereo samples.
inline std::vector<double> Channel(const std::vector<int16_t>& inter, int ch) {
  std::vector<double> out;
  for (size_t i = static_cast<size_t>(ch); i < inter.size(); i += 2) out.push_back(inter[i]);
  return out;
}

// The strongest of the candidate frequencies in x.
inline double Peak(const std::vector<double>& x, const std::vector<double>& candidates, double rate) {
  double best = -1, bestHz = 0;
  for (double hz : candidates) {
    const double p = Power(x, hz, rate);
    if (p > best) {
      best = p;
      bestHz = hz;
    }
  }
  return bestHz;
}

// AAC-LC decoder: ADTS frames (adts true) or raw access units with the given config bytes.
class AacDecoder {
 public:
  explicit AacDecoder(bool adts, std::vector<uint8_t> asc = {}) {
    h_ = aacDecoder_Open(adts ? TT_MP4_ADTS : TT_MP4_RAW, 1);
    if (!adts && h_ != nullptr) {
      UCHAR* conf[] = {asc.data()};
      UINT len[] = {static_cast<UINT>(asc.size())};
      aacDecoder_ConfigRaw(h_, conf, len);
    }
  }
  ~AacDecoder() {
    if (h_ != nullptr) aacDecoder_Close(h_);
  }
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;
  // Decodes one frame and appends its PCM; false on a decoder error.
  bool Decode(const uint8_t* data, size_t len, std::vector<int16_t>* pcm) {
    if (h_ == nullptr) return false;
    UCHAR* in[] = {const_cast<UCHAR*>(data)};
    UINT size[] = {static_cast<UINT>(len)};
    UINT valid = size[0];
    if (aacDecoder_Fill(h_, in, size, &valid) != AAC_DEC_OK) return false;
    std::vector<INT_PCM> out(8 * 2048);
    const AAC_DECODER_ERROR e = aacDecoder_DecodeFrame(h_, out.data(), static_cast<INT>(out.size()), 0);
    if (e == AAC_DEC_NOT_ENOUGH_BITS) return true;
    if (e != AAC_DEC_OK) return false;
    const CStreamInfo* info = aacDecoder_GetStreamInfo(h_);
    channels = info->numChannels;
    rate = info->sampleRate;
    aot = info->aot;
    pcm->insert(pcm->end(), out.begin(), out.begin() + info->frameSize * info->numChannels);
    return true;
  }
  int channels = 0;
  int rate = 0;
  int aot = 0;

 private:
  HANDLE_AACDECODER h_ = nullptr;
};

// MAIN_Media_Start once per test process: the audio output and the encoder are opened once,
// as on the device. The result of that one start.
inline int32_t StartMediaOnce(MEDIA_ATTR_S* m) {
  static const int32_t s_started = MAIN_Media_Start(m);
  return s_started;
}

// Polls until the predicate holds or the time-out passes (generous for a loaded machine).
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace audiotest
