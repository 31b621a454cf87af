// libFuzzer target: RTSP message parser and request screening with the stream handlers.
//
// The input is cut into reads as a TCP connection would deliver them (the first byte gives the
// read size, the second which of a few connections or datagram sources sends it); every
// complete request is screened and dispatched on a server without listeners whose one stream
// describes H.264 with AAC audio. Sessions live on across inputs, as they would on the device,
// so that session build-up, the pool's caps, ownership and time-outs are fuzzed too; the
// connection an input names closes at its end now and then, and the reaper runs after each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "rtsp/rtsp_limits.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_parser.h"
#include "rtsp/rtsp_server.h"

namespace {

int VInfo(RTSPSERVER_VIDEO_CB_S*, RTSPSERVER_VIDEO_INFO_S* i) {
  *i = {1920, 1080, 60, 8 << 20, 0, 0, 1};
  return 0;
}
int AInfo(RTSPSERVER_AUDIO_CB_S*, RTSPSERVER_AUDIO_INFO_S* i) {
  *i = {48000, 2, 0, 0, 0, 0, 131072, 6};
  return 0;
}
int VNop(RTSPSERVER_VIDEO_CB_S*) {
  return 0;
}
int ANop(RTSPSERVER_AUDIO_CB_S*) {
  return 0;
}
int VAdd(RTSPSERVER_VIDEO_CB_S*, const RTSPSERVER_SINK_S*) {
  return 0;
}
int AAdd(RTSPSERVER_AUDIO_CB_S*, const RTSPSERVER_SINK_S*) {
  return 0;
}
int VSets(RTSPSERVER_VIDEO_CB_S*, uint8_t* sps, uint32_t* sl, uint8_t* pps, uint32_t* pl) {
  const uint8_t s[] = {0, 0, 0, 1, 0x67, 0x4D, 0, 0x32};
  const uint8_t p[] = {0, 0, 0, 1, 0x68, 0xEE};
  std::memcpy(sps, s, sizeof s);
  *sl = sizeof s;
  std::memcpy(pps, p, sizeof p);
  *pl = sizeof p;
  return 0;
}
int VVps(RTSPSERVER_VIDEO_CB_S*, uint8_t*, uint32_t*) {
  return -1;
}

RTSPSERVER_STREAM_CB_S g_cb = {{1, 0, AInfo, ANop, ANop, AAdd, ANop, nullptr},
                               {1, 0, VInfo, VNop, VNop, VAdd, VNop, VNop, VSets, VVps, nullptr, 0}};

int Sink(RTSP_REQUEST_S* req, const std::string& reply) {
  // Every reply starts with the status line.
  if (reply.compare(0, 9, "RTSP/1.0 ") != 0) __builtin_trap();
  *static_cast<std::size_t*>(req->sendParam) += reply.size();
  return 0;
}

RTSPSERVER_HANDLE Server() {
  static RTSPSERVER_HANDLE h = [] {
    // Small caps, so that inputs reach them; a short time-out, so the reaper has work.
    rtsp_limits().u32MaxSessions = 16;
    rtsp_limits().u32MaxSessionsPerSource = 8;
    rtsp_limits().u32SessionTimeoutS = 1;
    RTSPSERVER_HANDLE s = RTSPSEVER_CreateDetached();
    RTSPSEVER_AddMediaStream(s, &g_cb, "live/main/av_stream");
    return s;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  RTSPSERVER_HANDLE h = Server();
  const std::size_t step = 1 + data[0] % 64;
  const int conn = data[1] % 4;
  const char* const kPeers[] = {"127.0.0.1", "127.0.0.1", "10.0.0.2", "10.0.0.3"};
  data += 2;
  size -= 2;
  RtspParser parser;
  std::size_t out = 0;
  for (std::size_t off = 0; off < size; off += step) {
    parser.Append(data + off, size - off < step ? size - off : step);
    for (;;) {
      RTSP_REQUEST_S req;
      req.engine = RTSPSEVER_Engine(h);
      req.socket = 5 + conn;
      req.peer = kPeers[conn];
      req.local = "10.0.3.5";
      req.send = Sink;
      req.sendParam = &out;
      std::size_t used = 0;
      const RtspParser::Result r = parser.Parse(&req.msg, &used);
      if (r == RtspParser::kIncomplete) break;
      if (r == RtspParser::kTooLarge) {
        parser.Clear();
        break;
      }
      if (r == RtspParser::kComplete) {
        rtsp_server_handle(req.engine, &req);
        if (!req.replied) __builtin_trap();
      }
      parser.Consume(used);
    }
  }
  // The same bytes as one datagram, from one of two sources.
  RTSP_REQUEST_S req;
  req.engine = RTSPSEVER_Engine(h);
  req.peer = kPeers[conn];
  req.owner = conn % 2 ? "udp#10.0.0.9:5000" : "udp#10.0.0.9:5001";
  req.send = Sink;
  req.sendParam = &out;
  if (RtspParseOne(data, size, &req.msg) == RtspParser::kComplete) rtsp_server_handle(req.engine, &req);
  // The connection goes away after some inputs; expired sessions are reaped after each.
  if (size > 0 && data[size - 1] % 8 == 0) rtsp_server_connection_closed(RTSPSEVER_Engine(h), 5 + conn);
  RTSPSEVER_Reap(h);
  int32_t count = 0;
  if (RTSPSEVER_GetMediaStreamConnect(h, "live/main/av_stream", &count) != 0 || count > 16) __builtin_trap();
  return 0;
}
