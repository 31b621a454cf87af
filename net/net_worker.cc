// Start-up addressing of eth0, the network worker "SetNetWorkProc" that serves the web
// interface's requests, and addresses obtained by DHCP.
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "librtsp/src/main_rtspserver.h"
#include "net/dhcp_client.h"
#include "config/default_ip.h"
#include "net/net_addr.h"

namespace {

// The change mailbox: one waiting request with its ticket, the ticket the worker serves, and
// the outcomes of the last requests (served, replaced or withdrawn) for their requesters.
std::mutex s_changeMutex;
std::condition_variable s_changeDone;
NET_CHANGE_REQ_S s_change{};
bool s_changePending = false;
uint32_t s_changeTicket = 0;   // ticket of the waiting request
uint32_t s_lastTicket = 0;     // the last ticket given
uint32_t s_servingTicket = 0;  // taken by the worker, outcome not yet known
bool s_servingWhole = false;
// Outcomes of whole requests only: their requesters wait, one request each, so an outcome is
// not overwritten before its requester reads it.
struct Outcome {
  uint32_t ticket;
  int32_t result;
};
std::array<Outcome, 16> s_outcomes{};

// Records a ticket's outcome; called with s_changeMutex held.
void FinishLocked(uint32_t ticket, bool whole, int32_t result) {
  if (whole) s_outcomes[ticket % s_outcomes.size()] = Outcome{ticket, result};
  s_changeDone.notify_all();
}

constexpr useconds_t kWorkerPeriodUs = 20 * 1000;
constexpr std::chrono::milliseconds kWaitSlice{250};  // a waiter checks in at least this often
constexpr const char* kDefaultMask = "255.255.0.0";
constexpr const char* kDefaultGateway = "169.254.100.1";

void SleepMs(int32_t ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

const NET_APPLY_OPS_S kInterfaceOps = {NetSetLocalIp, NetSetLocalNetMask, NetSetGateWay,
                                       MAIN_Net_AddMulticastRoute, SleepMs};
std::atomic<const NET_APPLY_OPS_S*> s_ops{&kInterfaceOps};

std::thread s_worker;
std::atomic<int32_t> s_workerRun{0};

struct AddrTriple {
  char ip[32];
  char mask[32];
  char gw[32];
};

AddrTriple Triple(const char* ip, const char* mask, const char* gw) {
  AddrTriple t;
  MAIN_CopyString(t.ip, ip);
  MAIN_CopyString(t.mask, mask);
  MAIN_CopyString(t.gw, gw);
  return t;
}

// The addresses in use, as the network block describes them (read and written whole, under
// the record lock of its text fields).
AddrTriple BlockAddrs(const NET_CONFIG_S& c) {
  AddrTriple t;
  std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
  MAIN_CopyString(t.ip, c.azHostIP);
  MAIN_CopyString(t.mask, c.azNetmask);
  MAIN_CopyString(t.gw, c.azGateway);
  return t;
}

void NoteInBlock(NET_CONFIG_S& c, const AddrTriple& t) {
  MAIN_CONFIG_SetString(c.azHostIP, t.ip);
  MAIN_CONFIG_SetString(c.azNetmask, t.mask);
  MAIN_CONFIG_SetString(c.azGateway, t.gw);
}

// Applies address, netmask and gateway independently: a refused one does not stop the others.
void ApplyAddrs(const NET_APPLY_OPS_S& ops, const NET_CONFIG_S& c, const AddrTriple& t) {
  if (ops.pfnSetIp(&c, t.ip) != 0) MAIN_LOG("[%s]: set ip failed!\n");
  if (ops.pfnSetMask(&c, t.mask) != 0) MAIN_LOG("[%s]: set mask failed!\n");
  if (ops.pfnSetGateway(&c, t.gw) != 0) MAIN_LOG("[%s]: set gateway failed!\n");
}

// Applies address, netmask and gateway in this order, all or none: at the first step the
// interface refuses, `back` is applied again (each step tried) with the multicast route.
bool ApplyWholeOrBack(const NET_APPLY_OPS_S& ops, const NET_CONFIG_S& c, const AddrTriple& t,
                      const AddrTriple& back) {
  const char* failed = nullptr;
  if (ops.pfnSetIp(&c, t.ip) != 0) {
    failed = "[%s]: set ip failed!\n";
  } else if (ops.pfnSetMask(&c, t.mask) != 0) {
    failed = "[%s]: set mask failed!\n";
  } else if (ops.pfnSetGateway(&c, t.gw) != 0) {
    failed = "[%s]: set gateway failed!\n";
  }
  if (failed == nullptr) return true;
  MAIN_LOG(failed);
  ApplyAddrs(ops, c, back);
  ops.pfnMulticastRoute(c.azEthName);
  return false;
}

void StoreInRecord(const AddrTriple& t) {
  NET_ATTR_S& net = g_stConfigAttr.stNetAttr;
  MAIN_CONFIG_SetString(net.azIP, t.ip);
  MAIN_CONFIG_SetString(net.azMask, t.mask);
  MAIN_CONFIG_SetString(net.azGateway, t.gw);
}

void SetNetWorkProc() {
  MAIN_SetThreadName("SetNetWorkProc");
  MAIN_LOG("[%s]: [%s,%d]: start,1\n", __func__, __LINE__);
  while (s_workerRun.load() != 0 && g_bRun.load() != 0) {
    SetNetWork_Pass(&g_stMainServerAttr.stNetServer);
    usleep(kWorkerPeriodUs);
  }
}

}  // namespace

uint32_t Net_RequestChange(const NET_CHANGE_REQ_S& req) {
  std::lock_guard<std::mutex> lock(s_changeMutex);
  if (s_changePending) FinishLocked(s_changeTicket, s_change.bWhole != 0, NET_CHANGE_REPLACED);
  s_change = req;
  s_changePending = true;
  s_changeTicket = ++s_lastTicket;
  if (s_changeTicket == 0) s_changeTicket = ++s_lastTicket;  // 0 is no ticket
  return s_changeTicket;
}

void Net_CancelChange() {
  std::lock_guard<std::mutex> lock(s_changeMutex);
  if (!s_changePending || s_change.bWhole != 0) return;
  s_changePending = false;
  FinishLocked(s_changeTicket, false, NET_CHANGE_REPLACED);
}

bool Net_PeekChange(NET_CHANGE_REQ_S* out) {
  std::lock_guard<std::mutex> lock(s_changeMutex);
  if (s_changePending && out != nullptr) *out = s_change;
  return s_changePending;
}

namespace {
bool TakeChange(NET_CHANGE_REQ_S* out, uint32_t* ticket) {
  std::lock_guard<std::mutex> lock(s_changeMutex);
  if (!s_changePending) return false;
  *out = s_change;
  *ticket = s_changeTicket;
  s_servingTicket = s_changeTicket;
  s_servingWhole = s_change.bWhole != 0;
  s_changePending = false;
  return true;
}

void ChangeServed(uint32_t ticket, int32_t result) {
  std::lock_guard<std::mutex> lock(s_changeMutex);
  const bool whole = s_servingWhole;
  s_servingTicket = 0;
  FinishLocked(ticket, whole, result);
}
}  // namespace

bool Net_TakeChange(NET_CHANGE_REQ_S* out) {
  uint32_t ticket = 0;
  if (!TakeChange(out, &ticket)) return false;
  ChangeServed(ticket, NET_CHANGE_REPLACED);  // taken away without being served
  return true;
}

int32_t Net_WaitChange(uint32_t ticket, int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(s_changeMutex);
  auto finished = [ticket] { return !(s_changePending && s_changeTicket == ticket) && s_servingTicket != ticket; };
  // Waited in short slices: between them the caller's own watchdog entry checks in (the
  // control protocol's loop waits here longer than its deadline allows for one pass), outside
  // this lock.
  auto wait = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (finished()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      lock.unlock();
      MAIN_Liveness_CheckInOwn();
      lock.lock();
      s_changeDone.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, kWaitSlice), finished);
    }
  };
  if (!wait()) {
    if (s_changePending && s_changeTicket == ticket) {
      s_changePending = false;
      FinishLocked(ticket, true, NET_CHANGE_TIMEOUT);
      return NET_CHANGE_TIMEOUT;
    }
    // Being served: its outcome comes soon.
    if (!wait()) return NET_CHANGE_TIMEOUT;
  }
  const Outcome& o = s_outcomes[ticket % s_outcomes.size()];
  return o.ticket == ticket ? o.result : NET_CHANGE_REPLACED;
}

int32_t Net_SetHttpPort(int32_t port) {
  if (port < 1 || port > 65535) return -1;
  auto inUse = MAIN_Word(g_stMainServerAttr.stNetServer.stConifg.s32HttpPort);
  if (inUse.load() == port) return 0;
  inUse.store(port);
  MAIN_Store(g_stConfigAttr.stNetAttr.u32HttpPort, static_cast<uint32_t>(port));
  return 1;
}

void Net_NoteStaticAddrs(const char* ip, const char* mask, const char* gw) {
  NoteInBlock(g_stMainServerAttr.stNetServer.stConifg, Triple(ip, mask, gw));
}

void Net_SetApplyOps(const NET_APPLY_OPS_S* ops) { s_ops.store(ops != nullptr ? ops : &kInterfaceOps); }

int32_t MAIN_Netserver_DefConifg(NET_SERVER_ATTR_S* server) {
  if (server == nullptr) return -1;
  NET_CONFIG_S& c = server->stConifg;
  const NET_ATTR_S& net = g_stConfigAttr.stNetAttr;
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    MAIN_CopyString(c.azEthName, "eth0");
    MAIN_CopyString(c.azMac, g_stMainServerAttr.azMac);
    MAIN_CopyString(c.azHostIP, net.azIP);
    MAIN_CopyString(c.azNetmask, net.azMask);
    MAIN_CopyString(c.azGateway, net.azGateway);
    MAIN_CopyString(c.azAddr1, net.azGateway);
    MAIN_CopyString(c.azAddr2, net.azGateway);
  }
  c.s32HttpPort = static_cast<int32_t>(net.u32HttpPort);
  // The RTSP block starts cleared; the stream descriptors get their index, path and audio
  // enable; the DHCP block has no client yet, the mode of the settings and eth0. The
  // control-protocol endpoints and the web account record are filled by the components that
  // own them when they arrive.
  server->stDhcp.bStart = 0;
  server->stDhcp.pHandle = nullptr;
  server->stDhcp.enDHCP = net.enDHCP;
  MAIN_CopyString(server->stDhcp.azEthName, "eth0");
  server->stRtspServer = MAIN_RTSP_SERVER_S{};
  MAIN_RtspServer_DefConfig(&server->stMainStream, &server->stSubStream);
  MAIN_LOG("[%s]: g_stConfigAttr.stNetAttr.enDHCP=%d\n", net.enDHCP);
  MAIN_LOG("[%s]: pstNetServer->stConifg.azHostIP=%s\n", c.azHostIP);
  return 0;
}

int32_t MAIN_Net_Conifg(NET_SERVER_ATTR_S* server) {
  if (server == nullptr) return -1;
  const NET_CONFIG_S& c = server->stConifg;
  if (SetHostMac(c.azEthName, c.azMac) != 0) MAIN_LOG("[%s]: set mac failed!\n");
  const AddrTriple t = BlockAddrs(c);
  ApplyAddrs(*s_ops.load(), c, t);
  s_ops.load()->pfnMulticastRoute(c.azEthName);
  return 0;
}

namespace {

void ServeDhcp(const NET_APPLY_OPS_S& ops, NET_SERVER_ATTR_S* server) {
  NET_CONFIG_S& c = server->stConifg;
  auto enDHCP = MAIN_Word(g_stConfigAttr.stNetAttr.enDHCP);
  if (enDHCP.load() == 0) {
    // Leaving a static address: the link-local default first, until a lease arrives.
    ops.pfnSleepMs(200);
    char ip[32];
    getDefaultIp(ip, g_stMainServerAttr.azMac);
    const AddrTriple t = Triple(ip, kDefaultMask, kDefaultGateway);
    NoteInBlock(c, t);
    ApplyAddrs(ops, c, t);
    ops.pfnMulticastRoute(c.azEthName);
    StoreInRecord(t);
  }
  // The DHCP client takes over; without a running client the setting still follows the
  // request.
  if (MAIN_Dhcpclient_Switch(&server->stDhcp, 1) != 0) {
    MAIN_LOG("[%s]: MAIN_Dhcpclient_Switch failed with %#x!\n", -1);
    enDHCP.store(1);
  } else {
    enDHCP.store(MAIN_Word(server->stDhcp.enDHCP).load());
  }
}

// A static change from the web: each step is tried, the record follows the request.
void ServeStatic(const NET_APPLY_OPS_S& ops, NET_SERVER_ATTR_S* server, const NET_CHANGE_REQ_S& req) {
  NET_CONFIG_S& c = server->stConifg;
  Dhcpclient_Exit();
  const bool switched = MAIN_Dhcpclient_Switch(&server->stDhcp, 0) == 0;
  if (req.bSetIP == 1) {
    ops.pfnSleepMs(200);
    NoteInBlock(c, Triple(req.azIP, req.azMask, req.azGateway));
    ApplyAddrs(ops, c, BlockAddrs(c));
  }
  ops.pfnMulticastRoute(c.azEthName);
  MAIN_Word(g_stConfigAttr.stNetAttr.enDHCP).store(switched ? MAIN_Word(server->stDhcp.enDHCP).load() : 0);
  const AddrTriple t = BlockAddrs(c);
  StoreInRecord(t);
  // The client knows the static addresses, so that an identical later lease is not applied
  // again.
  if (switched) {
    in_addr a{};
    if (inet_pton(AF_INET, t.ip, &a) == 1) Dhcpclient_setip(server->stDhcp.pHandle, a.s_addr);
    if (inet_pton(AF_INET, t.mask, &a) == 1) Dhcpclient_setmask(server->stDhcp.pHandle, a.s_addr);
    if (inet_pton(AF_INET, t.gw, &a) == 1) Dhcpclient_setgw(server->stDhcp.pHandle, a.s_addr);
  }
}

// A static change applied whole (the control protocol): checked, the DHCP client switched off
// first, and on a refused step the previous addresses and the DHCP mode come back, nothing
// stored.
int32_t ServeWhole(const NET_APPLY_OPS_S& ops, NET_SERVER_ATTR_S* server, const NET_CHANGE_REQ_S& req) {
  NET_CONFIG_S& c = server->stConifg;
  if (checkIPMASKGW(req.azIP, req.azMask, req.azGateway) != 0) {
    MAIN_LOG("[%s]: net params refused: %s %s %s\n", req.azIP, req.azMask, req.azGateway);
    return NET_CHANGE_FAILED;
  }
  // What is in use, to put back when a step fails: the device stays reachable where it was.
  const AddrTriple old = BlockAddrs(c);
  const bool wasDhcp = MAIN_Word(g_stConfigAttr.stNetAttr.enDHCP).load() == 1;
  // A running DHCP client would replace the addresses: it is stopped and switched off first.
  Dhcpclient_Exit();
  if (MAIN_Dhcpclient_Switch(&server->stDhcp, 0) != 0) {
    MAIN_LOG("[%s]: MAIN_Dhcpclient_Switch failed with %#x!\n", -1);
    if (wasDhcp) ServeDhcp(ops, server);
    return NET_CHANGE_FAILED;
  }
  const AddrTriple t = Triple(req.azIP, req.azMask, req.azGateway);
  if (!ApplyWholeOrBack(ops, c, t, old)) {
    if (wasDhcp) ServeDhcp(ops, server);
    MAIN_LOG("[%s]: net params not applied, %s %s %s%s kept\n", old.ip, old.mask, old.gw, wasDhcp ? " by DHCP" : "");
    return NET_CHANGE_FAILED;
  }
  NoteInBlock(c, t);
  ops.pfnMulticastRoute(c.azEthName);
  StoreInRecord(t);
  MAIN_Word(g_stConfigAttr.stNetAttr.enDHCP).store(0);
  return NET_CHANGE_APPLIED;
}

}  // namespace

void SetNetWork_Pass(NET_SERVER_ATTR_S* server) {
  NET_CHANGE_REQ_S req;
  uint32_t ticket = 0;
  if (server == nullptr || !TakeChange(&req, &ticket)) return;
  const NET_APPLY_OPS_S& ops = *s_ops.load();
  int32_t result = NET_CHANGE_APPLIED;
  if (req.enDHCP == 1) {
    ServeDhcp(ops, server);
  } else if (req.bWhole != 0) {
    result = ServeWhole(ops, server, req);
  } else {
    ServeStatic(ops, server, req);
  }
  if (result == NET_CHANGE_APPLIED && MAIN_CONFIG_Update() != 0) MAIN_LOG("[%s]: MAIN_CONFIG_Update failed!\n");
  ChangeServed(ticket, result);
}

int32_t SetNetWorkStart() {
  if (s_worker.joinable()) return 0;
  s_workerRun.store(1);
  try {
    s_worker = std::thread(SetNetWorkProc);
  } catch (const std::system_error& e) {
    s_workerRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return -1;
  }
  return 0;
}

int32_t SetNetWorkStop() {
  s_workerRun.store(0);
  if (s_worker.joinable()) s_worker.join();
  return 0;
}

int32_t MAIN_SetNetWork_start() {
  const int32_t ret = SetNetWorkStart();
  if (ret != 0) {
    MAIN_LOG("[%s]: SetNetWorkStart failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t MAIN_SetNetWork_Stop() { return SetNetWorkStop(); }

int32_t MAIN_Dhcpclient_Proc(int32_t event, const NET_DHCP_LEASE_S* lease) {
  if (event != NET_DHCP_EVENT_BOUND || lease == nullptr) return 0;
  NET_CONFIG_S& c = g_stMainServerAttr.stNetServer.stConifg;
  AddrTriple t;
  MAIN_Net_TranCharAddress(lease->u32Ip, t.ip);
  MAIN_Net_TranCharAddress(lease->u32Mask, t.mask);
  MAIN_Net_TranCharAddress(lease->u32Gateway, t.gw);
  const AddrTriple cur = BlockAddrs(c);
  if (std::strcmp(cur.ip, t.ip) == 0 && std::strcmp(cur.mask, t.mask) == 0 && std::strcmp(cur.gw, t.gw) == 0) {
    return 0;
  }
  // A leased address passes the checks of a static one and is applied whole: a step the
  // interface refuses puts the addresses in use back, and the next lease is tried again.
  if (checkIPMASKGW(t.ip, t.mask, t.gw) != 0) {
    MAIN_LOG("[%s]: lease %s %s %s refused, %s %s %s kept\n", t.ip, t.mask, t.gw, cur.ip, cur.mask, cur.gw);
    return -1;
  }
  const NET_APPLY_OPS_S& ops = *s_ops.load();
  if (!ApplyWholeOrBack(ops, c, t, cur)) {
    MAIN_LOG("[%s]: lease not applied, %s %s %s kept\n", cur.ip, cur.mask, cur.gw);
    return -1;
  }
  ops.pfnMulticastRoute(c.azEthName);
  // Leased addresses describe the interface only; the stored settings stay as they are.
  NoteInBlock(c, t);
  MAIN_LOG("[%s]: lease %s %s %s applied\n", t.ip, t.mask, t.gw);
  return 0;
}
