// Framing, heads, addressing and command matching of the control protocol.
#include "Protocol/protocol_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <cjson/cJSON.h>

#include "Protocol/protocol_cmd.h"
#include "Protocol/protocol_server.h"
#include "core/log.h"
#include "support/test_support.h"

namespace {

// Decodes a datagram the way the receiver does, into a server-sized buffer, and keeps only the
// bytes its characters carry; "<error>" stands for -1.
std::string Decode(const std::string& framed) {
  uint8_t out[PROTOCOL_BUF_LEN];
  const int32_t n = Protocol_FrameDecode(framed.data(), framed.size(), out, sizeof out);
  return n < 0 ? std::string("<error>") : std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

TEST(ProtocolFrame, TextIsFollowedByOneToFourZeroBytes) {
  // "abc" is 3 bytes, so one zero byte makes 4, and 4 bytes encode as 8 characters ending in "==".
  EXPECT_EQ(Protocol_FrameEncode("abc"), "YWJjAA==");
  // 10 bytes of text are encoded as 12 bytes, 12 bytes as 16.
  auto exact = [](const std::string& framed) {
    // Decodes exactly the encoded characters, without the extra group FrameDecode adds, so the
    // trailing zero bytes show in the result.
    uint8_t out[64];
    const int32_t n = base64_decode_zelka(out, sizeof out, framed.data(), framed.size());
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n < 0 ? 0 : n));
  };
  EXPECT_EQ(exact(Protocol_FrameEncode("0123456789")), std::string("0123456789\0\0", 12));
  // 12 bytes are already a multiple of 4, so a whole group of four zero bytes is added rather than
  // none.
  EXPECT_EQ(exact(Protocol_FrameEncode("0123456789ab")), std::string("0123456789ab\0\0\0\0", 16));
  // The receiver decodes the datagram plus one group: the text comes out zero-terminated.
  EXPECT_EQ(std::string(Decode(Protocol_FrameEncode("0123456789")).c_str()), "0123456789");
}

TEST(ProtocolFrame, EncodeRefusesWhatDoesNotFit) {
  // 8 characters plus the terminator need exactly 9 bytes.
  char out[9];
  EXPECT_EQ(Protocol_FrameEncode("abc", out, sizeof out), 8);
  EXPECT_STREQ(out, "YWJjAA==");
  char tight[8];  // no room for the terminator
  EXPECT_EQ(Protocol_FrameEncode("abc", tight, sizeof tight), -1);
}

TEST(ProtocolFrame, DecodedLengthCountsOnlyTheDatagramsBytes) {
  struct Case {
    const char* datagram;
    int32_t bytes;
  };
  // Each count is the datagram's own bytes: whole groups less their pads, plus 1 or 2 bytes of a
  // partial group, never the zero bytes decoded from the padding FrameDecode adds.
  for (const Case& c : {Case{"YWJj", 3}, Case{"YWJjAA==", 4}, Case{"YWJjAAA=", 5}, Case{"YWJjAA", 4},
                        Case{"YWJjA", 3}, Case{"YQ", 1}}) {
    uint8_t out[32];
    EXPECT_EQ(Protocol_FrameDecode(c.datagram, std::strlen(c.datagram), out, sizeof out), c.bytes) << c.datagram;
  }
}

TEST(ProtocolFrame, DatagramNotWholeGroupsIsCompletedWithZeroBits) {
  // "YWJjAA" (6 characters) is decoded as 8 characters; the missing ones read as zero bits.
  EXPECT_EQ(Decode("YWJjAA").substr(0, 3), "abc");
  // A datagram longer than the buffer can take is refused, not overrun.
  uint8_t small[8];
  // 100 bytes become 104 and then 140 characters; decoding 144 characters needs 108 bytes while
  // only 7 are allowed beside the terminator, so the third group fails the capacity check.
  const std::string framed = Protocol_FrameEncode(std::string(100, 'x'));
  EXPECT_EQ(Protocol_FrameDecode(framed.data(), framed.size(), small, sizeof small), -1);
}

TEST(ProtocolFrame, ParameterBase64IsStrict) {
  struct Case {
    const char* text;
    std::size_t cap;
    int32_t expect;
  };
  // Capacities are passed apart from the 16-byte buffer, so a too-small outCap is tested without
  // any real overrun.
  const Case cases[] = {
      {"YWJj", 3, 3},         // whole group
      {"YWI=", 3, 2},         // one pad
      {"YQ==", 3, 1},         // two pads
      {"", 3, 0},             // nothing
      {"YWJ", 3, -1},         // not whole groups
      {"YW=j", 3, -1},        // pad inside
      {"Y===", 3, -1},        // three pads
      {"YWJj!Zm9v", 9, -1},   // outside the alphabet
      {"YWJjZGVm", 5, -1},    // 6 bytes into 5
      {"YWJjZGVm", 6, 6},     // exactly fits
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    EXPECT_EQ(Protocol_DecodeParam(c.text, out, c.cap), c.expect) << c.text;
  }
}

TEST(ProtocolFrame, OnlyTheTwoRequestStartsAreAccepted) {
  // The formatted layout puts a newline and tab before "request" and the compact one puts nothing
  // there; their encodings begin differently, which is why two starts are accepted.
  const std::string formatted = Protocol_FrameEncode("{\n\t\"request\":\t{}}");
  const std::string compact = Protocol_FrameEncode("{\"request\":{}}");
  const std::string other = Protocol_FrameEncode("{\"ack\":{}}");
  EXPECT_TRUE(Protocol_StartAccepted(formatted.data(), formatted.size()));
  EXPECT_TRUE(Protocol_StartAccepted(compact.data(), compact.size()));
  EXPECT_FALSE(Protocol_StartAccepted(other.data(), other.size()));
  // 14 characters are fewer than the 16 of an accepted start, so no comparison is made.
  EXPECT_FALSE(Protocol_StartAccepted("ewoJInJlcXVlc3", 14));  // too short
  EXPECT_FALSE(Protocol_StartAccepted("", 0));
}

TEST(ProtocolHead, RequestHeadsAreParsedOrRefused) {
  struct Case {
    const char* text;
    int32_t expect;
  };
  // Rows cover each required field, its type and the device array: missing or mistyped "cmd",
  // "hostid" or "device", an empty array, a non-object entry, an entry without "id", and text that
  // is not JSON.
  const Case cases[] = {
      {R"({"request":{"cmd":"x","hostid":"h","seq":3,"device":[{"id":"All"}]}})", 0},
      {R"({"request":{"cmd":"x","hostid":"h","device":[{"id":"All"}]}})", 0},  // seq optional
      {R"({"ack":{}})", -1},
      {R"({"request":{"hostid":"h","device":[{"id":"All"}]}})", -1},
      {R"({"request":{"cmd":5,"hostid":"h","device":[{"id":"All"}]}})", -1},
      {R"({"request":{"cmd":"x","device":[{"id":"All"}]}})", -1},
      {R"({"request":{"cmd":"x","hostid":"h","device":[]}})", -1},
      {R"({"request":{"cmd":"x","hostid":"h","device":{"id":"All"}}})", -1},
      {R"({"request":{"cmd":"x","hostid":"h","device":[{"name":"All"}]}})", -1},
      {R"({"request":{"cmd":"x","hostid":"h","device":[5]}})", -1},
      {"not json", -1},
  };
  for (const Case& c : cases) {
    // Needs no initialisation, since the parser resets the head before reading.
    PROTOCOL_REQUEST_HEAD_S h;
    EXPECT_EQ(request_head_parse(c.text, &h), c.expect) << c.text;
  }
}

TEST(ProtocolHead, LongTextsAreCutToTheirFields) {
  // Each text is longer than its field (128, 32 and 32 bytes), so the copies keep 127, 31 and 31
  // characters.
  const std::string cmd(300, 'c');
  const std::string host(100, 'h');
  const std::string id(100, 'i');
  const std::string text = R"({"request":{"cmd":")" + cmd + R"(","hostid":")" + host + R"(","ctrl":0,"device":[{"id":")" +
                           id + R"("}]}})";
  PROTOCOL_REQUEST_HEAD_S h;
  ASSERT_EQ(request_head_parse(text.c_str(), &h), 0);
  EXPECT_EQ(std::strlen(h.azCmd), 127u);
  EXPECT_EQ(std::strlen(h.azHostId), 31u);
  ASSERT_EQ(h.s32DevCount, 1);
  EXPECT_EQ(std::strlen(h.astDevice[0].azId), 31u);
  // "ctrl":0 still counts as present.
  EXPECT_EQ(h.bHasCtrl, 1);
}

TEST(ProtocolHead, RequestTreeCarriesRisingSequenceNumbers) {
  int32_t a = 0;
  int32_t b = 0;
  cJSON* r1 = request_head_json("config get id", "me", {"5"}, &a);
  cJSON* r2 = request_head_json("config get id", "me", {"All", "7"}, &b);
  // Calls on one thread take consecutive numbers from the shared counter, whatever earlier tests
  // used.
  EXPECT_EQ(b, a + 1);
  char* t = cJSON_PrintUnformatted(r2);
  // rfind with position 0 only checks whether the text starts with the expected prefix.
  EXPECT_EQ(std::string(t).rfind(R"({"request":{"cmd":"config get id","hostid":"me","seq":)", 0), 0u) << t;
  EXPECT_NE(std::string(t).find(R"("device":[{"id":"All"},{"id":"7"}])"), std::string::npos) << t;
  // The printed text is allocated by cJSON and released with cJSON_free, the trees with
  // cJSON_Delete.
  cJSON_free(t);
  cJSON_Delete(r1);
  cJSON_Delete(r2);
}

TEST(ProtocolHead, AnswerHeadRoundTrip) {
  // s32Ctrl stays 0 from the value-initialisation and is printed as "ctrl":0.
  PROTOCOL_RESPONSE_HEAD_S h{};
  std::strcpy(h.azCmd, "config get id");
  std::strcpy(h.azStatus, "success");
  std::strcpy(h.azHostId, "host");
  std::strcpy(h.azDeviceId, "0200aabbccdd");
  h.s32Seq = 42;
  cJSON* root = cJSON_CreateObject();
  // The function returns only the inner object, so the test wraps it under "ack" as an answer
  // needs.
  cJSON_AddItemToObject(root, "ack", reponse_head_createjson(&h));
  char* text = cJSON_PrintUnformatted(root);
  EXPECT_STREQ(text,
               R"({"ack":{"cmd":"config get id","status":"success","hostid":"host","deviceid":"0200aabbccdd","seq":42,"ctrl":0}})");
  PROTOCOL_RESPONSE_HEAD_S back{};
  ASSERT_EQ(reponse_head_parse(&back, text), 0);
  EXPECT_EQ(back.s32Seq, 42);
  EXPECT_STREQ(back.azDeviceId, "0200aabbccdd");
  cJSON_free(text);
  cJSON_Delete(root);
  // A missing "deviceid" fails even though seq and ctrl are optional.
  EXPECT_EQ(reponse_head_parse(&back, R"({"ack":{"cmd":"x","status":"success","hostid":"h"}})"), -1);
  EXPECT_EQ(reponse_head_parse(&back, R"({"request":{}})"), -1);
}

TEST(ProtocolAddressing, EachRuleOfTheDeviceList) {
  const char* dev = "02005e420a08";
  struct Case {
    const char* id;
    int32_t myId;
    bool expect;
  };
  // Rows cover the device-id prefix, the exact, case-sensitive "All", the "All_" plus type prefix,
  // and the short numeric form, where at most 3 characters are parsed and "0012" is skipped.
  const Case cases[] = {
      {"02005e420a08", 12, true},   {"02005e420a08-extra", 12, true}, {"02005e420a0", 12, false},
      {"All", 12, true},            {"all", 12, false},                {"All_TX", 12, true},
      {"All_TXB", 12, true},        {"All_RX", 12, false},             {"All_", 12, false},
      {"12", 12, true},             {"012", 12, true},                 {"0012", 12, false},
      {"13", 12, false},            {"12a", 12, true},                 {"", 0, true},
      {"ab", 0, true},              {"ab", 12, false},                 {"999", 999, true},
  };
  for (const Case& c : cases) {
    // An empty id and "ab" address only ID 0, since their leading number reads as 0.
    EXPECT_EQ(Protocol_IdAddresses(c.id, "TX", dev, c.myId), c.expect) << "'" << c.id << "' for ID " << c.myId;
  }
}

TEST(ProtocolCommands, MatchingByContainmentOrEquality) {
  struct Case {
    const char* cmd;
    const char* word;  // nullptr: no command
  };
  // Most words match when contained anywhere in the command, as "please config get device now"
  // shows, yet "matrix get v2" finds no command while "config set tx params v2" resolves to
  // "config set tx params", so the test chosen for each word decides among overlapping commands.
  const Case cases[] = {
      {"config get device", "config get device"},
      {"please config get device now", "config get device"},
      {"config set tx sub params", "config set tx sub params"},
      {"config set tx params v2", "config set tx params"},
      {"config set txid", "config set txid"},
      {"config set id", "config set id"},
      {"matrix get", "matrix get"},
      {"matrix get v2", nullptr},
      {"serial matrix get", "serial matrix get"},
      {"update tx", "update tx"},
      {"update get status", "update get status"},
      {"config get tx indexedid", "config get tx indexedid"},
      {"edid get", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const int32_t i = Protocol_FindCommand(c.cmd);
    if (c.word == nullptr) {
      EXPECT_EQ(i, -1) << c.cmd;
    } else {
      ASSERT_GE(i, 0) << c.cmd;
      EXPECT_STREQ(Protocol_CommandWord(i), c.word) << c.cmd;
    }
  }
  // The table holds 58 words.
  EXPECT_EQ(Protocol_CommandCount(), 58);
}

}  // namespace

namespace {

// An interface without an address is asked every second: the log says so once, and says when
// it answers again, not on every pass.
TEST(ProtocolFrameLog, InterfaceWithoutAddressIsLoggedOnceAndOnRecovery) {
  testsupport::TempBoardRoot root;
  char ip[32];
  // The latch is a static shared by every call, so this first success puts it in a known state
  // before any log line is counted.
  ASSERT_EQ(getEthHostIP("lo", ip), 0);  // whatever earlier tests left: the interface answers
  // Clears earlier log limiting and sends the log to the board's debug file, read back below
  // through root.Host.
  MAIN_LOG_Reset();
  g_azDebugFile[0] = '\0';
  g_bFileDebugOn.store(1);  // to the board's /tmp/debug_main.txt
  // Five failures in a row must leave a single failure line.
  for (int i = 0; i < 5; ++i) EXPECT_NE(getEthHostIP("nosuchif9", ip), 0);
  // The first success after the failures logs the recovery once.
  ASSERT_EQ(getEthHostIP("lo", ip), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  // Further successes log nothing more.
  for (int i = 0; i < 3; ++i) getEthHostIP("lo", ip);
  // A new failure after the recovery is logged again, making two failure lines in all.
  EXPECT_NE(getEthHostIP("nosuchif9", ip), 0);
  const std::string log = testsupport::ReadFile(root.Host("/tmp/debug_main.txt"));
  MAIN_LOG_Reset();
  g_bFileDebugOn.store(-1);
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // Searching again from at + 1 counts every occurrence.
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("SIOCGIFADDR Failed!"), 2u) << log;
  EXPECT_EQ(count("lo has an address again"), 1u) << log;
}

}  // namespace
