// Interface addressing of eth0: addresses, routes, validation, the network worker.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/record_net.h"

// "eth0" and "lo" give 0, "eth1" 1, "eth2" 2; anything else -1.
int32_t EthNameValid(const char* ifname);

// Interface control calls. `out` texts hold at least 32 bytes.
int32_t NetGetLocalIp(const char* ifname, char* out);
int32_t NetSetLocalIp(const NET_CONFIG_S* block, const char* ip);
int32_t NetGetLocalNetMask(const char* ifname, char* out);
int32_t NetSetLocalNetMask(const NET_CONFIG_S* block, const char* mask);
// Subnet route and default route through `gateway` ("0.0.0.0": routes left alone).
int32_t NetSetGateWay(const NET_CONFIG_S* block, const char* gateway);
// Link carrier of eth0 into `out` (1 or 0). 0, or -1 if it cannot be read.
int32_t NetDevCarrier(const char* ifname, int32_t* out);
// Hardware address as 12 lowercase hexadecimal digits; `out` holds at least 13 bytes.
int32_t GetHostID(const char* ifname, char* out);
// Sets the hardware address (interface down, address, up).
int32_t SetHostMac(const char* ifname, const char* mac);
// Route for all multicast traffic through the interface.
void MAIN_Net_AddMulticastRoute(const char* ifname);

// A 32-bit address in network byte order as "a.b.c.d"; `out` holds at least 16 bytes.
int32_t MAIN_Net_TranCharAddress(uint32_t addr, char* out);
// 1 valid, 0 not a dotted IPv4 address, -1 conversion failure.
int32_t if_a_string_is_a_valid_ipv4_address(const char* text);
// Validates an address triple entered by a user. 0 acceptable, -1 refused.
int32_t checkIPMASKGW(const char* ip, const char* mask, const char* gw);

int32_t MAIN_Netserver_DefConifg(NET_SERVER_ATTR_S* server);
int32_t MAIN_Net_Conifg(NET_SERVER_ATTR_S* server);

// A network change for the worker "SetNetWorkProc" (from the web and the control protocol),
// handed over as one record under a lock: a later request replaces one not yet served whole,
// so two requests never mix their mode and addresses, and a change is applied only by the
// worker, never beside another one.
struct NET_CHANGE_REQ_S {
  int32_t enDHCP;  // 1 DHCP, 0 static
  int32_t bSetIP;  // static: the addresses below differ from those in use and are applied
  char azIP[32];
  char azMask[32];
  char azGateway[32];
  // Static, applied whole (the control protocol): the DHCP client is switched off first (a
  // client that cannot be is a refusal), and a step the interface refuses puts the previous
  // addresses and the DHCP mode back; nothing is stored then. Otherwise (the web) each step
  // is tried and the record follows the request. The requester waits for the outcome.
  int32_t bWhole;
};
// Hands a change to the worker; returns its ticket for Net_WaitChange.
uint32_t Net_RequestChange(const NET_CHANGE_REQ_S& req);
// Drops a request not yet served (a refused web change). A whole request, whose requester
// waits for the outcome, stays.
void Net_CancelChange();
// The request waiting for the worker; false when there is none. Net_TakeChange also removes it.
bool Net_PeekChange(NET_CHANGE_REQ_S* out);
bool Net_TakeChange(NET_CHANGE_REQ_S* out);

enum : int32_t {
  NET_CHANGE_APPLIED = 0,
  NET_CHANGE_FAILED = -1,    // refused or a step failed; the previous addresses are in use
  NET_CHANGE_REPLACED = -2,  // a later request replaced it before the worker served it
  NET_CHANGE_TIMEOUT = -3,   // the worker did not serve it in time; it was withdrawn
};
// Waits up to `timeoutMs` for the worker's outcome of the whole request `ticket` (another
// request's outcome is not kept: it reads as replaced). A request still
// waiting when the time is up is withdrawn; one the worker is serving then is waited for once
// more as long.
int32_t Net_WaitChange(uint32_t ticket, int32_t timeoutMs);

// The HTTP port of the web server: the port in use and the stored setting together. 1 when
// it changed, 0 when it is the port in use already, -1 (nothing stored) outside 1-65535.
int32_t Net_SetHttpPort(int32_t port);
// The addresses a static web change puts on eth0, in the interface's block at once (what
// "get network" shows and the next change compares with) while the worker applies them.
void Net_NoteStaticAddrs(const char* ip, const char* mask, const char* gw);

int32_t SetNetWorkStart();
int32_t SetNetWorkStop();
int32_t MAIN_SetNetWork_start();
int32_t MAIN_SetNetWork_Stop();

// How addresses reach the interface; the device uses the interface control calls. Unit tests
// replace them so that nothing touches the interfaces of the machine they run on.
struct NET_APPLY_OPS_S {
  int32_t (*pfnSetIp)(const NET_CONFIG_S* block, const char* ip);
  int32_t (*pfnSetMask)(const NET_CONFIG_S* block, const char* mask);
  int32_t (*pfnSetGateway)(const NET_CONFIG_S* block, const char* gateway);
  void (*pfnMulticastRoute)(const char* ifname);
  void (*pfnSleepMs)(int32_t ms);
};
// nullptr restores the interface control calls.
void Net_SetApplyOps(const NET_APPLY_OPS_S* ops);

// One pass of the network worker (without its 20 ms sleep): serves the waiting change.
void SetNetWork_Pass(NET_SERVER_ATTR_S* server);

// Lease handed over by the DHCP client: addresses in network byte order.
struct NET_DHCP_LEASE_S {
  uint32_t u32Ip;
  uint32_t u32Mask;
  uint32_t u32Gateway;
};
enum : int32_t { NET_DHCP_EVENT_BOUND = 1 };
// DHCP client notification: applies an obtained address to the interface and the block, after
// the checks of a static address, whole or not at all. 0, or -1 when the lease was refused or
// could not be applied (the addresses in use are kept).
int32_t MAIN_Dhcpclient_Proc(int32_t event, const NET_DHCP_LEASE_S* lease);
