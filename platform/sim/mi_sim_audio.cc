// MI_AI and MI_AO of the virtual board.
//
// The audio input device 0 is fed, like the board's, by whichever input the selection lines
// route to it (read from the GPIO value files under the board root on every frame):
//   line 6 = 1, line 5 = 0 (and line 13 = 1 on board types 2 and 3): HDMI audio;
//   line 6 = 0, line 5 = 1 (and line 13 = 0 on board types 2 and 3): the analog input;
//   anything else: nothing connected, the frames carry silence.
// Board types 2 and 3 are the boards whose strap line 65 reads 0.
//
// The HDMI source plays a stereo tone (misim::kHdmiToneLeftHz left, kHdmiToneRightHz right)
// or a WAV file, at the sample rate the source announces. The virtual board tells it both
// through the text file "/.boardsim/hdmi_audio" under the board root (see mi_sim.h); without
// the file the source plays the tone at 48 kHz. As on the board, the HDMI audio clock comes
// from the source: frames are produced at the source's rate whatever rate the device was
// configured with. The analog input is a second generator (kAnalogToneLeftHz/RightHz),
// sampled at the configured rate.
//
// Frames wait in the channel's output port (u32FrmNum of them at most; the oldest is dropped
// when the program does not take them); MI_SYS_GetFd gives a descriptor readable while one
// waits. The audio output is a sink that counts the frames it was given.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "platform/hdmi_audio.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"
#include "platform/sim/mi_sim.h"
#include "platform/sim/mi_sim_internal.h"

namespace misim {

namespace {

constexpr MI_S32 AiErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_AI, MI_ERR_LEVEL_ERROR, code); }
constexpr MI_S32 AoErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_AO, MI_ERR_LEVEL_ERROR, code); }

bool ValidRate(MI_U32 r) {
  return r == 8000 || r == 16000 || r == 32000 || r == 44100 || r == 48000;
}

// Accepts only 16-bit samples, mono or stereo, 128 to 4096 samples per frame, a port depth of 1 to
// 64 frames and one or two channels. An attribute that fails makes SetPubAttr return an
// illegal-parameter error and keeps the stored attribute.
bool ValidAttr(const MI_AUDIO_Attr_t& a) {
  return ValidRate(static_cast<MI_U32>(a.eSamplerate)) && a.eBitwidth == E_MI_AUDIO_BIT_WIDTH_16 &&
         (a.eSoundmode == E_MI_AUDIO_SOUND_MODE_MONO || a.eSoundmode == E_MI_AUDIO_SOUND_MODE_STEREO) &&
         a.u32PtNumPerFrm >= 128 && a.u32PtNumPerFrm <= 4096 && a.u32FrmNum >= 1 && a.u32FrmNum <= 64 &&
         a.u32ChnCnt >= 1 && a.u32ChnCnt <= 2;
}

// Reads a GPIO value file under the board root as an integer. A missing file or non-numeric
// content gives -1, which CurrentRoute treats as neither 0 nor 1.
int ReadPin(int pin) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", pin);
  std::ifstream f(platform::BoardPath(path));
  int v = -1;
  if (!(f >> v)) return -1;
  return v;
}

// Source state read from the board's file; re-read when the file changes.
struct SourceConf {
  // Kept when the file is missing or its rate line is absent or not a valid rate.
  uint32_t rate = 48000;
  std::string wavPath;
  // LoadWav has already doubled mono files to two channels, so readers can always step through
  // this in pairs.
  std::vector<int16_t> wav;  // interleaved stereo
  uint32_t wavRate = 0;
};

// Minimal RIFF/WAVE reader: 16-bit PCM, mono or stereo; mono is doubled.
bool LoadWav(const std::string& path, std::vector<int16_t>* out, uint32_t* rate) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  char riff[12];
  // After the 12-byte RIFF header the chunks are walked in turn. "fmt " fills the format fields,
  // "data" is decoded and ends the walk, and any other chunk is skipped. A "data" chunk that comes
  // before "fmt " still sees format 0 and fails.
  if (!f.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;
  uint16_t channels = 0, bits = 0, format = 0;
  uint32_t sr = 0;
  for (;;) {
    char hdr[8];
    if (!f.read(hdr, 8)) return false;
    uint32_t len;
    std::memcpy(&len, hdr + 4, 4);
    // Chunk lengths above 64 MiB are refused before any buffer is allocated.
    if (len > (64u << 20)) return false;
    if (std::memcmp(hdr, "fmt ", 4) == 0) {
      std::vector<char> b(len);
      // The fmt chunk must hold at least 16 bytes. Offsets 0, 2, 4 and 14 are the PCM format tag,
      // channel count, sample rate and bits per sample.
      if (len < 16 || !f.read(b.data(), len)) return false;
      std::memcpy(&format, b.data(), 2);
      std::memcpy(&channels, b.data() + 2, 2);
      std::memcpy(&sr, b.data() + 4, 4);
      std::memcpy(&bits, b.data() + 14, 2);
    } else if (std::memcmp(hdr, "data", 4) == 0) {
      if (format != 1 || bits != 16 || (channels != 1 && channels != 2) || !ValidRate(sr)) return false;
      std::vector<int16_t> s(len / 2);
      if (!f.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * 2))) return false;
      out->clear();
      if (channels == 2) {
        // Drops a trailing odd sample so the buffer holds whole left/right pairs; for example, 5
        // samples become 4.
        s.resize(s.size() & ~size_t{1});
        *out = std::move(s);
      } else {
        for (int16_t v : s) {
          out->push_back(v);
          out->push_back(v);
        }
      }
      *rate = sr;
      // An empty data chunk counts as failure, so CaptureLoop never takes a modulo by zero pairs.
      return !out->empty();
    } else {
      // RIFF chunks are padded to an even length, so a 7-byte chunk is skipped as 8.
      f.seekg(len + (len & 1), std::ios::cur);
    }
  }
}

// Caches the parsed source file per instance and takes no lock itself. The capture thread
// therefore keeps a local instance, and HdmiAudioSampleRate uses a separate global one under its
// own mutex.
class SourceFile {
 public:
  // The current source settings (cheap when the file did not change).
  const SourceConf& Get() {
    struct stat st{};
    const std::string path = platform::BoardPath(kHdmiAudioFile);
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Change detection keys on the modification time in nanoseconds plus the size. A missing file
    // maps both to -1, so the file vanishing or reappearing also causes a re-read.
    const int64_t stamp = exists ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
    if (stamp == stamp_ && static_cast<int64_t>(exists ? st.st_size : -1) == size_) return conf_;
    stamp_ = stamp;
    size_ = exists ? st.st_size : -1;
    SourceConf c;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string val = line.substr(eq + 1);
      if (key == "rate") {
        const unsigned long r = std::strtoul(val.c_str(), nullptr, 10);
        // An invalid rate falls back to 48000, not to the previous value, because c starts from
        // defaults on every parse.
        if (ValidRate(static_cast<MI_U32>(r))) c.rate = static_cast<uint32_t>(r);
      } else if (key == "wav") {
        c.wavPath = val;
      }
    }
    // A WAV that fails to load is reported on stderr and the source plays the tone. It is not
    // tried again until the file's time stamp or size changes.
    if (!c.wavPath.empty() && !LoadWav(c.wavPath, &c.wav, &c.wavRate)) {
      std::fprintf(stderr, "mi_ai: cannot play %s (16-bit PCM WAV expected)\n", c.wavPath.c_str());
      c.wav.clear();
    }
    conf_ = std::move(c);
    return conf_;
  }

 private:
  // -2 matches neither a real stamp nor the -1 of a missing file, so the first Get always parses.
  int64_t stamp_ = -2;
  int64_t size_ = -2;
  SourceConf conf_;
};

struct Frame {
  std::vector<int16_t> pcm;  // interleaved
  // The frame's scheduled capture time on the NowUs clock; seq counts frames since the channel was
  // enabled.
  uint64_t us = 0;
  uint32_t seq = 0;
};

// State of AI device 0. All of it is guarded by g_aiMutex except run, which the capture thread
// polls without the lock.
struct AiDev {
  bool attrSet = false;
  bool enabled = false;
  bool chnEnabled = false;
  MI_AUDIO_Attr_t attr{};
  // A semaphore eventfd whose count tracks ready.size(): each queued frame adds one, and each
  // dropped or taken frame reads one off.
  int efd = -1;
  std::deque<Frame> ready;
  // Owned here from GetFrame until ReleaseFrame finds them by data pointer.
  std::vector<Frame*> held;  // frames handed out and not released yet
  std::atomic<bool> run{false};
  std::thread thread;
  // Runs at static destruction: it stops and joins the capture thread before freeing held frames
  // and closing the eventfd.
  ~AiDev() {
    run.store(false);
    if (thread.joinable()) thread.join();
    for (Frame* f : held) delete f;
    if (efd >= 0) ::close(efd);
  }
};

std::mutex g_aiMutex;
AiDev g_ai;
std::atomic<uint64_t> g_aiDelivered{0};
std::atomic<uint64_t> g_aiDropped{0};

enum class Route { kNone, kHdmi, kAnalog };

Route CurrentRoute() {
  const int l5 = ReadPin(5);
  const int l6 = ReadPin(6);
  const bool thirdLine = ReadPin(65) == 0;  // board types 2 and 3
  const int l13 = thirdLine ? ReadPin(13) : -1;
  if (l6 == 1 && l5 == 0 && (!thirdLine || l13 == 1)) return Route::kHdmi;
  if (l6 == 0 && l5 == 1 && (!thirdLine || l13 == 0)) return Route::kAnalog;
  return Route::kNone;
}

// Sample n of a sine at hz. Using the absolute sample position keeps the phase continuous across
// frames. With amplitude 0.5 the peak is lround(16383.5) = 16384.
int16_t Tone(double hz, uint64_t n, uint32_t rate, double amplitude) {
  return static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(n) / rate)));
}

// Producer thread for channel 0, taking copies of the attribute made at EnableChn. Every frame is
// interleaved stereo with perFrame pairs, whatever sound mode was configured.
void CaptureLoop(MI_U32 perFrame, MI_U32 configuredRate, MI_U32 depth) {
  pthread_setname_np(pthread_self(), "ai_capture");
  SourceFile source;
  uint64_t hdmiPos = 0;    // sample position of the HDMI source
  uint64_t analogPos = 0;  // sample position of the analog generator
  uint32_t seq = 0;
  uint64_t nextUs = NowUs();
  while (g_ai.run.load()) {
    const SourceConf& src = source.Get();
    const Route route = CurrentRoute();
    // Only the HDMI route takes the source's announced rate. With route kNone the configured rate
    // only paces the silent frames.
    const uint32_t rate = route == Route::kHdmi ? src.rate : configuredRate;
    Frame f;
    // Zero-filled, so route kNone yields silence with no further work.
    f.pcm.assign(static_cast<size_t>(perFrame) * 2, 0);
    f.us = nextUs;
    f.seq = seq++;
    for (MI_U32 i = 0; i < perFrame; ++i) {
      if (route == Route::kHdmi) {
        if (!src.wav.empty()) {
          const size_t frames = src.wav.size() / 2;
          // Loops the WAV; for example, with 1000 pairs, position 998 and i = 3 give pair 1.
          const size_t k = (hdmiPos + i) % frames;
          f.pcm[2 * i] = src.wav[2 * k];
          f.pcm[2 * i + 1] = src.wav[2 * k + 1];
        } else {
          f.pcm[2 * i] = Tone(kHdmiToneLeftHz, hdmiPos + i, rate, kHdmiToneAmplitude);
          f.pcm[2 * i + 1] = Tone(kHdmiToneRightHz, hdmiPos + i, rate, kHdmiToneAmplitude);
        }
      } else if (route == Route::kAnalog) {
        f.pcm[2 * i] = Tone(kAnalogToneLeftHz, analogPos + i, rate, kAnalogToneAmplitude);
        f.pcm[2 * i + 1] = Tone(kAnalogToneRightHz, analogPos + i, rate, kAnalogToneAmplitude);
      }
    }
    // Both sources keep running whether routed or not.
    hdmiPos += perFrame;
    analogPos += perFrame;
    {
      std::lock_guard<std::mutex> lock(g_aiMutex);
      // Keeps at most depth frames. The oldest is dropped and one count is read off the eventfd so
      // the count still matches the queue.
      if (g_ai.ready.size() >= depth) {
        g_ai.ready.pop_front();
        uint64_t one;
        [[maybe_unused]] ssize_t r = ::read(g_ai.efd, &one, sizeof one);
        g_aiDropped.fetch_add(1);
      }
      g_ai.ready.push_back(std::move(f));
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(g_ai.efd, &one, sizeof one);
    }
    // Adds one frame period in whole microseconds; 1024 samples at 48000 Hz add 1024000000 / 48000
    // = 21333.
    nextUs += static_cast<uint64_t>(perFrame) * 1000000ull / rate;
    const uint64_t now = NowUs();
    if (nextUs > now) {
      // Sleep in short steps so that a disable ends the thread promptly.
      uint64_t left = nextUs - now;
      // Checks run between steps of at most 20 ms.
      while (left > 0 && g_ai.run.load()) {
        const uint64_t step = left > 20000 ? 20000 : left;
        ::usleep(static_cast<useconds_t>(step));
        left -= step;
      }
    } else if (now - nextUs > 1000000) {
      nextUs = now;  // fell far behind (stopped process): do not burst
    }
  }
}

// The caller holds g_aiMutex through lock. It is released around the join because CaptureLoop
// takes the same mutex to queue each frame, and the two would otherwise wait on each other.
// Afterwards, waiting frames are discarded and the non-blocking eventfd is read down to zero.
// Frames the program still holds stay valid.
void StopCaptureLocked(std::unique_lock<std::mutex>& lock) {
  if (g_ai.thread.joinable()) {
    g_ai.run.store(false);
    lock.unlock();
    g_ai.thread.join();
    lock.lock();
  }
  g_ai.ready.clear();
  if (g_ai.efd >= 0) {
    uint64_t v;
    while (::read(g_ai.efd, &v, sizeof v) > 0) {
    }
  }
}

// --- audio output ----------------------------------------------------------------------------

struct AoDev {
  bool attrSet = false;
  bool enabled = false;
  bool chnEnabled = false;
  MI_AUDIO_Attr_t attr{};
};
std::mutex g_aoMutex;
AoDev g_ao;
std::atomic<uint64_t> g_aoFrames{0};

}  // namespace

// Gives the caller its own close-on-exec duplicate of the eventfd, readable while frames wait. It
// returns -1 unless channel 0 of device 0 is enabled.
int AiDupFd(MI_U32 dev, MI_U32 chn) {
  std::lock_guard<std::mutex> lock(g_aiMutex);
  if (dev != 0 || chn != 0 || !g_ai.chnEnabled || g_ai.efd < 0) return -1;
  return ::fcntl(g_ai.efd, F_DUPFD_CLOEXEC, 0);
}

namespace {
// A separate SourceFile and mutex serve HdmiAudioSampleRate callers on any thread, apart from the
// capture thread's own instance.
std::mutex g_rateMutex;
SourceFile g_rateSource;
}  // namespace

uint64_t AoFrameCount() { return g_aoFrames.load(); }
uint64_t AiFramesDelivered() { return g_aiDelivered.load(); }
uint64_t AiFramesDropped() { return g_aiDropped.load(); }

}  // namespace misim

using namespace misim;

namespace platform {

// The rate the HDMI source currently announces, or 48000 without the file.
int32_t HdmiAudioSampleRate() {
  std::lock_guard<std::mutex> lock(g_rateMutex);
  return static_cast<int32_t>(g_rateSource.Get().rate);
}

}  // namespace platform

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV AiDevId, const MI_AUDIO_Attr_t* pstAttr) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (pstAttr == nullptr) return AiErr(MI_ERR_NULL_PTR);
  if (!ValidAttr(*pstAttr)) return AiErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(g_aiMutex);
  // The attribute cannot change while the device is enabled, so the copy the capture thread took
  // stays current.
  if (g_ai.enabled) return AiErr(MI_ERR_NOT_PERM);
  g_ai.attr = *pstAttr;
  g_ai.attrSet = true;
  return MI_SUCCESS;
}

MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV AiDevId, MI_AUDIO_Attr_t* pstAttr) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (pstAttr == nullptr) return AiErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> lock(g_aiMutex);
  if (!g_ai.attrSet) return AiErr(MI_ERR_NOT_CONFIG);
  *pstAttr = g_ai.attr;
  return MI_SUCCESS;
}

MI_S32 MI_AI_Enable(MI_AUDIO_DEV AiDevId) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (!SysReady()) return AiErr(MI_ERR_SYS_NOTREADY);
  std::lock_guard<std::mutex> lock(g_aiMutex);
  if (!g_ai.attrSet) return AiErr(MI_ERR_NOT_CONFIG);
  g_ai.enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_AI_Disable(MI_AUDIO_DEV AiDevId) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  std::unique_lock<std::mutex> lock(g_aiMutex);
  // The channel must be disabled first; otherwise the device stays enabled and BUSY is returned.
  if (g_ai.chnEnabled) return AiErr(MI_ERR_BUSY);
  g_ai.enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (AiChn != 0) return AiErr(MI_ERR_ILLEGAL_CHNID);
  std::unique_lock<std::mutex> lock(g_aiMutex);
  if (!g_ai.enabled) return AiErr(MI_ERR_NOT_PERM);
  // Enabling twice succeeds and starts no second thread.
  if (g_ai.chnEnabled) return MI_SUCCESS;
  // The eventfd is created once and reused after later DisableChn calls. EFD_SEMAPHORE makes each
  // read take exactly one count.
  if (g_ai.efd < 0) g_ai.efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (g_ai.efd < 0) return AiErr(MI_ERR_NOMEM);
  g_ai.chnEnabled = true;
  g_ai.run.store(true);
  const MI_AUDIO_Attr_t a = g_ai.attr;
  g_ai.thread = std::thread(CaptureLoop, a.u32PtNumPerFrm, static_cast<MI_U32>(a.eSamplerate), a.u32FrmNum);
  return MI_SUCCESS;
}

MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (AiChn != 0) return AiErr(MI_ERR_ILLEGAL_CHNID);
  std::unique_lock<std::mutex> lock(g_aiMutex);
  if (!g_ai.chnEnabled) return AiErr(MI_ERR_NOT_PERM);
  StopCaptureLocked(lock);
  g_ai.chnEnabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_AI_DisableReSmp(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (AiChn != 0) return AiErr(MI_ERR_ILLEGAL_CHNID);
  return MI_SUCCESS;  // no resampler is ever enabled on this board
}

MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm, MI_AUDIO_AecFrame_t* pstAecFrm,
                      MI_S32 s32MilliSec) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (AiChn != 0) return AiErr(MI_ERR_ILLEGAL_CHNID);
  if (pstFrm == nullptr) return AiErr(MI_ERR_NULL_PTR);
  // A positive s32MilliSec waits up to that many ms, 0 returns at once, and a negative value waits
  // with no deadline. Waiting polls the queue every 2 ms without holding the lock.
  const uint64_t deadline = NowUs() + (s32MilliSec > 0 ? static_cast<uint64_t>(s32MilliSec) * 1000 : 0);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_aiMutex);
      // Checked on every round, so a DisableChn during a wait ends it with NOT_PERM.
      if (!g_ai.chnEnabled) return AiErr(MI_ERR_NOT_PERM);
      if (!g_ai.ready.empty()) {
        // Moved to the heap so its sample pointer stays valid after the lock is dropped, until
        // ReleaseFrame.
        auto* f = new Frame(std::move(g_ai.ready.front()));
        g_ai.ready.pop_front();
        uint64_t one;
        [[maybe_unused]] ssize_t r = ::read(g_ai.efd, &one, sizeof one);
        g_ai.held.push_back(f);
        std::memset(pstFrm, 0, sizeof *pstFrm);
        pstFrm->eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
        pstFrm->eSoundmode = E_MI_AUDIO_SOUND_MODE_STEREO;
        pstFrm->apVirAddr[0] = f->pcm.data();
        pstFrm->apVirAddr[1] = nullptr;
        // Byte length of the interleaved samples; 1024 pairs give 2048 samples, which is 4096
        // bytes.
        pstFrm->u32Len = static_cast<MI_U32>(f->pcm.size() * 2);
        pstFrm->u64TimeStamp = f->us;
        pstFrm->u32Seq = f->seq;
        // No echo-cancellation reference is ever produced.
        if (pstAecFrm != nullptr) pstAecFrm->bValid = 0;
        g_aiDelivered.fetch_add(1);
        return MI_SUCCESS;
      }
    }
    if (s32MilliSec == 0 || (s32MilliSec > 0 && NowUs() >= deadline)) return AiErr(MI_ERR_BUF_EMPTY);
    ::usleep(2000);
  }
}

MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                          MI_AUDIO_AecFrame_t* /*pstAecFrm*/) {
  CountCall();
  if (AiDevId != 0) return AiErr(MI_ERR_ILLEGAL_DEVID);
  if (AiChn != 0) return AiErr(MI_ERR_ILLEGAL_CHNID);
  if (pstFrm == nullptr) return AiErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> lock(g_aiMutex);
  for (auto it = g_ai.held.begin(); it != g_ai.held.end(); ++it) {
    // Frames are identified only by the sample pointer GetFrame handed out. An unknown or already
    // released pointer gives an illegal-parameter error.
    if ((*it)->pcm.data() == pstFrm->apVirAddr[0]) {
      delete *it;
      g_ai.held.erase(it);
      return MI_SUCCESS;
    }
  }
  return AiErr(MI_ERR_ILLEGAL_PARAM);
}

MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV AoDevId, const MI_AUDIO_Attr_t* pstAttr) {
  CountCall();
  if (AoDevId != 0) return AoErr(MI_ERR_ILLEGAL_DEVID);
  if (pstAttr == nullptr) return AoErr(MI_ERR_NULL_PTR);
  if (!ValidAttr(*pstAttr)) return AoErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(g_aoMutex);
  // Same rule as the input: the attribute is fixed while the device is enabled.
  if (g_ao.enabled) return AoErr(MI_ERR_NOT_PERM);
  g_ao.attr = *pstAttr;
  g_ao.attrSet = true;
  return MI_SUCCESS;
}

MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV AoDevId, MI_AUDIO_Attr_t* pstAttr) {
  CountCall();
  if (AoDevId != 0) return AoErr(MI_ERR_ILLEGAL_DEVID);
  if (pstAttr == nullptr) return AoErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> lock(g_aoMutex);
  if (!g_ao.attrSet) return AoErr(MI_ERR_NOT_CONFIG);
  *pstAttr = g_ao.attr;
  return MI_SUCCESS;
}

MI_S32 MI_AO_Enable(MI_AUDIO_DEV AoDevId) {
  CountCall();
  if (AoDevId != 0) return AoErr(MI_ERR_ILLEGAL_DEVID);
  if (!SysReady()) return AoErr(MI_ERR_SYS_NOTREADY);
  std::lock_guard<std::mutex> lock(g_aoMutex);
  if (!g_ao.attrSet) return AoErr(MI_ERR_NOT_CONFIG);
  g_ao.enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_AO_Disable(MI_AUDIO_DEV AoDevId) {
  CountCall();
  if (AoDevId != 0) return AoErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(g_aoMutex);
  if (g_ao.chnEnabled) return AoErr(MI_ERR_BUSY);
  g_ao.enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn) {
  CountCall();
  if (AoDevId != 0) return AoErr(MI_ERR_ILLEGAL_DEVID);
  if (AoChn != 0) return AoErr(MI_ERR_ILLEGAL_CHNID);
  std::lock_guard<std::mutex> lock(g_aoMutex);
  if (!g_ao.enabled) return AoErr(MI_ERR_NOT_PERM);
  g_ao.chnEnabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn) {
  CountCall();
  if (AoDevId != 0) return AoErr(MI_ERR_ILLEGAL_DEVID);
  if (AoChn != 0) return AoErr(MI_ERR_ILLEGAL_CHNID);
  std::lock_guard<std::mutex> lock(g_aoMutex);
  // Succeeds whether or not the channel was enabled.
  g_ao.chnEnabled = false;
  return MI_SUCCESS;
}

// A sink: it counts accepted frames for AoFrameCount and discards the samples. The time-out is not
// used.
MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, const MI_AUDIO_Frame_t* pstData, MI_S32 /*s32MilliSec*/) {
  CountCall();
  if (AoDevId != 0) return AoErr(MI_ERR_ILLEGAL_DEVID);
  if (AoChn != 0) return AoErr(MI_ERR_ILLEGAL_CHNID);
  if (pstData == nullptr || pstData->apVirAddr[0] == nullptr) return AoErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> lock(g_aoMutex);
  if (!g_ao.chnEnabled) return AoErr(MI_ERR_NOT_PERM);
  g_aoFrames.fetch_add(1);
  return MI_SUCCESS;
}
