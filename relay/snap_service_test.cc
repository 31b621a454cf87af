// Snapshot reply encryption and layout, the key file, and the controller link against a local
// listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "relay/snap_aes.h"
#include "Protocol/protocol_server.h"
#include "core/records.h"
#include "media/media.h"
#include "relay/ctrl_link.h"
#include "relay/udp_snap.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24));
}

TEST(SnapAes, EncryptsACopyAndRoundTrips) {
  const AES_KEY_S key = Aes_DefaultKey();
  Bytes plain(160);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  const Bytes before = plain;
  Bytes out(144);
  // Only the first 128 bytes are encrypted; bytes 128.. of the caller's buffer stay as they are.
  ASSERT_EQ(aes_128_cbc_enc(key, out.data(), static_cast<uint32_t>(out.size()), plain.data(), 128), 144);
  EXPECT_EQ(plain, before);
  Bytes back(144);
  ASSERT_EQ(aes_128_cbc_dec(key, back.data(), 144, out.data(), 144), 128);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 128), Bytes(plain.begin(), plain.begin() + 128));
  // Every call starts from the same IV.
  Bytes again(144);
  ASSERT_EQ(aes_128_cbc_enc(key, again.data(), 144, plain.data(), 128), 144);
  EXPECT_EQ(again, out);
  // An output without room for the padding is refused, not overrun.
  Bytes small(128 + 16, 0xEE);
  EXPECT_EQ(aes_128_cbc_enc(key, small.data(), 128, plain.data(), 128), -1);
  EXPECT_EQ(small, Bytes(144, 0xEE));
}

TEST(SnapAes, KeyFileIsCreatedPrivateAndRead) {
  testsupport::TempBoardRoot root;
  AES_KEY_S k{};
  ASSERT_EQ(Aes_LoadKeyFile("/etc/snapkey", &k), 0);
  struct stat st{};
  ASSERT_EQ(stat(root.Host("/etc/snapkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::memcmp(k.au8Key, Aes_DefaultKey().au8Key, 16), 0);
  EXPECT_EQ(testsupport::ReadFile(root.Host("/etc/snapkey")), Aes_KeyFileText(Aes_DefaultKey()));

  // An installation's own values are used; a broken file falls back to the defaults, untouched.
  testsupport::WriteFile(root.Host("/etc/snapkey"), "key=000102030405060708090a0b0c0d0e0f\niv=ffeeddccbbaa99887766554433221100\n");
  ASSERT_EQ(Aes_LoadKeyFile("/etc/snapkey", &k), 0);
  EXPECT_EQ(k.au8Key[15], 0x0f);
  EXPECT_EQ(k.au8Iv[0], 0xff);
  for (const char* bad : {"key=0011\niv=ffeeddccbbaa99887766554433221100\n", "iv=ffeeddccbbaa99887766554433221100\n",
                          "key=zz0102030405060708090a0b0c0d0e0f\niv=ffeeddccbbaa99887766554433221100\n"}) {
    testsupport::WriteFile(root.Host("/etc/snapkey"), bad);
    EXPECT_EQ(Aes_LoadKeyFile("/etc/snapkey", &k), -1) << bad;
    EXPECT_EQ(std::memcmp(k.au8Key, Aes_DefaultKey().au8Key, 16), 0);
    EXPECT_EQ(testsupport::ReadFile(root.Host("/etc/snapkey")), bad);
  }
}

TEST(SnapReply, LayoutOfAFiveThousandBytePicture) {
  const AES_KEY_S key = Aes_DefaultKey();
  Bytes pic(5000);
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i ^ (i >> 8));
  const Bytes reply = Snap_BuildReply(key, pic.data(), 5000);
  ASSERT_EQ(reply.size(), 5028u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x00, 0x00, 0xFE, 0xFE}));
  EXPECT_EQ(Le32(reply, 4), 144u);
  EXPECT_EQ(Le32(reply, 8), 5028u);
  Bytes head(144);
  ASSERT_EQ(aes_128_cbc_dec(key, head.data(), 144, reply.data() + 12, 144), 128);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 128), Bytes(pic.begin(), pic.begin() + 128));
  // Bytes 128 .. 143 travel as they are, not as padding.
  EXPECT_EQ(Bytes(reply.begin() + 156, reply.end()), Bytes(pic.begin() + 128, pic.end()));
  EXPECT_TRUE(Snap_BuildReply(key, pic.data(), 128).empty());
  EXPECT_EQ(Snap_BuildReply(key, pic.data(), 129).size(), 12u + 144 + 1);
}

TEST(SnapReply, RequestTextIsFoundByLength) {
  struct Case {
    std::string dgram;
    bool want;
  } cases[] = {
      {"ss get snap!", true},
      {"xx ss get snap! yy", true},
      {std::string("\0\0ss get snap!", 14), true},
      {"ss get snap", false},
      {"ss get snap?", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Snap_IsRequest(reinterpret_cast<const uint8_t*>(c.dgram.data()), static_cast<uint32_t>(c.dgram.size())), c.want)
        << c.dgram;
  // The text cut off by the datagram's end is not a request, whatever lies after it in memory.
  const char mem[] = "ss get snap!";
  EXPECT_FALSE(Snap_IsRequest(reinterpret_cast<const uint8_t*>(mem), 11));
}

// Starts the service on a free loopback port, answering the subnet of `ifname`; `a` is where
// it listens.
bool StartOnLoopback(const char* ifname, sockaddr_in* a) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof *a;
  const bool bound = bind(probe, reinterpret_cast<sockaddr*>(a), sizeof *a) == 0 &&
                     getsockname(probe, reinterpret_cast<sockaddr*>(a), &alen) == 0;
  close(probe);
  return bound && MAIN_UDPServer_Start(ntohs(a->sin_port), ifname) == 0;
}

// The service on a loopback port with a picture file in a temporary board root.
TEST(SnapService, AnswersFromOneReadAndRepeatsTheLastReplyWhilePublishing) {
  testsupport::TempBoardRoot root;
  g_bRun.store(1);
  sockaddr_in a{};
  ASSERT_TRUE(StartOnLoopback("lo", &a));
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto ask = [&](const std::string& text, int ms) {
    sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    Bytes got;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) == 1) {
      got.resize(70000);
      const ssize_t n = recv(s, got.data(), got.size(), 0);
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return got;
  };
  // No picture: no answer. A picture of 128 bytes: no answer.
  EXPECT_TRUE(ask("ss get snap!", 300).empty());
  testsupport::WriteFile(root.Host("/tmp/snap.jpg"), std::string(128, 'x'));
  EXPECT_TRUE(ask("ss get snap!", 300).empty());
  std::string pic(5000, 'p');
  pic[4999] = 'q';
  testsupport::WriteFile(root.Host("/tmp/snap.jpg"), pic);
  const Bytes first = ask("ss get snap!", 2000);
  ASSERT_EQ(first.size(), 5028u);
  // While a new picture is being published the last reply is sent again; once the writer has
  // cleared the flag a busy service answers nothing.
  testsupport::WriteFile(root.Host("/tmp/snap.jpg"), std::string(3000, 'n'));
  {
    std::lock_guard<std::mutex> publishing(snap_mutex);
    g_snap_file.store(1);
    EXPECT_EQ(ask("ss get snap!", 2000), first);
    g_snap_file.store(0);
    EXPECT_TRUE(ask("ss get snap!", 300).empty());
  }
  EXPECT_EQ(ask("ss get snap!", 2000).size(), 12u + 144 + 3000 - 128);
  close(s);
  MAIN_UDPServer_Stop();
}

// Hosts of the interface's subnet only: never its network or broadcast address, never when the
// interface has no address.
TEST(SnapService, AnswersOnlyHostsOfTheOwnSubnet) {
  auto ip = [](const char* t) { return inet_addr(t); };
  struct Case {
    const char* sender;
    const char* addr;
    const char* mask;
    bool answered;
  } const cases[] = {
      {"192.168.10.20", "192.168.10.77", "255.255.255.0", true},
      {"192.168.11.20", "192.168.10.77", "255.255.255.0", false},
      {"198.51.100.7", "192.168.10.77", "255.255.255.0", false},
      {"192.168.10.0", "192.168.10.77", "255.255.255.0", false},
      {"192.168.10.255", "192.168.10.77", "255.255.255.0", false},
      {"169.254.3.9", "169.254.7.1", "255.255.0.0", true},
      {"192.168.10.77", "192.168.10.77", "255.255.255.255", false},
      {"192.168.10.20", "0.0.0.0", "0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Snap_OnSubnet(ip(c.sender), ip(c.addr), ip(c.mask)), c.answered) << c.sender;
}

// Budgets per sender and for everyone, on a clock of the test's own; the table stays bounded.
TEST(SnapService, RepliesStayWithinTheBudgets) {
  SnapRateLimit limit;
  const uint32_t one = inet_addr("10.0.0.1");
  // A flood of one sender for 10 s: the burst, then its rate.
  int got = 0;
  for (int64_t t = 0; t < 10000; t += 10) got += limit.Allow(one, t) ? 1 : 0;
  EXPECT_LE(got, static_cast<int>(UDP_SNAP_SENDER_BURST + 10 * UDP_SNAP_SENDER_PER_S));
  EXPECT_GE(got, static_cast<int>(10 * UDP_SNAP_SENDER_PER_S));
  // A looking-only check takes nothing.
  EXPECT_TRUE(limit.Allow(inet_addr("10.0.0.2"), 10000, false));
  EXPECT_TRUE(limit.Allow(inet_addr("10.0.0.2"), 10000, false));
  // Many senders for 10 s (the first second after a pause): everyone together within the
  // overall budget, the table bounded.
  got = 0;
  for (int64_t t = 20000; t < 30000; t += 10) {
    got += limit.Allow(inet_addr("10.0.1.0") + htonl(static_cast<uint32_t>(t / 10 % 500)), t) ? 1 : 0;
  }
  EXPECT_LE(got, static_cast<int>(UDP_SNAP_TOTAL_BURST + 10 * UDP_SNAP_TOTAL_PER_S));
  EXPECT_GE(got, static_cast<int>(10 * UDP_SNAP_TOTAL_PER_S) - 1);
  EXPECT_LE(limit.Senders(), UDP_SNAP_SENDERS);
}

// The service itself: a flood from one sender gets the budget and no more; an interface without
// an address answers nobody.
TEST(SnapService, FloodsGetTheBudgetAndUnaddressedInterfacesNothing) {
  testsupport::TempBoardRoot root;
  g_bRun.store(1);
  testsupport::WriteFile(root.Host("/tmp/snap.jpg"), std::string(4000, 'p'));
  for (const char* ifname : {"lo", "nosuch0"}) {
    SCOPED_TRACE(ifname);
    sockaddr_in a{};
    ASSERT_TRUE(StartOnLoopback(ifname, &a));
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) sendto(s, "ss get snap!", 12, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int replies = 0;
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, 500) == 1) {
      char buf[8192];
      if (recv(s, buf, sizeof buf, 0) > 0) ++replies;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::string(ifname) == "lo") {
      EXPECT_GE(replies, 1) << "a host of the subnet is answered";
      EXPECT_LE(replies, static_cast<int>(UDP_SNAP_SENDER_BURST + seconds * UDP_SNAP_SENDER_PER_S) + 1);
    } else {
      EXPECT_EQ(replies, 0);
    }
    close(s);
    MAIN_UDPServer_Stop();
  }
}

TEST(ControllerLink, RegistersWithTheLastControlBoxAndSendsTheIdentifier) {
  EXPECT_EQ(Ctrl_RegistrationText("0011aabbccdd"), "{\"mac\":\"0011aabbccdd\"}");
  uint16_t port = 0;
  const int lfd = testsupport::LoopbackListener(4, &port);
  ASSERT_GE(lfd, 0);
  std::snprintf(g_stConfigAttr.stDevAttr.azDeviceId, sizeof g_stConfigAttr.stDevAttr.azDeviceId, "%s", "02aabbccddee");
  g_bRun.store(1);
  Protocol_SetCtrlIp("127.0.0.1");
  EXPECT_EQ(MAIN_ContorllerTcpClient_Start(nullptr, port), -1);
  ASSERT_EQ(MAIN_ContorllerTcpClient_Start(Protocol_GetCtrlIp, port), 0);
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 8000), 1);
  const int c = accept(lfd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 22 && std::chrono::steady_clock::now() < end) {
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "{\"mac\":\"02aabbccddee\"}");
  MAIN_ContorllerTcpClient_Stop();
  close(c);
  close(lfd);
}

TEST(ControllerLink, ConnectFailuresAreReported) {
  EXPECT_EQ(connect_to_host("not-an-address", 18888), -1);
  // A refused connection (nothing listens on this loopback port).
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen);
  const int r = connect_to_host("127.0.0.1", ntohs(a.sin_port));
  EXPECT_LT(r, 0);
  close(s);
}

}  // namespace
