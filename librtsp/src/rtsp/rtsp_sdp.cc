// Library front end: the session description of a stream (see rtsp_media.h).
#include <cstdio>
#include <string>

#include "common/rtsp_util.h"
#include "platform/video_unit.h"
#include "rtsp/rtsp_media_parts.h"

using namespace rtspmedia;

// Looks up the integer written as the AAC "config=" value. Only exactly two channels take the
// stereo column; any other count takes the mono one. A rate missing from the table falls back to
// the fixed pair below. Example: 44100 Hz with 2 channels gives 1210.
int rtsp_media_aac_config(uint32_t rate, uint32_t channels) {
  struct Row {
    uint32_t rate;
    int mono;
    int stereo;
  };
  static const Row kRows[] = {{16000, 1408, 1410}, {22050, 1388, 1390}, {24000, 1308, 1310},
                              {32000, 1288, 1290}, {44100, 1208, 1210}, {48000, 1188, 1190}};
  for (const Row& r : kRows) {
    if (r.rate == rate) return channels == 2 ? r.stereo : r.mono;
  }
  return channels == 2 ? 1590 : 1588;
}

// Builds the DESCRIBE body: the session header, a video section and, when the stream has audio, an
// audio section. It returns false, leaving sdp and the payload types untouched, when stream info
// or parameter sets cannot be read or the video or audio type is not one of those handled.
bool rtsp_media_build_sdp(RTSP_MEDIA_STREAM_S* m, const char* uri, std::string* sdp, int32_t* videoPt,
                          int32_t* audioPt) {
  RTSPSERVER_VIDEO_INFO_S vi;
  if (GetVideoStreamInfo(m, &vi) != 0) return false;
  uint8_t sps[128];
  uint8_t pps[128];
  uint32_t spsLen = 0;
  uint32_t ppsLen = 0;
  if (m->stCb.stVideo.pfnGetParamSets == nullptr ||
      m->stCb.stVideo.pfnGetParamSets(&m->stCb.stVideo, sps, &spsLen, pps, &ppsLen) != 0)
    return false;
  // The lengths are clamped to the 128-byte buffers in case the callback reports more than it
  // could have stored.
  if (spsLen > sizeof sps) spsLen = sizeof sps;
  if (ppsLen > sizeof pps) ppsLen = sizeof pps;
  // Only enType 96 and 98 are described; any other video type fails the whole description.
  const char* name = vi.enType == 96 ? "H264" : vi.enType == 98 ? "H265" : nullptr;
  if (name == nullptr) return false;
  // The start codes are skipped before base64, so sprop-parameter-sets carries the NAL units
  // without them.
  const std::size_t spsStart = VideoUnit_StartCodeLen(sps, spsLen);
  const std::size_t ppsStart = VideoUnit_StartCodeLen(pps, ppsLen);
  const std::string spsText = rtsputil::Base64Encode(sps + spsStart, spsLen - spsStart);
  const std::string ppsText = rtsputil::Base64Encode(pps + ppsStart, ppsLen - ppsStart);
  // profile-level-id is the three bytes after the first SPS byte; bytes past the end stay 0.
  // Example: a 3-byte SPS with no start code fills pl[0] and pl[1] from sps[1] and sps[2], and
  // pl[2] stays 0.
  uint8_t pl[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (spsStart + 1 + i < spsLen) pl[i] = sps[spsStart + 1 + i];
  }
  const int pt = static_cast<int>(vi.enType);
  char line[256];
  std::string video;
  // The stream's bit rate is kept in kbit/s, the unit of "b=AS" (players size their buffers by
  // it); the audio getter's rate is in bit/s.
  std::snprintf(line, sizeof line, "m=video 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\nb=AS:%u\r\na=recvonly\r\n", pt,
                vi.u32BitRate);
  video += line;
  std::snprintf(line, sizeof line, "a=control:track%d\r\na=framerate:%u\r\na=rtpmap:%d %s/90000\r\n", 1,
                vi.u32FrameRate, pt, name);
  video += line;
  std::snprintf(line, sizeof line,
                "a=fmtp:%d profile-level-id=%02X%02X%02X; packetization-mode=1; sprop-parameter-sets=", pt, pl[0],
                pl[1], pl[2]);
  video += line;
  video += spsText + "," + ppsText + "\r\n";

  std::string audio;
  // The payload type announced in the SDP can differ from enType: 97 becomes 23 and 105 becomes
  // 97. audioPt returns the announced value, and 0 when there is no audio.
  int32_t announced = 0;
  if (HasAudio(m)) {
    RTSPSERVER_AUDIO_INFO_S ai;
    if (GetAudioStreamInfo(m, &ai) != 0) return false;
    const char* aname = nullptr;
    switch (ai.enType) {
      case 0:
        aname = "PCMU";
        announced = 0;
        break;
      case 8:
        aname = "PCMA";
        announced = 8;
        break;
      case 22:
        aname = "L16";
        announced = 22;
        break;
      case 108:
        aname = "WAV";
        announced = 108;
        break;
      case 97:
        aname = "G726-32";
        announced = 23;
        break;
      case 105:
        aname = "MPEG4-GENERIC";
        announced = 97;
        break;
      default:
        return false;
    }
    // The audio bit rate is shifted right by 10, dividing by 1024; for example 64000 bit/s is
    // written as 62.
    std::snprintf(line, sizeof line,
                  "m=audio 0 RTP/AVP %d\r\nb=AS:%u\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=control:track%d\r\n"
                  "a=rtpmap:%d %s/%u/%u\r\n",
                  announced, ai.u32BitRate >> 10, 2, announced, aname, ai.u32SampleRate, ai.u32Channels);
    audio += line;
    // Only MPEG4-GENERIC gets an fmtp line, carrying the AAC-hbr parameters and the config from
    // rtsp_media_aac_config.
    if (announced == 97) {
      std::snprintf(line, sizeof line,
                    "a=fmtp:%d streamtype=%d;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
                    "indexdeltalength=3;config=%d\r\n",
                    97, 5, rtsp_media_aac_config(ai.u32SampleRate, ai.u32Channels));
      audio += line;
    }
  }
  // The origin id and version are each taken from the NTP clock.
  const unsigned long long id = rtsputil::NtpNow();
  const unsigned long long version = rtsputil::NtpNow();
  char head[256];
  // The request URI becomes the session name after "s=".
  std::snprintf(head, sizeof head, "v=0\no=- %llu %llu IN IP4 %s\ns=", id, version, "0.0.0.0");
  *sdp = head;
  *sdp += uri;
  *sdp += "\nc=IN IP4 0.0.0.0\nt=0 0\na=rtcp-unicast: reflection\n";
  *sdp += video;
  *sdp += audio;
  *videoPt = pt;
  *audioPt = announced;
  return true;
}
