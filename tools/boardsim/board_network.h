// The board's network: a network namespace ("bsim-HASH" of the board directory) whose eth0 is
// one end of a veth pair; the PC's end is on a bridge (made when missing, with the PC's address
// on it). The Ethernet cable can be pulled and replugged.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace boardsim {

class BoardNetwork {
 public:
  BoardNetwork(std::string boardDir, std::string bridge, std::string hostAddress, int hostPrefix);
  BoardNetwork(const BoardNetwork&) = delete;
  BoardNetwork& operator=(const BoardNetwork&) = delete;

  // Makes the namespace, the veth pair and the bridge (removing leftovers of a boardsim that
  // did not get to clean up). Throws std::runtime_error; TearDown removes what was made.
  void SetUp();
  void TearDown();
  // The Ethernet controller at power-on: the carrier file follows the cable, eth0 comes out of
  // reset with the factory MAC and no addresses.
  void PowerOn(const std::string& mac);
  // Pulls (false) or replugs (true) the cable: the PC's end of the pair goes down or up (eth0
  // loses or regains its carrier) and the board's carrier file follows.
  void SetLink(bool up);
  bool LinkUp() const { return linkUp_; }

  // The IPv4 addresses of the board's eth0 ("a.b.c.d/p").
  std::vector<std::string> DeviceAddresses() const;
  // The namespace's descriptor (for setns), -1 before SetUp.
  int NsFd() const { return nsFd_; }
  const std::string& Namespace() const { return ns_; }
  const std::string& Bridge() const { return bridge_; }
  // The PC's address on the bridge, "a.b.c.d/p".
  std::string HostCidr() const { return hostAddress_ + "/" + std::to_string(hostPrefix_); }

 private:
  std::string dir_, bridge_, hostAddress_;
  int hostPrefix_;
  std::string ns_, vethHost_, vethPeer_;
  std::atomic<bool> linkUp_{true};  // the Ethernet cable
  bool createdBridge_ = false;
  bool up_ = false;
  int nsFd_ = -1;
};

}  // namespace boardsim
