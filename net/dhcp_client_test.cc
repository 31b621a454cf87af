// The DHCP client against a stand-in service daemon on a temporary board root: the pipe
// messages it sends, the reply status and the lease file it requires, the link watch.
#include "net/dhcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/daemon_pipe.h"
#include "panel/led.h"
#include "platform/fd_io.h"
#include "support/test_support.h"

using testsupport::FileExists;
using testsupport::WriteFile;

namespace {

uint32_t Addr(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

constexpr const char* kLease =
    "DHCP:true\nIP:198.51.100.20\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\nDNS0:198.51.100.2\n";

TEST(DhcpLeaseFile, UsableOnlyWhenMarkedAndConsistent) {
  testsupport::TempBoardRoot root;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {kLease, true},
      {"DHCP:true\r\nIP:198.51.100.20\r\nNETMASK:255.255.0.0\r\nGATEWAY:198.51.1.1\r\n", true},
      {"IP:198.51.100.20\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\n", false},          // not marked valid
      {"DHCP:true\nIP:198.51.100.20\nNETMASK:255.255.255.0\nGATEWAY:198.51.101.1\n", false},  // other subnet
      {"DHCP:true\nIP:198.51.100.20\nNETMASK:255.255.255.0\n", false},                       // no gateway
      {"DHCP:true\nIP:198.51.100.20\nNETMASK:0.0.0.0\nGATEWAY:255.255.255.255\n", false},
      {"DHCP:true\nIP:198.51.100.20.7\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\n", false},
      {"DHCP:true\nIP:198.51.100.20\nGATEWAY:198.51.100.1\n", false},  // no netmask
  };
  for (const auto& c : cases) {
    WriteFile(root.Host("/etc/network.conf"), c.text);
    DHCP_LEASE_S l{};
    EXPECT_EQ(Dhcpclient_GetDhcpIp(&l) == 0, c.ok) << c.text;
  }
  WriteFile(root.Host("/etc/network.conf"), kLease);
  DHCP_LEASE_S l{};
  ASSERT_EQ(Dhcpclient_GetDhcpIp(&l), 0);
  EXPECT_EQ(l.u32Ip, Addr("198.51.100.20"));
  EXPECT_EQ(l.u32Mask, Addr("255.255.255.0"));
  EXPECT_EQ(l.u32Gateway, Addr("198.51.100.1"));
  EXPECT_EQ(l.u32Dns0, Addr("198.51.100.2"));
  EXPECT_EQ(l.u32Dns1, 0u);
}

// The service daemon's part: records the messages; answers each start with `status` after
// writing `lease` (when not empty) to the lease file.
class FakeDaemon {
 public:
  explicit FakeDaemon(testsupport::TempBoardRoot& root) : root_(root) {
    mkfifo(root.Host("/customer/fifodeamon").c_str(), 0600);
    mkfifo(root.Host("/customer/fifodeamonwr").c_str(), 0600);
    in_ = open(root.Host("/customer/fifodeamon").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
    close(in_);
  }
  std::atomic<int> status{0};
  std::atomic<bool> answer{true};
  void SetLease(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lease_ = std::move(text);
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  void Run() {
    std::string partial;
    while (!stop_) {
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      const ssize_t n = read(in_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '!') {
          partial += buf[i];
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.push_back(partial);
        }
        if (partial.rfind("ss udhcpc start", 0) == 0 && answer) {
          std::string lease;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            lease = lease_;
          }
          if (!lease.empty()) WriteFile(root_.Host("/etc/network.conf"), lease);
          const int out = open(root_.Host("/customer/fifodeamonwr").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          const std::string reply = "ss udhcpc return " + std::to_string(status.load()) + "!";
          if (out >= 0) (void)!write(out, reply.data(), reply.size());
          close(out);
        }
        partial.clear();
      }
    }
  }
  testsupport::TempBoardRoot& root_;
  int in_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::string lease_ = kLease;
};

struct Notified {
  static inline std::vector<DHCP_LEASE_S> leases;
  static inline int32_t result = 0;  // what the notification answers (-1: lease refused)
  static int32_t Proc(int32_t event, const DHCP_LEASE_S* l, void*) {
    if (event == 1) leases.push_back(*l);
    return result;
  }
};

class DhcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MAIN_DaemonPipe_Close();
    mkdir(root_.Host("/sys").c_str(), 0755);
    mkdir(root_.Host("/sys/class").c_str(), 0755);
    mkdir(root_.Host("/sys/class/net").c_str(), 0755);
    mkdir(root_.Host("/sys/class/net/eth0").c_str(), 0755);
    Carrier(1);
    Notified::leases.clear();
    Notified::result = 0;
    // "lo": its hardware address (all zero) is readable on any machine.
    ctx_ = Dhcpclient_Init("lo");
    ASSERT_NE(ctx_, nullptr);
    ctx_->bRun.store(1);
    ctx_->s32ReplyWaitMs = 2000;
    Dhcpclient_Attach(ctx_, Notified::Proc, nullptr);
  }
  void TearDown() override {
    Dhcpclient_Stop(ctx_);
    MAIN_DaemonPipe_Close();
  }
  void Carrier(int up) { WriteFile(root_.Host("/sys/class/net/eth0/carrier"), up ? "1\n" : "0\n"); }
  // Passes until the state is `state` (at most 10).
  bool PassUntil(int32_t state) {
    for (int i = 0; i < 10; ++i) {
      Dhcpclient_Pass(ctx_);
      if (ctx_->s32State.load() == state) return true;
    }
    return false;
  }

  testsupport::TempBoardRoot root_;
  DHCP_CLIENT_S* ctx_ = nullptr;
};

TEST_F(DhcpClientTest, ExchangeAnnouncesTheLeaseAndRunsAgainWhenTheLinkReturns) {
  FakeDaemon daemon(root_);
  Dhcpclient_Pass(ctx_);  // off: only the link is watched
  EXPECT_EQ(g_net_connect.load(), 1);
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 1), 0);
  ASSERT_TRUE(PassUntil(DHCP_STATE_BOUND));
  ASSERT_EQ(Notified::leases.size(), 1u);
  EXPECT_EQ(Notified::leases[0].u32Ip, Addr("198.51.100.20"));
  EXPECT_EQ(ctx_->s32DaemonStatus.load(), 0);
  EXPECT_EQ(daemon.Messages(), (std::vector<std::string>{"ss udhcpc stop", "ss udhcpc start 000000000000"}));

  // Cable pulled: the link state follows at once, nothing is sent.
  Carrier(0);
  ASSERT_TRUE(PassUntil(DHCP_STATE_WAIT_LINK));
  Dhcpclient_Pass(ctx_);
  EXPECT_EQ(g_net_connect.load(), 0);
  EXPECT_EQ(daemon.Messages().size(), 2u);
  // Replugged: stop, then start again; the same lease is not announced twice.
  Carrier(1);
  ASSERT_TRUE(PassUntil(DHCP_STATE_BOUND));
  EXPECT_EQ(g_net_connect.load(), 1);
  EXPECT_EQ(daemon.Messages(), (std::vector<std::string>{"ss udhcpc stop", "ss udhcpc start 000000000000",
                                                         "ss udhcpc stop", "ss udhcpc start 000000000000"}));
  EXPECT_EQ(Notified::leases.size(), 1u);
}

TEST_F(DhcpClientTest, FailureStatusOrStaleLeaseFileIsNoLease) {
  FakeDaemon daemon(root_);
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 1), 0);
  // The daemon says it failed, although a usable file is there.
  daemon.status = 1;
  ASSERT_TRUE(PassUntil(DHCP_STATE_OBTAINING));
  Dhcpclient_Pass(ctx_);
  EXPECT_EQ(ctx_->s32DaemonStatus.load(), 1);
  EXPECT_EQ(ctx_->s32State.load(), DHCP_STATE_OBTAINING);
  // Success reported but no new file written: the file of an earlier exchange does not count.
  daemon.status = 0;
  daemon.SetLease("");
  WriteFile(root_.Host("/etc/network.conf"), kLease);
  Dhcpclient_Pass(ctx_);
  EXPECT_EQ(ctx_->s32State.load(), DHCP_STATE_OBTAINING);
  EXPECT_FALSE(FileExists(root_.Host("/etc/network.conf")));
  EXPECT_TRUE(Notified::leases.empty());
}

TEST_F(DhcpClientTest, UnansweredExchangeEndsByTimeOutOrLinkLoss) {
  FakeDaemon daemon(root_);
  daemon.answer = false;
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 1), 0);
  ctx_->s32ReplyWaitMs = 300;
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(Dhcpclient_Run(ctx_), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(300));
  EXPECT_EQ(ctx_->s32DaemonStatus.load(), 0);
  // The link goes while waiting: the wait ends with it, the link state is current.
  ctx_->s32ReplyWaitMs = 60000;
  Carrier(0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Dhcpclient_Run(ctx_), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(g_net_connect.load(), 0);
}

TEST_F(DhcpClientTest, WithoutDaemonNothingBlocks) {
  // No pipes at all: the exchange fails at once and is retried later.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Dhcpclient_Run(ctx_), -2);
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 1), 0);
  EXPECT_TRUE(PassUntil(DHCP_STATE_OBTAINING));
  EXPECT_EQ(Dhcpclient_Pass(ctx_), 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(DhcpClientTest, LeaseEqualToTheStaticAddressesIsNotAnnounced) {
  FakeDaemon daemon(root_);
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 1), 0);
  Dhcpclient_setip(ctx_, Addr("198.51.100.20"));
  Dhcpclient_setmask(ctx_, Addr("255.255.255.0"));
  Dhcpclient_setgw(ctx_, Addr("198.51.100.1"));
  ASSERT_TRUE(PassUntil(DHCP_STATE_BOUND));
  EXPECT_TRUE(Notified::leases.empty());
  // Switching off and on forgets the lease.
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 0), 0);
  EXPECT_EQ(ctx_->s32State.load(), DHCP_STATE_OFF);
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 1), 0);
  ASSERT_TRUE(PassUntil(DHCP_STATE_BOUND));
  EXPECT_EQ(Notified::leases.size(), 1u);
}

// udhcpc renews in the background and its script rewrites the lease file: the bound client
// takes other addresses as they arrive, and the lease's name servers go to the resolver.
TEST_F(DhcpClientTest, RenewalWithOtherAddressesOrNameServersIsTakenWhenItArrives) {
  FakeDaemon daemon(root_);
  // As udhcpc's script writes it: a new file renamed into place.
  auto renew = [&](const std::string& text) {
    ASSERT_TRUE(platform::WriteFileAtomic(root_.Host("/etc/network.conf"), text));
  };
  const std::string resolv = root_.Host("/etc/resolv.conf");
  ASSERT_EQ(Dhcpclient_Switch(ctx_, 1), 0);
  ASSERT_TRUE(PassUntil(DHCP_STATE_BOUND));
  ASSERT_EQ(Notified::leases.size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(resolv), "nameserver 198.51.100.2\n");

  // Renewed unchanged (the file is written again): nothing new.
  renew(kLease);
  Dhcpclient_Pass(ctx_);
  EXPECT_EQ(Notified::leases.size(), 1u);

  // Other name servers only.
  renew(std::string(kLease) + "DNS1:203.0.113.53\n");
  Dhcpclient_Pass(ctx_);
  EXPECT_EQ(Notified::leases.size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(resolv), "nameserver 198.51.100.2\nnameserver 203.0.113.53\n");

  // Another address: handed over at once, without a new exchange.
  const char* moved = "DHCP:true\nIP:198.51.100.70\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\nDNS0:198.51.100.3\n";
  renew(moved);
  Dhcpclient_Pass(ctx_);
  ASSERT_EQ(Notified::leases.size(), 2u);
  EXPECT_EQ(Notified::leases[1].u32Ip, Addr("198.51.100.70"));
  EXPECT_EQ(ctx_->s32State.load(), DHCP_STATE_BOUND);
  EXPECT_EQ(testsupport::ReadFile(resolv), "nameserver 198.51.100.3\n");
  EXPECT_EQ(daemon.Messages().size(), 2u) << "no new exchange";

  // A lease the device refuses: its name servers are not taken, and the same lease is offered
  // again at the next renewal.
  Notified::result = -1;
  renew("DHCP:true\nIP:198.51.100.80\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\nDNS0:198.51.100.9\n");
  Dhcpclient_Pass(ctx_);
  ASSERT_EQ(Notified::leases.size(), 3u);
  EXPECT_EQ(testsupport::ReadFile(resolv), "nameserver 198.51.100.3\n");
  Notified::result = 0;
  renew("DHCP:true\nIP:198.51.100.80\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\nDNS0:198.51.100.9\n");
  Dhcpclient_Pass(ctx_);
  ASSERT_EQ(Notified::leases.size(), 4u);
  EXPECT_EQ(testsupport::ReadFile(resolv), "nameserver 198.51.100.9\n");
}

}  // namespace
