/*
 * Builds the board's network by running the ip tool: a namespace named from a hash of the board
 * directory, a veth pair whose namespace end is renamed eth0, and a bridge carrying the PC's
 * address. SetUp must come before PowerOn, SetLink and DeviceAddresses. Once SetUp starts
 * creating, up_ is set, so TearDown removes the pair and the namespace even after a failed SetUp.
 * TearDown deletes the bridge only if this object made it.
 */
#include "tools/boardsim/board_network.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "tools/boardsim/board_image.h"
#include "tools/boardsim/run_program.h"

namespace boardsim {
namespace fs = std::filesystem;

namespace {

// A 32-bit FNV-1a hash printed as 8 hex digits. With it, "bsv" or "bsp" plus the digits stays an
// 11-character interface name, well inside the Linux limit of 15.
std::string Hex8(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  char b[9];
  std::snprintf(b, sizeof b, "%08x", h);
  return b;
}

std::vector<std::string> Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return args;
}

}  // namespace

BoardNetwork::BoardNetwork(std::string boardDir, std::string bridge, std::string hostAddress, int hostPrefix)
    : dir_(std::move(boardDir)), bridge_(std::move(bridge)), hostAddress_(std::move(hostAddress)), hostPrefix_(hostPrefix) {
  const std::string h = Hex8(dir_);
  ns_ = "bsim-" + h;
  vethHost_ = "bsv" + h;
  vethPeer_ = "bsp" + h;
}

void BoardNetwork::SetUp() {
  // Leftovers of a boardsim that did not get to clean up.
  RunProgram(Ip({"link", "del", vethHost_}));
  RunProgram(Ip({"netns", "del", ns_}));
  up_ = true;  // from here on, whatever was made is removed again on the way out

  const std::string br = "/sys/class/net/" + bridge_;
  if (fs::exists(br)) {
    if (!fs::exists(br + "/bridge")) throw std::runtime_error(bridge_ + " exists and is not a bridge");
  } else {
    MustRun(Ip({"link", "add", bridge_, "type", "bridge"}));
    createdBridge_ = true;
  }
  const std::string cidr = HostCidr();
  std::string addrs;
  RunProgram(Ip({"-4", "-o", "addr", "show", "dev", bridge_}), &addrs);
  // In the output of "ip -o", each address stands between spaces. Matching " cidr " avoids adding
  // the address a second time when it is already there.
  if (addrs.find(" " + cidr + " ") == std::string::npos) MustRun(Ip({"addr", "add", cidr, "dev", bridge_}));
  MustRun(Ip({"link", "set", bridge_, "up"}));

  MustRun(Ip({"netns", "add", ns_}));
  nsFd_ = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd_ < 0) throw std::runtime_error("cannot open network namespace " + ns_ + ": " + std::strerror(errno));
  MustRun(Ip({"link", "add", vethHost_, "type", "veth", "peer", "name", vethPeer_}));
  MustRun(Ip({"link", "set", vethPeer_, "netns", ns_}));
  // After the move into the namespace, the peer can be renamed eth0 there without clashing with
  // the host's own eth0.
  MustRun(Ip({"-n", ns_, "link", "set", vethPeer_, "name", "eth0"}));
  MustRun(Ip({"link", "set", vethHost_, "master", bridge_}));
  MustRun(Ip({"link", "set", vethHost_, "up"}));
  MustRun(Ip({"-n", ns_, "link", "set", "lo", "up"}));
}

void BoardNetwork::PowerOn(const std::string& mac) {
  // A cable pulled before power-on keeps the carrier file at 0.
  if (!linkUp_) WriteInPlace(dir_ + "/sys/class/net/eth0/carrier", "0\n");  // the cable stays out
  // The Ethernet controller comes out of reset with its factory MAC and no addresses.
  RunProgram(Ip({"-n", ns_, "link", "set", "eth0", "down"}));
  RunProgram(Ip({"-n", ns_, "addr", "flush", "dev", "eth0"}));
  RunProgram(Ip({"-n", ns_, "route", "flush", "table", "main"}));
  RunProgram(Ip({"-n", ns_, "link", "set", "eth0", "address", mac}));
  RunProgram(Ip({"-n", ns_, "link", "set", "eth0", "up"}));
}

void BoardNetwork::TearDown() {
  if (nsFd_ >= 0) ::close(nsFd_);
  nsFd_ = -1;
  if (!up_) return;
  RunProgram(Ip({"link", "del", vethHost_}));
  RunProgram(Ip({"netns", "del", ns_}));
  if (createdBridge_) {
    std::error_code ec;
    const std::string brif = "/sys/class/net/" + bridge_ + "/brif";
    // The bridge is removed only when no other interface is still attached to it.
    if (fs::is_empty(brif, ec) && !ec) RunProgram(Ip({"link", "del", bridge_}));
  }
  up_ = false;
}

std::vector<std::string> BoardNetwork::DeviceAddresses() const {
  std::string out;
  std::vector<std::string> addrs;
  if (RunProgram(Ip({"-n", ns_, "-4", "-o", "addr", "show", "dev", "eth0"}), &out) != 0) return addrs;
  std::istringstream in(out);
  std::string word;
  bool next = false;
  while (in >> word) {
    // In the "ip -o" output, the word after "inet" is the "a.b.c.d/p" address.
    if (next) addrs.push_back(word);
    next = word == "inet";
  }
  return addrs;
}

void BoardNetwork::SetLink(bool up) {
  linkUp_ = up;
  RunProgram(Ip({"link", "set", vethHost_, up ? "up" : "down"}));
  WriteInPlace(dir_ + "/sys/class/net/eth0/carrier", up ? "1\n" : "0\n");
}

}  // namespace boardsim
