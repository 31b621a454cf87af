// avctl upgrade --via control against a stand-in device on loopback: request framing, packet
// numbering (1.., last 16384), stop on a refusal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_cmd.h"

namespace {

// An independent base64 decoder (keeps every byte, zeros included).
std::string Decode(const std::string& s) {
  // Unlike ControlUnframe it keeps trailing zero bytes, so the length of the padding itself can be
  // checked; it stops at the first '='.
  static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    v = (v << 6) | static_cast<uint32_t>(a.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Answers every "update tx" request; refuses packet `refuse` (0: none).
struct FakeDevice {
  // Members initialise in declaration order, so the socket exists before the constructor body
  // binds it; the thread is started last, once port is known.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  int refuse = 0;
  std::string image;
  std::vector<int> counts;
  std::vector<std::string> problems;
  std::atomic<bool> stop{false};
  std::thread t;
  FakeDevice() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free loopback port, which getsockname reads back for the
    // test to pass to SendViaControl.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    t = std::thread([this] { Run(); });
  }
  ~FakeDevice() {
    Stop();
    close(fd);
  }
  // Ends the device's thread; its records are read only after this.
  void Stop() {
    // exchange makes the join happen once, whether the test calls Stop first or only the
    // destructor does.
    if (!stop.exchange(true)) t.join();
  }
  void Run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms poll lets the loop notice stop even when no datagram arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4000];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      const std::string text(buf, static_cast<size_t>(n));
      // Every request has to fit the device's 3000-byte buffer and start with the fixed base64
      // prefix of a framed request head; otherwise a framing problem is recorded.
      if (n > 3000 || text.rfind("eyJyZXF1ZXN0Ijp7", 0) != 0) problems.push_back("framing");
      const std::string req = Decode(text);
      const size_t crlf = req.find("\r\n");
      cJSON* j = cJSON_Parse(req.substr(0, crlf).c_str());
      const int count = std::atoi(cJSON_GetObjectItem(j, "count")->valuestring);
      const size_t length = std::strtoul(cJSON_GetObjectItem(j, "length")->valuestring, nullptr, 10);
      const int seq = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "request"), "seq")->valueint;
      cJSON_Delete(j);
      // The bytes after the CRLF have to be the declared length plus at most 4 padding zeros.
      if (req.size() - crlf - 2 < length || (req.size() - crlf - 2 - length) > 4) problems.push_back("length");
      counts.push_back(count);
      // Payloads are appended in arrival order, so comparing image with the file also checks the
      // order of the packets.
      image += req.substr(crlf + 2, length);
      // The refusal is chosen by count rather than seq, so refuse = 3 hits the third packet; the
      // answer echoes seq so that the sender accepts it.
      const char* status = count == refuse ? "failure" : "success";
      // A refusal carries the receiver's reason, with a control character a device should not send.
      const std::string answer = "{\"ack\":{\"cmd\":\"update tx\",\"status\":\"" + std::string(status) +
                                 "\",\"hostid\":\"avctl\",\"deviceid\":\"x\",\"seq\":" + std::to_string(seq) +
                                 ",\"ctrl\":0}" + (count == refuse ? ",\"reason\":\"upgrade busy\\u001b[2J\"" : "") + "}";
      const std::string framed = avctl::ControlFrame(answer);
      sendto(fd, framed.data(), framed.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
};

std::string TempImage(size_t size) {
  const std::string path = "/tmp/avctl-ctl-" + std::to_string(getpid()) + ".bin";
  std::string data(size, '\0');
  // The test recomputes the same pattern to compare it with what the device gathered.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31) >> 3);
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// 5*2048+77 bytes make 6 packets, so the counts run 1 to 5 and then 16384, and the stitched
// payloads must equal the file byte for byte.
TEST(ControlUpgrade, PacketsInOrderWithTheLastNumbered16384) {
  FakeDevice dev;
  const std::string path = TempImage(5 * 2048 + 77);
  std::ostringstream out, err;
  EXPECT_EQ(avctl::SendViaControl("127.0.0.1", static_cast<uint16_t>(dev.port), path, 5, out, err), 0) << err.str();
  unlink(path.c_str());
  dev.Stop();
  EXPECT_TRUE(dev.problems.empty());
  EXPECT_EQ(dev.counts, (std::vector<int>{1, 2, 3, 4, 5, 16384}));
  std::string expect(5 * 2048 + 77, '\0');
  for (size_t i = 0; i < expect.size(); ++i) expect[i] = static_cast<char>((i * 31) >> 3);
  EXPECT_EQ(dev.image, expect);
  EXPECT_NE(out.str().find("the device wrote the image and restarts"), std::string::npos);
}

// A 10-packet image whose third packet is refused: nothing is sent after packet 3, the call
// returns 1, and the error carries the reason with its escape byte shown as a space.
TEST(ControlUpgrade, StopsAtTheFirstRefusedPacket) {
  FakeDevice dev;
  dev.refuse = 3;
  const std::string path = TempImage(10 * 2048);
  std::ostringstream out, err;
  EXPECT_EQ(avctl::SendViaControl("127.0.0.1", static_cast<uint16_t>(dev.port), path, 5, out, err), 1);
  unlink(path.c_str());
  dev.Stop();
  EXPECT_EQ(dev.counts, (std::vector<int>{1, 2, 3}));
  EXPECT_NE(err.str().find("refused packet 3: upgrade busy [2J; nothing was changed"), std::string::npos) << err.str();
}

TEST(ControlUpgrade, FramingPadsWithOneToFourZeroBytes) {
  // 12 bytes of text take 4 zero bytes, the most padding there can be, and 10 take 2; in both
  // cases ControlUnframe has to give back the original text.
  for (const auto& [text, bytes] : std::vector<std::pair<std::string, size_t>>{{"0123456789", 12}, {"012345678901", 16}}) {
    const std::string decoded = Decode(avctl::ControlFrame(text));
    EXPECT_EQ(decoded.size(), bytes);
    EXPECT_EQ(decoded.substr(0, text.size()), text);
    EXPECT_EQ(avctl::ControlUnframe(avctl::ControlFrame(text)), text);
  }
}

}  // namespace
