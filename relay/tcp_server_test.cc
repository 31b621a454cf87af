// Framed command server: messages reassembled across reads, malformed ones skipped, the
// closing callback, one connection per peer address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/tcp_server.h"

namespace {

// Guards g_msgs, which Record fills on the server thread while the test thread reads it through
// Count and WaitCount.
std::mutex g_lock;
std::vector<std::pair<int32_t, std::string>> g_msgs;

// The one callback every test registers. It copies the payload into a std::string, so each record
// keeps its bytes after the call returns, and it records the type with it.
int32_t Record(int32_t, int32_t type, const uint8_t* data, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  g_msgs.emplace_back(type, std::string(reinterpret_cast<const char*>(data), len));
  return 0;
}

size_t Count() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_msgs.size();
}

// Polls every 5 ms until at least n messages are recorded. It returns false once `ms` have passed,
// so ASSERT_TRUE fails the test instead of hanging it.
bool WaitCount(size_t n, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Count() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// EXPECT rather than ASSERT because the function returns a value. A failed connect is reported,
// but the descriptor is still handed back.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The default len means "use the payload's size". Passing len lets a header announce a length that
// differs from the payload, e.g. Msg(7, "", 4097) gives '$', 7, 0x01, 0x10, because 4097 is
// 0x1001.
std::string Msg(uint8_t type, const std::string& payload, uint32_t len = UINT32_MAX) {
  if (len == UINT32_MAX) len = static_cast<uint32_t>(payload.size());
  return std::string("$") + static_cast<char>(type) + static_cast<char>(len & 0xFF) + static_cast<char>(len >> 8) + payload;
}

// MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising SIGPIPE.
void Send(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

class TcpServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port; the tests read it back from s32Port.
  void SetUp() override {
    g_msgs.clear();
    ASSERT_EQ(TcpServer_Start(&server_, 0, Record), 0);
  }
  void TearDown() override { TcpServer_Stop(&server_); }
  TCPSERVER_S server_;
};

TEST_F(TcpServerTest, FramesSplitOrMalformed) {
  const int fd = Connect(server_.s32Port.load());
  // Split in two pieces within a second: delivered once whole.
  const std::string m = Msg(0x41, "0123456789");
  // The frame is 14 bytes: this sends the 4-byte header plus "01", and the remaining 8 bytes
  // follow. The 100 ms pause checks that nothing is delivered early.
  Send(fd, m.substr(0, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Count(), 0u);
  Send(fd, m.substr(6));
  ASSERT_TRUE(WaitCount(1));
  // Garbage before a frame and an over-long length are skipped; the next frame still arrives.
  Send(fd, "xx" + Msg(7, "", 4097) + Msg(0x40, std::string(4096, 'a')));
  ASSERT_TRUE(WaitCount(2));
  close(fd);
  // Closing the client produces the third record: type 255 with 32 zero bytes.
  ASSERT_TRUE(WaitCount(3));
  std::lock_guard<std::mutex> l(g_lock);
  EXPECT_EQ(g_msgs[0], (std::pair<int32_t, std::string>{0x41, "0123456789"}));
  EXPECT_EQ(g_msgs[1].first, 0x40);
  EXPECT_EQ(g_msgs[1].second.size(), 4096u);
  EXPECT_EQ(g_msgs[2], (std::pair<int32_t, std::string>{TCPSERVER_TYPE_CLOSED, std::string(32, '\0')}));
}

TEST_F(TcpServerTest, UnfinishedMessageIsDroppedAfterASecond) {
  const int fd = Connect(server_.s32Port.load());
  const std::string m = Msg(1, "abcdef");
  // Five bytes are the header and "a". Waiting TCPSERVER_PART_MS + 500 = 1500 ms lets the server
  // give up on that message.
  Send(fd, m.substr(0, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(TCPSERVER_PART_MS + 500));
  // The leftover "bcdef" contains no '$' and is skipped as junk, so only "ok" may be delivered.
  Send(fd, m.substr(5) + Msg(2, "ok"));
  ASSERT_TRUE(WaitCount(1));
  // Extra time in which a late delivery of the abandoned message would show up in the size check
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> l(g_lock);
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0], (std::pair<int32_t, std::string>{2, "ok"}));
  close(fd);
}

TEST_F(TcpServerTest, SecondConnectionFromTheSameAddressReplacesTheFirst) {
  const int a = Connect(server_.s32Port.load());
  Send(a, Msg(1, "a"));
  ASSERT_TRUE(WaitCount(1));
  const int b = Connect(server_.s32Port.load());
  // b sends nothing. The second record can only be the close callback for a, replaced because both
  // come from the loopback address.
  ASSERT_TRUE(WaitCount(2));  // a's close callback
  char c;
  // recv returning 0 is an orderly end of stream, meaning the server closed a.
  EXPECT_EQ(recv(a, &c, 1, 0), 0);  // a was closed by the device
  close(a);
  close(b);
}

}  // namespace

// The splitter on its own: what is delivered and what stays for the next read.
TEST(TcpserverTakeMessages, DeliversWholeMessagesAndKeepsOnlyAnUnfinishedOne) {
  // Builds the same framing as Msg, for a char type.
  auto msg = [](char type, const std::string& payload) {
    std::string m = "$";
    m += type;
    m += static_cast<char>(payload.size() & 0xFF);
    m += static_cast<char>(payload.size() >> 8);
    return m + payload;
  };
  const std::string big(4097, 'x');
  struct Case {
    const char* what;
    std::string in;
    std::vector<std::string> delivered;
    std::string left;
  } cases[] = {
      {"junk before a message", std::string("ab\0c", 4) + msg('A', "hi"), {"hi"}, ""},
      {"two messages, the second unfinished", msg('A', "one") + msg('B', "two").substr(0, 5), {"one"},
       msg('B', "two").substr(0, 5)},
      {"a length above 4096 drops that header", "$A\x01\x10" + msg('C', "ok"), {"ok"}, ""},
      {"a lone '$' at the end waits", "zz$", {}, "$"},
      {"junk only", "no dollar here", {}, ""},
      {"an empty message", msg('D', ""), {""}, ""},
      {"the largest message", msg('E', big.substr(0, 4096)), {big.substr(0, 4096)}, ""},
  };
  // Each case calls the splitter directly with socket 7, which is only passed through to Record,
  // so no server runs.
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> l(g_lock);
      g_msgs.clear();
    }
    std::vector<uint8_t> buf(c.in.begin(), c.in.end());
    const std::size_t taken = Tcpserver_TakeMessages(buf, 7, Record);
    std::vector<std::string> got;
    for (const auto& m : g_msgs) got.push_back(m.second);
    EXPECT_EQ(got, c.delivered) << c.what;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), c.left) << c.what;
    // The returned count must equal exactly the bytes removed from the front of the buffer.
    EXPECT_EQ(taken, c.in.size() - c.left.size()) << c.what;
  }
}
