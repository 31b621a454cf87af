// RTSP engine and library front end driven request by request: screening, reply texts,
// session description, session life cycle, multicast group, and delivery to a unicast
// UDP receiver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "common/rtsp_util.h"
#include "rtsp/rtsp_limits.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_server.h"

namespace {

// Most requests go to this URL. Its host is the local address Do passes by default, and its path
// ends with the path Add registers, so the stream is found and the multicast group is derived from
// 10.0.3.5.
const char kUrl[] = "rtsp://10.0.3.5:554/live/main/av_stream";

// Plays the part of the encoder callbacks. It answers with the fixed video and audio records and
// parameter sets below, and keeps the sinks the library registers, so a test can push frames into
// them later.
struct FakeStream {
  RTSPSERVER_STREAM_CB_S cb{};
  // The 60 shows up in the description as a=framerate:60 and the 4096 as b=AS:4096. Tests change
  // enType here before Add to pick another codec.
  RTSPSERVER_VIDEO_INFO_S vi{1920, 1080, 60, 4096, 0, 0, 1};  // kbit/s, as the device's record
  // With audio enabled, this default record produces the audio section ending in config=1190 that
  // LongDescriptionIsNotCut expects.
  RTSPSERVER_AUDIO_INFO_S ai{48000, 2, 0, 0, 0, 0, 131072, 6};
  // Zero until the library calls VAdd or AAdd. Feed and FeedAudio call through pfnFrame, so they
  // may only run once the sink has been added.
  RTSPSERVER_SINK_S vsink{};
  RTSPSERVER_SINK_S asink{};
  // Counts key-frame requests. TwoTracksOneSessionThenTeardown expects exactly one after the first
  // PLAY.
  int idr = 0;
  // Handed out by VSets. The expected sprop-parameter-sets text in
  // DescribeBeforeFirstKeyFrameAnnouncesDefaultSets is derived from these two vectors, so changing
  // them changes that expectation.
  std::vector<uint8_t> sps = {0,    0,    0,    1,    0x67, 0x4D, 0x00, 0x32, 0x96, 0x35,
                              0x40, 0x40, 0x01, 0x83, 0x4D, 0xC0, 0x40, 0x40, 0x40, 0x80};
  std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};

  // Each callback gets back its FakeStream through the pCtx the constructor set to this.
  static FakeStream* Of(void* ctx) { return static_cast<FakeStream*>(ctx); }
  // Copies the current record on every call, so changes made to vi or ai before Add are what the
  // description reports.
  static int VInfo(RTSPSERVER_VIDEO_CB_S* s, RTSPSERVER_VIDEO_INFO_S* i) {
    *i = Of(s->pCtx)->vi;
    return 0;
  }
  static int AInfo(RTSPSERVER_AUDIO_CB_S* s, RTSPSERVER_AUDIO_INFO_S* i) {
    *i = Of(s->pCtx)->ai;
    return 0;
  }
  // Start and stop hooks that do nothing and report success.
  static int VNop(RTSPSERVER_VIDEO_CB_S*) { return 0; }
  static int ANop(RTSPSERVER_AUDIO_CB_S*) { return 0; }
  // Remembers the sink, which carries a frame function and its context, so Feed can deliver units
  // the way an encoder would.
  static int VAdd(RTSPSERVER_VIDEO_CB_S* s, const RTSPSERVER_SINK_S* k) {
    Of(s->pCtx)->vsink = *k;
    return 0;
  }
  static int AAdd(RTSPSERVER_AUDIO_CB_S* s, const RTSPSERVER_SINK_S* k) {
    Of(s->pCtx)->asink = *k;
    return 0;
  }
  // Counts the request and still returns -1. PLAY is answered 200 anyway, so a failed key-frame
  // request does not fail PLAY.
  static int VIdr(RTSPSERVER_VIDEO_CB_S* s) {
    ++Of(s->pCtx)->idr;
    return -1;
  }
  // Copies the whole vectors without being told the size of the destination buffers, so the
  // library's buffers must hold at least sps.size() and pps.size() bytes.
  static int VSets(RTSPSERVER_VIDEO_CB_S* s, uint8_t* sps, uint32_t* sl, uint8_t* pps, uint32_t* pl) {
    FakeStream* f = Of(s->pCtx);
    std::memcpy(sps, f->sps.data(), f->sps.size());
    *sl = static_cast<uint32_t>(f->sps.size());
    std::memcpy(pps, f->pps.data(), f->pps.size());
    *pl = static_cast<uint32_t>(f->pps.size());
    return 0;
  }
  // No VPS is offered. The H.265 stream in StreamIsFoundInsideLongerPaths is still described with
  // 200.
  static int VVps(RTSPSERVER_VIDEO_CB_S*, uint8_t*, uint32_t*) { return -1; }

  // Positional aggregate initialisation, so the order must match the callback structs' fields.
  // Both blocks carry this as their context, which means a FakeStream must stay where it is,
  // neither copied nor moved, while it is registered.
  explicit FakeStream(bool audio) {
    cb.stAudio = {audio ? 1 : 0, 0, AInfo, ANop, ANop, AAdd, ANop, this};
    cb.stVideo = {1, 0, VInfo, VNop, VNop, VAdd, VNop, VIdr, VSets, VVps, this, 0};
  }
};

// One captured reply: the status parsed from the status line and the raw text, with helpers to
// pick out headers and the body.
struct Reply {
  int status = 0;
  std::string text;
  std::string Header(const std::string& name) const {
    // The header must sit between two CRLFs. That holds for every header, because the status line
    // ends in CRLF and the last header is followed by the blank line. An absent header and an
    // empty value both give an empty string, and the name goes into the pattern unescaped.
    const std::regex re("\r\n" + name + ": ([^\r]*)\r\n");
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
  }
  // The session id of a Session header ("id;timeout=N").
  std::string SessionId() const {
    const std::string v = Header("Session");
    // With no ';' find returns npos and substr keeps the whole value; with no Session header the
    // result is empty.
    return v.substr(0, v.find(';'));
  }
  std::string Body() const {
    // The body is everything after the first blank line, and it is empty when the reply has none.
    const std::size_t p = text.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : text.substr(p + 4);
  }
};

// The send hook used by Do. assign replaces the string, so a second reply would overwrite the
// first; Do guards against that by checking replied == 1.
int Capture(RTSP_REQUEST_S* req, const std::string& reply) {
  static_cast<std::string*>(req->sendParam)->assign(reply);
  return 0;
}

class RtspSessionTest : public ::testing::Test {
 protected:
  // rtsp_limits() is process-wide and tests change it, so it is saved here and restored in
  // TearDown. The detached engine has no listeners, so no sockets or port numbers get in the way.
  void SetUp() override {
    saved_ = rtsp_limits();
    server_ = RTSPSEVER_CreateDetached();
    ASSERT_NE(server_, nullptr);
  }
  // Both stream paths any test registers are removed before the server is destroyed, and the
  // limits are restored last.
  void TearDown() override {
    RTSPSEVER_RemoveMediaStream(server_, "live/main/av_stream");
    RTSPSEVER_RemoveMediaStream(server_, "live/sub/av_stream");
    RTSPSEVER_Destroy(server_);
    rtsp_limits() = saved_;
  }
  RTSP_LIMITS_S saved_;
  // Loopback, so unicast media, which goes only to the requesting peer, reaches the Receiver
  // sockets bound to 127.0.0.1.
  std::string peer_ = "127.0.0.1";
  std::string owner_;  // empty: the request's socket names its connection
  void Add(FakeStream& f, const char* path = "live/main/av_stream") {
    ASSERT_EQ(RTSPSEVER_AddMediaStream(server_, &f.cb, path), 0);
  }

  // Builds one request as a transport would, parses it and hands it to the engine synchronously.
  // With owner_ empty the owner is "fd#<socket>", so the default socket 77 makes every such
  // request come from one connection.
  Reply Do(const std::string& request, const std::string& local = "10.0.3.5", int socket = 77) {
    RTSP_REQUEST_S req;
    req.engine = RTSPSEVER_Engine(server_);
    req.socket = socket;
    req.peer = peer_;
    req.owner = owner_;
    req.local = local;
    std::string out;
    req.send = Capture;
    req.sendParam = &out;
    // A request that does not parse completely would reach the engine half-built, so parsing is
    // checked first.
    EXPECT_EQ(RtspParseOne(request.data(), request.size(), &req.msg), RtspParser::kComplete) << request;
    rtsp_server_handle(req.engine, &req);
    // The engine must answer each request exactly once, whether the reply is sent directly or
    // deferred.
    EXPECT_EQ(req.replied, 1) << request;
    Reply r;
    r.text = out;
    // "RTSP/1.0 " is nine characters, so atoi starting at offset 9 reads the code: "RTSP/1.0 200
    // OK" gives 200. The size guard keeps a short or empty capture at status 0.
    if (out.size() > 12) r.status = std::atoi(out.c_str() + 9);
    return r;
  }

  // SETUPs in later tests follow a DESCRIBE because a stream that was never described delivers no
  // video (see SetupOfANeverDescribedStreamDeliversNoVideo).
  std::string Describe(const std::string& url = kUrl) {
    return Do("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n").Body();
  }
  Reply Setup(const std::string& url, const std::string& transport, const std::string& session = "",
              int socket = 77) {
    // A Session header is added only when one is given, so an empty session means the SETUP
    // creates a new session.
    std::string r = "SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport + "\r\n";
    if (!session.empty()) r += "Session: " + session + "\r\n";
    return Do(r + "\r\n", "10.0.3.5", socket);
  }
  Reply Method(const std::string& method, const std::string& session, const std::string& url = kUrl,
               int socket = 77) {
    std::string r = method + " " + url + " RTSP/1.0\r\nCSeq: 4\r\n";
    if (!session.empty()) r += "Session: " + session + "\r\n";
    return Do(r + "\r\n", "10.0.3.5", socket);
  }
  // Stays -1 if the query does not fill in the count.
  int32_t Sessions(const char* path = "live/main/av_stream") {
    int32_t n = -1;
    RTSPSEVER_GetMediaStreamConnect(server_, path, &n);
    return n;
  }

  RTSPSERVER_HANDLE server_ = nullptr;
};

// OPTIONS is pinned byte for byte: it echoes the CSeq, lists the public methods and, unlike every
// other reply, has no Date header.
TEST_F(RtspSessionTest, OptionsReplyHasNoDate) {
  FakeStream f(false);
  Add(f);
  const Reply r = Do("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  EXPECT_EQ(r.text, "RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE\r\n\r\n");
}

TEST_F(RtspSessionTest, ScreeningStatusCodes) {
  FakeStream f(true);
  Add(f);
  struct Case {
    std::string request;
    int status;
  };
  const std::string track1 = std::string(kUrl) + "/track1";
  // The cases show the screening order. Without a Session header GET_PARAMETER and RECORD get 501,
  // but GET_PARAMETER naming an unknown session gets 454. Versions 1.0 and 1.1 are accepted and
  // the other versions here get 505. URLs with another scheme or without a host get 400, and an
  // unknown path gets 404.
  const Case cases[] = {
      {"OPTIONS * RTSP/1.0\r\n\r\n", 400},
      {"OPTIONS * RTSP/1.0\r\nCSeq: x1\r\n\r\n", 400},
      {"GET_PARAMETER " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"RECORD " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"GET_PARAMETER " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\nSession: 99999\r\n\r\n", 454},
      {"options * RTSP/2.0\r\nCSeq: 1\r\n\r\n", 505},
      {"OPTIONS * RTSP/1.1\r\nCSeq: 1\r\n\r\n", 200},
      {"OPTIONS * RTSP/2.1\r\nCSeq: 1\r\n\r\n", 505},
      {"OPTIONS * RTSP/9.5\r\nCSeq: 1\r\n\r\n", 505},
      {"OPTIONS * RTSP/0.9\r\nCSeq: 1\r\n\r\n", 505},
      {"PLAY " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 454},
      {"PLAY " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\nSession: 99999\r\n\r\n", 454},
      {"PAUSE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\nSession: 1\r\n\r\n", 454},
      {"TEARDOWN " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\nSession: 1\r\n\r\n", 454},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;multicast;client_port=5000-5001\r\n\r\n", 461},
      {"SETUP " + std::string(kUrl) +
           " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RAW/RAW/UDP;unicast;client_port=5000-5001\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast\r\n\r\n", 461},
      // Track names are whole path segments.
      {"SETUP " + track1 + "0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n", 461},
      {"SETUP " + std::string(kUrl) + "/xtrack1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n", 461},
      // Client ports within 1-65535 and in order.
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=9-2\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-0\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=0-1\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=70000-70001\r\n\r\n", 461},
      // Unicast media only to the requesting peer (127.0.0.1 here); no name is looked up.
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;destination=198.51.100.7;client_port=5000-5001\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;destination=255.255.255.255;client_port=5000-5001\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;destination=239.1.2.3;client_port=5000-5001\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;destination=10.0.3.5;client_port=5000-5001\r\n\r\n", 461},
      {"SETUP " + track1 + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;destination=victim.example;client_port=5000-5001\r\n\r\n", 461},
      {"DESCRIBE rtsp://10.0.3.5/live/other RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
      {"DESCRIBE http://10.0.3.5/live/main/av_stream RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
      {"DESCRIBE rtsp:///live/main/av_stream RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
  };
  // Every refusal carries a Date header and ends with the blank line, so a player can frame the
  // reply.
  for (const Case& c : cases) {
    const Reply r = Do(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.status != 200) {
      EXPECT_NE(r.text.find("\r\nDate: "), std::string::npos);
      EXPECT_EQ(r.text.substr(r.text.size() - 4), "\r\n\r\n");
    }
  }
  EXPECT_EQ(Sessions(), 0) << "failed SETUPs leave no session behind";
}

// The largest 32-bit CSeq is echoed unchanged. The date follows the fixed "Day, DD Mon YYYY
// HH:MM:SS GMT" form.
TEST_F(RtspSessionTest, ReplyCarriesCSeqReasonAndDate) {
  FakeStream f(false);
  Add(f);
  const Reply r = Do("TEARDOWN " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 4294967295\r\nSession: 5\r\n\r\n");
  const std::regex re(
      "RTSP/1\\.0 454 Session Not Found\r\nCSeq: 4294967295\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n\r\n");
  EXPECT_TRUE(std::regex_match(r.text, re)) << r.text;
}

// The permission string is global. A different User-Agent is refused with 400, while a matching
// one or an absent header passes. Setting it back to empty at the end lets the other tests run
// without it.
TEST_F(RtspSessionTest, PermissionStringChecksUserAgent) {
  FakeStream f(false);
  Add(f);
  RTSPSERVER_SetPermissionStr("Decoder/1.0");
  EXPECT_EQ(Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: VLC\r\n\r\n").status, 400);
  EXPECT_EQ(Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Decoder/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").status, 200);
  RTSPSERVER_SetPermissionStr("");
  EXPECT_EQ(Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: VLC\r\n\r\n").status, 200);
}

// Before any frame has arrived, the parameter sets in the description come from VSets. The test
// also pins the line endings: session-level lines end in LF, media lines in CRLF.
TEST_F(RtspSessionTest, DescribeBeforeFirstKeyFrameAnnouncesDefaultSets) {
  FakeStream f(false);
  Add(f);
  const Reply r = Do("DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/sdp");
  const std::string body = r.Body();
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  const std::regex head(
      "v=0\no=- \\d+ \\d+ IN IP4 0\\.0\\.0\\.0\ns=rtsp://10\\.0\\.3\\.5:554/live/main/av_stream\nc=IN IP4 "
      "0\\.0\\.0\\.0\nt=0 0\na=rtcp-unicast: reflection\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(body, m, head)) << body;
  // The session part must be at the very start of the body, not just somewhere in it.
  EXPECT_EQ(m.position(0), 0);
  // Everything after the session part must be exactly this video section; with FakeStream(false)
  // there is no audio section.
  const std::string video = body.substr(static_cast<std::size_t>(m.length(0)));
  EXPECT_EQ(video,
            "m=video 0 RTP/AVP 96\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "b=AS:4096\r\n"  // kbit/s, the attribute's own unit
            "a=recvonly\r\n"
            "a=control:track1\r\n"
            "a=framerate:60\r\n"
            "a=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 profile-level-id=4D0032; packetization-mode=1; "
            "sprop-parameter-sets=Z00AMpY1QEABg03AQEBAgA==,aO48gA==\r\n");
}

// Without a signal nothing would follow a description: DESCRIBE is refused with 503, and
// answered again as soon as the source is back.
int g_hasSource = 0;
// The check is a captureless lambda, so it converts to a plain function pointer; that is why it
// reads a global rather than a local. It is cleared at the end so later tests describe without a
// check.
TEST_F(RtspSessionTest, DescribeWithoutASourceIsServiceUnavailable) {
  FakeStream f(false);
  Add(f);
  RTSPSEVER_SetSourceCheck([] { return g_hasSource; });
  g_hasSource = 0;
  const Reply none = Do("DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_EQ(none.status, 503);
  // rfind at position 0 tests that the reply starts with this status line and CSeq.
  EXPECT_EQ(none.text.rfind("RTSP/1.0 503 Service Unavailable\r\nCSeq: 2\r\n", 0), 0u) << none.text;
  EXPECT_EQ(none.Body(), "");
  g_hasSource = 1;
  EXPECT_EQ(Do("DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 3\r\n\r\n").status, 200);
  RTSPSEVER_SetSourceCheck(nullptr);
}

TEST_F(RtspSessionTest, AudioSectionsAndUndescribableFormats) {
  struct Case {
    uint32_t type;
    uint32_t rate;
    uint32_t channels;
    int status;
    std::string lines;  // expected audio lines (empty when not 200)
  };
  // Types 6, 7, 1 and 3 are described with their own rtpmap lines. Types 4, 5 and 9 make the whole
  // DESCRIBE fail with 500, so not even the video section is sent.
  const Case cases[] = {
      {6, 44100, 2, 200,
       "m=audio 0 RTP/AVP 97\r\nb=AS:128\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=control:track2\r\n"
       "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;"
       "sizelength=13;indexlength=3;indexdeltalength=3;config=1210\r\n"},
      {6, 8000, 1, 200, "config=1588\r\n"},
      {6, 48000, 2, 200, "config=1190\r\n"},
      {7, 48000, 2, 200, "a=rtpmap:108 WAV/48000/2\r\n"},
      {1, 8000, 1, 200, "m=audio 0 RTP/AVP 0\r\n"},
      {3, 8000, 1, 200, "a=rtpmap:23 G726-32/8000/1\r\n"},
      {4, 48000, 2, 500, ""},
      {5, 48000, 2, 500, ""},
      {9, 48000, 2, 500, ""},
  };
  // Each case makes a new FakeStream and removes its stream at the end of the iteration. f goes
  // out of scope there while the registered callbacks still point at it.
  for (const Case& c : cases) {
    FakeStream f(true);
    f.ai.enType = c.type;
    f.ai.u32SampleRate = c.rate;
    f.ai.u32Channels = c.channels;
    Add(f);
    const Reply r = Do("DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.type;
    if (c.status == 200) {
      const std::string body = r.Body();
      EXPECT_NE(body.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos);
      EXPECT_NE(body.find(c.lines), std::string::npos) << body;
      // The video section always comes before the audio section.
      EXPECT_LT(body.find("m=video"), body.find("m=audio"));
    } else {
      EXPECT_EQ(r.Body(), "") << "no description at all, video included";
    }
    RTSPSEVER_RemoveMediaStream(server_, "live/main/av_stream");
  }
}

// A path segment of 1600 characters pushes the reply past 1450 bytes. Content-Length must still
// match the body, and the s= line and the complete audio section show that nothing was truncated.
TEST_F(RtspSessionTest, LongDescriptionIsNotCut) {
  FakeStream f(true);
  Add(f);
  const std::string url = "rtsp://10.0.3.5/" + std::string(1600, 'x') + "/live/main/av_stream";
  const Reply r = Do("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_GT(r.text.size(), 1450u);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body().size()));
  EXPECT_NE(r.Body().find("s=" + url + "\n"), std::string::npos);
  EXPECT_NE(r.Body().find("config=1190\r\n"), std::string::npos) << "the audio section is complete";
}

// A stream is found when its registered path appears inside a longer path, after other segments or
// followed by a track name. enType 2 makes the sub stream H.265 with payload type 98, and its
// profile-level-id comes from its own sps vector.
TEST_F(RtspSessionTest, StreamIsFoundInsideLongerPaths) {
  FakeStream main(false);
  FakeStream sub(false);
  sub.vi.enType = 2;
  sub.sps = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60};
  Add(main);
  Add(sub, "live/sub/av_stream");
  EXPECT_NE(Describe("rtsp://1.2.3.4/x/y/live/main/av_stream/track1").find("H264/90000"), std::string::npos);
  const std::string h265 = Describe("rtsp://1.2.3.4:554/live/sub/av_stream");
  EXPECT_NE(h265.find("a=rtpmap:98 H265/90000"), std::string::npos) << h265;
  EXPECT_NE(h265.find("profile-level-id=010101"), std::string::npos) << h265;
}

TEST_F(RtspSessionTest, TwoTracksOneSessionThenTeardown) {
  FakeStream f(true);
  Add(f);
  Describe();
  const Reply v = Setup(std::string(kUrl) + "/track1", "RTP/AVP;unicast;client_port=40000-40001");
  ASSERT_EQ(v.status, 200) << v.text;
  const std::string id = v.SessionId();
  // Session ids are 100000000000000 plus a random value modulo 900000000000000, so they range from
  // 100000000000000 to 999999999999999 and always have 15 digits.
  ASSERT_EQ(id.size(), 15u);
  // The timeout announced in the Session header is the session time-out in seconds;
  // SessionsTimeOutUnlessKeptAlive shows it changing to 1.
  EXPECT_EQ(v.Header("Session"), id + ";timeout=60") << "the time-out is announced";
  // The reply names the requesting peer as destination and the connection's local address as
  // source, and adds the server's port pair.
  const std::regex tr(
      "RTP/"
      "AVP;unicast;destination=127\\.0\\.0\\.1;source=10\\.0\\.3\\.5;client_port=40000-40001;server_port=(\\d+)-(\\d+"
      ")");
  std::smatch m;
  const std::string transport = v.Header("Transport");
  ASSERT_TRUE(std::regex_match(transport, m, tr)) << transport;
  // The server's RTP port is even and its RTCP port is the next one up.
  EXPECT_EQ(std::stoi(m[1]) % 2, 0);
  EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) + 1);

  // The Session header may carry ";timeout=60" as the server sent it, and the second track joins
  // that same session.
  const Reply a = Setup(std::string(kUrl) + "/track2", "RTP/AVP;unicast;client_port=40002-40003", id + ";timeout=60");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.SessionId(), id);
  // Two tracks on one session still count as one session of the stream.
  EXPECT_EQ(Sessions(), 1);

  const Reply p = Method("PLAY", id);
  ASSERT_EQ(p.status, 200);
  // PLAY without a Range header gets no Range header back.
  EXPECT_EQ(p.Header("Range"), "");
  const std::regex info("url=" + std::string(kUrl) + "/track1;seq=(\\d+);rtptime=(\\d+),url=" + std::string(kUrl) +
                        "/track2;seq=(\\d+);rtptime=(\\d+)");
  const std::string rtpInfo = p.Header("RTP-Info");
  ASSERT_TRUE(std::regex_match(rtpInfo, m, info)) << rtpInfo;
  EXPECT_EQ(f.idr, 1);

  EXPECT_EQ(Method("PAUSE", id).status, 200);
  EXPECT_EQ(Method("PLAY", id).status, 200);
  EXPECT_EQ(Method("TEARDOWN", id).status, 200);
  EXPECT_EQ(Sessions(), 0);
  // After TEARDOWN the id is gone, so the same request now gets 454.
  EXPECT_EQ(Method("PLAY", id).status, 454);
}

TEST_F(RtspSessionTest, ASessionKeepsItsTransport) {
  FakeStream f(true);
  Add(f);
  Describe();
  const Reply v = Setup(std::string(kUrl) + "/track1", "RTP/AVP;unicast;client_port=40000-40001");
  ASSERT_EQ(v.status, 200);
  const std::string id = v.SessionId();
  // A session keeps the transport of its first SETUP. Multicast or interleaved SETUPs on a unicast
  // session are refused with 461 and leave the session as it was.
  EXPECT_EQ(Setup(std::string(kUrl) + "/track2", "RTP/AVP;multicast", id).status, 461);
  EXPECT_EQ(Setup(std::string(kUrl) + "/track2", "RTP/AVP/TCP;interleaved=2-3", id).status, 461);
  EXPECT_EQ(Sessions(), 1) << "the refused SETUP leaves the session as it was";
  EXPECT_EQ(Method("PLAY", id).status, 200);
}

TEST_F(RtspSessionTest, MulticastGroupFromTheLocalAddressIsShared) {
  FakeStream f(true);
  Add(f);
  Describe();
  const Reply a = Setup(std::string(kUrl) + "/track1", "RTP/AVP;multicast");
  ASSERT_EQ(a.status, 200) << a.text;
  std::smatch m;
  const std::regex tr("RTP/AVP;multicast;destination=224\\.100\\.3\\.5;source=10\\.0\\.3\\.5;port=(\\d+)-0;ttl=255");
  const std::string ta = a.Header("Transport");
  ASSERT_TRUE(std::regex_match(ta, m, tr)) << ta;
  const int port = std::stoi(m[1]);
  EXPECT_EQ(port % 2, 0);

  const Reply audio = Setup(std::string(kUrl) + "/track2", "RTP/AVP;multicast", a.SessionId());
  ASSERT_EQ(audio.status, 200);
  // The audio track uses the port right after the video port: with video on port p, audio is on
  // p+1.
  EXPECT_NE(audio.Header("Transport").find("port=" + std::to_string(port + 1) + "-0;ttl=255"), std::string::npos);

  // A second session on the same track joins the same group, so its Transport is identical, but it
  // gets its own id.
  const Reply b = Setup(std::string(kUrl) + "/track1", "RTP/AVP;multicast", "");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.Header("Transport"), ta);
  EXPECT_NE(b.SessionId(), a.SessionId());

  // "source=" in the request picks the group instead of the local address.
  RTSPSEVER_RemoveMediaStream(server_, "live/main/av_stream");
  FakeStream g(false);
  Add(g);
  const Reply c = Setup(std::string(kUrl) + "/track1", "RTP/AVP;multicast;source=192.168.10.77");
  ASSERT_EQ(c.status, 200);
  EXPECT_NE(c.Header("Transport").find("destination=224.100.10.77;source=192.168.10.77;"), std::string::npos);
}

// With owner_ empty each socket is its own owner ("fd#10", "fd#11"). Closing socket 10 ends its
// two sessions and leaves socket 11's alone.
TEST_F(RtspSessionTest, ClosedConnectionEndsOnlyItsSessions) {
  FakeStream f(false);
  Add(f);
  Describe();
  auto setupOn = [&](int socket) {
    const std::string r = "SETUP " + std::string(kUrl) +
                          "/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n";
    return Do(r, "10.0.3.5", socket).SessionId();
  };
  const std::string a = setupOn(10);
  // The id is not needed; the session only has to be owned by socket 10.
  setupOn(10);
  const std::string c = setupOn(11);
  ASSERT_EQ(Sessions(), 3);
  rtsp_server_connection_closed(RTSPSEVER_Engine(server_), 10);
  EXPECT_EQ(Sessions(), 1);
  EXPECT_EQ(Method("PLAY", a, kUrl, 10).status, 454);
  EXPECT_EQ(Method("PLAY", c, kUrl, 11).status, 200);
}

// A UDP socket on loopback standing in for a player's RTP/RTCP ports.
struct Receiver {
  int rtp = -1;
  int rtcp = -1;
  uint16_t port = 0;
  Receiver() {
    for (uint16_t p = 41000; p < 42000 && rtp < 0; p += 2) {
      rtp = Bind(p);
      rtcp = rtp >= 0 ? Bind(static_cast<uint16_t>(p + 1)) : -1;
      // A pair is kept only when both halves are bound, so a lone RTP socket is closed and the
      // next pair is tried.
      if (rtcp < 0 && rtp >= 0) {
        close(rtp);
        rtp = -1;
      }
      if (rtp >= 0) port = p;
    }
  }
  ~Receiver() {
    if (rtp >= 0) close(rtp);
    if (rtcp >= 0) close(rtcp);
  }
  // If socket() fails, bind on -1 fails as well, so the failure still comes back as -1.
  static int Bind(uint16_t p) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Waits up to waitMs for the first datagram, then only 50 ms for each next one. It returns once
  // the sender has been quiet for 50 ms, and datagrams longer than 2048 bytes are cut.
  std::vector<std::vector<uint8_t>> Drain(int fd, int waitMs) {
    std::vector<std::vector<uint8_t>> out;
    pollfd pf{fd, POLLIN, 0};
    while (poll(&pf, 1, waitMs) > 0) {
      uint8_t buf[2048];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, buf + n);
      waitMs = 50;
    }
    return out;
  }
};

void Feed(FakeStream& f, std::vector<uint8_t> unit, uint32_t nalType, uint64_t pts) {
  // pts is in microseconds. Units with type 7 or 2 are flagged as key units, and payload type 96
  // matches the video rtpmap. unit is taken by value, so its data lives for the whole call.
  RTSPSERVER_FRAME_S fr{unit.data(), static_cast<uint32_t>(unit.size()), pts, 0, nalType == 7 || nalType == 2, 96,
                        nalType};
  f.vsink.pfnFrame(f.vsink.pCtx, &fr);
}

// The P slice that comes before any SPS is held back. The player starts at the SPS, so exactly
// SPS, PPS and IDR arrive, each in one packet with the marker bit set.
TEST_F(RtspSessionTest, UnicastPlayerStartsAtParameterSetAndGetsSenderReports) {
  FakeStream f(false);
  Add(f);
  Receiver rx;
  ASSERT_GE(rx.rtp, 0);
  Describe();
  const std::string transport =
      "RTP/AVP;unicast;client_port=" + std::to_string(rx.port) + "-" + std::to_string(rx.port + 1);
  const Reply s = Setup(std::string(kUrl) + "/track1", transport);
  ASSERT_EQ(s.status, 200);
  ASSERT_EQ(Method("PLAY", s.SessionId()).status, 200);

  Feed(f, {0, 0, 0, 1, 0x41, 1, 2, 3}, 1, 1000000);           // P slice: held back
  Feed(f, {0, 0, 0, 1, 0x67, 0x4D, 0, 0x32}, 7, 1040000);     // SPS: starts the player
  Feed(f, {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80}, 8, 1040000);  // PPS
  Feed(f, {0, 0, 0, 1, 0x65, 9, 9, 9}, 2, 1040000);           // IDR
  const auto pkts = rx.Drain(rx.rtp, 2000);
  ASSERT_EQ(pkts.size(), 3u);
  // Byte 12 is the first byte after the 12-byte RTP header, which is the unit's first byte after
  // its start code.
  EXPECT_EQ(pkts[0][12], 0x67);
  EXPECT_EQ(pkts[2][12], 0x65);
  for (const auto& p : pkts) {
    EXPECT_EQ(p[1], 0x80 | 96);
    // pts 1040000 µs is 1040 ms, and on the 90 kHz clock that is 1040 × 90 = 93600.
    EXPECT_EQ((uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7]), 1040u * 90u);
  }
  const auto rtcp = rx.Drain(rx.rtcp, 2000);
  ASSERT_FALSE(rtcp.empty()) << "a sender report follows the first packets";
  // Byte 1 of an RTCP packet is its type; 200 is a sender report. Its SSRC at bytes 4-7 must match
  // the RTP SSRC at bytes 8-11.
  EXPECT_EQ(rtcp[0][1], 200);
  EXPECT_EQ(std::memcmp(&rtcp[0][4], &pkts[0][8], 4), 0) << "the report names the stream's SSRC";
}

TEST_F(RtspSessionTest, SetupOfANeverDescribedStreamDeliversNoVideo) {
  FakeStream f(false);
  Add(f);
  Receiver rx;
  ASSERT_GE(rx.rtp, 0);
  const std::string transport =
      "RTP/AVP;unicast;client_port=" + std::to_string(rx.port) + "-" + std::to_string(rx.port + 1);
  const Reply s = Setup(std::string(kUrl) + "/track1", transport);
  ASSERT_EQ(s.status, 200);
  ASSERT_EQ(Method("PLAY", s.SessionId()).status, 200);
  Feed(f, {0, 0, 0, 1, 0x67, 0x4D, 0, 0x32}, 7, 1000);
  // Without a DESCRIBE first, not even the SPS that would start a player is delivered within 300
  // ms.
  EXPECT_TRUE(rx.Drain(rx.rtp, 300).empty());
}

void FeedAudio(FakeStream& f, uint64_t pts) {
  std::vector<uint8_t> unit(64, 0x21);
  // A 64-byte audio unit flagged as key with payload type 97, matching the audio rtpmap.
  RTSPSERVER_FRAME_S fr{unit.data(), static_cast<uint32_t>(unit.size()), pts, 0, 1, 97, 0};
  f.asink.pfnFrame(f.asink.pCtx, &fr);
}

// The RTP sequence number is in bytes 2-3, big-endian.
uint16_t SeqOf(const std::vector<uint8_t>& p) {
  return static_cast<uint16_t>(p[2] << 8 | p[3]);
}
// The RTP timestamp is in bytes 4-7, big-endian.
uint32_t TimeOf(const std::vector<uint8_t>& p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
}

// Players take RTP-Info as the start of each track (GStreamer: seqnum-base and clock-base):
// every track names its own first sequence number and the RTP time of the moment of PLAY on
// its own clock, so both tracks start in step with each other.
TEST_F(RtspSessionTest, RtpInfoNamesEachTracksOwnSequenceAndTime) {
  // The video and audio tracks each get their own Receiver, so their packets can be told apart.
  FakeStream f(true);
  Add(f);
  Receiver video;
  Receiver audio;
  ASSERT_GE(video.rtp, 0);
  ASSERT_GE(audio.rtp, 0);
  Describe();
  // The encoders ran before the player came: media time 1000 ms.
  Feed(f, {0, 0, 0, 1, 0x41, 1, 2, 3}, 1, 1000000);
  // Frames fed before any session exists set the stream's media time to 1 s on both clocks.
  FeedAudio(f, 1000000);
  const Reply v = Setup(std::string(kUrl) + "/track1",
                        "RTP/AVP;unicast;client_port=" + std::to_string(video.port) + "-" +
                            std::to_string(video.port + 1));
  ASSERT_EQ(v.status, 200);
  const std::string id = v.SessionId();
  const Reply a = Setup(std::string(kUrl) + "/track2",
                        "RTP/AVP;unicast;client_port=" + std::to_string(audio.port) + "-" +
                            std::to_string(audio.port + 1),
                        id);
  ASSERT_EQ(a.status, 200);
  const Reply p = Method("PLAY", id);
  ASSERT_EQ(p.status, 200);
  const std::regex info("url=" + std::string(kUrl) + "/track1;seq=(\\d+);rtptime=(\\d+),url=" + std::string(kUrl) +
                        "/track2;seq=(\\d+);rtptime=(\\d+)");
  std::smatch m;
  const std::string rtpInfo = p.Header("RTP-Info");
  ASSERT_TRUE(std::regex_match(rtpInfo, m, info)) << rtpInfo;

  Feed(f, {0, 0, 0, 1, 0x67, 0x4D, 0, 0x32}, 7, 1040000);
  FeedAudio(f, 1021333);
  const auto vp = video.Drain(video.rtp, 2000);
  const auto ap = audio.Drain(audio.rtp, 2000);
  ASSERT_EQ(vp.size(), 1u);
  ASSERT_EQ(ap.size(), 1u);
  // The seq given in RTP-Info must be the sequence number of the track's first packet, for video
  // and for audio.
  EXPECT_EQ(std::stoul(m[1]), SeqOf(vp[0]));
  EXPECT_EQ(std::stoul(m[3]), SeqOf(ap[0]));
  // The RTP time of PLAY: at or after the last unit, on the track's clock (loose bound on the
  // wall time the test itself took).
  const uint32_t vt = static_cast<uint32_t>(std::stoul(m[2]));
  const uint32_t at = static_cast<uint32_t>(std::stoul(m[4]));
  // The bounds allow up to 10 s of test time after the 1000 ms media time: video from 90000 to
  // 990000, audio from 48000 to 528000.
  EXPECT_GE(vt, 1000u * 90u);
  EXPECT_LT(vt, (1000u + 10000u) * 90u);
  EXPECT_GE(at, 1000u * 48u);
  EXPECT_LT(at, (1000u + 10000u) * 48u);
  // 1040 ms × 90 = 93600, the same mapping from microseconds to the 90 kHz clock as before.
  EXPECT_EQ(TimeOf(vp[0]), 1040u * 90u);
  // 1021.333 ms is one 1024-sample frame after 1000 ms at 48 kHz.
  EXPECT_EQ(TimeOf(ap[0]), 48000u + 1024u);
}

// Sessions belong to whoever made them: the connection (here its socket) or, over
// RTSP-over-UDP, the source address and port. Ids are matched whole.
TEST_F(RtspSessionTest, SessionsAnswerOnlyTheirOwner) {
  FakeStream f(true);
  Add(f);
  Describe();
  const Reply v = Setup(std::string(kUrl) + "/track1", "RTP/AVP;unicast;client_port=40000-40001", "", 10);
  ASSERT_EQ(v.status, 200);
  const std::string id = v.SessionId();
  struct Case {
    std::string method;
    std::string session;
    int socket;
  };
  const Case intruders[] = {
      {"PLAY", id, 11},          {"PAUSE", id, 11},
      {"TEARDOWN", id, 11},      {"GET_PARAMETER", id, 11},
      {"PLAY", id + "7", 10},    {"PLAY", id.substr(0, 14), 10},
      {"TEARDOWN", id + "0", 10},
  };
  for (const Case& c : intruders) EXPECT_EQ(Method(c.method, c.session, kUrl, c.socket).status, 454) << c.method;
  // Adding a track to the session from another connection gets nothing either.
  EXPECT_EQ(Setup(std::string(kUrl) + "/track2", "RTP/AVP;unicast;client_port=40002-40003", id, 11).status, 454);
  EXPECT_EQ(Sessions(), 1);
  // GET_PARAMETER naming the session is answered 200 only for the socket that owns it.
  EXPECT_EQ(Method("GET_PARAMETER", id, kUrl, 10).status, 200) << "a keep-alive of the owner";
  EXPECT_EQ(Method("PLAY", id, kUrl, 10).status, 200);
  EXPECT_EQ(Method("TEARDOWN", id, kUrl, 10).status, 200);

  // RTSP over UDP: the datagram's source address and port.
  owner_ = "udp#127.0.0.1:5000";
  const std::string u = Setup(std::string(kUrl) + "/track1", "RTP/AVP;unicast;client_port=40000-40001").SessionId();
  ASSERT_FALSE(u.empty());
  owner_ = "udp#127.0.0.1:5001";
  EXPECT_EQ(Method("TEARDOWN", u).status, 454);
  owner_ = "udp#127.0.0.1:5000";
  EXPECT_EQ(Method("TEARDOWN", u).status, 200);
}

// A full pool (or a full share of one peer) makes room by ending the oldest session that does
// not play; playing sessions are never ended for a newcomer, so then the answer is 453.
TEST_F(RtspSessionTest, FullPoolEndsTheOldestSessionThatDoesNotPlay) {
  rtsp_limits().u32MaxSessions = 3;
  rtsp_limits().u32MaxSessionsPerSource = 2;
  FakeStream f(false);
  Add(f);
  Describe();
  const std::string track1 = std::string(kUrl) + "/track1";
  const std::string tr = "RTP/AVP;unicast;client_port=40000-40001";
  struct Made {
    std::string peer;
    int socket;
    std::string id;
  };
  std::vector<Made> made;
  auto setup = [&](const std::string& peer, int socket) {
    peer_ = peer;
    const Reply r = Setup(track1, tr, "", socket);
    // Only sessions that were made are recorded, so the refused SETUPs take no index: .4's
    // admitted session is index 5, and .5's are 6 and 7.
    if (r.status == 200) made.push_back({peer, socket, r.SessionId()});
    return r.status;
  };
  auto method = [&](const char* name, size_t i) {
    // The peer is switched back too, because the requester must match the session's owner.
    peer_ = made[i].peer;
    return Method(name, made[i].id, kUrl, made[i].socket).status;
  };
  ASSERT_EQ(setup("127.0.0.1", 10), 200);  // 0
  ASSERT_EQ(setup("127.0.0.1", 11), 200);  // 1
  ASSERT_EQ(method("PLAY", 1), 200);
  // The peer's share is full: its own oldest session that does not play goes.
  EXPECT_EQ(setup("127.0.0.1", 12), 200);  // 2
  EXPECT_EQ(method("PLAY", 0), 454);
  EXPECT_EQ(setup("127.0.0.2", 13), 200);  // 3: the pool is full now
  // Another peer: the oldest session in the pool that does not play goes, whoever made it.
  EXPECT_EQ(setup("127.0.0.3", 14), 200);  // 4
  EXPECT_EQ(method("PLAY", 2), 454);
  EXPECT_EQ(method("PLAY", 3), 200);
  EXPECT_EQ(method("PLAY", 4), 200);
  // Everyone plays: a newcomer is refused and nobody is ended.
  EXPECT_EQ(setup("127.0.0.4", 15), 453);
  EXPECT_EQ(Sessions(), 3);
  for (size_t i : {1, 3, 4}) EXPECT_EQ(method("PLAY", i), 200) << i;
  // A paused session whose peer goes on asking is kept; once its peer is silent for the
  // unplayed time-out it may go.
  EXPECT_EQ(method("PAUSE", 3), 200);
  // PAUSE refreshed the session's last activity, so with the unplayed time-out still in force it
  // is not yet evictable.
  EXPECT_EQ(setup("127.0.0.4", 15), 453);
  rtsp_limits().u32UnplayedTimeoutMs = 0;
  EXPECT_EQ(setup("127.0.0.4", 15), 200);
  EXPECT_EQ(method("PLAY", 3), 454);
  EXPECT_EQ(Sessions(), 3);
  // A torn-down session and a closed connection give their places back.
  EXPECT_EQ(method("TEARDOWN", 1), 200);
  // Socket 14 owned session 4, so closing it gives one place back; together with the TEARDOWN, .5
  // gets two places.
  rtsp_server_connection_closed(RTSPSEVER_Engine(server_), 14);
  // The time-out is raised again so the sessions still in the pool cannot be evicted for .5's
  // SETUPs.
  rtsp_limits().u32UnplayedTimeoutMs = 10000;
  EXPECT_EQ(setup("127.0.0.5", 16), 200);
  EXPECT_EQ(setup("127.0.0.5", 17), 200);
  EXPECT_EQ(Sessions(), 3);
  EXPECT_EQ(method("PLAY", made.size() - 1), 200);
  EXPECT_EQ(method("PLAY", made.size() - 2), 200);
}

// A session that never plays lives for the unplayed time-out whatever keeps it otherwise; a
// session that played follows the session time-out.
TEST_F(RtspSessionTest, SessionsThatNeverPlayEndSoon) {
  // The reaper ends sessions that never played once u64CreatedMs is more than 300 ms old, whatever
  // requests arrive on them.
  rtsp_limits().u32UnplayedTimeoutMs = 300;
  FakeStream f(false);
  Add(f);
  Describe();
  const std::string track1 = std::string(kUrl) + "/track1";
  const Reply idle = Setup(track1, "RTP/AVP;unicast;client_port=40000-40001", "", 10);
  const Reply played = Setup(track1, "RTP/AVP;unicast;client_port=40002-40003", "", 11);
  const Reply paused = Setup(track1, "RTP/AVP;unicast;client_port=40004-40005", "", 12);
  ASSERT_EQ(Method("PLAY", played.SessionId(), kUrl, 11).status, 200);
  ASSERT_EQ(Method("PLAY", paused.SessionId(), kUrl, 12).status, 200);
  ASSERT_EQ(Method("PAUSE", paused.SessionId(), kUrl, 12).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop ends as soon as the idle session is gone, or after 5 s. Each pass runs a reaping pass
  // on demand.
  while (Sessions() > 2 && std::chrono::steady_clock::now() < deadline) {
    // Requests on it do not keep a session that never plays.
    Do("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\nSession: " + idle.SessionId() + "\r\n\r\n", "10.0.3.5", 10);
    RTSPSEVER_Reap(server_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Sessions(), 2);
  EXPECT_EQ(Method("PLAY", idle.SessionId(), kUrl, 10).status, 454);
  EXPECT_EQ(Method("PLAY", played.SessionId(), kUrl, 11).status, 200);
  EXPECT_EQ(Method("PLAY", paused.SessionId(), kUrl, 12).status, 200);
}

TEST_F(RtspSessionTest, SessionsTimeOutUnlessKeptAlive) {
  // A 1 s session time-out; the Session header then announces timeout=1.
  rtsp_limits().u32SessionTimeoutS = 1;
  FakeStream f(false);
  Add(f);
  Describe();
  Receiver rx;
  ASSERT_GE(rx.rtp, 0);
  const std::string track1 = std::string(kUrl) + "/track1";
  const std::string tr = "RTP/AVP;unicast;client_port=" + std::to_string(rx.port) + "-" + std::to_string(rx.port + 1);
  const Reply byOptions = Setup(track1, tr, "", 10);
  const Reply byGetParameter = Setup(track1, tr, "", 11);
  // All five sessions send media to the same Receiver ports. Only their sockets, and so their
  // owners, differ.
  const Reply byReports = Setup(track1, tr, "", 12);
  const Reply silent = Setup(track1, tr, "", 13);
  const Reply overUdp = Setup(track1, tr, "", 14);
  ASSERT_EQ(silent.status, 200);
  EXPECT_EQ(silent.Header("Session"), silent.SessionId() + ";timeout=1");
  std::smatch m;
  const std::string t = byReports.Header("Transport");
  // The second server port is the RTCP port, where the server reads receiver reports.
  ASSERT_TRUE(std::regex_search(t, m, std::regex("server_port=\\d+-(\\d+)")));
  sockaddr_in rtcp{};
  rtcp.sin_family = AF_INET;
  rtcp.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1])));
  rtcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};  // an empty receiver report

  // Keep three alive, leave two alone, until the silent ones are gone (or 8 s have passed).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  // None of these sessions ever plays, so their survival also depends on the unplayed time-out
  // outlasting this loop. Only the session time-out is meant to end the two left alone.
  while (Sessions() > 3 && std::chrono::steady_clock::now() < deadline) {
    Do("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\nSession: " + byOptions.SessionId() + "\r\n\r\n", "10.0.3.5", 10);
    Method("GET_PARAMETER", byGetParameter.SessionId(), kUrl, 11);
    sendto(rx.rtcp, rr, sizeof rr, 0, reinterpret_cast<const sockaddr*>(&rtcp), sizeof rtcp);
    RTSPSEVER_Reap(server_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Sessions(), 3);
  EXPECT_EQ(Method("PLAY", silent.SessionId(), kUrl, 13).status, 454);
  EXPECT_EQ(Method("PLAY", overUdp.SessionId(), kUrl, 14).status, 454);
  EXPECT_EQ(Method("PLAY", byOptions.SessionId(), kUrl, 10).status, 200);
  EXPECT_EQ(Method("PLAY", byGetParameter.SessionId(), kUrl, 11).status, 200);
  EXPECT_EQ(Method("PLAY", byReports.SessionId(), kUrl, 12).status, 200);
}

// With the descriptors used up a SETUP is answered 453 at once (not retried for good), and
// the server recovers when descriptors come free. Run in a child whose descriptor limit is low.
TEST_F(RtspSessionTest, DescriptorExhaustionIsAnswered453) {
  FakeStream f(false);
  Add(f);
  Describe();
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a wedged worker ends the child with SIGALRM
    // The pool caps are raised far out of reach so that only running out of descriptors can cause
    // the 453.
    rtsp_limits().u32MaxSessions = 10000;
    rtsp_limits().u32MaxSessionsPerSource = 10000;
    int fds = 0;
    // Counts the descriptors already open, so the limit leaves exactly 40 spare. Each unicast
    // track holds an RTP and an RTCP socket, so the spare descriptors run out well within 200
    // SETUPs.
    for (int fd = 0; fd < 4096; ++fd) fds += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    const rlimit lim{static_cast<rlim_t>(fds + 40), static_cast<rlim_t>(fds + 40)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
    std::vector<std::string> ids;
    int refused = 0;
    for (int i = 0; i < 200 && refused == 0; ++i) {
      const Reply r = Setup(std::string(kUrl) + "/track1", "RTP/AVP;unicast;client_port=40000-40001", "", 10);
      if (r.status == 200) ids.push_back(r.SessionId());
      if (r.status == 453) ++refused;
      // Any other status means the exhaustion was not answered 453. Each failing step exits with
      // its own code, which the parent reports.
      if (r.status != 200 && r.status != 453) _exit(3);
    }
    if (refused == 0 || ids.empty()) _exit(4);
    // TEARDOWN closes a session's sockets, so the next SETUP must succeed again.
    if (Method("TEARDOWN", ids.back(), kUrl, 10).status != 200) _exit(5);
    if (Setup(std::string(kUrl) + "/track1", "RTP/AVP;unicast;client_port=40000-40001", "", 10).status != 200) _exit(6);
    // _exit leaves the child without running the test framework's exit handlers, which belong to
    // the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A signal, SIGALRM included, shows up here rather than as an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
