// RTP payload encoders: packet sizes, fragmentation headers, marker bits, timestamps and
// sequence numbers, as a receiver sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtp/media_source.h"
#include "rtp/rtp_payload.h"
#include "rtp/rtp_socket.h"

namespace {

// Reads the fixed 12-byte RTP header of a captured packet as a receiver would, taking the payload
// to start right after it.
struct Packet {
  std::vector<uint8_t> b;
  bool marker() const { return (b[1] & 0x80) != 0; }
  int pt() const { return b[1] & 0x7F; }
  uint16_t seq() const { return static_cast<uint16_t>((b[2] << 8) | b[3]); }
  uint32_t ts() const { return (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7]; }
  uint32_t ssrc() const { return (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11]; }
  const uint8_t* payload() const { return b.data() + 12; }
  std::size_t payloadLen() const { return b.size() - 12; }
};

struct Capture {
  std::vector<Packet> packets;
  bool refuse = false;  // the handler cannot take packets
};

// Joins head and body into one buffer, the datagram a receiver would see; with refuse set it
// returns RTP_ENOMEM and stores nothing.
int OnPacket(void* ctx, const uint8_t* head, int headBytes, const uint8_t* body, int bodyBytes, uint64_t) {
  auto* c = static_cast<Capture*>(ctx);
  if (c->refuse) return RTP_ENOMEM;
  std::vector<uint8_t> b(head, head + headBytes);
  b.insert(b.end(), body, body + bodyBytes);
  c->packets.push_back({std::move(b)});
  return 0;
}
const RTP_PACKET_HANDLER_S kHandler = {OnPacket};

// Owns one encoder per test with SSRC 0x11223344 and sequence 100 unless given, sets its packet
// size right after create and destroys it on scope exit; Input takes milliseconds and InputUs
// microseconds.
struct Enc {
  const RTP_PAYLOAD_ENCODER_S* ops;
  void* e;
  Capture cap;
  Enc(const RTP_PAYLOAD_ENCODER_S* o, uint8_t pt, uint32_t clock, int packetSize, uint16_t seq = 100) : ops(o) {
    e = ops->create(0x11223344, seq, pt, clock, &kHandler, &cap);
    ops->set_packet_size(e, packetSize);
  }
  ~Enc() { ops->destroy(e); }
  int Input(const std::vector<uint8_t>& u, uint64_t ms) { return InputUs(u, ms * 1000); }
  int InputUs(const std::vector<uint8_t>& u, uint64_t us) {
    return ops->input(e, u.data(), static_cast<int>(u.size()), us);
  }
};

// Annex B unit: start code, NAL header byte(s), then `body` payload bytes counting up.
std::vector<uint8_t> Unit(std::vector<uint8_t> header, std::size_t total, bool longStart = true) {
  // total counts the header bytes but not the start code; filler bytes run 1 to 250 and are never
  // zero, so trailing-zero trimming never shortens a test unit.
  std::vector<uint8_t> u = longStart ? std::vector<uint8_t>{0, 0, 0, 1} : std::vector<uint8_t>{0, 0, 1};
  u.insert(u.end(), header.begin(), header.end());
  for (std::size_t i = header.size(); i < total; ++i) u.push_back(static_cast<uint8_t>(1 + i % 250));
  return u;
}

TEST(RtpH264, SingleOrFragmentedBySize) {
  struct Case {
    std::size_t nal;  // NAL unit length, header included, start code excluded
    std::vector<std::size_t> sizes;
  };
  // Sizes include the 12-byte header: 1449 bytes fit one packet of 1461; 1450 reaches packetSize
  // and splits into 1448 and 1 body bytes behind 2 FU bytes; 3000 leaves 2999 body bytes as 1448,
  // 1448 and 103.
  const Case cases[] = {
      {1449, {1461}},
      {1450, {1462, 15}},
      {3000, {1462, 1462, 117}},
      {10, {22}},
  };
  for (const Case& c : cases) {
    Enc enc(rtp_h264_packer(), 96, 90000, 1450);
    enc.Input(Unit({0x65}, c.nal), 40);
    ASSERT_EQ(enc.cap.packets.size(), c.sizes.size()) << "NAL of " << c.nal;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(enc.cap.packets[i].b.size(), c.sizes[i]) << c.nal << " packet " << i;
      EXPECT_EQ(enc.cap.packets[i].marker(), i + 1 == c.sizes.size()) << c.nal << " packet " << i;
    }
  }
}

TEST(RtpH264, FuaHeadersCarryTheNalHeaderAndRebuildTheUnit) {
  Enc enc(rtp_h264_packer(), 96, 90000, 1450);
  // 0x65 has NRI 3 and type 5, so each FU indicator is 0x7C; dropping the two FU bytes and putting
  // the header byte back in front must give the NAL exactly.
  const std::vector<uint8_t> unit = Unit({0x65}, 3000, false);  // 3-byte start code
  enc.Input(unit, 0);
  ASSERT_EQ(enc.cap.packets.size(), 3u);
  std::vector<uint8_t> rebuilt = {0x65};
  for (std::size_t i = 0; i < 3; ++i) {
    const Packet& p = enc.cap.packets[i];
    EXPECT_EQ(p.payload()[0], 0x60 | 28) << "FU indicator keeps NRI";
    const uint8_t fu = p.payload()[1];
    EXPECT_EQ(fu & 0x1F, 5);
    EXPECT_EQ((fu & 0x80) != 0, i == 0);
    EXPECT_EQ((fu & 0x40) != 0, i == 2);
    rebuilt.insert(rebuilt.end(), p.payload() + 2, p.payload() + p.payloadLen());
  }
  EXPECT_EQ(rebuilt, std::vector<uint8_t>(unit.begin() + 3, unit.end()));
}

TEST(RtpH264, DropsUnitsWithoutStartCodeOrOutsideTypes1To23) {
  // Each unit must yield no packet: types 0, 24 and 28, bytes without a start code, and a start
  // code with nothing after it.
  const std::vector<std::vector<uint8_t>> bad = {
      Unit({0x00}, 20),          // type 0
      Unit({0x18}, 20),          // type 24 (STAP-A)
      Unit({0x1C}, 20),          // type 28
      {0x01, 0x02, 0x65, 0x88},  // no start code
      {0x00, 0x00, 0x00, 0x01},  // start code only
  };
  for (const auto& u : bad) {
    Enc enc(rtp_h264_packer(), 96, 90000, 1450);
    enc.Input(u, 0);
    EXPECT_TRUE(enc.cap.packets.empty());
  }
}

TEST(RtpH264, TrailingZerosAreRemoved) {
  Enc enc(rtp_h264_packer(), 96, 90000, 1450);
  // Only the zeros at the end are trimmed; the 0x00 inside the body stays, leaving 4 payload
  // bytes.
  std::vector<uint8_t> u = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0};
  enc.Input(u, 0);
  ASSERT_EQ(enc.cap.packets.size(), 1u);
  EXPECT_EQ(enc.cap.packets[0].payloadLen(), 4u);
}

// Sequence numbers wrap from 0xFFFF to 0; H.264 stamps follow media time on the 90 kHz clock, so
// 1000 ms gives 90000 and 1040 ms gives 90000 + 3600 = 93600 on all three fragments of the second
// unit, and get_info then reports the next sequence number, 2.
TEST(RtpH264, SequenceTimestampAndSsrcAcrossUnits) {
  Enc enc(rtp_h264_packer(), 96, 90000, 1450, 0xFFFE);
  enc.Input(Unit({0x67}, 20), 1000);
  enc.Input(Unit({0x65}, 3000), 1040);
  ASSERT_EQ(enc.cap.packets.size(), 4u);
  const uint16_t seqs[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001};
  for (int i = 0; i < 4; ++i) {
    const Packet& p = enc.cap.packets[i];
    EXPECT_EQ(p.b[0], 0x80);
    EXPECT_EQ(p.pt(), 96);
    EXPECT_EQ(p.seq(), seqs[i]);
    EXPECT_EQ(p.ssrc(), 0x11223344u);
    EXPECT_EQ(p.ts(), i == 0 ? 90000u : 93600u);
  }
  uint16_t seq = 0;
  uint32_t ts = 0;
  enc.ops->get_info(enc.e, &seq, &ts);
  EXPECT_EQ(seq, 2);
  EXPECT_EQ(ts, 93600u);
}

TEST(RtpH264, RefusedPacketStopsTheUnitWithOutOfMemory) {
  Enc enc(rtp_h264_packer(), 96, 90000, 1450);
  // The first fragment is refused, so the unit stops there with RTP_ENOMEM and nothing is
  // captured.
  enc.cap.refuse = true;
  EXPECT_EQ(enc.Input(Unit({0x65}, 3000), 0), RTP_ENOMEM);
  EXPECT_TRUE(enc.cap.packets.empty());
}

TEST(RtpH265, SingleAndFragmentationUnits) {
  Enc small(rtp_h265_packer(), 98, 90000, 1450);
  // A 30-byte unit under packetSize is sent whole, its own 2-byte header first.
  small.Input(Unit({0x40, 0x01}, 30), 0);  // VPS
  ASSERT_EQ(small.cap.packets.size(), 1u);
  EXPECT_TRUE(small.cap.packets[0].marker());
  EXPECT_EQ(small.cap.packets[0].payload()[0], 0x40);

  Enc enc(rtp_h265_packer(), 98, 90000, 1450);
  const std::vector<uint8_t> unit = Unit({0x26, 0x01}, 4000);  // IDR_W_RADL, type 19
  enc.Input(unit, 0);
  ASSERT_EQ(enc.cap.packets.size(), 3u);  // 3998 payload bytes, 1447 per fragment
  std::vector<uint8_t> rebuilt = {0x26, 0x01};
  for (std::size_t i = 0; i < 3; ++i) {
    const Packet& p = enc.cap.packets[i];
    EXPECT_EQ(p.payload()[0], 0x62);
    EXPECT_EQ(p.payload()[1], 0x01);
    EXPECT_EQ(p.payload()[2] & 0x3F, 19);
    EXPECT_EQ((p.payload()[2] & 0x80) != 0, i == 0);
    EXPECT_EQ((p.payload()[2] & 0x40) != 0, i == 2);
    EXPECT_EQ(p.marker(), i == 2);
    if (i < 2) {
      // Full fragments fill packetSize exactly: 3 FU bytes plus 1447 body bytes.
      EXPECT_EQ(p.b.size(), 12u + 1450u);
    }
    rebuilt.insert(rebuilt.end(), p.payload() + 3, p.payload() + p.payloadLen());
  }
  EXPECT_EQ(rebuilt, std::vector<uint8_t>(unit.begin() + 4, unit.end()));
}

TEST(RtpAac, AdtsHeaderAndAuHeader) {
  struct Case {
    std::vector<uint8_t> frame;
    std::size_t payloadLen;  // bytes after the 4-byte AU header section
  };
  // 0xF1 has the no-CRC bit set, so its 7-byte header is stripped and 10 bytes remain; 0xF0 does
  // not, so all 19 bytes are sent; raw does not start with 0xFF and goes as it is.
  std::vector<uint8_t> noCrc = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
  std::vector<uint8_t> withCrc = {0xFF, 0xF0, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0xAA, 0xBB};
  for (int i = 0; i < 10; ++i) {
    noCrc.push_back(static_cast<uint8_t>(i));
    withCrc.push_back(static_cast<uint8_t>(i));
  }
  const std::vector<uint8_t> raw = {0x21, 0x10, 0x05};
  const Case cases[] = {{noCrc, 10}, {withCrc, 19}, {raw, 3}};
  for (const Case& c : cases) {
    Enc enc(rtp_aac_packer(), 97, 48000, 1440);
    enc.Input(c.frame, 0);
    ASSERT_EQ(enc.cap.packets.size(), 1u);
    const Packet& p = enc.cap.packets[0];
    EXPECT_TRUE(p.marker());
    ASSERT_EQ(p.payloadLen(), 4 + c.payloadLen);
    EXPECT_EQ(p.payload()[0], 0x00);
    EXPECT_EQ(p.payload()[1], 0x10);
    // The top 13 bits of the AU header are the AU-size, which must match the bytes carried; the
    // low 3 bits, the index, must be 0.
    EXPECT_EQ(((p.payload()[2] << 8) | p.payload()[3]) >> 3, static_cast<int>(c.payloadLen));
    EXPECT_EQ(p.payload()[3] & 0x07, 0);
  }
}

TEST(RtpAac, LongFrameIsSplitWithRepeatedHeader) {
  Enc enc(rtp_aac_packer(), 97, 48000, 1440);
  std::vector<uint8_t> frame(3000, 0x5A);
  // A first byte of 0x01 keeps the frame from being read as ADTS; with chunk 1436 the pieces carry
  // 1436, 1436 and 128 bytes, each after the same AU header giving the full 3000-byte size.
  frame[0] = 0x01;
  enc.Input(frame, 0);
  ASSERT_EQ(enc.cap.packets.size(), 3u);
  EXPECT_EQ(enc.cap.packets[0].payloadLen(), 1440u);
  EXPECT_EQ(enc.cap.packets[1].payloadLen(), 1440u);
  EXPECT_EQ(enc.cap.packets[2].payloadLen(), 4u + 3000 - 2 * 1436);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(enc.cap.packets[i].marker(), i == 2);
    EXPECT_EQ(std::memcmp(enc.cap.packets[i].payload(), enc.cap.packets[0].payload(), 4), 0);
  }
}

TEST(RtpAudio, TimestampsAdvanceAtTheRealClockRate) {
  struct Case {
    const RTP_PAYLOAD_ENCODER_S* ops;
    uint32_t clock;
  };
  const Case cases[] = {{rtp_aac_packer(), 44100},
                        {rtp_aac_packer(), 22050},
                        {rtp_pcm_packer(), 48000},
                        {rtp_l16_packer(), 44100},
                        {rtp_g711_packer(), 8000}};
  for (const Case& c : cases) {
    Enc enc(c.ops, 97, c.clock, 1440);
    // Two units one second apart must differ by exactly the clock rate; for AAC at 44100 that is
    // 44100 ticks, about 43 frames, past the 8-frame limit, so the raw tick count is added instead
    // of a whole-frame step.
    enc.Input(std::vector<uint8_t>(64, 1), 5000);
    enc.Input(std::vector<uint8_t>(64, 1), 6000);
    ASSERT_EQ(enc.cap.packets.size(), 2u);
    EXPECT_EQ(enc.cap.packets[1].ts() - enc.cap.packets[0].ts(), c.clock) << c.clock;
  }
  // Media time is scaled from microseconds, not from truncated milliseconds.
  EXPECT_EQ(rtp_timestamp(23220, 44100), 1024u);
  EXPECT_EQ(rtp_timestamp(1000000, 44100), 44100u);
  // A media time of years does not overflow: it wraps modulo 2^32 as RTP time does.
  const uint64_t years = 10ull * 365 * 86400 * 1000000;
  // Ten years is 315360000 s, whose product with 90000 needs 64 bits; the cast keeps its low 32
  // bits.
  EXPECT_EQ(rtp_timestamp(years, 90000), static_cast<uint32_t>((years / 1000000) * 90000));
}

TEST(RtpAudio, AacFramesStepByTheirSampleCount) {
  // Capture times of 1024-sample frames at 44.1 kHz with the jitter of a real capture clock:
  // every frame still advances by exactly 1024 ticks.
  Enc enc(rtp_aac_packer(), 97, 44100, 1440);
  // A jitter of at most 900 us is under 40 ticks, well inside the quarter-frame window of 256
  // ticks, so each step rounds to one frame.
  const int64_t jitter[] = {0, 300, -250, 900, -800, 0, 120, -60};
  for (int i = 0; i < 8; ++i) {
    const uint64_t us = 7000000 + (static_cast<uint64_t>(i) * 1024 * 1000000) / 44100 + jitter[i];
    enc.InputUs(std::vector<uint8_t>(64, 1), us);
  }
  ASSERT_EQ(enc.cap.packets.size(), 8u);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(enc.cap.packets[i].ts() - enc.cap.packets[i - 1].ts(), 1024u) << i;
  // A gap of lost frames advances by the frames lost; a jump elsewhere follows the media time.
  enc.InputUs(std::vector<uint8_t>(64, 1), 7000000 + (10ull * 1024 * 1000000) / 44100);
  // From frame 7, with jitter -60 us, to frame 10 is 69720 us or 3075 ticks, 3 ticks off three
  // whole frames, so the step is exactly 3072.
  EXPECT_EQ(enc.cap.packets[8].ts() - enc.cap.packets[7].ts(), 3u * 1024);
  enc.InputUs(std::vector<uint8_t>(64, 1), 9000000);
  // The jump to 9 s is 1767801 us after frame 10, 77960 ticks and far over 8 frames, so it is
  // added as is: 308700 + 7 x 1024 + 3072 + 77960 = 396900, which is 308700 + 88200.
  EXPECT_EQ(enc.cap.packets[9].ts() - enc.cap.packets[0].ts(), 2u * 44100);
}

TEST(RtpPcm, PositionFlagsAndLengths) {
  struct Case {
    int unit;
    std::vector<uint8_t> flags;
    std::vector<std::size_t> carried;
  };
  // At packetSize 1440 each packet carries up to 1436 bytes after the 4-byte prefix: 1435 fits one
  // packet flagged first and last, 1436 runs through the loop as one last packet, and 4096 splits
  // as 1436, 1436 and 1224.
  const Case cases[] = {
      {4096, {0x10, 0x40, 0x80}, {1436, 1436, 1224}},
      {1435, {0x90}, {1435}},
      {1436, {0x80}, {1436}},
      {2000, {0x10, 0x80}, {1436, 564}},
  };
  for (const Case& c : cases) {
    Enc enc(rtp_pcm_packer(), 108, 48000, 1440);
    std::vector<uint8_t> unit(static_cast<std::size_t>(c.unit), 0x33);
    enc.Input(unit, 0);
    ASSERT_EQ(enc.cap.packets.size(), c.flags.size()) << c.unit;
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
      const Packet& p = enc.cap.packets[i];
      EXPECT_TRUE(p.marker());
      EXPECT_EQ(p.payload()[0], 0x00);
      EXPECT_EQ(p.payload()[1], c.flags[i]) << c.unit << " packet " << i;
      EXPECT_EQ((p.payload()[2] << 8) | p.payload()[3], c.unit);
      EXPECT_EQ(p.payloadLen() - 4, c.carried[i]) << c.unit << " packet " << i;
    }
  }
}

TEST(RtpL16AndG711, SplitIntoPacketSizedChunks) {
  Enc l16(rtp_l16_packer(), 22, 44100, 1440);
  // 3000 L16 bytes at 1440 go as 1440, 1440 and 120 with the marker only on the last; a 160-byte
  // G.711 unit fits one marked packet of payload type 0.
  l16.Input(std::vector<uint8_t>(3000, 7), 0);
  ASSERT_EQ(l16.cap.packets.size(), 3u);
  EXPECT_EQ(l16.cap.packets[0].payloadLen(), 1440u);
  EXPECT_EQ(l16.cap.packets[2].payloadLen(), 120u);
  EXPECT_FALSE(l16.cap.packets[0].marker());
  EXPECT_TRUE(l16.cap.packets[2].marker());

  Enc g711(rtp_g711_packer(), 0, 8000, 1440);
  g711.Input(std::vector<uint8_t>(160, 0xFF), 0);
  ASSERT_EQ(g711.cap.packets.size(), 1u);
  EXPECT_TRUE(g711.cap.packets[0].marker());
  EXPECT_EQ(g711.cap.packets[0].pt(), 0);
  EXPECT_EQ(g711.cap.packets[0].payloadLen(), 160u);
}

TEST(RtpSocket, PortPairsAreEvenOddWithinRange) {
  // Twenty rounds, each pair closed before the next, check that every pair is an even port and the
  // odd one after it, both between 30000 and 59999.
  for (int i = 0; i < 20; ++i) {
    int s[2];
    uint16_t p[2];
    ASSERT_EQ(rtp_socket_create("127.0.0.1", s, p), 0);
    EXPECT_EQ(p[0] % 2, 0);
    EXPECT_EQ(p[1], p[0] + 1);
    EXPECT_GE(p[0], 30000);
    EXPECT_LE(p[1], 59999);
    rtp_socket_close(s[0]);
    rtp_socket_close(s[1]);
  }
}

TEST(RtcpSenderReport, LayoutAndCounters) {
  uint8_t buf[128];
  const std::size_t n = rtcp_sr_build(buf, sizeof buf, 0xAABBCCDD, 0x0102030405060708ULL, 90000, 7, 1000, "encoder");
  // A 28-byte sender report with no report blocks plus a 20-byte SDES chunk: 4-byte header, SSRC,
  // CNAME type and length, 7 text bytes, padded to a 32-bit boundary.
  ASSERT_EQ(n, 28u + 20u);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 200);
  // Length 6 counts 32-bit words minus one, so 28 bytes.
  EXPECT_EQ(buf[3], 6);
  EXPECT_EQ(buf[4], 0xAA);
  EXPECT_EQ(buf[8], 0x01);
  EXPECT_EQ(buf[15], 0x08);
  EXPECT_EQ((buf[16] << 24) | (buf[17] << 16) | (buf[18] << 8) | buf[19], 90000);
  EXPECT_EQ(buf[23], 7);
  EXPECT_EQ((buf[26] << 8) | buf[27], 1000);
  EXPECT_EQ(buf[29], 202);  // SDES follows
  EXPECT_EQ(buf[36], 1);    // CNAME item
  EXPECT_EQ(buf[37], 7);
  EXPECT_EQ(std::memcmp(buf + 38, "encoder", 7), 0);
  // A 40-byte buffer is too small for the 48-byte report, and the builder returns 0.
  EXPECT_EQ(rtcp_sr_build(buf, 40, 1, 0, 0, 0, 0, "encoder"), 0u);

  // The report maps "now" onto the media clock of the last unit.
  RTCP_SENDER_STATE_S st;
  st.u32Ssrc = 5;
  st.u32Clock = 90000;
  EXPECT_EQ(rtcp_sender_report_due(&st, buf, sizeof buf), 0u) << "nothing sent yet";
  uint8_t pkt[112] = {0x80, 96, 0, 1, 0, 2, 0xBF, 0x20};  // RTP time 180000
  // After these two packets of 112 and 62 bytes the report counts 2 packets and 150 octets, which
  // is (112 - 12) + (62 - 12), payload only.
  rtcp_sender_on_packet(&st, pkt, 112, 2000000);
  rtcp_sender_on_packet(&st, pkt, 62, 2000000);
  const std::size_t m = rtcp_sender_report_due(&st, buf, sizeof buf);
  ASSERT_GT(m, 0u);
  const uint32_t rtp = (uint32_t{buf[16]} << 24) | (uint32_t{buf[17]} << 16) | (uint32_t{buf[18]} << 8) | buf[19];
  // The reported RTP time must lie at or after the last packet's 180000 and less than one second
  // of the 90 kHz clock past it.
  EXPECT_GE(rtp, 180000u);
  EXPECT_LT(rtp, 180000u + 90000u);
  EXPECT_EQ(buf[23], 2);
  EXPECT_EQ(buf[27], 150);
  EXPECT_EQ(rtcp_sender_report_due(&st, buf, sizeof buf), 0u) << "next one 5 s later";
}

}  // namespace
