// DHCP client of eth0. The exchange itself is run by the service daemon (busybox udhcpc):
// the client writes "ss udhcpc start <id>!" to /customer/fifodeamon, waits for
// "ss udhcpc return <status>" on /customer/fifodeamonwr and reads the lease from
// /etc/network.conf. Its thread ("DhcpThreadProc") also watches the link: g_net_connect
// follows the carrier, and an exchange runs again every time the link comes back. While bound
// it watches the lease file: a renewal that brings other addresses is applied when it arrives.
// The lease's DNS servers go to /etc/resolv.conf.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/net_addr.h"

enum : int32_t {
  DHCP_STATE_OFF = 1,
  DHCP_STATE_WAIT_LINK = 2,
  DHCP_STATE_OBTAINING = 3,
  DHCP_STATE_BOUND = 4,
};

// Lease: address, netmask, gateway, DNS 0, DNS 1, network byte order.
struct DHCP_LEASE_S {
  uint32_t u32Ip;
  uint32_t u32Mask;
  uint32_t u32Gateway;
  uint32_t u32Dns0;
  uint32_t u32Dns1;
};

using DHCP_CALLBACK_F = int32_t (*)(int32_t event, const DHCP_LEASE_S* lease, void* user);

struct DHCP_CLIENT_S {
  std::atomic<int32_t> s32State{DHCP_STATE_OFF};
  char azEthName[32] = {};
  std::atomic<int32_t> bEnable{0};
  std::atomic<int32_t> bRun{0};
  std::thread thread;
  std::atomic<uint32_t> au32Lease[5] = {};  // the last applied or announced values
  std::atomic<int32_t> s32DaemonStatus{0};
  std::atomic<int64_t> s64DaemonTimeMs{0};
  DHCP_CALLBACK_F pfnCallback = nullptr;
  void* pUser = nullptr;
  int replyFd = -1;          // /customer/fifodeamonwr, owned by the thread
  int32_t s32ReplyWaitMs = 30000;  // how long an exchange may take before it counts as failed
  std::atomic<int32_t> s32LivenessId{-1};  // the thread's check-in with the watchdog
  // The lease file last read (device, inode, size, change time): udhcpc's script rewrites it
  // at every renewal, which the bound client notices. Used by the client thread only.
  uint64_t au64LeaseFile[4] = {};
};

DHCP_CLIENT_S* Dhcpclient_Init(const char* ifname);
int32_t Dhcpclient_Switch(DHCP_CLIENT_S* ctx, int32_t on);
int32_t Dhcpclient_Attach(DHCP_CLIENT_S* ctx, DHCP_CALLBACK_F callback, void* user);
int32_t Dhcpclient_Start(DHCP_CLIENT_S* ctx);
int32_t Dhcpclient_Stop(DHCP_CLIENT_S* ctx);
// One DHCP exchange through the daemon. 0 when the daemon reported a lease (status 0), -2
// when no daemon took the request, -1 otherwise.
int32_t Dhcpclient_Run(DHCP_CLIENT_S* ctx);
int32_t Dhcpclient_Exit();
// Reads /etc/network.conf. 0 with the five values, -1 when the file is missing or unusable.
int32_t Dhcpclient_GetDhcpIp(DHCP_LEASE_S* lease);
int32_t Dhcpclient_setip(DHCP_CLIENT_S* ctx, uint32_t value);
int32_t Dhcpclient_setmask(DHCP_CLIENT_S* ctx, uint32_t value);
int32_t Dhcpclient_setgw(DHCP_CLIENT_S* ctx, uint32_t value);
// One pass of the client thread (without its sleep); returns the sleep in milliseconds.
int32_t Dhcpclient_Pass(DHCP_CLIENT_S* ctx);

int32_t MAIN_Dhcpclient_Start(NET_DHCP_ATTR_S* block);
int32_t MAIN_Dhcpclient_Switch(NET_DHCP_ATTR_S* block, int32_t on);
// The address mode the device runs in, as "get network" and the control protocol report it:
// 1 while the DHCP client runs switched on (a lease obtained or still sought, the link-local
// default in use meanwhile), 0 otherwise - also when DHCP is the stored mode but the client
// could not be started or switched on, so the device keeps the addresses it has.
int32_t MAIN_Dhcpclient_Mode(NET_DHCP_ATTR_S* block);
