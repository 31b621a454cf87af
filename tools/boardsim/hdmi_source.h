// The HDMI input of the virtual board: the receiver's register model served on the board's
// I2C bus 1, its reset line (GPIO 12), and the virtual HDMI source plugged into it.
//
// Every source request, from the command line (`run --source`) or the control socket
// (`source ...`), is parsed here by ParseSourceWords, so a new part of the source (audio, ...)
// is added in one place.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/hwmodels/gsv2002_model.h"
#include "tools/hwmodels/i2c_server.h"
#include "tools/hwmodels/it6616_model.h"

namespace boardsim {

struct SourceRequest {
  bool plug = false;  // false: unplug
  uint32_t width = 0, height = 0, rate = 0;
  bool interlace = false;
  bool hdcp = false;
  bool ignoreEdid = false;  // "force": the source sends the timing whatever the EDID offers
  int audioRate = 0;  // "audio RATE": only the rate of the source's audio changes (32000, 44100, 48000)
};

// Words after "source": {"plug", "1920x1080@60", ["hdcp"], ["force"]}, {"unplug"} or
// {"audio", "44100"}. The timing must be one the virtual source knows. On failure `error` says what is wrong.
std::optional<SourceRequest> ParseSourceWords(const std::vector<std::string>& words, std::string* error);
// The run option: "none" or "WxH@RATE[i][,hdcp][,force]".
std::optional<SourceRequest> ParseSourceOption(const std::string& spec, std::string* error);
// "1920x1080@60i" style name of a request's timing.
std::string SourceTimingName(const SourceRequest& r);

// The HDMI source's audio settings as the board's audio input reads them (".boardsim/hdmi_audio"
// under the board directory: "rate=R" and, with --audio-wav, "wav=PATH"). Written whole and
// renamed into place, so a reader never sees half a file.
class SourceAudio {
 public:
  // The source plays its tone, or the WAV file `wav` ("" for the tone), at 48 kHz. Throws
  // std::runtime_error when the WAV file cannot be read or the settings cannot be written.
  void Init(const std::string& boardDir, const std::string& wav);
  // A new rate; the WAV file stays. False when the settings cannot be written.
  bool Write(int rate);

 private:
  std::mutex mutex_;
  std::string dir_;
  std::string wav_;
  int rate_ = 48000;
};

class HdmiInput {
 public:
  explicit HdmiInput(std::string boardDir);
  ~HdmiInput();
  HdmiInput(const HdmiInput&) = delete;
  HdmiInput& operator=(const HdmiInput&) = delete;

  // Boards of type 0 and 1: the repeater sits between the source and the receiver (served on
  // dev/i2c-0, reset by GPIO 13). Called before Start.
  void EnableRepeater() { repeaterOn_ = true; }
  // Serves dev/i2c-1 (and dev/i2c-0 with the repeater) and watches the reset lines. Throws on failure.
  void Start();
  void Stop();
  void Apply(const SourceRequest& r);
  // The board lost power: the receiver comes back at its power-on state.
  void PowerLoss();
  // {"source": ..., "hdcp": ..., "sending": ..., "hot_plug": ..., "edid": "<512 hex digits>"}
  std::string StatusJson() const;

  hwmodels::It6616Model& Model() { return model_; }
  hwmodels::Gsv2002Model& Repeater() { return repeater_; }

 private:
  void WatchResetLine();

  std::string dir_;
  hwmodels::It6616Model model_;
  hwmodels::I2cServer server_{model_};
  bool repeaterOn_ = false;
  hwmodels::Gsv2002Model repeater_{&model_};
  hwmodels::I2cServer repeaterServer_{repeater_};
  std::atomic<bool> run_{false};
  std::thread resetThread_;
  mutable std::mutex m_;
  SourceRequest current_{};
};

}  // namespace boardsim
