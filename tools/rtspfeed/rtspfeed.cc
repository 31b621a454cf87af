// rtspfeed: the device's stream publisher on a chosen port, fed with recorded H.264/H.265
// elementary streams (Annex B) and ADTS AAC, paced in real time as the encoders would deliver.
//
//   rtspfeed --port 8554 --main main.h264 [--main-codec h264|h265] [--main-size 640x360]
//            [--sub sub.h265 --sub-codec h265 --sub-size 320x180] [--fps 25]
//            [--aac audio.aac --rate 48000] [--seconds 30] [--limit name=value ...]
//
// --limit lowers (or raises) one of the RTSP server's limits: max-sessions,
// max-sessions-per-source, max-connections, max-connections-per-source, session-timeout (s),
// request-deadline-ms, idle-ms, port-pair-tries.
//
// Prints "ready" once serving; runs for --seconds, or until stdin closes when --seconds is 0.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/records.h"
#include "librtsp/src/main_rtspserver.h"
#include "librtsp/src/rtsp/rtsp_limits.h"
#include "media/media.h"
#include "platform/video_unit.h"

namespace {

// Returns the whole file as bytes. A file that cannot be opened gives an empty vector, and a feed
// loaded from it ends up with no frames, so nothing is sent for that stream.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// off points at the start code (3 or 4 bytes), and len runs up to the next start code, so the unit
// includes its start code and any trailing bytes.
struct Nal {
  std::size_t off;  // start code included
  std::size_t len;
  uint32_t type;
};

uint32_t Codec(bool h265) { return h265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264; }

// Scans for 00 00 01. If a zero byte comes just before it, the unit starts one byte earlier as a
// 4-byte start code, and i += 2 plus the loop's ++i moves past the code. For example, 00 00 00 01
// 65 matches at i = 1, the start is 0, b[2] is 0, so the header byte is at 4.
std::vector<Nal> SplitNals(const std::vector<uint8_t>& b, bool h265) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<Nal> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t s = starts[k];
    const std::size_t e = k + 1 < starts.size() ? starts[k + 1] : b.size();
    const std::size_t hdr = b[s + 2] == 1 ? s + 3 : s + 4;
    // Drops a start code that has no header byte before the next unit or the end of the data.
    if (hdr >= e) continue;
    const uint32_t type = VideoUnit_Type(Codec(h265), &b[hdr]);
    out.push_back({s, e - s, type});
  }
  return out;
}

// id is the stream index handed to RtspServer_SendVFrame. frames holds offsets into data, so data
// must stay unchanged while a VideoThread reads it.
struct VideoFeed {
  int32_t id;
  bool h265;
  std::vector<uint8_t> data;
  std::vector<std::vector<Nal>> frames;
};

// Groups units into frames. Units that are not pictures build up and are sent together with the
// next picture unit. Units after the last picture never form a frame and are dropped.
void LoadVideo(VideoFeed& v, const std::string& path) {
  v.data = ReadAll(path);
  std::vector<Nal> cur;
  for (Nal n : SplitNals(v.data, v.h265)) {
    const bool vcl = VideoUnit_IsPicture(VideoUnit_Kind(Codec(v.h265), n.type));
    // Units for which VideoUnit_Published returns false are skipped, and it may rewrite n.type
    // through the pointer. vcl was taken from the type before any rewrite.
    if (!VideoUnit_Published(Codec(v.h265), n.type, &n.type)) continue;
    cur.push_back(n);
    if (vcl) {
      v.frames.push_back(cur);
      cur.clear();
    }
  }
}

// Set once by main after the run time. The threads check it only between frames, so a join can
// wait up to one frame's sleep.
std::atomic<int> g_stop{0};

uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Frame n is due at t0 + n * 1000000 / fps µs: at 25 fps frames are 40000 µs apart, and frame 3 is
// due at t0 + 120000. A late frame is sent at once with no sleep, so the thread catches up. n %
// frames.size() loops the recording, and the PTS is the due time.
void VideoThread(VideoFeed* v, uint32_t fps, uint64_t t0) {
  uint64_t n = 0;
  while (!g_stop.load() && !v->frames.empty()) {
    const uint64_t due = t0 + n * 1000000ULL / fps;
    const uint64_t now = NowUs();
    if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
    const std::vector<Nal>& f = v->frames[n % v->frames.size()];
    RTSPSERVER_VPACK_S pack = {};
    // The pack covers the bytes from the first unit's start code to the end of the last unit, and
    // each NAL entry's offset is relative to that base.
    const std::size_t base = f.front().off;
    pack.pu8Addr = v->data.data() + base;
    pack.u32Len = static_cast<uint32_t>(f.back().off + f.back().len - base);
    pack.u64PTS = due;
    for (const Nal& nal : f) {
      // At most RTSPSERVER_MAX_NALU units are listed per pack. Any further ones stay inside u32Len
      // without an entry.
      if (pack.u32DataNum == RTSPSERVER_MAX_NALU) break;
      pack.astNalu[pack.u32DataNum++] = {nal.type, static_cast<uint32_t>(nal.off - base),
                                         static_cast<uint32_t>(nal.len)};
    }
    RTSPSERVER_VSTREAM_S st = {static_cast<uint32_t>(n), 1, &pack, Codec(v->h265)};
    RtspServer_SendVFrame(g_stRtspServer.pstServer, v->id, &st);
    ++n;
  }
}

// Owns its copy of the recording. It splits ADTS frames by their 0xFFF sync and 13-bit length,
// which includes the header: bytes 3 to 5 of 01 20 00 give (1 << 11) | (0x20 << 3) = 2304.
// Splitting stops at the first bad header or cut-off frame.
void AudioThread(std::vector<uint8_t> aac, uint32_t rate, uint64_t t0) {
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t i = 0; i + 7 <= aac.size();) {
    if (aac[i] != 0xFF || (aac[i + 1] & 0xF0) != 0xF0) break;
    const std::size_t len = ((aac[i + 3] & 3u) << 11) | (aac[i + 4] << 3) | (aac[i + 5] >> 5);
    if (len < 7 || i + len > aac.size()) break;
    frames.emplace_back(i, len);
    i += len;
  }
  uint64_t n = 0;
  while (!g_stop.load() && !frames.empty()) {
    // Each AAC frame holds 1024 samples, so at 48000 Hz frames are about 21333 µs apart. Computing
    // each due time from n, rather than adding intervals, stops rounding from building up.
    const uint64_t due = t0 + n * 1024ULL * 1000000ULL / rate;
    const uint64_t now = NowUs();
    if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
    const auto& fr = frames[n % frames.size()];
    RTSPSERVER_AFRAME_S a = {};
    a.apVirAddr[0] = aac.data() + fr.first;
    a.u32Len = static_cast<uint32_t>(fr.second);
    a.u64TimeStamp = due;
    a.u32Seq = static_cast<uint32_t>(n);
    // Matches the stereo mode announced in main's audio attributes.
    a.enSoundmode = 1;
    RtspServer_SendAFrame(g_stRtspServer.pstServer, 0, &a);
    ++n;
  }
}

// Both numbers must parse as "WxH". Anything else leaves the defaults set in main unchanged.
void SetSize(STREAM_ATTR_S& a, const std::string& s) {
  unsigned w = 0, h = 0;
  if (std::sscanf(s.c_str(), "%ux%u", &w, &h) == 2) {
    a.u32Width = w;
    a.u32Height = h;
  }
}

// False when there is no '=' or the name is unknown, and main then exits with 2. The value goes
// through strtoul, so text that is not a number sets the limit to 0.
bool SetLimit(const std::string& kv) {
  const std::size_t eq = kv.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = kv.substr(0, eq);
  const uint32_t v = static_cast<uint32_t>(std::strtoul(kv.c_str() + eq + 1, nullptr, 10));
  RTSP_LIMITS_S& l = rtsp_limits();
  struct Field {
    const char* name;
    uint32_t RTSP_LIMITS_S::*field;
  };
  static const Field kFields[] = {{"max-sessions", &RTSP_LIMITS_S::u32MaxSessions},
                                  {"max-sessions-per-source", &RTSP_LIMITS_S::u32MaxSessionsPerSource},
                                  {"max-connections", &RTSP_LIMITS_S::u32MaxConnections},
                                  {"max-connections-per-source", &RTSP_LIMITS_S::u32MaxConnectionsPerSource},
                                  {"session-timeout", &RTSP_LIMITS_S::u32SessionTimeoutS},
                                  {"unplayed-ms", &RTSP_LIMITS_S::u32UnplayedTimeoutMs},
                                  {"request-deadline-ms", &RTSP_LIMITS_S::u32RequestDeadlineMs},
                                  {"idle-ms", &RTSP_LIMITS_S::u32IdleConnectionMs},
                                  {"port-pair-tries", &RTSP_LIMITS_S::u32PortPairTries}};
  for (const Field& f : kFields) {
    if (name == f.name) {
      l.*f.field = v;
      return true;
    }
  }
  return false;
}

}  // namespace

// Options are read in key/value pairs. A trailing key with no value is ignored, and so is any key
// not listed.
int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mainPath, subPath, aacPath;
  std::string mainCodec = "h264", subCodec = "h264";
  uint32_t fps = 25, rate = 48000;
  int seconds = 30;
  STREAM_ATTR_S& ma = g_stConfigAttr.stMainAttr;
  STREAM_ATTR_S& sa = g_stConfigAttr.stSubAttr;
  ma.u32Width = 640;
  ma.u32Height = 360;
  sa.u32Width = 320;
  sa.u32Height = 180;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--port")
      g_u32RtspPort = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (k == "--main")
      mainPath = v;
    else if (k == "--sub")
      subPath = v;
    else if (k == "--main-codec")
      mainCodec = v;
    else if (k == "--sub-codec")
      subCodec = v;
    else if (k == "--main-size")
      SetSize(ma, v);
    else if (k == "--sub-size")
      SetSize(sa, v);
    else if (k == "--fps")
      fps = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (k == "--aac")
      aacPath = v;
    else if (k == "--rate")
      rate = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (k == "--seconds")
      seconds = std::atoi(v.c_str());
    else if (k == "--limit" && !SetLimit(v)) {
      std::fprintf(stderr, "rtspfeed: unknown limit %s\n", v.c_str());
      return 2;
    }
  }
  // VideoThread divides by fps to pace frames, so 0 would divide by zero.
  if (fps == 0) fps = 25;
  // Any codec text other than "h265" counts as H.264, the same test the VideoFeed flags use.
  ma.u32Enctype = mainCodec == "h265" ? 1 : 0;
  sa.u32Enctype = subCodec == "h265" ? 1 : 0;
  ma.u32Fps = sa.u32Fps = fps;
  ma.u32Videobitrate = 4096;
  sa.u32Videobitrate = 1024;
  ma.u32Audioenable = aacPath.empty() ? 0 : 1;
  ma.u32Audiocodec = 1;
  ma.u32Audiofreq = rate;
  // The description announces the audio the capture would be producing: AAC, stereo, at the
  // recording's rate.
  MEDIA_AUDIO_ATTR_S& audio = g_stMainServerAttr.stMainMediaAttr.stMainAudioAttr;
  audio.enAudioCodec = MEDIA_AUDIO_AAC;
  audio.u32SampleRate = rate;
  audio.enSoundmode = 1;

  // The server needs the default stream config before Init, and the streams must be started before
  // frames are sent to them.
  MAIN_RtspServer_DefConfig(&g_stRtspMainStream, &g_stRtspSubStream);
  // No source check is registered (MAIN_RtspServer_SetMediaOps): the recordings stand for a
  // source with a signal.
  if (MAIN_RtspServer_Init(&g_stRtspServer) != 0 || !g_stRtspServer.bInit) {
    std::fprintf(stderr, "rtspfeed: cannot start the publisher on port %u\n", g_u32RtspPort);
    return 1;
  }
  MAIN_RtspServer_StartStream(&g_stRtspServer, &g_stRtspMainStream);
  MAIN_RtspServer_StartStream(&g_stRtspServer, &g_stRtspSubStream);

  // Ids 0 and 1 are the stream indexes the video threads pass to RtspServer_SendVFrame.
  VideoFeed mainFeed{0, mainCodec == "h265", {}, {}};
  VideoFeed subFeed{1, subCodec == "h265", {}, {}};
  if (!mainPath.empty()) LoadVideo(mainFeed, mainPath);
  if (!subPath.empty()) LoadVideo(subFeed, subPath);
  // One shared start time puts video and audio time stamps on the same clock.
  const uint64_t t0 = NowUs();
  std::vector<std::thread> threads;
  threads.emplace_back(VideoThread, &mainFeed, fps, t0);
  // Started even without --sub: a feed with no frames returns at once.
  threads.emplace_back(VideoThread, &subFeed, fps, t0);
  if (!aacPath.empty()) threads.emplace_back(AudioThread, ReadAll(aacPath), rate, t0);
  std::printf("ready\n");

  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  } else {
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  // The threads must be joined before the streams stop and the server is torn down, and before
  // mainFeed and subFeed (which the threads point to) go out of scope.
  g_stop.store(1);
  for (auto& t : threads) t.join();
  MAIN_RtspServer_StopStream(&g_stRtspServer, &g_stRtspMainStream);
  MAIN_RtspServer_StopStream(&g_stRtspServer, &g_stRtspSubStream);
  MAIN_RtspServer_deInit(&g_stRtspServer);
  return 0;
}
