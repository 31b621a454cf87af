// Decisions of the network worker and of the DHCP notification, with the interface calls
// replaced by a recorder (nothing here touches an interface).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "core/liveness.h"
#include "core/records.h"
#include "net/dhcp_client.h"
#include "net/net_addr.h"

namespace {

struct Applied {
  static inline std::vector<std::string> log;
  static inline bool refuseMask = false;
  static int32_t Ip(const NET_CONFIG_S*, const char* v) { return log.push_back(std::string("ip ") + v), 0; }
  static int32_t Mask(const NET_CONFIG_S*, const char* v) {
    log.push_back(std::string("mask ") + v);
    return refuseMask ? -1 : 0;
  }
  static int32_t Gw(const NET_CONFIG_S*, const char* v) { return log.push_back(std::string("gw ") + v), 0; }
  static void Route(const char* dev) { log.push_back(std::string("mroute ") + dev); }
  static void Sleep(int32_t ms) { log.push_back("sleep " + std::to_string(ms)); }
};
const NET_APPLY_OPS_S kRecorder = {Applied::Ip, Applied::Mask, Applied::Gw, Applied::Route, Applied::Sleep};

class NetWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Applied::log.clear();
    Applied::refuseMask = false;
    Net_SetApplyOps(&kRecorder);
    MAIN_CopyString(g_stMainServerAttr.azMac, "02:4b:54:00:12:34");
    NET_ATTR_S& net = g_stConfigAttr.stNetAttr;
    net.enDHCP = 0;
    MAIN_CopyString(net.azIP, "192.168.1.10");
    MAIN_CopyString(net.azMask, "255.255.255.0");
    MAIN_CopyString(net.azGateway, "192.168.1.1");
    net.u32HttpPort = 80;
    server_ = NET_SERVER_ATTR_S{};
    ASSERT_EQ(MAIN_Netserver_DefConifg(&server_), 0);
    Net_CancelChange();
  }
  void TearDown() override { Net_SetApplyOps(nullptr); }
  NET_SERVER_ATTR_S server_;
};

TEST_F(NetWorkerTest, DefaultsFromTheSettings) {
  const NET_CONFIG_S& c = server_.stConifg;
  EXPECT_STREQ(c.azEthName, "eth0");
  EXPECT_STREQ(c.azMac, "02:4b:54:00:12:34");
  EXPECT_STREQ(c.azHostIP, "192.168.1.10");
  EXPECT_STREQ(c.azNetmask, "255.255.255.0");
  EXPECT_STREQ(c.azGateway, "192.168.1.1");
  EXPECT_STREQ(c.azAddr1, "192.168.1.1");
  EXPECT_EQ(c.s32HttpPort, 80);
}

TEST_F(NetWorkerTest, NothingWithoutARequest) {
  SetNetWork_Pass(&server_);
  EXPECT_TRUE(Applied::log.empty());
}

// Two requests before the worker's next pass: the later one is served whole, never the mode of
// one with the addresses of the other.
TEST_F(NetWorkerTest, ALaterRequestReplacesAWaitingOneWhole) {
  NET_CHANGE_REQ_S first{0, 1, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0};
  NET_CHANGE_REQ_S second{1, 0, "", "", "", 0};
  Net_RequestChange(first);
  Net_RequestChange(second);
  NET_CHANGE_REQ_S seen{};
  ASSERT_TRUE(Net_PeekChange(&seen));
  EXPECT_EQ(seen.enDHCP, 1);
  EXPECT_STREQ(seen.azIP, "");
  SetNetWork_Pass(&server_);
  EXPECT_FALSE(Net_PeekChange(nullptr));
  EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 1);
  EXPECT_STRNE(server_.stConifg.azHostIP, "10.0.0.5");

  // Requests from two threads at once: whatever is served is one of them, whole.
  std::thread a([] {
    for (int i = 0; i < 2000; ++i) Net_RequestChange(NET_CHANGE_REQ_S{0, 1, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0});
  });
  std::thread b([] {
    for (int i = 0; i < 2000; ++i) Net_RequestChange(NET_CHANGE_REQ_S{1, 0, "", "", "", 0});
  });
  for (int i = 0; i < 2000; ++i) {
    NET_CHANGE_REQ_S r{};
    if (!Net_TakeChange(&r)) continue;
    if (r.enDHCP == 1) {
      EXPECT_EQ(r.bSetIP, 0);
      EXPECT_STREQ(r.azIP, "");
    } else {
      EXPECT_EQ(r.bSetIP, 1);
      EXPECT_STREQ(r.azIP, "10.0.0.5");
    }
  }
  a.join();
  b.join();
  Net_CancelChange();
}

TEST_F(NetWorkerTest, StaticToDhcpMovesToLinkLocalFirst) {
  Net_RequestChange(NET_CHANGE_REQ_S{1, 0, "", "", "", 0});
  SetNetWork_Pass(&server_);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"sleep 200", "ip 169.254.53.18", "mask 255.255.0.0",
                                                    "gw 169.254.100.1", "mroute eth0"}));
  EXPECT_FALSE(Net_PeekChange(nullptr));
  EXPECT_STREQ(server_.stConifg.azHostIP, "169.254.53.18");
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azIP, "169.254.53.18");
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azMask, "255.255.0.0");
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azGateway, "169.254.100.1");
  EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 1);

  // Already on DHCP: the addresses are left to the DHCP client.
  Applied::log.clear();
  Net_RequestChange(NET_CHANGE_REQ_S{1, 0, "", "", "", 0});
  SetNetWork_Pass(&server_);
  EXPECT_TRUE(Applied::log.empty());
  EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 1);
}

TEST_F(NetWorkerTest, StaticRequestSetsAddressesOnlyWhenMarkedChanged) {
  g_stConfigAttr.stNetAttr.enDHCP = 1;
  // As the web command processor does: validate, then hand the change over.
  ASSERT_EQ(checkIPMASKGW("10.0.0.5", "255.0.0.0", "10.0.0.1"), 0);
  Net_RequestChange(NET_CHANGE_REQ_S{0, 1, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0});
  Applied::refuseMask = true;  // one refused setting does not stop the others
  SetNetWork_Pass(&server_);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"sleep 200", "ip 10.0.0.5", "mask 255.0.0.0", "gw 10.0.0.1",
                                                    "mroute eth0"}));
  EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 0);
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azIP, "10.0.0.5");
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azMask, "255.0.0.0");
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azGateway, "10.0.0.1");

  // Same addresses, only the mode: nothing is set on the interface.
  Applied::log.clear();
  Net_RequestChange(NET_CHANGE_REQ_S{0, 0, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0});
  SetNetWork_Pass(&server_);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"mroute eth0"}));
}

// A whole static change (the control protocol's): applied all together, or the addresses in
// use and the DHCP mode come back and nothing is stored; the requester learns the outcome.
TEST_F(NetWorkerTest, WholeStaticChangeIsAppliedWholeOrPutBack) {
  NET_ATTR_S& net = g_stConfigAttr.stNetAttr;
  net.enDHCP = 1;
  const NET_CHANGE_REQ_S want{0, 1, "10.0.0.5", "255.0.0.0", "10.0.0.1", 1};

  // A DHCP client that cannot be switched off (none started): nothing is applied, DHCP stays.
  uint32_t ticket = Net_RequestChange(want);
  SetNetWork_Pass(&server_);
  EXPECT_EQ(Net_WaitChange(ticket, 1000), NET_CHANGE_FAILED);
  EXPECT_TRUE(Applied::log.empty());
  EXPECT_EQ(net.enDHCP, 1);
  EXPECT_STREQ(net.azIP, "192.168.1.10");

  // A step the interface refuses after DHCP was switched off: the previous addresses go back,
  // the client is switched on again, and nothing is stored.
  server_.stDhcp.pHandle = Dhcpclient_Init("eth0");
  server_.stDhcp.bStart = 1;
  server_.stDhcp.enDHCP = 1;
  Applied::refuseMask = true;
  ticket = Net_RequestChange(want);
  SetNetWork_Pass(&server_);
  EXPECT_EQ(Net_WaitChange(ticket, 1000), NET_CHANGE_FAILED);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"ip 10.0.0.5", "mask 255.0.0.0", "ip 192.168.1.10",
                                                    "mask 255.255.255.0", "gw 192.168.1.1", "mroute eth0"}));
  EXPECT_EQ(net.enDHCP, 1);
  EXPECT_EQ(server_.stDhcp.enDHCP, 1) << "DHCP switched on again";
  EXPECT_STREQ(net.azIP, "192.168.1.10");
  EXPECT_STREQ(server_.stConifg.azHostIP, "192.168.1.10");

  // Applied: interface, block and settings, DHCP off.
  Applied::log.clear();
  Applied::refuseMask = false;
  ticket = Net_RequestChange(want);
  SetNetWork_Pass(&server_);
  EXPECT_EQ(Net_WaitChange(ticket, 1000), NET_CHANGE_APPLIED);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"ip 10.0.0.5", "mask 255.0.0.0", "gw 10.0.0.1", "mroute eth0"}));
  EXPECT_EQ(net.enDHCP, 0);
  EXPECT_EQ(server_.stDhcp.enDHCP, 0);
  EXPECT_STREQ(net.azIP, "10.0.0.5");
  EXPECT_STREQ(net.azMask, "255.0.0.0");
  EXPECT_STREQ(net.azGateway, "10.0.0.1");
  EXPECT_STREQ(server_.stConifg.azGateway, "10.0.0.1");
}

// A watched loop that waits for the worker longer than its own deadline (the control
// protocol: 5 s for one pass, up to twice 5 s for a change) is not taken for a stuck thread:
// it checks in while it waits, and the supervision sees every entry fresh all along.
TEST_F(NetWorkerTest, WaitingLoopStaysFreshForTheWatchdog) {
  MAIN_Liveness_Reset();
  const NET_CHANGE_REQ_S whole{0, 1, "10.0.0.5", "255.0.0.0", "10.0.0.1", 1};
  std::atomic<bool> done{false};
  int32_t result = 0;
  std::thread waiter([&] {
    const MAIN_LivenessScope live("netWaiter", 600);
    result = Net_WaitChange(Net_RequestChange(whole), 2000);  // nobody serves it
    done.store(true);
  });
  bool fresh = true;
  while (!done.load()) {
    fresh = fresh && MAIN_Liveness_AllFresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  waiter.join();
  EXPECT_EQ(result, NET_CHANGE_TIMEOUT);
  EXPECT_TRUE(fresh);
  MAIN_Liveness_Reset();
}

// What a requester waiting for its change learns: replaced by a later request, withdrawn when
// no worker serves it in time; a refused web change does not drop it.
TEST_F(NetWorkerTest, WaitingRequesterLearnsTheOutcome) {
  const NET_CHANGE_REQ_S whole{0, 1, "10.0.0.5", "255.0.0.0", "10.0.0.1", 1};
  uint32_t ticket = Net_RequestChange(whole);
  Net_CancelChange();
  EXPECT_TRUE(Net_PeekChange(nullptr)) << "a whole request stays";
  EXPECT_EQ(Net_WaitChange(ticket, 50), NET_CHANGE_TIMEOUT);
  EXPECT_FALSE(Net_PeekChange(nullptr)) << "withdrawn";

  ticket = Net_RequestChange(whole);
  Net_RequestChange(NET_CHANGE_REQ_S{1, 0, "", "", "", 0});
  EXPECT_EQ(Net_WaitChange(ticket, 1000), NET_CHANGE_REPLACED);
  SetNetWork_Pass(&server_);
  EXPECT_FALSE(Net_PeekChange(nullptr));

  // Served on another thread while the requester waits (refused here: no DHCP client to
  // switch off), and the outcome stays the requester's while later requests come and go.
  ticket = Net_RequestChange(whole);
  std::thread worker([this] {
    while (Net_PeekChange(nullptr)) SetNetWork_Pass(&server_);
    for (int i = 0; i < 40; ++i) Net_RequestChange(NET_CHANGE_REQ_S{1, 0, "", "", "", 0});
    Net_CancelChange();
  });
  EXPECT_EQ(Net_WaitChange(ticket, 5000), NET_CHANGE_FAILED);
  worker.join();
}

// The HTTP port: the port in use and the stored one change together, a port outside 1-65535
// changes neither.
TEST_F(NetWorkerTest, HttpPortIsStoredWithThePortInUse) {
  auto& inUse = g_stMainServerAttr.stNetServer.stConifg.s32HttpPort;
  inUse = 80;
  g_stConfigAttr.stNetAttr.u32HttpPort = 80;
  struct Case {
    int32_t port;
    int32_t result;
    int32_t after;
  };
  for (const Case& c : {Case{0, -1, 80}, Case{65536, -1, 80}, Case{-8080, -1, 80}, Case{80, 0, 80},
                        Case{8080, 1, 8080}, Case{65535, 1, 65535}, Case{1, 1, 1}}) {
    EXPECT_EQ(Net_SetHttpPort(c.port), c.result) << c.port;
    EXPECT_EQ(inUse, c.after) << c.port;
    EXPECT_EQ(g_stConfigAttr.stNetAttr.u32HttpPort, static_cast<uint32_t>(c.after)) << c.port;
  }
}

// The recorder in place of the interface and the block's addresses as a lease finds them.
NET_CONFIG_S& LeaseFinds(const char* ip, const char* mask, const char* gw) {
  Applied::log.clear();
  Applied::refuseMask = false;
  Net_SetApplyOps(&kRecorder);
  NET_CONFIG_S& c = g_stMainServerAttr.stNetServer.stConifg;
  MAIN_CopyString(c.azEthName, "eth0");
  MAIN_CopyString(c.azHostIP, ip);
  MAIN_CopyString(c.azNetmask, mask);
  MAIN_CopyString(c.azGateway, gw);
  return c;
}

TEST(DhcpLease, AppliedToInterfaceAndBlockOnly) {
  NET_CONFIG_S& c = LeaseFinds("169.254.53.18", "255.255.0.0", "169.254.100.1");
  MAIN_CopyString(g_stConfigAttr.stNetAttr.azIP, "169.254.53.18");
  NET_DHCP_LEASE_S lease{inet_addr("192.168.7.20"), inet_addr("255.255.255.0"), inet_addr("192.168.7.1")};

  EXPECT_EQ(MAIN_Dhcpclient_Proc(2, &lease), 0);  // other events are ignored
  EXPECT_TRUE(Applied::log.empty());

  EXPECT_EQ(MAIN_Dhcpclient_Proc(NET_DHCP_EVENT_BOUND, &lease), 0);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"ip 192.168.7.20", "mask 255.255.255.0", "gw 192.168.7.1",
                                                    "mroute eth0"}));
  EXPECT_STREQ(c.azHostIP, "192.168.7.20");
  EXPECT_STREQ(c.azNetmask, "255.255.255.0");
  EXPECT_STREQ(c.azGateway, "192.168.7.1");
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azIP, "169.254.53.18");  // leases are not stored

  Applied::log.clear();
  EXPECT_EQ(MAIN_Dhcpclient_Proc(NET_DHCP_EVENT_BOUND, &lease), 0);  // renewal, same lease
  EXPECT_TRUE(Applied::log.empty());
  Net_SetApplyOps(nullptr);
}

// A renewal that brings other addresses passes the checks of a static change and is applied
// whole: a lease no static change could set is refused, and a step the interface refuses puts
// the addresses in use back.
TEST(DhcpLease, OtherAddressesAtRenewalAreCheckedAndAppliedWhole) {
  NET_CONFIG_S& c = LeaseFinds("198.51.100.60", "255.255.255.0", "198.51.100.1");
  struct Case {
    const char* ip;
    const char* mask;
    const char* gw;
  };
  const Case refused[] = {
      {"198.51.100.0", "255.255.255.0", "198.51.100.1"},    // first address of the subnet
      {"198.51.100.255", "255.255.255.0", "198.51.100.1"},  // last one
      {"127.0.0.5", "255.0.0.0", "127.0.0.1"},              // loopback
      {"198.51.100.70", "255.0.255.0", "198.51.100.1"},     // mask with a hole
  };
  for (const Case& r : refused) {
    const NET_DHCP_LEASE_S l{inet_addr(r.ip), inet_addr(r.mask), inet_addr(r.gw)};
    EXPECT_EQ(MAIN_Dhcpclient_Proc(NET_DHCP_EVENT_BOUND, &l), -1) << r.ip;
    EXPECT_TRUE(Applied::log.empty()) << r.ip;
    EXPECT_STREQ(c.azHostIP, "198.51.100.60");
  }

  const NET_DHCP_LEASE_S renewed{inet_addr("198.51.100.70"), inet_addr("255.255.255.128"), inet_addr("198.51.100.1")};
  Applied::refuseMask = true;
  EXPECT_EQ(MAIN_Dhcpclient_Proc(NET_DHCP_EVENT_BOUND, &renewed), -1);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"ip 198.51.100.70", "mask 255.255.255.128", "ip 198.51.100.60",
                                                    "mask 255.255.255.0", "gw 198.51.100.1", "mroute eth0"}));
  EXPECT_STREQ(c.azHostIP, "198.51.100.60");
  EXPECT_STREQ(c.azNetmask, "255.255.255.0");

  Applied::log.clear();
  Applied::refuseMask = false;
  EXPECT_EQ(MAIN_Dhcpclient_Proc(NET_DHCP_EVENT_BOUND, &renewed), 0);
  EXPECT_EQ(Applied::log, (std::vector<std::string>{"ip 198.51.100.70", "mask 255.255.255.128", "gw 198.51.100.1",
                                                    "mroute eth0"}));
  EXPECT_STREQ(c.azHostIP, "198.51.100.70");
  EXPECT_STREQ(c.azNetmask, "255.255.255.128");
  Net_SetApplyOps(nullptr);
}

}  // namespace
