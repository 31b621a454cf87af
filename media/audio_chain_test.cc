// The audio path end to end inside one process: the virtual board's audio input, the capture
// thread, the AAC encoder or the PCM queue and its sender, the stream publisher, and an RTSP
// client on the loopback interface that describes, sets up the audio track interleaved in its
// TCP connection, plays, and checks what it hears.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/records.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/media_publisher.h"
#include "media/audio.h"
#include "media/audio_test_util.h"
#include "media/media.h"
#include "panel/gpio.h"
#include "platform/sim/mi_sim.h"

namespace {

// Minimal RTSP client: requests and replies, then interleaved RTP on one channel.
class Client {
 public:
  // Connects a blocking TCP socket to the server on the loopback address; ok_ is true only when
  // both the socket and the single connect attempt succeeded, and there is no retry.
  explicit Client(uint32_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string Url(const std::string& tail = "") const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live/main/av_stream" + tail;
  }
  // Sends a request and returns the whole reply (head and body).
  std::string Request(const std::string& method, const std::string& url, const std::string& extra) {
    // CSeq counts from 1 per client, and the closing CRLF ends the header block, so each line in
    // extra must already end in CRLF.
    const std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + extra + "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const size_t head = buf_.find("\r\n\r\n");
      // A buffer starting with '$' holds an interleaved RTP frame rather than a reply. A reply is
      // returned only once its head and its Content-Length body are both buffered: head ending at
      // 100 with Content-Length 300 gives a 404-byte reply.
      if (!buf_.empty() && buf_[0] != '$' && head != std::string::npos) {
        size_t len = 0;
        std::smatch m;
        const std::string h = buf_.substr(0, head);
        if (std::regex_search(h, m, std::regex("Content-Length: *([0-9]+)"))) len = std::stoul(m[1].str());
        if (buf_.size() >= head + 4 + len) {
          std::string reply = buf_.substr(0, head + 4 + len);
          buf_.erase(0, head + 4 + len);
          return reply;
        }
      }
      // Fill returns false only when the peer closed or recv failed, which ends the wait early
      // with an empty reply.
      if (!Fill()) break;
    }
    return {};
  }
  // Payload of the next RTP packet on the channel (the RTP header removed); empty on time-out.
  std::vector<uint8_t> Next(int channel) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      // Interleaved framing is '$', a channel byte and a big-endian 16-bit length: bytes 24 02 05
      // C8 are channel 2 with 1480 bytes. Frames on other channels and frames shorter than a
      // 12-byte RTP header are consumed and skipped.
      while (buf_.size() >= 4 && buf_[0] == '$') {
        const size_t len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
        if (buf_.size() < 4 + len) break;
        const int ch = static_cast<uint8_t>(buf_[1]);
        std::vector<uint8_t> pkt(buf_.begin() + 4, buf_.begin() + 4 + static_cast<long>(len));
        buf_.erase(0, 4 + len);
        if (ch != channel || pkt.size() < 12) continue;
        // The fixed RTP header grows by 4 bytes per CSRC: a first byte of 0x82 gives 12 + 4*2 = 20
        // header bytes.
        const size_t hdr = 12 + 4 * (pkt[0] & 0x0F);
        if (pkt.size() < hdr) continue;
        // Payload type of the packet just returned, for the tests' checks.
        lastPt = pkt[1] & 0x7F;
        return std::vector<uint8_t>(pkt.begin() + static_cast<long>(hdr), pkt.end());
      }
      if (!Fill()) break;
    }
    return {};
  }
  int lastPt = -1;

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    // A poll time-out or poll error counts as success, so the callers' loops go back to checking
    // their 20-second deadlines.
    if (::poll(&p, 1, 1000) <= 0) return true;
    char b[16384];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  uint32_t port_;
  int fd_ = -1;
  bool ok_ = false;
  int cseq_ = 0;
  // One receive buffer shared by Request and Next; each consumes only its own kind of data from
  // the front.
  std::string buf_;
};

// Returns the header value up to the first ';' or CR: "Session: 1234;timeout=60" gives "1234".
std::string Header(const std::string& reply, const std::string& name) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex(name + ": ([^;\r]*)"))) return m[1].str();
  return {};
}

class AudioChain : public ::testing::Test {
 protected:
  // The tests pass 1 for the AAC stream and 0 for the raw PCM stream. The order matters: the media
  // is configured and started, then the RTSP server and the publisher, and only then is HDMI
  // selected, the rate set and the capture started.
  void StartAll(uint32_t codec) {
    audiotest::MakePins(root_, {5, 6, 13, 62, 65});
    testsupport::WriteFile(root_.Host("/sys/class/gpio/gpio65/value"), "1\n");
    GPIO_CloseAll();
    g_enBoardType.store(0);
    g_stConfigAttr.stMainAttr.u32Audiocodec = codec;
    g_stConfigAttr.stMainAttr.u32Audioenable = 1;
    g_stConfigAttr.stMainAttr.u32Enctype = 0;
    g_stConfigAttr.stSubAttr.u32Audiocodec = codec;
    MAIN_Media_DefConifg(&Media());
    ASSERT_EQ(audiotest::StartMediaOnce(&Media()), 0);
    HI_MEDIA_Aenc_RegisterNotify(MAIN_Media_Aenc_GetAENCStreamProc);
    // Static, so the same list-init word is kept across every test in the process.
    static int32_t listInit = 0;
    MAIN_Media_Frame_Init(&listInit);
    ASSERT_EQ(MAIN_Media_Frame_Start(), 0);
    MAIN_Word(g_stMainServerAttr.bPcmSend).store(1);
    g_s32StopSend.store(1);

    MAIN_RtspServer_DefConfig(&g_stRtspMainStream, &g_stRtspSubStream);
    MAIN_RtspServer_SetMediaOps(MAIN_Media_PublisherOps());
    for (int attempt = 0; attempt < 20 && !g_stRtspServer.bInit; ++attempt) {
      // Ports fall in 20000..28999, spread by process id and attempt: pid 1000 gives 24000, then
      // 24097 on the second attempt, so parallel test processes rarely collide.
      g_u32RtspPort = static_cast<uint32_t>(20000 + (getpid() * 31 + attempt * 97) % 9000);
      MAIN_RtspServer_Init(&g_stRtspServer);
    }
    ASSERT_EQ(g_stRtspServer.bInit, 1);
    ASSERT_EQ(MAIN_Media_RegisterPublisher(), 0);
    ASSERT_EQ(MAIN_RtspServer_StartStream(&g_stRtspServer, &g_stRtspMainStream), 0);

    // Selects HDMI, so the sound heard must be the simulated HDMI tones; the rate is set before
    // pfnStart so the capture starts at 48000.
    MAIN_Audio_set(0, 0);
    const MEDIA_AUDIO_CAPTURE_OPS_S* ops = MAIN_Audio_CaptureOps();
    ops->pfnSetSampleRate(48000);
    ASSERT_EQ(ops->pfnStart(), 0);
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(1);
  }
  // The capture stops first so no new frames reach the AAC thread or the frame sender while they
  // stop. The RTSP port is restored and both queues are emptied so the next test starts clean.
  void TearDown() override {
    MAIN_Audio_CaptureOps()->pfnStop();
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
    HI_Media_Aenc_Stop(0);
    MAIN_Media_Frame_Stop();
    g_s32StopSend.store(0);
    if (g_stRtspServer.bInit) {
      MAIN_RtspServer_StopStream(&g_stRtspServer, &g_stRtspMainStream);
      MAIN_RtspServer_deInit(&g_stRtspServer);
    }
    MAIN_RtspServer_SetMediaOps(nullptr);
    g_u32RtspPort = RTSPSERVER_PORT;
    AAC_LIST_DelAll();
    MEDIA_LIST_DelAll();
    GPIO_CloseAll();
  }
  // DESCRIBE, SETUP of the audio track on interleaved channels 2-3, PLAY. The description.
  std::string Play(Client& c) {
    // Sets up only the audio track, carried on interleaved channels 2 (RTP) and 3 (RTCP); PLAY
    // reuses the Session value from the SETUP reply.
    const std::string sdp = c.Request("DESCRIBE", c.Url(), "Accept: application/sdp\r\n");
    EXPECT_NE(sdp.find("RTSP/1.0 200"), std::string::npos) << sdp;
    const std::string setup =
        c.Request("SETUP", c.Url("/track2"), "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
    EXPECT_NE(setup.find("RTSP/1.0 200"), std::string::npos) << setup;
    const std::string session = Header(setup, "Session");
    EXPECT_FALSE(session.empty()) << setup;
    const std::string play = c.Request("PLAY", c.Url(), "Session: " + session + "\r\nRange: npt=0.000-\r\n");
    EXPECT_NE(play.find("RTSP/1.0 200"), std::string::npos) << play;
    return sdp;
  }
  // The main stream's media attributes, the record StartAll configures and starts.
  static MEDIA_ATTR_S& Media() { return g_stMainServerAttr.stMainMediaAttr; }
  testsupport::TempBoardRoot root_;
};

TEST_F(AudioChain, AacStreamIsDescribedAndCarriesTheSourceToneOnEachChannel) {
  StartAll(1);
  Client c(g_u32RtspPort);
  ASSERT_TRUE(c.ok());
  const std::string sdp = Play(c);
  EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 97\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("config=1190\r\n"), std::string::npos) << sdp;

  // The decoder gets the same two configuration bytes the description advertises.
  audiotest::AacDecoder dec(false, {0x11, 0x90});
  std::vector<int16_t> pcm;
  int units = 0;
  // Two seconds of interleaved stereo at 48 kHz is 2 * 48000 * 2 = 192000 samples.
  while (pcm.size() < 2u * 48000 * 2) {  // two seconds
    const std::vector<uint8_t> p = c.Next(2);
    ASSERT_FALSE(p.empty()) << "audio stopped after " << units << " units";
    EXPECT_EQ(c.lastPt, 97);
    ASSERT_GE(p.size(), 4u);
    // The AU-headers length is counted in bits: 0x0010 is 16 bits, one AU header.
    ASSERT_EQ(p[0], 0x00);
    ASSERT_EQ(p[1], 0x10) << "one AU header";
    // The AU header is a 13-bit size and a 3-bit index: bytes 2E 08 give (46 << 5) | 1 = 1473
    // bytes.
    const size_t au = (static_cast<size_t>(p[2]) << 5) | (p[3] >> 3);
    ASSERT_EQ(au, p.size() - 4) << "one whole access unit per packet";
    ASSERT_TRUE(dec.Decode(p.data() + 4, au, &pcm));
    ++units;
  }
  EXPECT_EQ(dec.channels, 2);
  EXPECT_EQ(dec.rate, 48000);
  EXPECT_EQ(dec.aot, 2) << "AAC-LC";
  // The last 96000 interleaved samples are the final second, 48000 frames per channel.
  std::vector<int16_t> second(pcm.end() - 96000, pcm.end());
  const std::vector<double> cand = {misim::kHdmiToneLeftHz, misim::kHdmiToneRightHz, misim::kAnalogToneLeftHz,
                                    misim::kAnalogToneRightHz};
  // Among the four simulated tones, the strongest one on each channel must be the HDMI tone of
  // that side, which confirms both the input selection and the channel order.
  EXPECT_EQ(audiotest::Peak(audiotest::Channel(second, 0), cand, 48000), misim::kHdmiToneLeftHz);
  EXPECT_EQ(audiotest::Peak(audiotest::Channel(second, 1), cand, 48000), misim::kHdmiToneRightHz);
}

// Index k (sample position modulo the tones' common period of 96 samples at 48 kHz) at which
// the plane matches the generator sample for sample; -1 if none does.
int MatchGenerator(const int16_t* plane, double hz) {
  for (int k = 0; k < 96; ++k) {
    bool all = true;
    for (int i = 0; i < 1024 && all; ++i) {
      const long want =
          std::lround(misim::kHdmiToneAmplitude * 32767.0 * std::sin(2.0 * M_PI * hz * (k + i) / 48000.0));
      all = std::labs(want - plane[i]) <= 1;
    }
    if (all) return k;
  }
  return -1;
}

// Payload type 108 carries raw PCM, and no AAC line may appear in the description.
TEST_F(AudioChain, PcmUnitsCarryChannel0TheRateWordAndChannel1AsGenerated) {
  StartAll(0);
  Client c(g_u32RtspPort);
  ASSERT_TRUE(c.ok());
  const std::string sdp = Play(c);
  EXPECT_NE(sdp.find("a=rtpmap:108 WAV/48000/2\r\n"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("MPEG4-GENERIC"), std::string::npos);

  int checked = 0;
  std::vector<uint8_t> unit;
  std::vector<uint8_t> flags;
  while (checked < 20) {
    const std::vector<uint8_t> p = c.Next(2);
    ASSERT_FALSE(p.empty()) << "audio stopped after " << checked << " units";
    EXPECT_EQ(c.lastPt, 108);
    ASSERT_GE(p.size(), 4u);
    const uint8_t flag = p[1];
    // The flag byte marks fragments: 0x10 starts a unit, 0x80 ends it, and 0x90 is a whole unit in
    // one packet. A start resets the collected bytes.
    if (flag == 0x10 || flag == 0x90) {
      unit.clear();
      flags.clear();
    }
    flags.push_back(flag);
    unit.insert(unit.end(), p.begin() + 4, p.end());
    if (flag != 0x80 && flag != 0x90) continue;
    // A unit whose first collected fragment is not a start was joined part way through and cannot
    // be checked.
    if (flags.front() != 0x10 && flags.front() != 0x90) continue;  // joined in the middle of a unit
    // Bytes 2 and 3 give the unit's total size: 6144 = 2048 bytes for channel 0 (1024 samples),
    // 2048 for the rate word with its padding, and 2048 for channel 1.
    const size_t total = (static_cast<size_t>(p[2]) << 8) | p[3];
    ASSERT_EQ(total, 6144u) << "channel 0, rate word with padding, channel 1";
    ASSERT_EQ(unit.size(), total);
    uint32_t rate;
    // Read in host order, so the 48000 check holds on a little-endian host.
    std::memcpy(&rate, unit.data() + 2048, 4);
    EXPECT_EQ(rate, 48000u) << "little-endian rate word after channel 0";
    std::vector<int16_t> left(1024), right(1024);
    std::memcpy(left.data(), unit.data(), 2048);
    std::memcpy(right.data(), unit.data() + 4096, 2048);
    const int kl = MatchGenerator(left.data(), misim::kHdmiToneLeftHz);
    const int kr = MatchGenerator(right.data(), misim::kHdmiToneRightHz);
    ASSERT_GE(kl, 0) << "channel 0 is the source's left tone";
    ASSERT_GE(kr, 0) << "channel 1 is the source's right tone";
    // The two matched phase offsets must agree modulo 48 samples, so both channels come from the
    // same capture frame.
    EXPECT_EQ(kl % 48, kr % 48) << "both channels from the same instant";
    ++checked;
  }
}

}  // namespace
