// Which local interface avctl speaks the control protocol on when --iface is not given: the one
// the routing table sends the group's traffic to, as the kernel would choose it; without such a
// route, the addresses that --iface could name.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace avctl {

// One IPv4 address of a local interface (addresses in host byte order).
struct LocalAddress {
  std::string iface;
  uint32_t addr = 0;
  uint32_t mask = 0;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
};

// One line of the kernel's IPv4 routing table (host byte order).
struct RouteEntry {
  std::string iface;
  uint32_t dest = 0;
  uint32_t mask = 0;
  uint32_t metric = 0;
  bool up = false;
};

struct InterfaceChoice {
  bool ok = false;
  std::string address;  // dotted IPv4 address to use as --iface
  std::string iface;    // its interface
  std::string error;    // why none was chosen, with the --iface values that exist
};

// The route with the longest prefix that covers `group` (then the lowest metric) on an
// interface that is up, can do multicast and has an IPv4 address; that interface's first
// address is the choice. Loopback interfaces are never chosen.
InterfaceChoice ChooseInterface(uint32_t group, const std::vector<RouteEntry>& routes,
                                const std::vector<LocalAddress>& addresses);

// "169.254.0.1 (brenc0), 192.0.2.2 (eth0)": the addresses --iface may name, one per interface
// that is up and can do multicast, `except` left out; empty when there is none.
std::string IfaceValues(const std::vector<LocalAddress>& addresses, const std::string& except = "");

// The routing table in the text form of /proc/net/route; lines that do not parse are skipped.
std::vector<RouteEntry> ParseProcNetRoute(std::istream& in);

// This machine's IPv4 addresses and routing table.
std::vector<LocalAddress> SystemAddresses();
std::vector<RouteEntry> SystemRoutes();

// ChooseInterface for `group` (dotted text) on this machine.
InterfaceChoice ChooseSystemInterface(const std::string& group);

}  // namespace avctl
