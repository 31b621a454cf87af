// Addresses, routes and hardware address of the interface through the kernel's interface
// control calls; validation of user-entered address triples.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/log_limit.h"
#include "core/records.h"
#include "net/net_addr.h"
#include "platform/board_root.h"

namespace {

// Written as the whole interface flag word by NetSetLocalIp, so it replaces the flags already set
// on the interface rather than adding to them.
constexpr short kIfFlagsUp = 0x1043;  // up, broadcast, running, multicast
// Route flags that NetSetGateWay passes to RouteRequest for the default route through the gateway.
constexpr unsigned short kRouteGateway = 0x23;
// Route flags for the subnet route that NetSetGateWay deletes and then adds again on the
// interface.
constexpr unsigned short kRouteNet = 0x21;

// A socket descriptor closed when it goes out of scope.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of the shells that popen and system start elsewhere in
  // this file. A failed socket call leaves fd_ at -1, which ok() reports and the destructor skips.
  Socket(int domain, int type) : fd_(socket(domain, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is forbidden because two copies would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Turns EthNameValid into a yes/no check. Only a negative result refuses the name, so eth1 and
// eth2 (1 and 2) pass as well as eth0 and lo (0).
bool CheckEth(const char* ifname) {
  if (EthNameValid(ifname) < 0) {
    MAIN_LOG("[%s]: pEthName(%s) failed!\n", ifname ? ifname : "(null)");
    return false;
  }
  return true;
}

// Zeroing the whole request first means each ioctl sees only the name and the fields set after it.
// The name copy is bounded by IFNAMSIZ.
void FillIfName(struct ifreq& ifr, const char* ifname) {
  std::memset(&ifr, 0, sizeof ifr);
  MAIN_CopyString(ifr.ifr_name, IFNAMSIZ, ifname);
}

// Builds an IPv4 address with port 0 inside a generic sockaddr slot. addr must already be in
// network byte order, which is what ParseIp produces.
void SetSockAddr(struct sockaddr& sa, in_addr_t addr) {
  std::memset(&sa, 0, sizeof sa);
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&sa);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = addr;
}

// Reads the address back from a generic sockaddr that the kernel filled as IPv4.
in_addr_t SockAddr(const struct sockaddr& sa) {
  return reinterpret_cast<const struct sockaddr_in*>(&sa)->sin_addr.s_addr;
}

// Parses a dotted IPv4 text; false for anything else.
bool ParseIp(const char* text, in_addr_t* out) {
  // inet_pton accepts only four decimal parts of 0 to 255, so "192.168.1" or "1.2.3.4.5" fail.
  // *out is written only on success.
  struct in_addr a;
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// Reads the address or netmask of the interface into dotted text.
// A failure is logged once until the interface answers again (an interface without an address
// is asked on every pass of the network worker).
int32_t GetIfAddr(const char* ifname, char* out, unsigned long request, const char* failMsg, MAIN_LogLatch& latch) {
  // A null out or an unsupported name returns -1 before any socket is made.
  if (out == nullptr || !CheckEth(ifname)) return -1;
  Socket s(AF_INET, SOCK_STREAM);
  if (!s.ok()) {
    MAIN_LOG("[%s]: socket create failed!\n");
    return -1;
  }
  struct ifreq ifr;
  FillIfName(ifr, ifname);
  // request is SIOCGIFADDR or SIOCGIFNETMASK. On failure, failMsg is logged only when
  // latch.Failed() allows it.
  if (ioctl(s.fd(), request, &ifr) < 0) {
    if (latch.Failed()) MAIN_LOG(failMsg);
    return -1;
  }
  // After a latched failure, the first success logs the recovery once, so the next failure is
  // logged again.
  if (latch.Recovered()) MAIN_LOG("[%s]: %s answers again\n", ifname);
  struct in_addr a;
  // The netmask request answers in ifr_netmask and the address request answers in ifr_addr.
  a.s_addr = SockAddr(request == SIOCGIFNETMASK ? ifr.ifr_netmask : ifr.ifr_addr);
  // Writes at most 32 bytes, the size the header requires of out. A dotted address needs at most
  // 16.
  inet_ntop(AF_INET, &a, out, 32);
  return 0;
}

// One route request (SIOCADDRT or SIOCDELRT) on the interface.
int RouteRequest(int fd, unsigned long request, in_addr_t dst, in_addr_t gw, in_addr_t genmask,
                 unsigned short flags, const char* ifname) {
  struct rtentry rt;
  std::memset(&rt, 0, sizeof rt);
  SetSockAddr(rt.rt_dst, dst);
  SetSockAddr(rt.rt_gateway, gw);
  SetSockAddr(rt.rt_genmask, genmask);
  rt.rt_flags = flags;
  rt.rt_metric = 0;
  // rt_dev points at this local buffer, so the buffer must stay alive until the ioctl below
  // returns. The raw ioctl result is returned, negative on failure.
  char dev[IFNAMSIZ] = {};
  MAIN_CopyString(dev, IFNAMSIZ, ifname);
  rt.rt_dev = dev;
  return ioctl(fd, request, &rt);
}

// Runs one command through a shell pipe and waits for it.
bool RunPipe(const std::string& cmd) {
  FILE* fp = popen(cmd.c_str(), "r");
  if (fp == nullptr) {
    MAIN_LOG("[%s]: popen error");
    return false;
  }
  char buf[256];
  // The output is read and discarded until end of file, so the command has run to its end before
  // pclose waits for it.
  while (std::fgets(buf, sizeof buf, fp) != nullptr) {
  }
  pclose(fp);
  // Returns true whenever the pipe opened, whatever exit status the command had. Only a failed
  // popen gives false.
  return true;
}

}  // namespace

// Only exact names match, so "eth0 " and "" are refused. "lo" shares the result 0 with "eth0".
int32_t EthNameValid(const char* ifname) {
  if (ifname == nullptr) {
    MAIN_LOG("[%s]: pEthName == NULL!\n");
    return -1;
  }
  if (std::strcmp(ifname, "eth0") == 0 || std::strcmp(ifname, "lo") == 0) return 0;
  if (std::strcmp(ifname, "eth1") == 0) return 1;
  if (std::strcmp(ifname, "eth2") == 0) return 2;
  MAIN_LOG("[%s]: Not Support Device %s\n", ifname);
  return -1;
}

int32_t NetGetLocalIp(const char* ifname, char* out) {
  // Each getter has its own latch, shared by every interface name, so address failures and netmask
  // failures are latched separately.
  static MAIN_LogLatch s_latch;
  if (GetIfAddr(ifname, out, SIOCGIFADDR, "[%s]: SIOCGIFADDR Failed!\n", s_latch) != 0) return -1;
  MAIN_LOG("[%s]: local ip:%s \n", out);
  return 0;
}

int32_t NetGetLocalNetMask(const char* ifname, char* out) {
  static MAIN_LogLatch s_latch;
  if (GetIfAddr(ifname, out, SIOCGIFNETMASK, "[%s]: SIOCGIFNETMASK Failed!\n", s_latch) != 0) return -1;
  MAIN_LOG("[%s]: local netmask:%s\n", out);
  return 0;
}

int32_t NetSetLocalIp(const NET_CONFIG_S* block, const char* ip) {
  if (block == nullptr || ip == nullptr || !CheckEth(block->azEthName)) return -1;
  Socket s(AF_INET, SOCK_DGRAM);
  if (!s.ok()) {
    MAIN_LOG("[%s]: socket create failse...SetLocalIp! sock_set_ip=%d\n", s.fd());
    return -1;
  }
  in_addr_t addr;
  struct ifreq ifr;
  FillIfName(ifr, block->azEthName);
  // The address is parsed after the socket is made, so invalid text still opens and closes a
  // socket before returning -1.
  if (!ParseIp(ip, &addr)) {
    MAIN_LOG("[%s]: Not setup interface\n");
    return -1;
  }
  SetSockAddr(ifr.ifr_addr, addr);
  if (ioctl(s.fd(), SIOCSIFADDR, &ifr) < 0) {
    MAIN_LOG("[%s]: Not setup interface\n");
    return -1;
  }
  // The request is cleared and named again before the flag call, so the address written above is
  // not sent with it.
  FillIfName(ifr, block->azEthName);
  ifr.ifr_flags = kIfFlagsUp;
  if (ioctl(s.fd(), SIOCSIFFLAGS, &ifr) < 0) {
    MAIN_LOG("[%s]: SIOCSIFFLAGS");
    return -1;
  }
  return 0;
}

int32_t NetSetLocalNetMask(const NET_CONFIG_S* block, const char* mask) {
  if (block == nullptr || mask == nullptr || !CheckEth(block->azEthName)) return -1;
  Socket s(AF_INET, SOCK_DGRAM);
  if (!s.ok()) {
    MAIN_LOG("[%s]: Not create network socket connect\n");
    return -1;
  }
  in_addr_t addr;
  struct ifreq ifr;
  FillIfName(ifr, block->azEthName);
  // A text that is not a dotted address is refused before any ioctl, with the same log as an ioctl
  // refusal.
  if (!ParseIp(mask, &addr)) {
    MAIN_LOG("[%s]: sock_netmask ioctl error\n");
    return -1;
  }
  SetSockAddr(ifr.ifr_netmask, addr);
  if (ioctl(s.fd(), SIOCSIFNETMASK, &ifr) < 0) {
    MAIN_LOG("[%s]: sock_netmask ioctl error\n");
    return -1;
  }
  return 0;
}

int32_t NetSetGateWay(const NET_CONFIG_S* block, const char* gateway) {
  if (block == nullptr || gateway == nullptr) return -1;
  if (std::strcmp(gateway, "0.0.0.0") == 0) {
    MAIN_LOG("[%s]: gateway 0.0.0.0 return\n");
    return 0;
  }
  const char* ifname = block->azEthName;
  if (!CheckEth(ifname)) return -1;
  in_addr_t gw;
  if (!ParseIp(gateway, &gw)) {
    MAIN_LOG("[%s]: SetGateWay SIOCADDRT Failed\n");
    return -1;
  }
  Socket s(AF_INET, SOCK_DGRAM);
  if (!s.ok()) {
    MAIN_LOG("[%s]: Not create network socket connect\n");
    return -1;
  }
  // The old default route goes first; it may not exist.
  RouteRequest(s.fd(), SIOCDELRT, INADDR_ANY, INADDR_ANY, INADDR_ANY, kRouteGateway, ifname);

  char ipText[32];
  char maskText[32];
  in_addr_t ip;
  in_addr_t mask;
  if (NetGetLocalIp(ifname, ipText) != 0 || NetGetLocalNetMask(ifname, maskText) != 0 || !ParseIp(ipText, &ip) ||
      !ParseIp(maskText, &mask)) {
    MAIN_LOG("[%s]: Get Default Gateway Error\n");
    return -1;
  }
  // The subnet route is deleted first, with any failure ignored, so the add below does not fail on
  // a route that already exists.
  RouteRequest(s.fd(), SIOCDELRT, ip & mask, INADDR_ANY, mask, kRouteNet, ifname);
  if (RouteRequest(s.fd(), SIOCADDRT, ip & mask, INADDR_ANY, mask, kRouteNet, ifname) < 0) {
    MAIN_LOG("[%s]: SetGateWay SIOCADDRT Failed\n");
    return -1;
  }
  if (RouteRequest(s.fd(), SIOCADDRT, INADDR_ANY, gw, INADDR_ANY, kRouteGateway, ifname) < 0) {
    MAIN_LOG("[%s]: SetGateWay SIOCADDRT Failed\n");
    return -1;
  }
  return 0;
}

// The interface name is ignored; the carrier file of eth0 is always read.
int32_t NetDevCarrier(const char* /*ifname*/, int32_t* out) {
  if (out == nullptr) return -1;
  *out = 0;
  FILE* fp = std::fopen(platform::BoardPath("/sys/class/net/eth0/carrier").c_str(), "r");
  if (fp == nullptr) {
    MAIN_LOG("[%s]: open /sys/class/net/eth0/carrier error %s\n", std::strerror(errno));
    return -1;
  }
  char line[32];
  // An empty file gives fgets nothing to read, so the result is -1 with *out still 0.
  const bool ok = std::fgets(line, sizeof line, fp) != nullptr;
  std::fclose(fp);
  if (!ok) return -1;
  *out = std::atoi(line) == 1 ? 1 : 0;
  return 0;
}

int32_t GetHostID(const char* ifname, char* out) {
  if (out == nullptr || !CheckEth(ifname)) return -1;
  Socket s(AF_INET, SOCK_DGRAM);
  if (!s.ok()) {
    MAIN_LOG("[%s]: create socket falise...mac\n");
    return -1;
  }
  struct ifreq ifr;
  FillIfName(ifr, ifname);
  if (ioctl(s.fd(), SIOCGIFHWADDR, &ifr) < 0) {
    MAIN_LOG("[%s]: mac ioctl error\n");
    return -1;
  }
  const auto* hw = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
  // Size 13 holds twelve lowercase hex digits and the terminator. For example, 02:4b:54:01:02:03
  // becomes "024b54010203".
  std::snprintf(out, 13, "%02x%02x%02x%02x%02x%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  MAIN_LOG("[%s]: local mac:%s \n", out);
  return 0;
}

int32_t SetHostMac(const char* ifname, const char* mac) {
  if (ifname == nullptr || mac == nullptr) return -1;
  // The name and the address are both shell-quoted because they are placed into a command line.
  const std::string dev = platform::ShellQuote(ifname);
  // The steps stop at the first failure. RunPipe fails only when popen does, so an address that
  // ifconfig refuses still goes on to "up" and returns 0.
  if (!RunPipe("ifconfig " + dev + " down")) return -1;
  if (!RunPipe("ifconfig " + dev + " hw ether " + platform::ShellQuote(mac))) return -1;
  if (!RunPipe("ifconfig " + dev + " up")) return -1;
  return 0;
}

void MAIN_Net_AddMulticastRoute(const char* ifname) {
  if (ifname == nullptr) return;
  const std::string cmd = "route add -net 224.0.0.0 netmask 224.0.0.0 " + platform::ShellQuote(ifname);
  const int ret = std::system(cmd.c_str());
  (void)ret;
}

int32_t MAIN_Net_TranCharAddress(uint32_t addr, char* out) {
  if (out == nullptr) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  std::snprintf(out, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return 0;
}

int32_t if_a_string_is_a_valid_ipv4_address(const char* text) {
  // A null text counts as not valid (0), not as a conversion failure.
  if (text == nullptr) {
    MAIN_LOG("[%s]: \"%s\" is not a valid IPv4 address\n", "(null)");
    return 0;
  }
  struct in_addr a;
  const int r = inet_pton(AF_INET, text, &a);
  if (r == 1) return 1;
  if (r == 0) {
    MAIN_LOG("[%s]: \"%s\" is not a valid IPv4 address\n", text);
    return 0;
  }
  // A negative inet_pton result means the address family was not supported; errno gives the
  // reason.
  MAIN_LOG("[%s]: EAFNOSUPPORT: %s\n", std::strerror(errno));
  return -1;
}

int32_t checkIPMASKGW(const char* ip, const char* mask, const char* gw) {
  // Each text must be a valid dotted address before sscanf runs, so the three reads below fill
  // every element.
  if (if_a_string_is_a_valid_ipv4_address(ip) != 1) {
    MAIN_LOG("[%s]: ip fail,not valid_ipv4_address\n");
    return -1;
  }
  if (if_a_string_is_a_valid_ipv4_address(mask) != 1) {
    MAIN_LOG("[%s]: mask fail,not valid_ipv4_address\n");
    return -1;
  }
  if (if_a_string_is_a_valid_ipv4_address(gw) != 1) {
    MAIN_LOG("[%s]: gw fail,not valid_ipv4_address\n");
    return -1;
  }
  unsigned l[4];
  unsigned m[4];
  unsigned n[4];
  std::sscanf(ip, "%u.%u.%u.%u", &l[0], &l[1], &l[2], &l[3]);
  std::sscanf(mask, "%u.%u.%u.%u", &m[0], &m[1], &m[2], &m[3]);
  std::sscanf(gw, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]);
  MAIN_LOG("[%s]: l[3]=%d\n", static_cast<int>(l[0]));
  MAIN_LOG("[%s]: n[3]=%d\n", static_cast<int>(n[0]));
  // The first octet of both the address and the gateway must be 1 to 223 and not 127. This refuses
  // 0.x, 127.x and 224 upward.
  if (l[0] < 1 || l[0] > 223 || l[0] == 127) {
    MAIN_LOG("[%s]: IP error,1-126,127-223\n");
    return -1;
  }
  if (n[0] < 1 || n[0] > 223 || n[0] == 127) {
    MAIN_LOG("[%s]: gw error,1-126,127-223\n");
    return -1;
  }
  const uint32_t a = (l[0] << 24) | (l[1] << 16) | (l[2] << 8) | l[3];
  const uint32_t b = (m[0] << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
  const uint32_t c = (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
  // For a mask of leading ones, 0-b is its lowest set bit, which ~b lacks, so the test gives 0.
  // 0xFFFFFF00 gives 0x100 & 0xFF = 0. 0xFF00FF00 gives 0x00FF0100 & 0x00FF00FF = 0x00FF0000 and
  // is refused. A zero mask passes here and is caught by the next rule.
  if (((0u - b) & ~b) != 0) {
    MAIN_LOG("[%s]: mask error,not contiue 1\n");
    return -1;
  }
  if ((a & b) == 0 || (a & b) == b) {
    MAIN_LOG("[%s]: IP and mask combination error,a&b=%x,b=%x\n", a & b, b);
    return -1;
  }
  // The address and the gateway must agree on every bit the mask covers, that is, lie in one
  // subnet.
  if (((a ^ c) & b) != 0) {
    MAIN_LOG("[%s]: IP and gateway combination error,(a&b)=%x,(c&b)=%x\n", a & b, c & b);
    return -1;
  }
  const uint32_t first = a & b;
  const uint32_t last = (a & b) + ~b;
  MAIN_LOG("[%s]: first IP (a&b)=%x,last IP ((a&b)+(~b))=%x\n", first, last);
  if (a == first) {
    MAIN_LOG("[%s]: IP can not be the first IP of network segment,a=%x,(a&b)=%x\n", a, first);
    return -1;
  }
  if (a == last) {
    MAIN_LOG("[%s]: IP can not be the last IP of network segment,a=%x,((a&b)+(~b))=%x\n", a, last);
    return -1;
  }
  // The gateway may equal the address, but it may not be the subnet's first or last address.
  if (c == (c & b)) {
    MAIN_LOG("[%s]: gw can not be the first IP of network segment,c=%x,(c&b)=%x\n", c, c & b);
    return -1;
  }
  if (c == (c & b) + ~b) {
    MAIN_LOG("[%s]: gw can not be the last IP of network segment,c=%x,((c&b)+(~b))=%x\n", c, (c & b) + ~b);
    return -1;
  }
  return 0;
}
