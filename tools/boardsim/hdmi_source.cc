/*
 * Models the HDMI source plugged into the virtual board, together with that source's audio
 * settings. Text requests ("plug WxH@RATE [hdcp] [force]", "unplug", "audio RATE") become a
 * SourceRequest, either from command words or from a comma-separated --source value. HdmiInput
 * serves dir/dev/i2c-1, and also dev/i2c-0 when repeaterOn_ is set. Apply hands each request under
 * m_ either to the repeater or straight to model_. A thread started by Start polls two GPIO value
 * files every 10 ms and resets a model when its line falls. SourceAudio records the rate and an
 * optional WAV path in .boardsim/hdmi_audio.
 */
#include "tools/boardsim/hdmi_source.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cerrno>
#include <cstring>

#include "tools/hwmodels/video_timing.h"

namespace boardsim {

// The GPIO number whose value file under the board's sys/class/gpio is read as the reset line.
constexpr int kPinReceiverReset = 12;
constexpr int kPinRepeaterReset = 13;  // board types 0 and 1

// The audio form accepts only the three listed rates; unplug returns a default request with plug
// false. A plug timing must parse and be in the standard table, and the error lists the known
// names. Each option may appear once, so a second hdcp or force gets the unknown-option error.
std::optional<SourceRequest> ParseSourceWords(const std::vector<std::string>& w, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<SourceRequest> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  if (w.empty()) return fail("usage: source plug WxH@RATE[i] [hdcp] [force] | source unplug | source audio RATE");
  SourceRequest r;
  if (w[0] == "audio") {
    if (w.size() != 2) return fail("usage: source audio 32000|44100|48000");
    if (w[1] == "32000" || w[1] == "44100" || w[1] == "48000") {
      r.audioRate = std::stoi(w[1]);
      return r;
    }
    return fail("bad audio rate '" + w[1] + "' (32000, 44100 or 48000)");
  }
  if (w[0] == "unplug") {
    if (w.size() != 1) return fail("'source unplug' takes no arguments");
    return r;
  }
  if (w[0] != "plug") return fail("unknown source request '" + w[0] + "' (plug, unplug, audio)");
  if (w.size() < 2) return fail("usage: source plug WxH@RATE[i] [hdcp] [force]");
  if (!hwmodels::ParseTimingName(w[1], &r.width, &r.height, &r.rate, &r.interlace)) {
    return fail("bad timing '" + w[1] + "' (expected WxH@RATE or WxH@RATEi, e.g. 1920x1080@60)");
  }
  if (hwmodels::FindStandardTiming(r.width, r.height, r.rate, r.interlace) == nullptr) {
    std::string known;
    for (const auto& t : hwmodels::StandardTimings()) known += (known.empty() ? "" : ", ") + hwmodels::TimingName(t);
    return fail("the source does not know " + w[1] + " (it knows " + known + ")");
  }
  for (size_t i = 2; i < w.size(); ++i) {
    if (w[i] == "hdcp" && !r.hdcp) {
      r.hdcp = true;
    } else if (w[i] == "force" && !r.ignoreEdid) {
      r.ignoreEdid = true;
    } else {
      return fail("unknown source option '" + w[i] + "' (hdcp, force)");
    }
  }
  r.plug = true;
  return r;
}

// "none" gives the default, unplugged request. Otherwise the comma parts follow "plug"; for
// example, "1920x1080@60,hdcp" becomes plug, 1920x1080@60, hdcp.
std::optional<SourceRequest> ParseSourceOption(const std::string& spec, std::string* error) {
  if (spec == "none") return SourceRequest{};
  std::vector<std::string> words{"plug"};
  std::stringstream in(spec);
  for (std::string part; std::getline(in, part, ',');) words.push_back(part);
  // getline yields no part for an empty trailing field, so an empty spec or a trailing comma adds
  // "" explicitly. After a timing, that "" fails as an unknown option.
  if (spec.empty() || spec.back() == ',') words.push_back("");
  auto r = ParseSourceWords(words, error);
  if (!r && error != nullptr) *error = "bad --source '" + spec + "': " + *error;
  return r;
}

// For example, 1920, 1080, 60 with interlace gives "1920x1080@60i".
std::string SourceTimingName(const SourceRequest& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + std::to_string(r.rate) +
         (r.interlace ? "i" : "");
}

HdmiInput::HdmiInput(std::string boardDir) : dir_(std::move(boardDir)) {}

HdmiInput::~HdmiInput() { Stop(); }

// Throws with the errno text when either device cannot be served. run_ is set before the thread
// starts so that its loop runs.
void HdmiInput::Start() {
  if (server_.Start(dir_ + "/dev/i2c-1") != 0) {
    throw std::runtime_error("cannot serve " + dir_ + "/dev/i2c-1: " + std::strerror(errno));
  }
  if (repeaterOn_ && repeaterServer_.Start(dir_ + "/dev/i2c-0") != 0) {
    throw std::runtime_error("cannot serve " + dir_ + "/dev/i2c-0: " + std::strerror(errno));
  }
  run_ = true;
  resetThread_ = std::thread([this] { WatchResetLine(); });
}

// Clearing run_ ends the poll loop within about one 10 ms sleep. The joinable check skips the join
// when Stop runs again from the destructor.
void HdmiInput::Stop() {
  run_ = false;
  if (resetThread_.joinable()) resetThread_.join();
  server_.Stop();
  repeaterServer_.Stop();
}

void HdmiInput::Apply(const SourceRequest& r) {
  std::lock_guard lock(m_);
  if (repeaterOn_) {
    // The source plugs into the repeater, which passes it on to the receiver while routed.
    if (r.plug) {
      repeater_.Plug(r.width, r.height, r.rate, r.interlace, r.hdcp, r.ignoreEdid);
    } else {
      repeater_.Unplug();
    }
    current_ = r;
    return;
  }
  // An unplug only drops 5V on the model.
  if (!r.plug) {
    model_.SetPower5V(false);
    current_ = r;
    return;
  }
  // EDID handling, HDCP and timing are set before 5V is raised.
  model_.SetIgnoreEdid(r.ignoreEdid);
  model_.SetHdcp(r.hdcp);
  model_.SetTiming(r.width, r.height, r.rate, r.interlace);
  model_.SetPower5V(true);
  current_ = r;
}

void HdmiInput::PowerLoss() {
  if (repeaterOn_) repeater_.Reset();
  model_.Reset();
}

void HdmiInput::WatchResetLine() {
  pthread_setname_np(pthread_self(), "rx_reset");
  const std::string path = dir_ + "/sys/class/gpio/gpio" + std::to_string(kPinReceiverReset) + "/value";
  auto level = [&]() -> int {
    std::ifstream in(path);
    int v = -1;
    if (!(in >> v)) return -1;
    return v != 0 ? 1 : 0;
  };
  const std::string repeaterPath = dir_ + "/sys/class/gpio/gpio" + std::to_string(kPinRepeaterReset) + "/value";
  auto repeaterLevel = [&]() -> int {
    std::ifstream in(repeaterPath);
    int v = -1;
    if (!(in >> v)) return -1;
    return v != 0 ? 1 : 0;
  };
  // A reading of -1 (unreadable file) never replaces the last level, so a failed read is not taken
  // as an edge. A reset needs 0 after a level other than 0; if the start reading is -1, a first 0
  // also resets.
  int last = level();
  int lastRepeater = repeaterOn_ ? repeaterLevel() : -1;
  while (run_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = level();
    // The line going low resets the receiver; it stays in reset until the line is high again,
    // which the register model does not need to tell apart.
    if (now == 0 && last != 0) model_.Reset();
    if (now >= 0) last = now;
    if (repeaterOn_) {
      const int rep = repeaterLevel();
      if (rep == 0 && lastRepeater != 0) repeater_.Reset();
      if (rep >= 0) lastRepeater = rep;
    }
  }
}

// current_ is copied under m_; the model is read afterwards, without the lock.
std::string HdmiInput::StatusJson() const {
  SourceRequest r;
  {
    std::lock_guard lock(m_);
    r = current_;
  }
  std::ostringstream o;
  o << "{\"source\": " << (r.plug ? "\"" + SourceTimingName(r) + "\"" : std::string("null"))
    << ", \"hdcp\": " << (r.plug && r.hdcp ? "true" : "false")
    << ", \"force\": " << (r.plug && r.ignoreEdid ? "true" : "false");
  const auto sent = model_.SentTiming();
  o << ", \"sending\": " << (sent ? "\"" + hwmodels::TimingName(*sent) + "\"" : std::string("null"));
  o << ", \"hot_plug\": " << (model_.HotPlug() ? "true" : "false");
  o << ", \"edid\": \"";
  // Two hex digits plus the NUL that snprintf writes.
  char hex[3];
  for (uint8_t b : model_.PresentedEdid()) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    o << hex;
  }
  o << "\"}";
  return o.str();
}

// The WAV must open for reading and is stored as its canonical absolute path. Rate 48000 is
// written at once, and a failed write throws.
void SourceAudio::Init(const std::string& boardDir, const std::string& wav) {
  dir_ = boardDir;
  if (!wav.empty()) {
    std::ifstream probe(wav, std::ios::binary);
    if (!probe) throw std::runtime_error("cannot read " + wav);
    wav_ = std::filesystem::canonical(wav).string();
  }
  if (!Write(48000)) throw std::runtime_error("cannot write " + dir_ + "/.boardsim/hdmi_audio");
}

// Writes to a ".tmp" file and renames it over the target, so the file is replaced whole. Returns
// false when the flush or the rename fails.
bool SourceAudio::Write(int rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = rate;
  const std::string path = dir_ + "/.boardsim/hdmi_audio";
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "rate=" << rate_ << "\n";
    if (!wav_.empty()) out << "wav=" << wav_ << "\n";
    if (!out.flush()) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace boardsim
