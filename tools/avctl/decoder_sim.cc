// avctl decoder-sim: a virtual decoder on the control protocol group. It prints every request it
// receives as one JSON line and answers what a decoder answers: "edid get" (its EDID),
// "stream get" and discovery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cjson/cJSON.h>

#include "Protocol/protocol_frame.h"
#include "ctl_cmd.h"
#include "ctl_link.h"
#include "edid_cmd.h"
#include "iface_choice.h"
#include "hdmi/edid.h"

#ifndef IP_MULTICAST_ALL
// Gives the Linux option number when the system headers lack the name.
#define IP_MULTICAST_ALL 49
#endif

namespace avctl {

namespace {

// Set by the SIGINT and SIGTERM handler; the main loop checks it after each poll of at most 200
// ms.
std::atomic<int> s_stop{0};
void OnSignal(int) { s_stop.store(1); }

// `port` is where requests are heard; answers meant for the group go to port + 1.
struct Sim {
  int id = 0;
  std::string deviceId;
  std::string alias;
  std::string ifaceIp;
  std::string edidB64;
  int port = 8002;
};

// Echoes the request's command, hostid and sequence with status "success" and this decoder's
// device id; the controller matches answers by sequence and hostid.
cJSON* Ack(const PROTOCOL_REQUEST_HEAD_S& h, const Sim& sim) {
  PROTOCOL_RESPONSE_HEAD_S r{};
  Protocol_Copy(r.azCmd, h.azCmd);
  Protocol_Copy(r.azStatus, "success");
  Protocol_Copy(r.azHostId, h.azHostId);
  Protocol_Copy(r.azDeviceId, sim.deviceId);
  r.s32Seq = h.s32Seq;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddItemToObject(root, "ack", reponse_head_createjson(&r));
  return root;
}

// The answer of a decoder to `h`, or null when a decoder does not answer it. *toGroup: sent
// to the group at port 8003 rather than to the sender.
cJSON* Answer(const PROTOCOL_REQUEST_HEAD_S& h, const Sim& sim, bool* toGroup) {
  *toGroup = false;
  // "edid get" and "stream get" must match exactly, while discovery is matched by substring, so
  // any command containing "config get device" gets the device answer.
  const std::string cmd = h.azCmd;
  if (cmd == "edid get") {
    cJSON* root = Ack(h, sim);
    cJSON_AddStringToObject(cJSON_AddObjectToObject(root, "rxedid"), "edid", sim.edidB64.c_str());
    return root;
  }
  if (cmd == "stream get") {
    cJSON* root = Ack(h, sim);
    cJSON* arr = cJSON_AddArrayToObject(root, "stream");
    cJSON* s = cJSON_CreateObject();
    cJSON_AddStringToObject(s, "status", "true");
    cJSON_AddNumberToObject(s, "id", sim.id);
    cJSON_AddStringToObject(s, "width", "1920");
    cJSON_AddStringToObject(s, "height", "1080");
    cJSON_AddStringToObject(s, "vsync", "12");
    cJSON_AddStringToObject(s, "async", "48000");
    cJSON_AddStringToObject(s, "url", "");
    cJSON_AddNumberToObject(s, "hdcp", 0);
    cJSON_AddStringToObject(s, "alias", sim.alias.c_str());
    cJSON_AddItemToArray(arr, s);
    return root;
  }
  // Discovery answers go to the group. `devaddr` is the interface address, which
  // DeviceProbe::Facts compares with the address it asked.
  if (cmd.find("config get device") != std::string::npos) {
    *toGroup = true;
    cJSON* root = Ack(h, sim);
    cJSON* d = cJSON_AddObjectToObject(root, "device");
    cJSON_AddStringToObject(d, "deviceid", sim.deviceId.c_str());
    cJSON_AddStringToObject(d, "devtype", "decoder");
    cJSON_AddStringToObject(d, "alias", sim.alias.c_str());
    cJSON_AddNumberToObject(d, "id", sim.id);
    cJSON_AddStringToObject(d, "devaddr", sim.ifaceIp.c_str());
    cJSON_AddStringToObject(d, "status", "1");
    cJSON_AddStringToObject(d, "version", "decoder-sim");
    cJSON_AddStringToObject(d, "model", "decoder-sim");
    return root;
  }
  return nullptr;
}

// Binds any local address at the protocol port, so both group and direct requests arrive.
// SO_REUSEADDR lets several simulators run on one PC. With IP_MULTICAST_ALL off, only this
// socket's membership counts. The descriptor is closed on each failure after it is opened.
int OpenSocket(const Sim& sim, const in_addr& group, const in_addr& iface, std::string& error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(sim.port));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    error = "bind port " + std::to_string(sim.port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  const int off = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface = iface;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
    error = std::string("join group: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  // The outgoing multicast interface is set only for a specific address, so group answers leave
  // through it.
  if (iface.s_addr != htonl(INADDR_ANY)) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
  return fd;
}

}  // namespace

// Options come in pairs, so an option with no value, or an unknown option, prints usage and
// returns 2. The last --id given decides, and it must lie between 0 and 999.
int DecoderSimCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const char* usage = "usage: avctl decoder-sim --id N [--edid FILE] [--iface ADDR] [--alias NAME] [--duration S]\n";
  Sim sim;
  std::string edidFile;
  double duration = 0;
  bool haveId = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) {
      err << usage;
      return 2;
    }
    const std::string v = args[++i];
    if (a == "--id") {
      sim.id = std::atoi(v.c_str());
      haveId = sim.id >= 0 && sim.id <= 999 && !v.empty();
    } else if (a == "--edid") {
      edidFile = v;
    } else if (a == "--iface") {
      sim.ifaceIp = v;
    } else if (a == "--alias") {
      sim.alias = v;
    } else if (a == "--duration") {
      duration = std::atof(v.c_str());
    } else {
      err << usage;
      return 2;
    }
  }
  if (!haveId) {
    err << usage;
    return 2;
  }
  // Unless --edid replaces it, the EDID is the first block of the library table.
  std::vector<uint8_t> edid(Edid_4600M_Lib[0], Edid_4600M_Lib[0] + EDID_BLOCK_LEN);
  std::string error;
  if (!edidFile.empty() && !LoadEdidFile(edidFile, edid, error)) {
    err << "avctl: " << edidFile << ": " << error << "\n";
    return 1;
  }
  // Room for 4 characters per 3 bytes, rounded up: a 128-byte block needs 43 × 4 = 172. It is then
  // cut to the length the encoder returns.
  sim.edidB64.assign((edid.size() + 2) / 3 * 4, '\0');
  sim.edidB64.resize(static_cast<std::size_t>(
      base64_encode_zelka(sim.edidB64.data(), sim.edidB64.size(), edid.data(), edid.size())));
  char devid[16];
  // For example, id 12 gives "0200dec0000c": 12 characters plus the terminator fit in 16.
  std::snprintf(devid, sizeof devid, "0200dec0%04x", static_cast<unsigned>(sim.id));
  sim.deviceId = devid;
  // The default alias is "RX" followed by the id, e.g. "RX12".
  if (sim.alias.empty()) sim.alias = "RX" + std::to_string(sim.id);

  in_addr group{};
  inet_pton(AF_INET, PROTOCOL_GROUP_IP, &group);
  if (sim.ifaceIp.empty()) {
    // As the controller commands: the interface of the route to the group, or the choices.
    const InterfaceChoice choice = ChooseSystemInterface(PROTOCOL_GROUP_IP);
    if (!choice.ok) {
      err << "avctl: " << choice.error << "\n";
      return 1;
    }
    sim.ifaceIp = choice.address;
  }
  in_addr iface{};
  if (inet_pton(AF_INET, sim.ifaceIp.c_str(), &iface) != 1) {
    err << "avctl: bad --iface " << sim.ifaceIp << "\n";
    return 2;
  }
  const int fd = OpenSocket(sim, group, iface, error);
  if (fd < 0) {
    err << "avctl: " << error << "\n";
    return 1;
  }
  // No SA_RESTART, so a signal interrupts poll; poll returns -1, the loop continues, and the stop
  // flag is seen at once.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  err << "decoder-sim: id " << sim.id << ", device id " << sim.deviceId << ", listening on " << PROTOCOL_GROUP_IP << ":"
      << sim.port << std::endl;

  const auto start = std::chrono::steady_clock::now();
  auto buf = std::make_unique<char[]>(PROTOCOL_BUF_LEN);
  while (s_stop.load() == 0) {
    // A duration of zero or less runs until a signal arrives.
    if (duration > 0 && std::chrono::steady_clock::now() - start > std::chrono::duration<double>(duration)) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // At most PROTOCOL_MAX_DATAGRAM bytes are read into the PROTOCOL_BUF_LEN buffer. Datagrams
    // whose start Protocol_StartAccepted refuses are dropped before decoding.
    const ssize_t n = recvfrom(fd, buf.get(), PROTOCOL_MAX_DATAGRAM, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0 || !Protocol_StartAccepted(buf.get(), static_cast<std::size_t>(n))) continue;
    const std::string text = UnframeDatagram(buf.get(), static_cast<std::size_t>(n));
    cJSON* req = cJSON_Parse(text.c_str());
    if (req == nullptr) continue;
    // Every parsable request is printed, including those not addressed to this decoder, before any
    // filtering.
    char* line = cJSON_PrintUnformatted(req);
    out << (line != nullptr ? line : "") << std::endl;
    cJSON_free(line);
    cJSON_Delete(req);

    PROTOCOL_REQUEST_HEAD_S head;
    // Requests whose hostid equals this decoder's device id are not answered.
    if (request_head_parse(text.c_str(), &head) != 0 || sim.deviceId == head.azHostId) continue;
    bool addressed = false;
    // One matching entry in the request's device list is enough to answer.
    for (const PROTOCOL_DEVICE_S& d : head.astDevice) addressed |= Protocol_IdAddresses(d.azId, "RX", sim.deviceId, sim.id);
    if (!addressed) continue;
    bool toGroup = false;
    cJSON* answer = Answer(head, sim, &toGroup);
    if (answer == nullptr) continue;
    char* atext = cJSON_Print(answer);
    cJSON_Delete(answer);
    const std::string framed = FrameText(atext != nullptr ? atext : "");
    cJSON_free(atext);
    // Answers go back to the sender's address and port, except discovery, which goes to the group
    // at port + 1.
    sockaddr_in to = from;
    if (toGroup) {
      to.sin_addr = group;
      to.sin_port = htons(static_cast<uint16_t>(sim.port + 1));
    }
    sendto(fd, framed.data(), framed.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(fd);
  return 0;
}

}  // namespace avctl
