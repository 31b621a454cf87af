// RTSP/1.0 message parser (server side) and the header grammars the engine reads:
// Transport (RFC 2326 12.39) and Session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct RtspMessage {
  std::string method;
  std::string uri;
  int major = 0;
  int minor = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header of that name (any case), or null.
  const std::string* Header(std::string_view name) const;
};

// Accumulates the bytes of one connection and cuts complete requests out of them. Bytes that
// follow a complete request stay buffered for the next one. Interleaved binary frames ("$",
// channel, 16-bit length) from the client are skipped.
class RtspParser {
 public:
  enum Result { kComplete = 0, kIncomplete = 1, kError = -1, kTooLarge = -2 };

  // Largest header block and largest body accepted.
  static constexpr std::size_t kMaxHeader = 16384;
  static constexpr std::size_t kMaxBody = 65536;

  void Append(const void* data, std::size_t bytes) { buf_.append(static_cast<const char*>(data), bytes); }
  // Looks for one complete request at the front of the buffer. On kComplete and kError the
  // request's bytes stay buffered until Consume(); `consumed` says how many they are.
  Result Parse(RtspMessage* msg, std::size_t* consumed);
  void Consume(std::size_t bytes) { buf_.erase(0, bytes < buf_.size() ? bytes : buf_.size()); }
  void Clear() { buf_.clear(); }
  std::size_t Buffered() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Parses one whole datagram or text as a single request.
RtspParser::Result RtspParseOne(const void* data, std::size_t bytes, RtspMessage* msg);

struct RTSP_TRANSPORT_S {
  int transport = 1;  // 1 RTP/AVP[/UDP], 2 RTP/AVP/TCP, 3 RAW/RAW/UDP
  int multicast = 0;
  std::string destination;
  std::string source;
  int interleaved[2] = {-1, -1};
  int client_port[2] = {0, 0};
  int server_port[2] = {0, 0};
  int port[2] = {0, 0};
  int ttl = -1;
  int layers = 0;
  std::string ssrc;
  int mode = 0;  // 0 PLAY, 1 RECORD
  int append = 0;
};

// Up to 16 comma-separated entries; false when any entry does not parse.
bool rtsp_header_transport(std::string_view value, std::vector<RTSP_TRANSPORT_S>* out);
// Session id: the text up to the first ";" (at most 127 characters); false when unreadable.
bool rtsp_header_session(std::string_view value, std::string* id);
