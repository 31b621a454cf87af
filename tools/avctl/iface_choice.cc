// Interface choice of the controller commands (see iface_choice.h).
#include "iface_choice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <fstream>
#include <set>
#include <sstream>

namespace avctl {

namespace {

std::string Dotted(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int PrefixLength(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

// ChooseInterface and IfaceValues share this one rule, so the error message offers exactly the
// interfaces that a route could have chosen.
bool Usable(const LocalAddress& a) { return a.up && a.multicast && !a.loopback; }

}  // namespace

// A later route replaces the best one only when its prefix is strictly longer, or its prefix is
// equal and its metric strictly lower. On a full tie, the route that comes first in `routes` wins.
InterfaceChoice ChooseInterface(uint32_t group, const std::vector<RouteEntry>& routes,
                                const std::vector<LocalAddress>& addresses) {
  const RouteEntry* best = nullptr;
  const LocalAddress* bestAddr = nullptr;
  for (const RouteEntry& r : routes) {
    // A route covers the group when the masked bits agree. A default route has mask 0, so it
    // covers every group.
    if (!r.up || (group & r.mask) != (r.dest & r.mask)) continue;
    const LocalAddress* addr = nullptr;
    // Only the first usable address of the route's interface, in the order of `addresses`, is
    // taken. Any later address on the same interface is never reported.
    for (const LocalAddress& a : addresses) {
      if (a.iface == r.iface && Usable(a)) {
        addr = &a;
        break;
      }
    }
    // A covering route whose interface has no usable address (down, loopback, no multicast, or no
    // IPv4 address at all) is passed over, and a less specific route can still win.
    if (addr == nullptr) continue;
    if (best == nullptr || PrefixLength(r.mask) > PrefixLength(best->mask) ||
        (PrefixLength(r.mask) == PrefixLength(best->mask) && r.metric < best->metric)) {
      best = &r;
      bestAddr = addr;
    }
  }
  InterfaceChoice c;
  if (best != nullptr) {
    c.ok = true;
    c.address = Dotted(bestAddr->addr);
    c.iface = bestAddr->iface;
    return c;
  }
  // Called without `except`, so every usable interface is listed.
  const std::string values = IfaceValues(addresses);
  c.error = "no route to " + Dotted(group) + " on this PC, so avctl cannot tell which interface faces the devices; ";
  c.error += values.empty() ? "no interface with an IPv4 address is up"
                            : "give --iface with the address of the one that does: " + values;
  return c;
}

// The set keeps the first usable address of each interface. The output follows the order of
// `addresses`, not name order.
std::string IfaceValues(const std::vector<LocalAddress>& addresses, const std::string& except) {
  std::set<std::string> seen;
  std::string out;
  for (const LocalAddress& a : addresses) {
    if (!Usable(a) || a.iface == except || !seen.insert(a.iface).second) continue;
    if (!out.empty()) out += ", ";
    out += Dotted(a.addr) + " (" + a.iface + ")";
  }
  return out;
}

// The first line is dropped as column titles. A line needs at least eight whitespace-separated
// fields, and any columns after Mask are ignored.
std::vector<RouteEntry> ParseProcNetRoute(std::istream& in) {
  std::vector<RouteEntry> routes;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    try {
      // Addresses are the in_addr words as the kernel holds them (network byte order).
      RouteEntry r;
      r.iface = iface;
      // On a little-endian host the Mask text "00FFFFFF" parses to 0x00FFFFFF, and ntohl turns it
      // into 0xFFFFFF00, which is 255.255.255.0. A field that is not hex makes stoul throw, and
      // the catch below skips that line.
      r.dest = ntohl(static_cast<uint32_t>(std::stoul(dest, nullptr, 16)));
      r.mask = ntohl(static_cast<uint32_t>(std::stoul(mask, nullptr, 16)));
      r.metric = static_cast<uint32_t>(std::stoul(metric));
      const unsigned long f = std::stoul(flags, nullptr, 16);
      // A route counts only with RTF_UP set and RTF_REJECT clear. Routes that are not up are still
      // returned, and ChooseInterface ignores them.
      r.up = (f & RTF_UP) != 0 && (f & RTF_REJECT) == 0;
      routes.push_back(r);
    } catch (const std::exception&) {
      continue;
    }
  }
  return routes;
}

// Returns an empty list if getifaddrs fails. Only AF_INET entries are kept, so an interface with
// several IPv4 addresses yields several entries in getifaddrs order. When the entry has no
// netmask, the mask stays 0.
std::vector<LocalAddress> SystemAddresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    LocalAddress a;
    a.iface = i->ifa_name;
    a.addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (i->ifa_netmask != nullptr) a.mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(a);
  }
  // The interface names were already copied into std::string, so freeing the list leaves `out`
  // valid.
  freeifaddrs(list);
  return out;
}

// If the file cannot be opened, the stream starts out failed and the parser returns no routes.
// ChooseInterface then reports that there is no route to the group.
std::vector<RouteEntry> SystemRoutes() {
  std::ifstream in("/proc/net/route");
  return ParseProcNetRoute(in);
}

// inet_pton returns 1 only for valid dotted IPv4 text. The parsed word is in network order and is
// converted to the host order that RouteEntry uses.
InterfaceChoice ChooseSystemInterface(const std::string& group) {
  in_addr g{};
  if (inet_pton(AF_INET, group.c_str(), &g) != 1) {
    InterfaceChoice c;
    c.error = "bad group address " + group;
    return c;
  }
  return ChooseInterface(ntohl(g.s_addr), SystemRoutes(), SystemAddresses());
}

}  // namespace avctl
