// Pure parts of the addressing: default address, validation, names and address texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "config/default_ip.h"
#include "net/net_addr.h"

namespace {

// Each row pairs a hardware address with the address getDefaultIp must derive from its last two
// octets. The rows with trailing comments cover inputs whose plain result would be the subnet's
// all-zero or all-ones address, and they expect the value given instead. The upper-case row shows
// that the case of the hex digits does not matter.
TEST(DefaultIp, DerivedFromLastTwoOctets) {
  struct Case {
    const char* mac;
    const char* ip;
  } cases[] = {
      {"02:4b:54:00:12:34", "169.254.53.18"},
      {"02:4b:54:00:00:ff", "169.254.0.128"},    // would be 169.254.0.0
      {"02:4b:54:00:ff:fe", "169.254.255.127"},  // would be 169.254.255.255
      {"02:4b:54:00:01:ff", "169.254.0.1"},
      {"02:4b:54:00:ff:ff", "169.254.0.255"},
      {"02:4B:54:00:AB:CD", "169.254.206.171"},
      {"02:4b:54:00:00:00", "169.254.1.0"},
  };
  for (const Case& c : cases) {
    char out[32] = {};
    EXPECT_EQ(getDefaultIp(out, c.mac), 0);
    EXPECT_STREQ(out, c.ip) << c.mac;
  }
  char out[32] = {};
  // A text with missing octets gives the same address as the all-zero hardware address row.
  EXPECT_EQ(getDefaultIp(out, "02:4b"), 0);  // a short text reads missing octets as 0
  EXPECT_STREQ(out, "169.254.1.0");
}

// Rows follow the order of the rules in checkIPMASKGW. Each refused row names the log text of the
// first rule it breaks, so a rule that is reordered or merged shows up as a wrong message.
TEST(CheckIpMaskGw, RulesInOrder) {
  struct Case {
    const char *ip, *mask, *gw;
    int32_t result;
    const char* message;  // the refusal logged, empty when accepted
  } cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.1", 0, ""},
      {"192.168.1.1", "255.255.255.0", "192.168.1.1", 0, ""},  // address may equal gateway
      {"10.1.2.3", "255.0.0.0", "10.0.0.1", 0, ""},
      {"169.254.53.18", "255.255.0.0", "169.254.100.1", 0, ""},
      {"192.168.1", "255.255.255.0", "192.168.1.1", -1, "not a valid IPv4 address"},
      {"192.168.1.256", "255.255.255.0", "192.168.1.1", -1, "not a valid IPv4 address"},
      {"192.168.1.10", "255.255.255", "192.168.1.1", -1, "mask fail,not valid_ipv4_address"},
      {"192.168.1.10", "255.255.255.0", "gateway", -1, "gw fail,not valid_ipv4_address"},
      {"127.0.0.5", "255.0.0.0", "127.0.0.1", -1, "IP error,1-126,127-223"},
      {"0.1.2.3", "255.0.0.0", "10.0.0.1", -1, "IP error,1-126,127-223"},
      {"224.1.2.3", "255.0.0.0", "10.0.0.1", -1, "IP error,1-126,127-223"},
      {"10.1.2.3", "255.0.0.0", "230.0.0.1", -1, "gw error,1-126,127-223"},
      {"192.168.1.10", "255.0.255.0", "192.168.1.1", -1, "mask error,not contiue 1"},
      {"192.168.1.10", "0.0.0.0", "192.168.1.1", -1, "IP and mask combination error"},
      {"192.1.2.3", "192.0.0.0", "192.0.0.1", -1, "IP and mask combination error"},  // a&b == b
      {"192.168.1.10", "255.255.255.255", "192.168.1.10", -1, "IP can not be the first IP"},
      {"192.168.1.10", "255.255.255.0", "192.168.2.1", -1, "IP and gateway combination error"},
      {"192.168.1.0", "255.255.255.0", "192.168.1.1", -1, "IP can not be the first IP"},
      {"192.168.1.255", "255.255.255.0", "192.168.1.1", -1, "IP can not be the last IP"},
      {"192.168.1.10", "255.255.255.0", "192.168.1.0", -1, "gw can not be the first IP"},
      {"192.168.1.10", "255.255.255.0", "192.168.1.255", -1, "gw can not be the last IP"},
  };
  for (const Case& c : cases) {
    // The refusal text is found by capturing stdout, so the test relies on MAIN_LOG writing there.
    testing::internal::CaptureStdout();
    const int32_t r = checkIPMASKGW(c.ip, c.mask, c.gw);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result) << c.ip << " " << c.mask << " " << c.gw;
    // Accepted rows check only the result; their log is not inspected.
    if (c.result != 0) {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.ip << " " << c.mask << " " << c.gw << "\n" << log;
    }
  }
  // A null address is refused by the first validity check.
  EXPECT_EQ(checkIPMASKGW(nullptr, "255.255.255.0", "192.168.1.1"), -1);
}

TEST(EthName, OnlyTheDeviceInterfaces) {
  struct Case {
    const char* name;
    int32_t result;
  } cases[] = {{"eth0", 0}, {"lo", 0}, {"eth1", 1}, {"eth2", 2}, {"eth3", -1}, {"", -1}, {"eth0 ", -1}, {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(EthNameValid(c.name), c.result) << (c.name ? c.name : "null");
  // Every operation on an interface refuses other names before touching anything.
  char out[32];
  NET_CONFIG_S block{};
  // The block names an interface that EthNameValid refuses, so every setter below must fail on the
  // name check.
  std::snprintf(block.azEthName, sizeof block.azEthName, "%s", "wlan0");
  EXPECT_EQ(NetGetLocalIp("wlan0", out), -1);
  EXPECT_EQ(NetGetLocalNetMask("wlan0", out), -1);
  EXPECT_EQ(GetHostID("wlan0", out), -1);
  EXPECT_EQ(NetSetLocalIp(&block, "10.0.0.2"), -1);
  EXPECT_EQ(NetSetLocalNetMask(&block, "255.0.0.0"), -1);
  EXPECT_EQ(NetSetGateWay(&block, "10.0.0.1"), -1);
  EXPECT_EQ(NetSetGateWay(&block, "0.0.0.0"), 0);  // nothing to do, before any check
  EXPECT_EQ(NetSetLocalIp(&block, nullptr), -1);
}

TEST(AddressText, NetworkOrderToDotted) {
  struct Case {
    const char* text;
  } cases[] = {{"192.168.1.10"}, {"0.0.0.0"}, {"255.255.255.255"}, {"169.254.0.128"}};
  for (const Case& c : cases) {
    in_addr a;
    // Each text is round-tripped through inet_pton, whose network-order result is what
    // MAIN_Net_TranCharAddress expects.
    ASSERT_EQ(inet_pton(AF_INET, c.text, &a), 1);
    char out[16];
    EXPECT_EQ(MAIN_Net_TranCharAddress(a.s_addr, out), 0);
    EXPECT_STREQ(out, c.text);
  }
  EXPECT_EQ(if_a_string_is_a_valid_ipv4_address("1.2.3.4"), 1);
  EXPECT_EQ(if_a_string_is_a_valid_ipv4_address("1.2.3.4.5"), 0);
  // inet_pton does not accept leading spaces, so this text is reported as invalid.
  EXPECT_EQ(if_a_string_is_a_valid_ipv4_address(" 1.2.3.4"), 0);
  EXPECT_EQ(if_a_string_is_a_valid_ipv4_address(nullptr), 0);
}

}  // namespace
