// What avctl learns from one device before and after an upgrade, over the control protocol:
// its model and firmware version (discovery, asked of that device alone) and why its upgrade
// receiver last refused an image ("update get status").
#pragma once

#include <cstdint>
#include <string>

namespace avctl {

struct DeviceFacts {
  bool answered = false;
  std::string model;
  std::string version;
  std::string deviceId;
};

struct UpgradeRefusal {
  bool answered = false;  // false: no answer (older firmware, or the protocol is not reachable)
  uint32_t refusals = 0;  // grows with every refusal the device has noted since its start
  std::string source;     // "tcp", "control", "web"
  std::string reason;
};

// How avctl reaches one device on the control protocol: `host` (name or IPv4 address) and the
// local address facing it (`iface`; empty: the address the routing table uses towards host).
class DeviceProbe {
 public:
  // False with `error` when the host cannot be resolved or no local address faces it.
  bool Open(const std::string& host, const std::string& iface, std::string& error);
  // "config get device" sent to the device alone; its answer (to the group) within `timeoutS`.
  DeviceFacts Facts(double timeoutS) const;
  // "update get status" sent to the device; its answer within `timeoutS`.
  UpgradeRefusal Refusal(double timeoutS) const;
  const std::string& Address() const { return address_; }

 private:
  std::string address_;  // the device's IPv4 address
  std::string local_;    // this PC's address towards it
};

}  // namespace avctl
