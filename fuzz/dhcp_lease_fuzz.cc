// Feeds arbitrary bytes to the device as the DHCP lease file (/etc/network.conf, written from
// what a DHCP server on the LAN handed out) and reads the lease back. An accepted lease must
// have its gateway inside its own subnet.
//
// Build as fuzz/README.md says, then: build-fuzz/dhcp_lease_fuzz -max_total_time=60 -max_len=1024
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "net/dhcp_client.h"
#include "platform/board_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string file = [] {
    char dir[] = "/tmp/dhcp-lease-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    platform::SetBoardRoot(dir);
    g_bFileDebugOn.store(-1);
    const std::string etc = std::string(dir) + "/etc";
    if (mkdir(etc.c_str(), 0755) != 0) std::abort();
    return etc + "/network.conf";
  }();
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  DHCP_LEASE_S lease{};
  if (Dhcpclient_GetDhcpIp(&lease) == 0) {
    if (((lease.u32Ip ^ lease.u32Gateway) & lease.u32Mask) != 0) std::abort();
  }
  return 0;
}
