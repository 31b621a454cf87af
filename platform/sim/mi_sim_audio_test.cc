// The audio input and output of the virtual board on their own: which input the selection
// lines route to the device on each kind of board, the WAV source, the source's announced
// rate, and the port discipline (frames wait for the program, the oldest give way).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hdmi_audio.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"
#include "platform/mi_sys.h"
#include "platform/sim/mi_sim.h"
#include "support/test_support.h"

namespace {

void Pin(const testsupport::TempBoardRoot& root, int pin, int value) {
  const std::string dir = root.Host("/sys/class/gpio/gpio" + std::to_string(pin));
  std::filesystem::create_directories(dir);
  testsupport::WriteFile(dir + "/value", std::to_string(value) + "\n");
}

void Source(const testsupport::TempBoardRoot& root, const std::string& text) {
  std::filesystem::create_directories(root.Host("/.boardsim"));
  testsupport::WriteFile(root.Host(misim::kHdmiAudioFile), text);
}

MI_AUDIO_Attr_t Attr(int rate, MI_U32 frames = 30) {
  MI_AUDIO_Attr_t a{};
  a.eSamplerate = static_cast<MI_AUDIO_SampleRate_e>(rate);
  a.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  a.eWorkmode = E_MI_AUDIO_MODE_I2S_SLAVE;
  a.eSoundmode = E_MI_AUDIO_SOUND_MODE_STEREO;
  a.u32FrmNum = frames;
  a.u32PtNumPerFrm = 1024;
  a.u32ChnCnt = 1;
  return a;
}

class SimAudio : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MI_SYS_Init(), 0); }
  void TearDown() override {
    MI_AI_DisableChn(0, 0);
    MI_AI_Disable(0);
  }
  void Start(int rate, MI_U32 frames = 30) {
    const MI_AUDIO_Attr_t a = Attr(rate, frames);
    ASSERT_EQ(MI_AI_SetPubAttr(0, &a), 0);
    ASSERT_EQ(MI_AI_Enable(0), 0);
    ASSERT_EQ(MI_AI_EnableChn(0, 0), 0);
  }
  // Next frame's interleaved samples (waits up to 5 s).
  std::vector<int16_t> Take() {
    MI_AUDIO_Frame_t f{};
    if (MI_AI_GetFrame(0, 0, &f, nullptr, 5000) != 0) return {};
    const auto* s = static_cast<const int16_t*>(f.apVirAddr[0]);
    std::vector<int16_t> out(s, s + f.u32Len / 2);
    EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
    return out;
  }
  testsupport::TempBoardRoot root_;
};

double Power(const std::vector<int16_t>& inter, int ch, double hz, double rate) {
  const double c = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = static_cast<size_t>(ch); i < inter.size(); i += 2) {
    const double s0 = inter[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// What a frame carries: 'H' the HDMI tone, 'A' the analog tone, '0' silence.
char Heard(const std::vector<int16_t>& f) {
  bool silent = true;
  for (int16_t v : f) silent = silent && v == 0;
  if (silent) return '0';
  return Power(f, 0, misim::kHdmiToneLeftHz, 48000) > Power(f, 0, misim::kAnalogToneLeftHz, 48000) ? 'H' : 'A';
}

TEST_F(SimAudio, SelectionLinesRouteTheInputsPerBoard) {
  struct Case {
    int strap65;  // 0: board types 2 and 3, which have the third line
    int l5, l6, l13;
    char heard;
  };
  const Case cases[] = {
      {1, 0, 1, 0, 'H'}, {1, 1, 1, 1, '0'}, {1, 1, 0, 1, 'A'}, {1, 0, 0, 0, '0'},
      {0, 0, 1, 1, 'H'}, {0, 0, 1, 0, '0'}, {0, 1, 0, 0, 'A'}, {0, 1, 0, 1, '0'},
  };
  // Neighbouring cases differ, so a frame left from the case before cannot pass for this one.
  Start(48000);
  for (const Case& c : cases) {
    SCOPED_TRACE("strap " + std::to_string(c.strap65) + " lines 5/6/13 " + std::to_string(c.l5) +
                 std::to_string(c.l6) + std::to_string(c.l13));
    Pin(root_, 65, c.strap65);
    Pin(root_, 5, c.l5);
    Pin(root_, 6, c.l6);
    Pin(root_, 13, c.l13);
    // Frames made before the change may still wait in the port: judge a fresh one.
    char last = '?';
    for (int i = 0; i < 40 && last != c.heard; ++i) last = Heard(Take());
    EXPECT_EQ(last, c.heard);
  }
}

TEST_F(SimAudio, WavSourceIsPlayedSampleForSampleInALoop) {
  // 100 stereo samples: left i, right -i.
  std::vector<int16_t> pcm;
  for (int i = 0; i < 100; ++i) {
    pcm.push_back(static_cast<int16_t>(i + 1));
    pcm.push_back(static_cast<int16_t>(-i - 1));
  }
  const std::string path = root_.Host("/tone.wav");
  {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + 400);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(400);
    f.write(reinterpret_cast<const char*>(pcm.data()), 400);
  }
  Pin(root_, 65, 1);
  Pin(root_, 5, 0);
  Pin(root_, 6, 1);
  Source(root_, "rate=48000\nwav=" + path + "\n");
  Start(48000);
  std::vector<int16_t> f;
  auto fromWav = [&f] { return f.size() == 2048 && f[0] >= 1 && f[0] <= 100 && f[1] == -f[0]; };
  for (int i = 0; i < 40 && !fromWav(); ++i) f = Take();
  ASSERT_EQ(f.size(), 2048u);
  int prev = f[0];
  ASSERT_GE(prev, 1);
  for (size_t i = 0; i < 1024; ++i) {
    const int want = (prev - 1 + static_cast<int>(i)) % 100 + 1;
    ASSERT_EQ(f[2 * i], want) << i;
    ASSERT_EQ(f[2 * i + 1], -want) << i;
  }
}

TEST_F(SimAudio, AnnouncedRateAndPortDiscipline) {
  EXPECT_EQ(platform::HdmiAudioSampleRate(), 48000) << "no file: 48 kHz";
  Source(root_, "rate=44100\n");
  EXPECT_EQ(platform::HdmiAudioSampleRate(), 44100);
  Source(root_, "rate=22050\n");
  EXPECT_EQ(platform::HdmiAudioSampleRate(), 48000) << "a rate the board cannot carry is ignored";

  MI_AUDIO_Frame_t f{};
  EXPECT_NE(MI_AI_GetFrame(0, 0, &f, nullptr, 0), 0) << "channel not enabled";
  const MI_AUDIO_Attr_t bad = Attr(22050);
  EXPECT_NE(MI_AI_SetPubAttr(0, &bad), 0);
  Start(48000, 4);
  const MI_AUDIO_Attr_t again = Attr(44100);
  EXPECT_NE(MI_AI_SetPubAttr(0, &again), 0) << "attributes are fixed while enabled";
  EXPECT_NE(MI_AI_Disable(0), 0) << "channel still enabled";
  // Frames the program does not take: at most the port's depth wait, the oldest give way.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  MI_SYS_ChnPort_t port{E_MI_MODULE_ID_AI, 0, 0, 0};
  MI_S32 fd = -1;
  ASSERT_EQ(MI_SYS_GetFd(&port, &fd), 0);
  int waiting = 0;
  uint32_t first = 0, last = 0;
  while (MI_AI_GetFrame(0, 0, &f, nullptr, 0) == 0) {
    if (waiting == 0) first = f.u32Seq;
    last = f.u32Seq;
    ++waiting;
    MI_AI_ReleaseFrame(0, 0, &f, nullptr);
    if (waiting > 10) break;
  }
  EXPECT_GE(waiting, 3);
  EXPECT_LE(waiting, 5);  // four queued, perhaps one more made meanwhile
  EXPECT_GT(first, 4u) << "the oldest frames were dropped";
  EXPECT_GE(last, first);
  EXPECT_GT(misim::AiFramesDropped(), 0u);
  MI_SYS_CloseFd(fd);
  EXPECT_NE(MI_AI_ReleaseFrame(0, 0, &f, nullptr), 0) << "a frame is released once";

  // The output counts what it is given once enabled.
  const uint64_t before = misim::AoFrameCount();
  std::vector<int16_t> pcm(2048);
  MI_AUDIO_Frame_t out{};
  out.apVirAddr[0] = pcm.data();
  out.u32Len = 4096;
  MI_AUDIO_Attr_t ao = Attr(48000);
  ao.u32ChnCnt = 2;
  if (MI_AO_SetPubAttr(0, &ao) == 0) {
    ASSERT_EQ(MI_AO_Enable(0), 0);
  }
  ASSERT_EQ(MI_AO_EnableChn(0, 0), 0);
  ASSERT_EQ(MI_AO_SendFrame(0, 0, &out, 0), 0);
  ASSERT_EQ(MI_AO_SendFrame(0, 0, &out, 0), 0);
  EXPECT_EQ(misim::AoFrameCount(), before + 2);
  EXPECT_NE(MI_AO_SendFrame(0, 1, &out, 0), 0);
}

}  // namespace
