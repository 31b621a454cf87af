// RTSP message parser and the Transport / Session header grammars.
#include "rtsp/rtsp_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The first parse reports used equal to the first request's length, so Consume leaves exactly the
// second request. Header lookup ignores case, and the CSeq value "   2  " comes back trimmed to
// "2". Once both requests are consumed the empty buffer reports kIncomplete.
TEST(RtspParser, PipelinedRequestsAreServedOneAfterAnother) {
  RtspParser p;
  const std::string a = "OPTIONS rtsp://h/live/main/av_stream RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string b = "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq:   2  \r\nAccept: application/sdp\r\n\r\n";
  const std::string both = a + b;
  p.Append(both.data(), both.size());
  RtspMessage m;
  std::size_t used = 0;
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kComplete);
  EXPECT_EQ(m.method, "OPTIONS");
  EXPECT_EQ(m.uri, "rtsp://h/live/main/av_stream");
  EXPECT_EQ(m.major, 1);
  EXPECT_EQ(m.minor, 0);
  EXPECT_EQ(used, a.size());
  p.Consume(used);
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kComplete);
  EXPECT_EQ(m.method, "DESCRIBE");
  ASSERT_NE(m.Header("cseq"), nullptr);
  EXPECT_EQ(*m.Header("CSEQ"), "2");
  p.Consume(used);
  EXPECT_EQ(p.Parse(&m, &used), RtspParser::kIncomplete);
}

TEST(RtspParser, ArrivesInPiecesAndSkipsInterleavedData) {
  RtspParser p;
  // An interleaved frame: "$", channel 1, 16-bit length 4, then four payload bytes; it and the
  // CRLF after it are skipped before the request.
  const std::string rr = std::string("$\x01\x00\x04", 4) + "abcd";
  // Bare "\n" line endings are accepted as well as "\r\n".
  const std::string req = "PLAY rtsp://h/a RTSP/1.0\nCSeq: 3\nSession: 42\n\n";
  const std::string all = rr + "\r\n" + req;
  RtspMessage m;
  std::size_t used = 0;
  // Feeding one byte at a time, no prefix completes early, not even the one missing only the final
  // "\n" of the blank line.
  for (std::size_t i = 0; i < all.size() - 1; ++i) {
    p.Append(&all[i], 1);
    ASSERT_EQ(p.Parse(&m, &used), RtspParser::kIncomplete) << "after byte " << i;
  }
  p.Append(&all[all.size() - 1], 1);
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kComplete);
  EXPECT_EQ(m.method, "PLAY");
  EXPECT_EQ(*m.Header("Session"), "42");
}

// The first body comes from Content-Length 5, the second is the chunks of 3 and 2 bytes joined
// into "abcde" and ended by the zero chunk. Each Consume leaves the following request whole.
TEST(RtspParser, BodiesByLengthAndChunked) {
  RtspParser p;
  const std::string a = "SET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 5\r\n\r\nhello";
  const std::string b =
      "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 5\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  const std::string c = "OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n";
  const std::string all = a + b + c;
  p.Append(all.data(), all.size());
  RtspMessage m;
  std::size_t used = 0;
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kComplete);
  EXPECT_EQ(m.body, "hello");
  p.Consume(used);
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kComplete);
  EXPECT_EQ(m.body, "abcde");
  p.Consume(used);
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kComplete);
  EXPECT_EQ(m.method, "OPTIONS");
}

TEST(RtspParser, MalformedAndOversizedInput) {
  struct Case {
    std::string text;
    RtspParser::Result want;
  };
  // kError cases: a request line with no spaces, a protocol other than RTSP, a version with no
  // dot, a header line with no colon and a negative length. kTooLarge cases: a length beyond
  // kMaxBody, and 20000 header bytes (over kMaxHeader of 16384) even before any terminator
  // arrives.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", RtspParser::kError},
      {"OPTIONS rtsp://h/a HTTP/1.1\r\nCSeq: 1\r\n\r\n", RtspParser::kError},
      {"OPTIONS rtsp://h/a RTSP/10\r\nCSeq: 1\r\n\r\n", RtspParser::kError},
      {"OPTIONS rtsp://h/a RTSP/1.0\r\nno colon here\r\n\r\n", RtspParser::kError},
      {"OPTIONS rtsp://h/a RTSP/1.0\r\nContent-Length: -1\r\n\r\n", RtspParser::kError},
      {"OPTIONS rtsp://h/a RTSP/1.0\r\nContent-Length: 99999999999\r\n\r\n", RtspParser::kTooLarge},
      {"OPTIONS rtsp://h/a RTSP/1.0\r\nX: " + std::string(20000, 'a'), RtspParser::kTooLarge},
      {"OPTIONS rtsp://h/a RTSP/1.0\r\n" + std::string(20000, '\0'), RtspParser::kTooLarge},
      // Chunk sizes whose sum with the body so far passes 4 GiB: where size_t has 32 bits a
      // sum taken before the comparison wraps round to a small number.
      {"ANNOUNCE rtsp://h/a RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nabc", RtspParser::kTooLarge},
      {"ANNOUNCE rtsp://h/a RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\nFFFFFFFF\r\nFFFFFFFF\r\n",
       RtspParser::kTooLarge},
      {"ANNOUNCE rtsp://h/a RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nFFFFFFFE\r\n0\r\n\r\n",
       RtspParser::kTooLarge},
  };
  // A fresh parser per case, so the leftover bytes of one case cannot affect the next.
  for (const Case& c : cases) {
    RtspParser p;
    p.Append(c.text.data(), c.text.size());
    RtspMessage m;
    std::size_t used = 0;
    EXPECT_EQ(p.Parse(&m, &used), c.want) << c.text.substr(0, 60);
  }
  // A rejected request leaves exactly its own bytes to drop; the next request is intact.
  RtspParser p;
  const std::string bad = "BROKEN\r\n\r\n";
  const std::string good = "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  const std::string all = bad + good;
  p.Append(all.data(), all.size());
  RtspMessage m;
  std::size_t used = 0;
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kError);
  // The bad request is the 10 bytes "BROKEN\r\n\r\n".
  EXPECT_EQ(used, bad.size());
  p.Consume(used);
  ASSERT_EQ(p.Parse(&m, &used), RtspParser::kComplete);
  EXPECT_EQ(*m.Header("CSeq"), "9");
}

// The method "DESCRIBEDESCRIBEX" has 17 characters; only the first 16 are kept and the request
// still parses as kComplete.
TEST(RtspParser, LongMethodIsKeptShortSoItCannotMatch) {
  RtspMessage m;
  const std::string t = "DESCRIBEDESCRIBEX rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  ASSERT_EQ(RtspParseOne(t.data(), t.size(), &m), RtspParser::kComplete);
  EXPECT_EQ(m.method.size(), 16u);
}

TEST(RtspTransport, Entries) {
  std::vector<RTSP_TRANSPORT_S> t;
  // "RTP/AVP" with no lower transport maps to transport 1, and a port range fills both ends of
  // client_port.
  ASSERT_TRUE(rtsp_header_transport("RTP/AVP;unicast;client_port=5000-5001", &t));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].transport, 1);
  EXPECT_EQ(t[0].multicast, 0);
  EXPECT_EQ(t[0].client_port[0], 5000);
  EXPECT_EQ(t[0].client_port[1], 5001);

  // A single odd port still yields the pair 5000-5001.
  ASSERT_TRUE(rtsp_header_transport("RTP/AVP/UDP;unicast;client_port=5001", &t));
  EXPECT_EQ(t[0].client_port[0], 5000);
  EXPECT_EQ(t[0].client_port[1], 5001);

  // A single interleaved channel n gives the pair n, n+1; here 2 and 3.
  ASSERT_TRUE(rtsp_header_transport("RTP/AVP/TCP;unicast;interleaved=2", &t));
  EXPECT_EQ(t[0].transport, 2);
  EXPECT_EQ(t[0].interleaved[0], 2);
  EXPECT_EQ(t[0].interleaved[1], 3);

  // Two comma-separated entries; the quoted mode value is accepted and multicast fills
  // destination, port and ttl.
  ASSERT_TRUE(rtsp_header_transport(
      "RTP/AVP;multicast;destination=224.1.2.3;port=6000-6001;ttl=16;mode=\"PLAY\", RTP/AVP/TCP;interleaved=0-1", &t));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].multicast, 1);
  EXPECT_EQ(t[0].destination, "224.1.2.3");
  EXPECT_EQ(t[0].port[0], 6000);
  EXPECT_EQ(t[0].ttl, 16);
  EXPECT_EQ(t[1].transport, 2);

  // The ssrc is kept as text, not converted to a number.
  ASSERT_TRUE(rtsp_header_transport("RTP/AVP;unicast;client_port=1-2;ssrc=0A0B0C0D;source=10.0.0.1", &t));
  EXPECT_EQ(t[0].ssrc, "0A0B0C0D");
  EXPECT_EQ(t[0].source, "10.0.0.1");

  // Refused: client_port, server_port or ssrc with multicast; ttl or port with unicast; ssrc=123
  // with neither; the RTP/SAVP profile; a port over 65535 or one that is not numeric; an unknown
  // mode; interleaved channels over 255; and an empty value.
  const char* invalid[] = {
      "RTP/AVP;multicast;client_port=5000-5001",
      "RTP/AVP;multicast;server_port=5000",
      "RTP/AVP;multicast;ssrc=01020304",
      "RTP/AVP;unicast;ttl=3",
      "RTP/AVP;unicast;port=6000",
      "RTP/AVP;ssrc=123",
      "RTP/SAVP;unicast",
      "RTP/AVP;client_port=70000",
      "RTP/AVP;client_port=abc",
      "RTP/AVP;mode=TEARDOWN",
      "RTP/AVP/TCP;interleaved=300-301",
      "",
  };
  for (const char* v : invalid) EXPECT_FALSE(rtsp_header_transport(v, &t)) << v;
  // A 65-character destination is refused.
  EXPECT_FALSE(rtsp_header_transport("RTP/AVP;destination=" + std::string(65, 'a'), &t));
}

TEST(RtspSessionHeader, IdUpToSemicolon) {
  std::string id;
  // Leading spaces are skipped and the id ends at ";", so the timeout parameter is dropped.
  ASSERT_TRUE(rtsp_header_session(" 123456789012345;timeout=60", &id));
  EXPECT_EQ(id, "123456789012345");
  EXPECT_FALSE(rtsp_header_session("", &id));
  // An empty id before ";" is refused just like an empty value.
  EXPECT_FALSE(rtsp_header_session(";timeout=60", &id));
  // 127 characters fit in the id; 128 are refused.
  EXPECT_FALSE(rtsp_header_session(std::string(128, '7'), &id));
  EXPECT_TRUE(rtsp_header_session(std::string(127, '7'), &id));
}

}  // namespace
