// The decoder-control client against a decoder played by the test on loopback: the requests it
// sends, and the exchanges that wait for an answer.
#include "Protocol/protocol_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "Protocol/protocol_frame.h"

namespace {

// Sent as "hostid"; AnswerText echoes it by default so that answers pass the client's host check.
constexpr const char* kHost = "0200aabbccdd";

// The "decoder": a UDP socket on 127.0.0.1 at the port the client sends to.
class ProtocolClient : public ::testing::Test {
 protected:
  // Binds the decoder socket and starts the client on loopback. A failed bind or init retries with
  // a fresh port, up to 20 times.
  void SetUp() override {
    std::random_device rd;
    for (int attempt = 0; attempt < 20 && client_ == nullptr; ++attempt) {
      // An even port from 20000 to 59998: rd() % 20000 gives 0 to 19999, which is doubled and
      // offset. The client binds the odd port above it, at most 59999.
      port_ = 20000 + static_cast<int>(rd() % 20000) * 2;
      dec_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      if (bind(dec_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          Protocol_client_init(&client_, "lo", "enc", kHost, "127.0.0.1", port_) != 0) {
        close(dec_);
        dec_ = -1;
        // Keeps the loop going. Protocol_client_init writes *out only on success, and it is not
        // called when bind fails.
        client_ = nullptr;
      }
    }
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // deinit accepts nullptr, so this also runs after a failed SetUp.
    Protocol_client_deinit(client_);
    if (dec_ >= 0) close(dec_);
  }

  // The next request the decoder receives (JSON text), or empty after 2 s.
  std::string Receive(sockaddr_in* from = nullptr) {
    pollfd p{dec_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return {};
    char buf[4096];
    sockaddr_in f{};
    socklen_t fl = sizeof f;
    const ssize_t n = recvfrom(dec_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &fl);
    // The sender is the client's socket; Reply answers there so that the receive thread gets the
    // answer.
    if (from != nullptr) *from = f;
    uint8_t out[4096];
    // Unframes the request the same way the client's receive thread does; the string ends at its
    // first zero byte.
    const int32_t len = Protocol_FrameDecode(buf, static_cast<std::size_t>(n), out, sizeof out);
    return len > 0 ? std::string(reinterpret_cast<const char*>(out)) : std::string();
  }
  void Reply(const sockaddr_in& to, const std::string& text) {
    const std::string framed = Protocol_FrameEncode(text);
    sendto(dec_, framed.data(), framed.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // cmd and seq are copied from the request. seqDelta shifts seq so the answer matches no waiting
  // exchange; host and status can be changed so the client rejects it.
  static std::string AnswerText(const std::string& request, const std::string& members, const char* host = kHost,
                                const char* status = "success", int seqDelta = 0) {
    cJSON* r = cJSON_Parse(request.c_str());
    const cJSON* req = cJSON_GetObjectItem(r, "request");
    const std::string cmd = cJSON_GetObjectItem(req, "cmd")->valuestring;
    const int seq = cJSON_GetObjectItem(req, "seq")->valueint + seqDelta;
    cJSON_Delete(r);
    return R"({"ack":{"cmd":")" + cmd + R"(","status":")" + status + R"(","hostid":")" + host +
           R"(","deviceid":"0200dec00005","seq":)" + std::to_string(seq) + R"(,"ctrl":0},)" + members + "}";
  }

  PROTOCOL_CLIENT_S* client_ = nullptr;
  int dec_ = -1;
  int port_ = 0;
};

TEST_F(ProtocolClient, CommandsAddressTheTargetByItsIdNumber) {
  ASSERT_EQ(Protocol_client_setRxId(client_, 5, 9), 0);
  const std::string text = Receive();
  cJSON* r = cJSON_Parse(text.c_str());
  ASSERT_NE(r, nullptr) << text;
  const cJSON* req = cJSON_GetObjectItem(r, "request");
  EXPECT_STREQ(cJSON_GetObjectItem(req, "cmd")->valuestring, "config set rxid");
  EXPECT_STREQ(cJSON_GetObjectItem(req, "hostid")->valuestring, kHost);
  const cJSON* dev = cJSON_GetObjectItem(req, "device");
  ASSERT_EQ(cJSON_GetArraySize(dev), 1);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(dev, 0), "id")->valuestring, "5");
  // The setting value is a top-level member next to "request", not inside it.
  ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(r, "id")));
  EXPECT_EQ(cJSON_GetObjectItem(r, "id")->valueint, 9);
  EXPECT_EQ(text.rfind("{\n\t\"request\":", 0), 0u);
  cJSON_Delete(r);

  struct Case {
    int32_t (*fn)(PROTOCOL_CLIENT_S*, int32_t, int32_t);
    const char* cmd;
    const char* member;
  };
  // Each case sends target 7 with value 3. Source commands carry the value as text, EDID commands
  // as a number inside "txedid".
  const Case cases[] = {
      {Protocol_client_matrix_setDecodeId_v3, "matrix set v3", R"("rxsource":{"txid":"3"})"},
      {Protocol_client_serial_matrix_setDecodeId_v2, "serial matrix set v2", R"("serialsource":{"txid":"3"})"},
      {Protocol_client_ir_matrix_setDecodeId_v2, "ir matrix set v2", R"("irsource":{"txid":"3"})"},
      {Protocol_client_usb_matrix_setDecodeId_v2, "usb matrix set v2", R"("usbsource":{"txid":"3"})"},
      {Protocol_client_copyEdid, "edid copy", R"("txedid":{"rxid":3})"},
      {Protocol_client_setEncodeEdidIndex, "edid index set", R"("txedid":{"edidindex":3})"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.fn(client_, 7, 3), 0) << c.cmd;
    cJSON* j = cJSON_Parse(Receive().c_str());
    char* compact = cJSON_PrintUnformatted(j);
    const std::string s = compact != nullptr ? compact : "";
    // Checked on the compact form so that whitespace does not matter.
    EXPECT_NE(s.find(std::string(R"("cmd":")") + c.cmd + "\""), std::string::npos) << s;
    EXPECT_NE(s.find(c.member), std::string::npos) << s;
    cJSON_free(compact);
    cJSON_Delete(j);
  }
}

TEST_F(ProtocolClient, EdidExchangeTakesOnlyItsOwnAnswer) {
  const std::string edid(344, 'A');
  std::thread decoder([&] {
    sockaddr_in from{};
    const std::string req = Receive(&from);
    // The seq + 1 answer finds no waiter, the other-host answer is dropped by the receive thread,
    // and only the third answer is taken.
    Reply(from, AnswerText(req, R"("rxedid":{"edid":"wrong seq"})", kHost, "success", 1));
    Reply(from, AnswerText(req, R"("rxedid":{"edid":"other host"})", "someone"));
    Reply(from, AnswerText(req, R"("rxedid":{"edid":")" + edid + "\"}"));
  });
  char out[512];
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t ret = Protocol_client_getDecodeEdid(client_, 5, 2000, out, sizeof out);
  decoder.join();
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(std::string(out), edid);
  // Well under the 2000 ms time-out, so the exchange ended on the right answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST_F(ProtocolClient, EdidExchangeFailures) {
  char out[512];
  // Nobody answers: -1 after the time-out, not before.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Protocol_client_getDecodeEdid(client_, 5, 300, out, sizeof out), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // Takes the unanswered request off the socket so that the next decoder thread reads its own
  // request.
  Receive();
  // An EDID text longer than the caller's buffer, a failure status, a missing member.
  const std::string answers[] = {
      R"("rxedid":{"edid":")" + std::string(600, 'A') + "\"}",
      R"("rxedid":{"edid":"AAAA"})",
      R"("rxedid":{})",
  };
  // Case 0 is too long for the 512-byte buffer, case 1 carries "failure", and case 2 lacks "edid";
  // each must give -1.
  const char* statuses[] = {"success", "failure", "success"};
  for (int i = 0; i < 3; ++i) {
    std::thread decoder([&] {
      sockaddr_in from{};
      const std::string req = Receive(&from);
      Reply(from, AnswerText(req, answers[i], kHost, statuses[i]));
    });
    EXPECT_EQ(Protocol_client_getDecodeEdid(client_, 5, 2000, out, sizeof out), -1) << i;
    decoder.join();
  }
}

TEST_F(ProtocolClient, StreamAnswersAreCutToTheRecord) {
  std::string streams;
  // Six streams of about 270 bytes each stay under the client's 4096-byte answer limit while
  // exceeding the four-entry record.
  for (int i = 0; i < 6; ++i) {
    streams += std::string(i ? "," : "") + R"({"status":"true","width":"1920","height":"1080","vsync":"12","url":")" +
               std::string(200, 'u') + "\"}";
  }
  std::thread decoder([&] {
    sockaddr_in from{};
    const std::string req = Receive(&from);
    Reply(from, AnswerText(req, R"("stream":[)" + streams + "]"));
  });
  PROTOCOL_STREAM_INFO_S info{};
  ASSERT_EQ(Protocol_client_getstream(client_, "5", 2000, &info), 0);
  decoder.join();
  EXPECT_EQ(info.s32Count, PROTOCOL_STREAM_INFO_MAX);
  EXPECT_EQ(info.astStream[3].s32Width, 1920);
  EXPECT_EQ(std::strlen(info.astStream[0].azUrl), 127u);
}

TEST_F(ProtocolClient, ExchangesInProgressAreCapped) {
  // 16 exchanges wait for a decoder that never answers; the 17th is refused at once.
  std::vector<std::thread> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.emplace_back([&] {
      char out[64];
      EXPECT_EQ(Protocol_client_getDecodeEdid(client_, 5, 3000, out, sizeof out), -1);
    });
  }
  // 16 requests arriving proves all 16 exchanges registered, since each registers before it sends.
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(Receive().empty()) << i;  // each sent after it registered
  const auto t0 = std::chrono::steady_clock::now();
  char out[64];
  EXPECT_EQ(Protocol_client_getDecodeEdid(client_, 5, 3000, out, sizeof out), -1);
  // The refusal comes at once, not after the 3000 ms time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  for (std::thread& t : waiting) t.join();
}

TEST_F(ProtocolClient, RoutingNeedsAnInterfaceAddress) {
  // A name with no interface address; the routing command must fail before sending.
  Protocol_Copy(client_->azEthName, "noiface0");
  EXPECT_EQ(Protocol_client_matrix_setDecodeId(client_, 5, 3), -1);
  pollfd p{dec_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);  // nothing was sent
}

}  // namespace
