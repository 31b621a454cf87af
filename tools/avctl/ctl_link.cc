// avctl's control protocol link.
#include "ctl_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <cjson/cJSON.h>

#include "Protocol/protocol_frame.h"
#include "iface_choice.h"

#ifndef IP_MULTICAST_ALL
// Gives the Linux option number when the system headers lack the name.
#define IP_MULTICAST_ALL 49
#endif

namespace avctl {

namespace {

// Only numeric dotted IPv4 is accepted; host names are not resolved here.
bool ParseAddr(const std::string& text, in_addr* out) { return inet_pton(AF_INET, text.c_str(), out) == 1; }

}  // namespace

std::string FrameText(const std::string& text) { return Protocol_FrameEncode(text); }

// Base64 turns 4 characters into at most 3 bytes, so a 100-byte datagram needs at most 75 bytes; 8
// spare bytes are added. The vector is zero-filled, so the returned string ends at the first zero
// byte after the decoded text. A result of zero or less means the datagram was not a frame.
std::string UnframeDatagram(const char* data, std::size_t length) {
  std::vector<uint8_t> out(length / 4 * 3 + 8);
  const int32_t n = Protocol_FrameDecode(data, length, out.data(), out.size());
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(out.data()));
}

// Closes whichever sockets Open got to, including those of an Open that failed part-way.
ControllerLink::~ControllerLink() {
  if (uni_ >= 0) close(uni_);
  if (group_ >= 0) close(group_);
}

// The steps run in order: pick a start sequence and a random hostid, check the group, device and
// interface addresses, open and bind the sending socket, then, only with `groupAnswers`, the
// socket that hears answers sent to the group.
bool ControllerLink::Open(const LinkOptions& options, bool groupAnswers, std::string& error) {
  opt_ = options;
  std::random_device rd;
  // Masking to 30 bits keeps the first sequence non-negative with room to count up, because Send
  // uses -1 to report failure.
  nextSeq_ = static_cast<int32_t>(rd() & 0x3fffffff);
  char host[32];
  // "avctl" plus 6 hex digits; ReadOne keeps only answers echoing this hostid, so another
  // controller's answers on the group are dropped.
  std::snprintf(host, sizeof host, "avctl%06x", static_cast<unsigned>(rd() & 0xffffff));
  hostId_ = host;
  in_addr group{};
  in_addr iface{};
  if (!ParseAddr(opt_.group, &group)) {
    error = "bad group address " + opt_.group;
    return false;
  }
  in_addr dest{};
  if (!opt_.dest.empty() && !ParseAddr(opt_.dest, &dest)) {
    error = "bad device address " + opt_.dest;
    return false;
  }
  if (opt_.iface.empty()) {
    // Without --iface: the interface the routing table sends the group's traffic to. Joining
    // the group on "any" interface would fail without such a route, and say only "No such device".
    const InterfaceChoice choice = ChooseSystemInterface(opt_.group);
    if (!choice.ok) {
      error = choice.error;
      return false;
    }
    opt_.iface = choice.address;
  }
  if (!ParseAddr(opt_.iface, &iface)) {
    error = "bad interface address " + opt_.iface + " (give the IPv4 address of the local interface)";
    return false;
  }
  uni_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (uni_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The port stays 0, so the kernel picks one; devices that answer the sender reply to this
  // socket.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = iface;
  if (bind(uni_, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    const int e = errno;
    error = "bind " + opt_.iface + ": " + std::strerror(e);
    if (e == EADDRNOTAVAIL) error += " (--iface takes an address of this PC: " + IfaceValues(SystemAddresses()) + ")";
    return false;
  }
  if (setsockopt(uni_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) < 0) {
    error = std::string("IP_MULTICAST_IF: ") + std::strerror(errno);
    return false;
  }
  // TTL 1 keeps group requests on the local network; a failure here is ignored.
  const unsigned char ttl = 1;
  setsockopt(uni_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  if (!groupAnswers) return true;

  group_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(group_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in g{};
  g.sin_family = AF_INET;
  g.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound on any address at port + 1 (8003 by default), where devices send group answers;
  // SO_REUSEADDR lets other listeners share that port.
  g.sin_port = htons(static_cast<uint16_t>(opt_.port + 1));
  if (bind(group_, reinterpret_cast<const sockaddr*>(&g), sizeof g) < 0) {
    error = "bind port " + std::to_string(opt_.port + 1) + ": " + std::strerror(errno);
    return false;
  }
  // Only the memberships of this socket count, so that group traffic of other interfaces
  // (other boards on other bridges) stays out.
  const int off = 0;
  setsockopt(group_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface = iface;
  if (setsockopt(group_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
    error = "join " + opt_.group + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Builds {"request":{cmd, hostid, seq, device:[{id}]}} and then adds each named top-level member
// of `params` beside "request"; a member called "request" is skipped so it cannot replace the
// head.
int32_t ControllerLink::Send(const std::string& cmd, const std::string& device, const cJSON* params,
                             std::string& error) {
  // The sequence advances even when the send then fails, so every attempt uses a new number.
  const int32_t seq = nextSeq_++;
  cJSON* root = cJSON_CreateObject();
  cJSON* req = cJSON_AddObjectToObject(root, "request");
  cJSON_AddStringToObject(req, "cmd", cmd.c_str());
  cJSON_AddStringToObject(req, "hostid", hostId_.c_str());
  cJSON_AddNumberToObject(req, "seq", seq);
  cJSON* dev = cJSON_AddArrayToObject(req, "device");
  cJSON* item = cJSON_CreateObject();
  cJSON_AddStringToObject(item, "id", device.c_str());
  cJSON_AddItemToArray(dev, item);
  if (params != nullptr) {
    for (const cJSON* m = params->child; m != nullptr; m = m->next) {
      if (m->string == nullptr || std::strcmp(m->string, "request") == 0) continue;
      cJSON_AddItemToObject(root, m->string, cJSON_Duplicate(m, 1));
    }
  }
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  const std::string framed = FrameText(text != nullptr ? text : "");
  cJSON_free(text);
  // The check uses the framed size, which is about 4/3 of the JSON text.
  if (framed.size() > PROTOCOL_MAX_DATAGRAM) {
    error = "request too long for one datagram (" + std::to_string(framed.size()) + " characters)";
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Both addresses were checked in Open, so the parse result is not tested here.
  ParseAddr(opt_.dest.empty() ? opt_.group : opt_.dest, &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(opt_.port));
  if (sendto(uni_, framed.data(), framed.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    error = std::string("send: ") + std::strerror(errno);
    return -1;
  }
  return seq;
}

// Reads one datagram without blocking and keeps it only when it decodes, has a parsable answer
// head, and carries both `seq` and this hostid. Anything longer than the 8192-byte buffer is cut
// short.
bool ControllerLink::ReadOne(int fd, int32_t seq, std::vector<std::string>& out) {
  char buf[8192];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return false;
  const std::string text = UnframeDatagram(buf, static_cast<std::size_t>(n));
  if (text.empty()) return false;
  PROTOCOL_RESPONSE_HEAD_S head{};
  if (reponse_head_parse(&head, text.c_str()) != 0) return false;
  if (head.s32Seq != seq || hostId_ != head.azHostId) return false;
  out.push_back(text);
  return true;
}

// The deadline is fixed once from the time-out (2.0 s gives 2000 ms), and each poll waits only for
// the time left. A poll that times out or fails just loops back to the deadline check, so Collect
// always ends by the time-out.
std::vector<std::string> ControllerLink::Collect(int32_t seq, bool first) {
  std::vector<std::string> out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(opt_.timeout * 1000));
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{uni_, POLLIN, 0}, {group_, POLLIN, 0}};
    // `group_` is still -1 when Open ran without `groupAnswers`, so only the sending socket is
    // polled.
    const int nfds = group_ >= 0 ? 2 : 1;
    if (poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < nfds; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      if (ReadOne(fds[i].fd, seq, out) && first) return out;
    }
  }
  return out;
}

}  // namespace avctl
