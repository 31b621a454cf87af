// The interface the controller commands use without --iface, on made-up routing tables.
#include "iface_choice.h"

#include <gtest/gtest.h>

#include <sstream>

namespace avctl {
namespace {

// Builds an address in host byte order, the order LocalAddress and RouteEntry use. For example,
// Ip(192, 0, 2, 0) is 0xC0000200.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr uint32_t kGroup = Ip(239, 255, 255, 250);

// The address is up and multicast-capable and not loopback, so Usable accepts it unless a test
// clears a flag.
LocalAddress Addr(const char* iface, uint32_t addr, uint32_t mask = Ip(255, 255, 255, 0), bool up = true) {
  LocalAddress a;
  a.iface = iface;
  a.addr = addr;
  a.mask = mask;
  a.up = up;
  a.multicast = true;
  return a;
}

// The route is up with metric 0 unless a test changes it.
RouteEntry Route(const char* iface, uint32_t dest, uint32_t mask, uint32_t metric = 0) {
  RouteEntry r;
  r.iface = iface;
  r.dest = dest;
  r.mask = mask;
  r.metric = metric;
  r.up = true;
  return r;
}

// Fails Usable twice over, since it is both loopback and not multicast-capable.
LocalAddress Loopback() {
  LocalAddress lo = Addr("lo", Ip(127, 0, 0, 1), Ip(255, 0, 0, 0));
  lo.multicast = false;
  lo.loopback = true;
  return lo;
}

TEST(InterfaceChoice, FollowsTheRouteThatCoversTheGroup) {
  const std::vector<LocalAddress> addrs = {Loopback(), Addr("eth0", Ip(192, 0, 2, 2)),
                                           Addr("brenc0", Ip(169, 254, 0, 1), Ip(255, 255, 0, 0)),
                                           Addr("brenc0", Ip(169, 254, 0, 7), Ip(255, 255, 0, 0))};
  // Prefix 0 with metric 100. It loses to any longer prefix covering the group and to `cheaper`,
  // which has metric 50.
  const RouteEntry dflt = Route("eth0", 0, 0, 100);
  const RouteEntry lan = Route("eth0", Ip(192, 0, 2, 0), Ip(255, 255, 255, 0));
  const RouteEntry bridge = Route("brenc0", Ip(169, 254, 0, 0), Ip(255, 255, 0, 0));
  // Prefix 4 covers every multicast group, so it beats a default route.
  const RouteEntry mcast = Route("brenc0", Ip(224, 0, 0, 0), Ip(240, 0, 0, 0));
  // Prefix 32 on the group itself, the longest prefix possible.
  const RouteEntry host = Route("eth0", kGroup, 0xffffffffu);
  RouteEntry downMcast = mcast;
  downMcast.up = false;
  // Also prefix 0 but metric 50, so it beats dflt on metric alone.
  RouteEntry cheaper = Route("brenc0", 0, 0, 50);

  struct Case {
    const char* what;
    std::vector<RouteEntry> routes;
    const char* address;
    const char* iface;
  } cases[] = {
      {"the default route alone", {lan, bridge, dflt}, "192.0.2.2", "eth0"},
      {"a multicast route beats the default route", {dflt, lan, bridge, mcast}, "169.254.0.1", "brenc0"},
      {"a route to the group itself beats the multicast route", {mcast, host, dflt}, "192.0.2.2", "eth0"},
      {"a route that is not up does not count", {downMcast, dflt}, "192.0.2.2", "eth0"},
      {"the lower metric wins between equal prefixes", {dflt, cheaper}, "169.254.0.1", "brenc0"},
  };
  for (const Case& c : cases) {
    const InterfaceChoice got = ChooseInterface(kGroup, c.routes, addrs);
    EXPECT_TRUE(got.ok) << c.what << ": " << got.error;
    EXPECT_EQ(got.address, c.address) << c.what;  // the interface's first address
    EXPECT_EQ(got.iface, c.iface) << c.what;
  }
}

// None of the usable interfaces has a covering route. The bst routes are /24s that miss the group,
// and the 224/4 route is on lo, which has no usable address.
TEST(InterfaceChoice, WithoutARouteNamesTheIfaceValuesThatExist) {
  // The machine of the field report: no default route, two board bridges.
  const std::vector<LocalAddress> addrs = {Loopback(), Addr("bst0", Ip(169, 254, 61, 1)),
                                           Addr("bst0", Ip(169, 254, 61, 20)), Addr("bst1", Ip(169, 254, 195, 1)),
                                           Addr("wlan0", Ip(10, 9, 8, 7), Ip(255, 0, 0, 0), false)};
  const std::vector<RouteEntry> routes = {Route("bst0", Ip(169, 254, 61, 0), Ip(255, 255, 255, 0)),
                                          Route("bst1", Ip(169, 254, 195, 0), Ip(255, 255, 255, 0)),
                                          Route("lo", Ip(224, 0, 0, 0), Ip(240, 0, 0, 0))};
  const InterfaceChoice got = ChooseInterface(kGroup, routes, addrs);
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.error.find("no route to 239.255.255.250"), std::string::npos) << got.error;
  // One value per interface that is up and can do multicast; not the loopback, not one that is down.
  EXPECT_NE(got.error.find("--iface with the address of the one that does: 169.254.61.1 (bst0), 169.254.195.1 (bst1)"),
            std::string::npos)
      << got.error;
  // bst0's second address is left out, because IfaceValues lists one address per interface.
  EXPECT_EQ(got.error.find("169.254.61.20"), std::string::npos) << got.error;
  // wlan0 was built with up = false, so it is not offered.
  EXPECT_EQ(got.error.find("wlan0"), std::string::npos) << got.error;
  EXPECT_EQ(got.error.find("127.0.0.1"), std::string::npos) << got.error;

  // With only the loopback, IfaceValues is empty, and the other ending of the message is chosen.
  const InterfaceChoice none = ChooseInterface(kGroup, routes, {Loopback()});
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.error.find("no interface with an IPv4 address is up"), std::string::npos) << none.error;

  // A route to an interface without an IPv4 address (or one that cannot do multicast) is no choice.
  LocalAddress noMcast = Addr("tun0", Ip(10, 0, 0, 2));
  noMcast.multicast = false;
  // tun0 has an address but cannot do multicast, and ppp0 has no address at all, so both default
  // routes are passed over.
  EXPECT_FALSE(ChooseInterface(kGroup, {Route("tun0", 0, 0), Route("ppp0", 0, 0)}, {noMcast}).ok);
  // noMcast is dropped as not usable and eth0 through `except`, which leaves bst0 alone.
  EXPECT_EQ(IfaceValues({noMcast, Addr("bst0", Ip(169, 254, 61, 1)), Addr("eth0", Ip(192, 0, 2, 2))}, "eth0"),
            "169.254.61.1 (bst0)");
}

TEST(InterfaceChoice, ReadsTheKernelsRoutingTable) {
  // The text imitates the kernel's tab-separated table. The "bad" line has only two fields and is
  // skipped, so five lines yield four routes.
  std::istringstream text(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "bst0\t003DFEA9\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "bad\tzzzz\n"
      "bst1\t000000E0\t00000000\t0000\t0\t0\t0\t000000F0\t0\t0\t0\n"
      "eth0\t000000E0\t00000000\t0201\t0\t0\t0\t000000F0\t0\t0\t0\n");
  const std::vector<RouteEntry> routes = ParseProcNetRoute(text);
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].iface, "eth0");
  EXPECT_EQ(routes[0].dest, 0u);
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_TRUE(routes[0].up);
  EXPECT_EQ(routes[1].dest, Ip(169, 254, 61, 0));
  EXPECT_EQ(routes[1].mask, Ip(255, 255, 255, 0));
  EXPECT_FALSE(routes[2].up);  // flags without RTF_UP
  EXPECT_EQ(routes[2].dest, Ip(224, 0, 0, 0));
  EXPECT_FALSE(routes[3].up);  // a reject route
  // The 224/4 routes are out of the running: the default route decides.
  const InterfaceChoice got = ChooseInterface(
      kGroup, routes, {Addr("eth0", Ip(192, 0, 2, 2)), Addr("bst0", Ip(169, 254, 61, 1)), Addr("bst1", Ip(10, 1, 1, 1))});
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.iface, "eth0");
}

}  // namespace
}  // namespace avctl
