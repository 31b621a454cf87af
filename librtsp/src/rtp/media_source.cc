#include "rtp/media_source.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "platform/video_unit.h"
#include "rtp/rtp_payload.h"
#include "rtp/rtp_socket.h"
#include "rtsp/rtsp_limits.h"
#include "socket/aio_transport.h"

namespace {

enum { kIdle = 0, kPlaying = 1, kPaused = 2 };

const RTP_PAYLOAD_ENCODER_S* VideoEncoderFor(int payload) {
  if (payload == 96) return rtp_h264_packer();
  if (payload == 98) return rtp_h265_packer();
  return nullptr;
}

const RTP_PAYLOAD_ENCODER_S* AudioEncoderFor(int payload) {
  switch (payload) {
    case 0:
    case 8:
      return rtp_g711_packer();
    case 97:
      return rtp_aac_packer();
    case 108:
      return rtp_pcm_packer();
    case 22:
      return rtp_l16_packer();
    default:
      return nullptr;
  }
}

// A new RTP sender of a source (UDP or TCP): its payload encoder with a fresh SSRC, packets
// of `size` bytes at most, and its sender-report state.
template <typename Sender, typename Source>
Sender* NewSender(Source* src, const RTP_PAYLOAD_ENCODER_S* ops, int payload, uint32_t clock, int size,
                  const RTP_PACKET_HANDLER_S* handler) {
  auto* s = new (std::nothrow) Sender;
  if (s == nullptr) return nullptr;
  s->owner = src;
  s->ops = ops;
  s->payload = payload;
  const uint32_t ssrc = rtp_ssrc();
  s->enc = ops->create(ssrc, static_cast<uint16_t>(ssrc & 0xFFFF), static_cast<uint8_t>(payload), clock, handler, s);
  if (s->enc == nullptr) {
    delete s;
    return nullptr;
  }
  ops->set_packet_size(s->enc, size);
  s->rtcp.u32Ssrc = ssrc;
  s->rtcp.u32Clock = clock;
  return s;
}

// Adds the video or the audio track of a source once; a second call keeps the first track.
template <typename Sender, typename Source>
int AddTrack(Source* src, Sender*& track, bool video, int payload, uint32_t clock, int size,
             const RTP_PACKET_HANDLER_S* handler) {
  if (track != nullptr) return 0;
  const RTP_PAYLOAD_ENCODER_S* ops = video ? VideoEncoderFor(payload) : AudioEncoderFor(payload);
  if (ops == nullptr) {
    if (video) std::printf("Not supported video payload type!\n");
    return -1;
  }
  track = NewSender<Sender>(src, ops, payload, clock, size, handler);
  if (track == nullptr) {
    std::printf(video ? "create video err!\n" : "create audio err!\n");
    return -1;
  }
  return 0;
}

// Destinations are numeric IPv4 addresses: no name is ever looked up on behalf of a peer.
bool Resolve(const char* host, uint16_t port, sockaddr_storage* out, socklen_t* len) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (host == nullptr || inet_pton(AF_INET, host, &a.sin_addr) != 1) return false;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, &a, sizeof a);
  *len = sizeof a;
  return true;
}

// Parameter-set units restart a video track that a stalled TCP client had lost.
bool IsParameterSet(const uint8_t* p, int len, int payload) {
  if (len <= 0) return false;
  const size_t i = VideoUnit_StartCodeLen(p, static_cast<size_t>(len));
  if (i >= static_cast<size_t>(len)) return false;
  const uint32_t codec = payload == 96 ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265;
  return VideoUnit_OpensKeyFrame(VideoUnit_Kind(codec, VideoUnit_Type(codec, p + i)));
}

// The RTP packets of one unit for one destination, gathered while the packetizer cuts the unit
// and sent together after it. A packet is its own head (kRoom bytes for the transport's
// framing, then the RTP header and payload-format bytes) and a slice of the unit itself, so
// the unit is copied once per destination, by the kernel. One batch per sending thread.
template <typename Sender, int kRoom, int kMaxN>
struct PacketBatch {
  static constexpr int kMax = kMaxN;
  uint8_t head[kMax][kRoom + RTP_MAX_HEAD];
  int headLen[kMax];  // the RTP part of the head
  const uint8_t* body[kMax];
  int len[kMax];  // RTP packet: head and body
  uint64_t time[kMax];
  int n = 0;
  Sender* owner = nullptr;

  // Takes one packet; the caller sends a full batch first.
  void Add(const uint8_t* rtpHead, int headBytes, const uint8_t* rtpBody, int bodyBytes, uint64_t us) {
    const int i = n++;
    std::memcpy(head[i] + kRoom, rtpHead, static_cast<size_t>(headBytes));
    headLen[i] = headBytes;
    body[i] = rtpBody;
    len[i] = headBytes + bodyBytes;
    time[i] = us;
  }
  const uint8_t* Rtp(int i) const { return head[i] + kRoom; }
  iovec HeadIov(int i) { return iovec{head[i], static_cast<size_t>(kRoom + headLen[i])}; }
  iovec BodyIov(int i) const {
    return iovec{const_cast<uint8_t*>(body[i]), static_cast<size_t>(len[i] - headLen[i])};
  }
};

// The sending thread's batch of a kind, made at its first unit; nullptr when out of memory.
template <typename Batch>
Batch* ThreadBatch() {
  thread_local std::unique_ptr<Batch> batch;
  if (!batch) batch.reset(new (std::nothrow) Batch);
  return batch.get();
}

// Cuts one unit of sender `s` into batch `b` (the sender's packet handler adds to it, sending
// a full batch early) and sends the rest with `flush`; what an earlier unit left goes first.
template <typename Batch, typename Sender, typename Flush>
void CutUnit(Batch* b, Sender* s, const void* data, int bytes, uint64_t us, Flush flush) {
  if (b->n != 0) flush(b);
  b->owner = s;
  s->batch = b;
  s->ops->input(s->enc, data, bytes, us);
  flush(b);
  b->owner = nullptr;
  s->batch = nullptr;
}

// ------------------------------------------------------------------------------------------
// UDP source
// ------------------------------------------------------------------------------------------

struct UdpSource;

struct UdpSender {
  uint64_t lastUs = 0;  // media time of the last unit
  sockaddr_storage rtpDst = {};
  socklen_t rtpLen = 0;
  int rtpSock = -1;
  bool rtpConnected = false;  // the socket is connected to rtpDst: packets go without address
  sockaddr_storage rtcpDst = {};
  socklen_t rtcpLen = 0;
  int rtcpSock = -1;
  void* enc = nullptr;
  const RTP_PAYLOAD_ENCODER_S* ops = nullptr;
  int payload = 0;
  UdpSource* owner = nullptr;
  struct UdpBatch* batch = nullptr;  // the sending thread's batch while a unit is cut
  RTCP_SENDER_STATE_S rtcp;
};

struct UdpSource {
  std::atomic<int> state{kIdle};
  UdpSender* video = nullptr;
  UdpSender* audio = nullptr;
  std::atomic<int> taskRun{0};
  std::thread task;
  std::atomic<int> taskSock[2] = {-1, -1};
};

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// A unit's packets for one UDP destination leave in one sendmmsg call; where the kernel
// offers segmentation offload, runs of equal-size packets (the fragments of a picture, the last
// one may be shorter) go as one datagram train each.
struct UdpBatch : PacketBatch<UdpSender, 0, 128> {
  static constexpr int kMaxGsoBytes = 65000;
};
// Cleared for the rest of the process at the first refusal of the offload.
std::atomic<bool> g_udpSegment{true};

// Sends what the batch holds; returns false when a send failed (the rest is dropped).
bool UdpFlush(UdpBatch* b) {
  UdpSender* s = b->owner;
  const int n = b->n;
  b->n = 0;
  if (s == nullptr || n == 0) return true;
  if (s->rtpLen == 0) return true;
  mmsghdr msgs[UdpBatch::kMax];
  iovec iov[2 * UdpBatch::kMax];
  int first[UdpBatch::kMax + 1];  // first packet of each message
  alignas(cmsghdr) char ctrl[UdpBatch::kMax][CMSG_SPACE(sizeof(uint16_t))];
  int done = 0;
  bool ok = true;
  bool refused = false;
  while (done < n) {
    const bool gso = g_udpSegment.load(std::memory_order_relaxed);
    int m = 0;
    for (int i = done; i < n;) {
      int j = i + 1;
      int bytes = b->len[i];
      if (gso) {
        while (j < n && b->len[j] == b->len[i] && bytes + b->len[j] <= UdpBatch::kMaxGsoBytes) bytes += b->len[j++];
        if (j < n && b->len[j] < b->len[i] && bytes + b->len[j] <= UdpBatch::kMaxGsoBytes) bytes += b->len[j++];
      }
      mmsghdr& h = msgs[m];
      h = mmsghdr{};
      for (int k = i; k < j; ++k) {
        iov[2 * k] = b->HeadIov(k);
        iov[2 * k + 1] = b->BodyIov(k);
      }
      if (!s->rtpConnected) {
        h.msg_hdr.msg_name = &s->rtpDst;
        h.msg_hdr.msg_namelen = s->rtpLen;
      }
      h.msg_hdr.msg_iov = &iov[2 * i];
      h.msg_hdr.msg_iovlen = static_cast<size_t>(2 * (j - i));
      if (j - i > 1) {
        h.msg_hdr.msg_control = ctrl[m];
        h.msg_hdr.msg_controllen = sizeof ctrl[m];
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(b->len[i]);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      first[m++] = i;
      i = j;
    }
    first[m] = n;
    const int sent = sendmmsg(s->rtpSock, msgs, static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int err = errno;
    const int through = sent > 0 ? sent : 0;
    for (int k = done; k < first[through]; ++k) rtcp_sender_on_packet(&s->rtcp, b->Rtp(k), b->len[k], b->time[k]);
    done = first[through];
    if (through == m) break;
    if (gso && (err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) &&
        first[through + 1] - first[through] > 1) {
      g_udpSegment.store(false);  // no offload here: the same packets one by one
      continue;
    }
    if (sent > 0) continue;  // a short count: the rest once more
    if (err == ECONNREFUSED && !refused) {
      // A connected socket reports the peer's last "port unreachable" once; the peer may be
      // back (a player restarting) or its session times out: send this unit on quietly.
      refused = true;
      continue;
    }
    rtsp_log_count(RTSP_LOG_UDP_SEND);  // printed, rate-limited, by the RTSP worker
    ok = false;
    break;
  }
  return ok;
}

int UdpParts(void* ctx, const uint8_t* head, int headBytes, const uint8_t* body, int bodyBytes, uint64_t time) {
  auto* s = static_cast<UdpSender*>(ctx);
  if (s->owner->state.load() != kPlaying || s->rtpLen == 0) return 0;
  UdpBatch* b = s->batch;
  if (b == nullptr || headBytes > RTP_MAX_HEAD || bodyBytes < 0) return -1;
  if (b->n == UdpBatch::kMax) UdpFlush(b);
  b->Add(head, headBytes, body, bodyBytes, time);
  return 0;
}
const RTP_PACKET_HANDLER_S kUdpHandler = {UdpParts};

// Sender report after a unit: to the RTCP destination when one is set, else (multicast) on the
// RTP address itself, where players accept RTCP alongside RTP.
void UdpMaybeReport(UdpSender* s) {
  uint8_t sr[128];
  const std::size_t n = rtcp_sender_report_due(&s->rtcp, sr, sizeof sr);
  if (n == 0) return;
  if (s->rtcpLen != 0 && s->rtcpSock >= 0) {
    sendto(s->rtcpSock, sr, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s->rtcpDst), s->rtcpLen);
  } else if (s->rtpLen != 0) {
    sendto(s->rtpSock, sr, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s->rtpDst), s->rtpLen);
  }
}

void UdpReceiveTask(UdpSource* src) {
  pthread_setname_np(pthread_self(), "mcast_recv");
  uint8_t buf[1500];
  while (src->taskRun.load()) {
    if (src->state.load() != kPlaying) {
      usleep(20 * 1000);
      continue;
    }
    struct pollfd pf[2];
    int n = 0;
    for (auto& s : src->taskSock) {
      const int fd = s.load();
      if (fd >= 0) pf[n++] = {fd, POLLIN, 0};
    }
    if (n == 0) {
      usleep(20 * 1000);
      continue;
    }
    if (poll(pf, static_cast<nfds_t>(n), 1000) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (pf[i].revents & POLLIN) {
        if (recvfrom(pf[i].fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) < 0) std::printf("recvfrom err!\n");
      }
    }
  }
}

void* UdpCreate(int bReceiveTask) {
  auto* src = new (std::nothrow) UdpSource;
  if (src == nullptr) {
    std::printf("malloc err!\n");
    return nullptr;
  }
  if (bReceiveTask) {
    src->taskRun.store(1);
    try {
      src->task = std::thread(UdpReceiveTask, src);
    } catch (...) {
      std::printf("pthread_create err!\n");
      delete src;
      return nullptr;
    }
  }
  return src;
}

void UdpDestroySender(UdpSender* s) {
  if (s == nullptr) return;
  if (s->enc != nullptr) s->ops->destroy(s->enc);
  delete s;
}

void UdpDestroy(void* p) {
  auto* src = static_cast<UdpSource*>(p);
  if (src == nullptr) return;
  src->taskRun.store(0);
  if (src->task.joinable()) src->task.join();
  UdpDestroySender(src->video);
  UdpDestroySender(src->audio);
  delete src;
}

int UdpAddVideo(void* p, int payload, uint32_t clock) {
  auto* src = static_cast<UdpSource*>(p);
  return AddTrack(src, src->video, true, payload, clock, MEDIA_UDP_VIDEO_PACKET, &kUdpHandler);
}

int UdpAddAudio(void* p, int payload, uint32_t clock) {
  auto* src = static_cast<UdpSource*>(p);
  return AddTrack(src, src->audio, false, payload, clock, MEDIA_UDP_AUDIO_PACKET, &kUdpHandler);
}

int UdpSetDst(UdpSender* s, bool rtcp, const char* host, int sock, uint16_t port) {
  if (s == nullptr) return -1;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!Resolve(host, port, &addr, &len)) return -1;
  if (rtcp) {
    s->rtcpDst = addr;
    s->rtcpLen = len;
    s->rtcpSock = sock;
  } else {
    s->rtpDst = addr;
    s->rtpLen = len;
    s->rtpSock = sock;
    sockaddr_storage peer = {};
    socklen_t peerLen = sizeof peer;
    s->rtpConnected = getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 && peerLen == len &&
                      std::memcmp(&peer, &addr, len) == 0;
  }
  return 0;
}

int UdpSetVideoRtp(void* p, const char* h, int s, uint16_t port) {
  auto* src = static_cast<UdpSource*>(p);
  src->taskSock[0].store(s);
  return UdpSetDst(src->video, false, h, s, port);
}
int UdpSetVideoRtcp(void* p, const char* h, int s, uint16_t port) {
  return UdpSetDst(static_cast<UdpSource*>(p)->video, true, h, s, port);
}
int UdpSetAudioRtp(void* p, const char* h, int s, uint16_t port) {
  auto* src = static_cast<UdpSource*>(p);
  src->taskSock[1].store(s);
  return UdpSetDst(src->audio, false, h, s, port);
}
int UdpSetAudioRtcp(void* p, const char* h, int s, uint16_t port) {
  return UdpSetDst(static_cast<UdpSource*>(p)->audio, true, h, s, port);
}

int UdpPlay(void* p) {
  static_cast<UdpSource*>(p)->state.store(kPlaying);
  return 0;
}
int UdpPause(void* p) {
  static_cast<UdpSource*>(p)->state.store(kPaused);
  return 0;
}

int UdpInput(UdpSource* src, UdpSender* s, const uint8_t* data, int bytes, uint64_t us) {
  if (src->state.load() != kPlaying) return 1;
  if (s == nullptr) return -1;
  // The unit's packets gather in this thread's batch and leave together.
  UdpBatch* b = ThreadBatch<UdpBatch>();
  if (b == nullptr) return -1;
  CutUnit(b, s, data, bytes, us, UdpFlush);
  s->lastUs = us;
  UdpMaybeReport(s);
  return 0;
}
int UdpVideoInput(void* p, const uint8_t* d, int n, uint64_t us) {
  auto* src = static_cast<UdpSource*>(p);
  return UdpInput(src, src->video, d, n, us);
}
int UdpAudioInput(void* p, const uint8_t* d, int n, uint64_t us) {
  auto* src = static_cast<UdpSource*>(p);
  return UdpInput(src, src->audio, d, n, us);
}
int UdpGetRtpInfo(void* p, int track, uint64_t us, uint16_t* seq, uint32_t* ts) {
  auto* src = static_cast<UdpSource*>(p);
  const UdpSender* s = track == 0 ? src->video : src->audio;
  if (s == nullptr) return -1;
  s->ops->get_info(s->enc, seq, ts);
  // "Now" on the track's own RTP timeline: its last unit's time moved on to `us`.
  // Before its first unit a track starts at the RTP time of `us` itself.
  if (us != 0) {
    if (s->rtcp.bStarted && us >= s->lastUs) {
      *ts += rtp_timestamp(us - s->lastUs, s->rtcp.u32Clock);
    } else if (!s->rtcp.bStarted) {
      *ts = rtp_timestamp(us, s->rtcp.u32Clock);
    }
  }
  return 0;
}
int NoInterleave(void*, void*, int, int) {
  return 0;
}

const MEDIA_SOURCE_OPS_S kUdpOps = {UdpCreate,       UdpDestroy,     UdpAddVideo,     UdpAddAudio,  UdpSetVideoRtp,
                                    UdpSetVideoRtcp, UdpSetAudioRtp, UdpSetAudioRtcp, UdpPlay,      UdpPause,
                                    UdpVideoInput,   UdpAudioInput,  UdpGetRtpInfo,   NoInterleave, NoInterleave};

// ------------------------------------------------------------------------------------------
// TCP-interleaved source
// ------------------------------------------------------------------------------------------

struct TcpSource;

struct TcpSender {
  uint64_t lastUs = 0;  // media time of the last unit
  aio_tcp_session_t conn = nullptr;
  int rtpChannel = 0;
  int rtcpChannel = 1;
  void* enc = nullptr;
  const RTP_PAYLOAD_ENCODER_S* ops = nullptr;
  int payload = 0;
  int32_t timeouts = 0;
  uint8_t failed = 0;
  TcpSource* owner = nullptr;
  struct TcpBatch* batch = nullptr;  // the sending thread's batch while a unit is cut
  RTCP_SENDER_STATE_S rtcp;
};

struct TcpSource {
  std::atomic<int> state{kIdle};
  TcpSender* video = nullptr;
  TcpSender* audio = nullptr;
};

// A unit's interleaved messages for one connection leave in one gathered write; the room in
// front of each head takes "$", the channel and the length.
struct TcpBatch : PacketBatch<TcpSender, 4, 64> {};

void TcpFlush(TcpBatch* b) {
  TcpSender* s = b->owner;
  const int n = b->n;
  b->n = 0;
  if (s == nullptr || n == 0 || s->failed || s->conn == nullptr) return;
  iovec v[2 * TcpBatch::kMax];
  for (int i = 0; i < n; ++i) {
    b->head[i][0] = '$';
    b->head[i][1] = static_cast<uint8_t>(s->rtpChannel);
    b->head[i][2] = static_cast<uint8_t>(b->len[i] >> 8);
    b->head[i][3] = static_cast<uint8_t>(b->len[i]);
    v[2 * i] = b->HeadIov(i);
    v[2 * i + 1] = b->BodyIov(i);
  }
  const int r = aio_tcp_transport_send_media(s->conn, v, 2 * n, MEDIA_TCP_QUEUE_LIMIT);
  if (r == 1) {
    // The client does not keep up: drop the rest of this unit.
    s->failed = 1;
    ++s->timeouts;
    rtsp_log_count(RTSP_LOG_TCP_STALL);
    return;
  }
  if (r != 0) {
    s->failed = 1;
    rtsp_log_count(RTSP_LOG_TCP_SEND);
    return;
  }
  s->timeouts = 0;
  for (int i = 0; i < n; ++i) rtcp_sender_on_packet(&s->rtcp, b->Rtp(i), b->len[i], b->time[i]);
}

// Cuts one unit into the sending thread's batch and writes it with one gathered write.
void TcpCutUnit(TcpSender* s, const uint8_t* d, int n, uint64_t us) {
  TcpBatch* b = ThreadBatch<TcpBatch>();
  if (b != nullptr) CutUnit(b, s, d, n, us, TcpFlush);
}

// One interleaved message: "$", channel, 16-bit length, then the packet.
int TcpWrite(TcpSender* s, int channel, const void* packet, int bytes) {
  uint8_t head[4] = {'$', static_cast<uint8_t>(channel), static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes)};
  struct iovec v[2] = {{head, 4}, {const_cast<void*>(packet), static_cast<size_t>(bytes)}};
  return aio_tcp_transport_send_media(s->conn, v, 2, MEDIA_TCP_QUEUE_LIMIT);
}

int TcpParts(void* ctx, const uint8_t* head, int headBytes, const uint8_t* body, int bodyBytes, uint64_t time) {
  auto* s = static_cast<TcpSender*>(ctx);
  if (s->owner->state.load() != kPlaying || s->failed || s->conn == nullptr) return 0;
  TcpBatch* b = s->batch;
  if (b == nullptr || headBytes > RTP_MAX_HEAD || bodyBytes < 0 || headBytes + bodyBytes > 0xFFFF) return -1;
  if (b->n == TcpBatch::kMax) TcpFlush(b);
  b->Add(head, headBytes, body, bodyBytes, time);
  return 0;
}
const RTP_PACKET_HANDLER_S kTcpHandler = {TcpParts};

void* TcpCreate(int) {
  auto* src = new (std::nothrow) TcpSource;
  if (src == nullptr) std::printf("malloc err!\n");
  return src;
}

void TcpDestroySender(TcpSender* s) {
  if (s == nullptr) return;
  if (s->enc != nullptr) s->ops->destroy(s->enc);
  if (s->conn != nullptr) aio_tcp_transport_release(s->conn);
  delete s;
}

void TcpDestroy(void* p) {
  auto* src = static_cast<TcpSource*>(p);
  if (src == nullptr) return;
  TcpDestroySender(src->video);
  TcpDestroySender(src->audio);
  delete src;
}

int TcpAddVideo(void* p, int payload, uint32_t clock) {
  auto* src = static_cast<TcpSource*>(p);
  return AddTrack(src, src->video, true, payload, clock, MEDIA_TCP_VIDEO_PACKET, &kTcpHandler);
}

int TcpAddAudio(void* p, int payload, uint32_t clock) {
  auto* src = static_cast<TcpSource*>(p);
  return AddTrack(src, src->audio, false, payload, clock, MEDIA_TCP_AUDIO_PACKET, &kTcpHandler);
}

int TcpSetChannels(TcpSender* s, void* connection, int rtp, int rtcp) {
  if (s == nullptr || connection == nullptr) return -1;
  auto* conn = static_cast<aio_tcp_session_t>(connection);
  aio_tcp_transport_addref(conn);
  if (s->conn != nullptr) aio_tcp_transport_release(s->conn);
  s->conn = conn;
  s->rtpChannel = rtp;
  s->rtcpChannel = rtcp;
  return 0;
}
int TcpSetVideoInterleaved(void* p, void* c, int rtp, int rtcp) {
  return TcpSetChannels(static_cast<TcpSource*>(p)->video, c, rtp, rtcp);
}
int TcpSetAudioInterleaved(void* p, void* c, int rtp, int rtcp) {
  return TcpSetChannels(static_cast<TcpSource*>(p)->audio, c, rtp, rtcp);
}
int NoDst(void*, const char*, int, uint16_t) {
  return 0;
}

int TcpPlay(void* p) {
  static_cast<TcpSource*>(p)->state.store(kPlaying);
  return 0;
}
int TcpPause(void* p) {
  static_cast<TcpSource*>(p)->state.store(kPaused);
  return 0;
}

void TcpMaybeReport(TcpSender* s) {
  uint8_t sr[128];
  const std::size_t n = rtcp_sender_report_due(&s->rtcp, sr, sizeof sr);
  if (n != 0 && s->conn != nullptr) TcpWrite(s, s->rtcpChannel, sr, static_cast<int>(n));
}

int TcpVideoInput(void* p, const uint8_t* d, int n, uint64_t us) {
  auto* src = static_cast<TcpSource*>(p);
  if (src->state.load() != kPlaying) return 1;
  TcpSender* s = src->video;
  if (s == nullptr) return -1;
  if (s->failed && s->timeouts > 3) {
    // A stalled client gets video again from the next parameter set once its queue drained.
    if (s->conn == nullptr || !IsParameterSet(d, n, s->payload) ||
        aio_tcp_transport_queued(s->conn) > MEDIA_TCP_QUEUE_LIMIT / 2)
      return -1;
    s->timeouts = 0;
  }
  s->failed = 0;
  TcpCutUnit(s, d, n, us);
  s->lastUs = us;
  TcpMaybeReport(s);
  return 0;
}

int TcpAudioInput(void* p, const uint8_t* d, int n, uint64_t us) {
  auto* src = static_cast<TcpSource*>(p);
  if (src->state.load() != kPlaying) return 1;
  TcpSender* s = src->audio;
  if (s == nullptr) return -1;
  s->failed = 0;
  TcpCutUnit(s, d, n, us);
  s->lastUs = us;
  TcpMaybeReport(s);
  return 0;
}

int TcpGetRtpInfo(void* p, int track, uint64_t us, uint16_t* seq, uint32_t* ts) {
  auto* src = static_cast<TcpSource*>(p);
  const TcpSender* s = track == 0 ? src->video : src->audio;
  if (s == nullptr) return -1;
  s->ops->get_info(s->enc, seq, ts);
  // "Now" on the track's own RTP timeline: its last unit's time moved on to `us`.
  // Before its first unit a track starts at the RTP time of `us` itself.
  if (us != 0) {
    if (s->rtcp.bStarted && us >= s->lastUs) {
      *ts += rtp_timestamp(us - s->lastUs, s->rtcp.u32Clock);
    } else if (!s->rtcp.bStarted) {
      *ts = rtp_timestamp(us, s->rtcp.u32Clock);
    }
  }
  return 0;
}

const MEDIA_SOURCE_OPS_S kTcpOps = {TcpCreate,
                                    TcpDestroy,
                                    TcpAddVideo,
                                    TcpAddAudio,
                                    NoDst,
                                    NoDst,
                                    NoDst,
                                    NoDst,
                                    TcpPlay,
                                    TcpPause,
                                    TcpVideoInput,
                                    TcpAudioInput,
                                    TcpGetRtpInfo,
                                    TcpSetVideoInterleaved,
                                    TcpSetAudioInterleaved};

}  // namespace

const MEDIA_SOURCE_OPS_S* media_source_udp_func() {
  return &kUdpOps;
}
const MEDIA_SOURCE_OPS_S* media_source_tcp_func() {
  return &kTcpOps;
}
