// The DHCP lease file /etc/network.conf that the device reads after a DHCP exchange:
//
//   DHCP:true
//   IP:198.51.100.20
//   NETMASK:255.255.255.0
//   GATEWAY:198.51.100.1
//   DNS0:198.51.100.1
//   DNS1:198.51.100.2
//
// Written by udhcpc's event script on "bound" and "renew", whole and renamed into place, so
// the device never reads half a file. Only dotted IPv4 addresses ever reach the file.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace servicedaemon {

// Builds the file's text from udhcpc's event variables (ip, subnet, router, dns), read through
// `env`. nullopt when the address or the netmask is missing or not a dotted IPv4 address; a
// router or DNS entry that is not an address is left out.
std::optional<std::string> LeaseText(const std::function<const char*(const char*)>& env);

// udhcpc's event script: `event` is its first argument. Returns the script's exit status.
int LeaseScript(const std::string& event, const std::function<const char*(const char*)>& env);

}  // namespace servicedaemon
