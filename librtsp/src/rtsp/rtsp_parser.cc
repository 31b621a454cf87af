/*
 * Parses RTSP requests from a TCP byte stream (RtspParser::Parse, which keeps its buffer buf_
 * across calls) or from one datagram (RtspParseOne), and decodes Transport and Session header
 * values. Both entry points go through ParseAt. It splits the header block at the first empty
 * line, checks the request line and each "Name: value" header, then takes the body by chunked
 * encoding or Content-Length. Its `whole` flag decides whether a short buffer means wait for more
 * bytes (stream) or fail (datagram). Headers over RtspParser::kMaxHeader and bodies over kMaxBody
 * give kTooLarge rather than kError.
 */
#include "rtsp/rtsp_parser.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/rtsp_util.h"

namespace {

// A token here is any non-empty run of printable ASCII without spaces, so tabs, controls and bytes
// of 127 and above all fail.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
  }
  return true;
}

bool ParseDecimal(std::string_view s, long long max, long long* out) {
  // Eighteen digits at most keep v*10 inside long long: 999999999999999999 is below 9.22e18, so no
  // overflow check is needed in the loop. Signs, spaces and empty input fail.
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Request line: METHOD SP URI SP RTSP/d.d
bool ParseRequestLine(std::string_view line, RtspMessage* msg) {
  line = rtsputil::Trim(line);
  // The method ends at the first space and the version starts after the last one, so a URI with
  // inner spaces fails IsToken rather than being split.
  const std::size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  std::string_view rest = line.substr(a + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t b = rest.rfind(' ');
  if (b == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, a);
  const std::string_view uri = rtsputil::Trim(rest.substr(0, b));
  const std::string_view version = rtsputil::Trim(rest.substr(b + 1));
  if (!IsToken(method) || !IsToken(uri)) return false;
  // Only the exact form "RTSP/d.d" passes, for example "RTSP/1.0"; "RTSP/10.0" or "RTSP/1" fail.
  if (version.size() != 8 || version.substr(0, 5) != "RTSP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
    return false;
  // The method is kept in 16 bytes; a longer one cannot match any method and gets 501.
  msg->method.assign(method.substr(0, method.size() > 15 ? 16 : method.size()));
  msg->uri.assign(uri);
  msg->major = version[5] - '0';
  msg->minor = version[7] - '0';
  return true;
}

// Decodes a chunked body starting at `p`; returns kIncomplete, kError or kComplete with the
// bytes used in `used`.
RtspParser::Result ParseChunked(std::string_view p, std::string* body, std::size_t* used) {
  std::size_t pos = 0;
  body->clear();
  for (;;) {
    const std::size_t eol = p.find('\n', pos);
    // A size line still waiting for its newline may grow to 64 bytes; longer, the chunk header is
    // taken as malformed rather than incomplete.
    if (eol == std::string_view::npos) return p.size() - pos > 64 ? RtspParser::kError : RtspParser::kIncomplete;
    std::string_view sizeText = rtsputil::Trim(p.substr(pos, eol - pos));
    const std::size_t semi = sizeText.find(';');
    if (semi != std::string_view::npos) sizeText = sizeText.substr(0, semi);
    if (sizeText.empty() || sizeText.size() > 8) return RtspParser::kError;
    char* end = nullptr;
    const std::string tmp(sizeText);
    // Sizes are hex, so "1a" gives 26; the eight-character cap keeps n within 32 bits, and chunk
    // extensions after ';' were cut off above.
    const unsigned long n = std::strtoul(tmp.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return RtspParser::kError;
    // Compared without a sum: with a 32-bit size_t, size + n wraps for n near 4 GiB.
    if (n > RtspParser::kMaxBody - body->size()) return RtspParser::kTooLarge;
    pos = eol + 1;
    if (n == 0) {
      // Trailer lines up to the empty line.
      for (;;) {
        const std::size_t e = p.find('\n', pos);
        // A missing trailer end means the final empty line has not arrived yet, so the caller
        // retries with more data.
        if (e == std::string_view::npos) return RtspParser::kIncomplete;
        const bool empty = rtsputil::Trim(p.substr(pos, e - pos)).empty();
        pos = e + 1;
        if (empty) {
          *used = pos;
          return RtspParser::kComplete;
        }
      }
    }
    if (p.size() - pos < n) return RtspParser::kIncomplete;
    body->append(p.substr(pos, n));
    pos += n;
    const std::size_t e = p.find('\n', pos);
    if (e == std::string_view::npos) return RtspParser::kIncomplete;
    // Each chunk's data must be followed straight by a line end; anything else between the data
    // and the newline is an error.
    if (!rtsputil::Trim(p.substr(pos, e - pos)).empty()) return RtspParser::kError;
    pos = e + 1;
  }
}

RtspParser::Result ParseAt(std::string_view buf, RtspMessage* msg, std::size_t* consumed, bool whole) {
  // End of the header block: the first empty line.
  std::size_t lineStart = 0;
  std::size_t headerEnd = std::string_view::npos;
  std::vector<std::string_view> lines;
  // Lines may end in LF or CRLF; the '\r' is stripped so "\r\n\r\n" and "\n\n" both end the header
  // block.
  while (lineStart < buf.size()) {
    const std::size_t eol = buf.find('\n', lineStart);
    if (eol == std::string_view::npos) break;
    std::string_view line = buf.substr(lineStart, eol - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart = eol + 1;
    if (line.empty()) {
      headerEnd = lineStart;
      break;
    }
    lines.push_back(line);
    // Checked per line so an endless header stream is cut off as soon as it passes the limit, not
    // only when the blank line arrives.
    if (lineStart > RtspParser::kMaxHeader) return RtspParser::kTooLarge;
  }
  if (headerEnd == std::string_view::npos) {
    if (buf.size() > RtspParser::kMaxHeader) return RtspParser::kTooLarge;
    if (!whole) return RtspParser::kIncomplete;
    headerEnd = buf.size();  // a datagram may omit the final empty line
    // In datagram mode an unterminated last line still counts as a header, unless it is blank.
    if (!lines.empty() || lineStart < buf.size()) {
      std::string_view last = buf.substr(lineStart);
      if (!rtsputil::Trim(last).empty()) lines.push_back(last);
    }
  }
  *consumed = headerEnd;
  *msg = RtspMessage{};
  if (lines.empty() || !ParseRequestLine(lines[0], msg)) return RtspParser::kError;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return RtspParser::kError;
    const std::string_view name = rtsputil::Trim(lines[i].substr(0, colon));
    if (!IsToken(name)) return RtspParser::kError;
    // Headers keep their order and duplicates; names and values are trimmed.
    msg->headers.emplace_back(std::string(name), std::string(rtsputil::Trim(lines[i].substr(colon + 1))));
  }
  const std::string* te = msg->Header("Transfer-Encoding");
  // Chunked encoding is checked first, so a Content-Length in the same request is ignored.
  if (te != nullptr && rtsputil::EqualNoCase(rtsputil::Trim(*te), "chunked")) {
    std::size_t used = 0;
    const RtspParser::Result r = ParseChunked(buf.substr(headerEnd), &msg->body, &used);
    if (r != RtspParser::kComplete) return r;
    *consumed = headerEnd + used;
    return RtspParser::kComplete;
  }
  const std::string* cl = msg->Header("Content-Length");
  if (cl != nullptr) {
    long long len = 0;
    // Values above 2^40 are kError; values within that but over kMaxBody are kTooLarge.
    if (!ParseDecimal(rtsputil::Trim(*cl), 1LL << 40, &len)) return RtspParser::kError;
    if (static_cast<unsigned long long>(len) > RtspParser::kMaxBody) return RtspParser::kTooLarge;
    // A stream waits for the rest of the body; a datagram cannot get more, so a short body is an
    // error.
    if (buf.size() - headerEnd < static_cast<std::size_t>(len)) {
      return whole ? RtspParser::kError : RtspParser::kIncomplete;
    }
    msg->body.assign(buf.substr(headerEnd, static_cast<std::size_t>(len)));
    *consumed = headerEnd + static_cast<std::size_t>(len);
  }
  return RtspParser::kComplete;
}

}  // namespace

const std::string* RtspMessage::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // Names compare without case and the first of duplicate headers wins.
    if (rtsputil::EqualNoCase(h.first, name)) return &h.second;
  }
  return nullptr;
}

RtspParser::Result RtspParser::Parse(RtspMessage* msg, std::size_t* consumed) {
  for (;;) {
    // Line ends left between requests.
    std::size_t skip = 0;
    while (skip < buf_.size() && (buf_[skip] == '\r' || buf_[skip] == '\n')) ++skip;
    if (skip > 0) buf_.erase(0, skip);
    if (buf_.empty()) return kIncomplete;
    if (buf_[0] != '$') break;
    // Interleaved data from the client (RTCP receiver reports): dropped once complete.
    if (buf_.size() < 4) return kIncomplete;
    // Interleaved frames are '$', a channel byte and a big-endian 16-bit length: bytes 0x01 0x2C
    // give 300, so 304 bytes are removed.
    const std::size_t len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
    if (buf_.size() < 4 + len) return kIncomplete;
    buf_.erase(0, 4 + len);
  }
  // consumed counts from the start of buf_ after the skipped line ends and frames are erased.
  return ParseAt(buf_, msg, consumed, false);
}

RtspParser::Result RtspParseOne(const void* data, std::size_t bytes, RtspMessage* msg) {
  std::string_view buf(static_cast<const char*>(data), bytes);
  while (!buf.empty() && (buf.front() == '\r' || buf.front() == '\n')) buf.remove_prefix(1);
  // A datagram of only line ends has no request, so it is an error, not incomplete.
  if (buf.empty()) return RtspParser::kError;
  std::size_t consumed = 0;
  return ParseAt(buf, msg, &consumed, true);
}

namespace {

// Without a dash the second port is the next one: "6970" gives 6970-6971, while with pairBelow
// "5001" gives 5000-5001. A range takes both numbers as written.
bool ParsePortRange(std::string_view v, int out[2], bool pairBelow) {
  const std::size_t dash = v.find('-');
  long long a = 0;
  long long b = 0;
  if (dash == std::string_view::npos) {
    if (!ParseDecimal(v, 65535, &a)) return false;
    if (pairBelow) {
      // "client_port=N": the even port below and the odd port above.
      a &= ~1LL;
      b = a + 1;
    } else {
      b = a + 1;
    }
  } else {
    if (!ParseDecimal(v.substr(0, dash), 65535, &a) || !ParseDecimal(v.substr(dash + 1), 65535, &b)) return false;
  }
  out[0] = static_cast<int>(a);
  out[1] = static_cast<int>(b);
  return true;
}

// The first ';' part is the profile (1 UDP, 2 TCP interleaved, 3 raw UDP); the rest are key or
// key=value parameters, with quotes around values stripped. Any unknown key or bad value rejects
// the whole entry.
bool ParseEntry(std::string_view entry, RTSP_TRANSPORT_S* t) {
  *t = RTSP_TRANSPORT_S{};
  bool first = true;
  bool hasClient = false;
  bool hasServer = false;
  bool hasSsrc = false;
  bool hasPort = false;
  bool hasTtl = false;
  while (!entry.empty()) {
    const std::size_t semi = entry.find(';');
    std::string_view p = rtsputil::Trim(entry.substr(0, semi));
    entry = semi == std::string_view::npos ? std::string_view{} : entry.substr(semi + 1);
    if (first) {
      first = false;
      if (rtsputil::EqualNoCase(p, "RTP/AVP") || rtsputil::EqualNoCase(p, "RTP/AVP/UDP")) {
        t->transport = 1;
      } else if (rtsputil::EqualNoCase(p, "RTP/AVP/TCP")) {
        t->transport = 2;
      } else if (rtsputil::EqualNoCase(p, "RAW/RAW/UDP")) {
        t->transport = 3;
      } else {
        return false;
      }
      continue;
    }
    if (p.empty()) continue;
    const std::size_t eq = p.find('=');
    const std::string_view key = eq == std::string_view::npos ? p : p.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : p.substr(eq + 1);
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    if (rtsputil::EqualNoCase(key, "multicast")) {
      t->multicast = 1;
    } else if (rtsputil::EqualNoCase(key, "unicast")) {
      t->multicast = 0;
    } else if (rtsputil::EqualNoCase(key, "destination")) {
      if (val.size() > 64) return false;
      t->destination.assign(val);
    } else if (rtsputil::EqualNoCase(key, "source")) {
      if (val.size() > 64) return false;
      t->source.assign(val);
    } else if (rtsputil::EqualNoCase(key, "interleaved")) {
      // Channels above 255 are refused since they must fit the one-byte channel of a '$' frame.
      if (!ParsePortRange(val, t->interleaved, false) || t->interleaved[0] > 255 || t->interleaved[1] > 255)
        return false;
    } else if (rtsputil::EqualNoCase(key, "client_port")) {
      if (!ParsePortRange(val, t->client_port, true)) return false;
      hasClient = true;
    } else if (rtsputil::EqualNoCase(key, "server_port")) {
      if (!ParsePortRange(val, t->server_port, false)) return false;
      hasServer = true;
    } else if (rtsputil::EqualNoCase(key, "port")) {
      if (!ParsePortRange(val, t->port, false)) return false;
      hasPort = true;
    } else if (rtsputil::EqualNoCase(key, "ttl")) {
      long long v = 0;
      if (!ParseDecimal(val, 255, &v)) return false;
      t->ttl = static_cast<int>(v);
      hasTtl = true;
    } else if (rtsputil::EqualNoCase(key, "layers")) {
      long long v = 0;
      if (!ParseDecimal(val, 255, &v)) return false;
      t->layers = static_cast<int>(v);
    } else if (rtsputil::EqualNoCase(key, "ssrc")) {
      if (val.size() != 8) return false;
      t->ssrc.assign(val);
      hasSsrc = true;
    } else if (rtsputil::EqualNoCase(key, "mode")) {
      if (rtsputil::EqualNoCase(val, "PLAY")) {
        t->mode = 0;
      } else if (rtsputil::EqualNoCase(val, "RECORD")) {
        t->mode = 1;
      } else {
        return false;
      }
    } else if (rtsputil::EqualNoCase(key, "append")) {
      t->append = 1;
    } else {
      return false;
    }
  }
  if (first) return false;
  // Multicast entries may not name client or server ports or ssrc, and unicast ones may not use
  // port or ttl.
  if (t->multicast && (hasClient || hasServer || hasSsrc)) return false;
  if (!t->multicast && (hasPort || hasTtl)) return false;
  return true;
}

}  // namespace

bool rtsp_header_transport(std::string_view value, std::vector<RTSP_TRANSPORT_S>* out) {
  out->clear();
  while (true) {
    const std::size_t comma = value.find(',');
    RTSP_TRANSPORT_S t;
    // Entries past the sixteenth are ignored, not rejected; one bad entry among the first sixteen
    // fails the whole header.
    if (out->size() >= 16) break;
    if (!ParseEntry(value.substr(0, comma), &t)) return false;
    out->push_back(t);
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  return !out->empty();
}

bool rtsp_header_session(std::string_view value, std::string* id) {
  value = rtsputil::Trim(value);
  const std::size_t semi = value.find(';');
  const std::string_view v = rtsputil::Trim(value.substr(0, semi));
  // "12345678;timeout=60" yields "12345678"; empty ids or ids longer than 127 fail.
  if (v.empty() || v.size() > 127) return false;
  id->assign(v);
  return true;
}
