#include "net/dhcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/daemon_pipe.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "panel/led.h"
#include "platform/board_root.h"
#include "platform/fd_io.h"

namespace {

constexpr const char* kReplyPipe = "/customer/fifodeamonwr";
constexpr const char* kLeaseFile = "/etc/network.conf";
constexpr const char* kResolvConf = "/etc/resolv.conf";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The reply pipe, opened without blocking for reading and writing: it never reports
// end-of-file while the daemon comes and goes, and poll wakes only for data.
bool OpenReplyPipe(DHCP_CLIENT_S* ctx) {
  if (ctx->replyFd >= 0) return true;
  ctx->replyFd = ::open(platform::BoardPath(kReplyPipe).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return ctx->replyFd >= 0;
}

// Drops replies of earlier exchanges that nobody waited for.
void DrainReplies(int fd) {
  char buf[512];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// The status of the first "ss udhcpc return <n>" in `text` (the fourth blank-separated word),
// or nullopt-like false.
bool ReplyStatus(const std::string& text, int32_t* status) {
  const auto at = text.find("ss udhcpc return");
  if (at == std::string::npos) return false;
  const char* p = text.c_str() + at + std::strlen("ss udhcpc return");
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  if (end == p || errno != 0) return false;
  *status = static_cast<int32_t>(v);
  return true;
}

// Reads the carrier into g_net_connect; returns the carrier, or -1 when it cannot be read.
int32_t ReadLink(DHCP_CLIENT_S* ctx) {
  int32_t carrier = 0;
  if (NetDevCarrier(ctx->azEthName, &carrier) != 0) return -1;
  g_net_connect.store(carrier);
  return carrier;
}

// The address after "TAG:" at the start of a line of `text`, in network byte order.
bool LeaseValue(std::string_view text, std::string_view tag, uint32_t* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, tag.size()) == tag) {
      std::string value(line.substr(tag.size()));
      while (!value.empty() && value.back() == ' ') value.pop_back();
      in_addr a{};
      if (inet_pton(AF_INET, value.c_str(), &a) != 1) return false;
      *out = a.s_addr;
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

// The lease file's identity (device, inode, size, change time); all zero when it is missing.
void LeaseFileId(uint64_t id[4]) {
  struct stat st {};
  if (::stat(platform::BoardPath(kLeaseFile).c_str(), &st) != 0) {
    for (int i = 0; i < 4; ++i) id[i] = 0;
    return;
  }
  id[0] = st.st_dev;
  id[1] = st.st_ino;
  id[2] = static_cast<uint64_t>(st.st_size);
  id[3] = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

// The name servers of the lease for the board's resolver; false when the file could not be
// written.
bool WriteResolvConf(uint32_t dns0, uint32_t dns1) {
  std::string text;
  std::string shown;
  char addr[32];
  for (uint32_t d : {dns0, dns1}) {
    if (d == 0) continue;
    MAIN_Net_TranCharAddress(d, addr);
    text += "nameserver " + std::string(addr) + "\n";
    shown += " " + std::string(addr);
  }
  if (!platform::WriteFileAtomic(platform::BoardPath(kResolvConf), text)) {
    MAIN_LOG("[%s]: %s not written: %s\n", kResolvConf, std::strerror(errno));
    return false;
  }
  MAIN_LOG("[%s]: name servers:%s\n", shown.empty() ? " none" : shown.c_str());
  return true;
}

// Reads the lease file and takes the lease: other addresses than the last ones taken are
// handed to the callback (which may refuse them: they are then forgotten, so the next lease
// is tried again), and other name servers are written for the resolver. False when the file
// is missing or unusable.
bool TakeLease(DHCP_CLIENT_S* ctx) {
  LeaseFileId(ctx->au64LeaseFile);
  DHCP_LEASE_S l{};
  if (Dhcpclient_GetDhcpIp(&l) != 0) return false;
  if (l.u32Ip != ctx->au32Lease[0].load() || l.u32Mask != ctx->au32Lease[1].load() ||
      l.u32Gateway != ctx->au32Lease[2].load()) {
    ctx->au32Lease[0].store(l.u32Ip);
    ctx->au32Lease[1].store(l.u32Mask);
    ctx->au32Lease[2].store(l.u32Gateway);
    if (ctx->pfnCallback != nullptr && ctx->pfnCallback(NET_DHCP_EVENT_BOUND, &l, ctx->pUser) < 0) {
      for (int i = 0; i < 3; ++i) ctx->au32Lease[i].store(0);
      return true;  // the name servers of a refused lease are not taken either
    }
  }
  if ((l.u32Dns0 != ctx->au32Lease[3].load() || l.u32Dns1 != ctx->au32Lease[4].load()) &&
      WriteResolvConf(l.u32Dns0, l.u32Dns1)) {
    ctx->au32Lease[3].store(l.u32Dns0);
    ctx->au32Lease[4].store(l.u32Dns1);
  }
  return true;
}

// Whether the lease file was replaced or changed since it was last read.
bool LeaseFileChanged(const DHCP_CLIENT_S* ctx) {
  uint64_t id[4];
  LeaseFileId(id);
  if (id[1] == 0) return false;  // none: a new exchange is starting
  for (int i = 0; i < 4; ++i) {
    if (id[i] != ctx->au64LeaseFile[i]) return true;
  }
  return false;
}

int32_t CallMainProc(int32_t event, const DHCP_LEASE_S* lease, void* /*user*/) {
  const NET_DHCP_LEASE_S l{lease->u32Ip, lease->u32Mask, lease->u32Gateway};
  return MAIN_Dhcpclient_Proc(event, &l);
}

void DhcpThreadProc(DHCP_CLIENT_S* ctx) {
  MAIN_SetThreadName("DhcpThreadProc");
  MAIN_LOG("[%s]: %s: 1\n", __func__);
  // Neither pipe is waited for: the request pipe is opened per message, the reply pipe here
  // (and again before each exchange while the daemon has not made it yet).
  if (!OpenReplyPipe(ctx)) MAIN_LOG("[%s]: %s: %s not there yet\n", __func__, kReplyPipe);
  MAIN_LOG("[%s]: %s: 2\n", __func__);
  MAIN_LOG("[%s]: %s: 3\n", __func__);
  // Every pass and every step of a wait for the daemon is well inside the deadline.
  const MAIN_LivenessScope live("DhcpThreadProc", 5000);
  ctx->s32LivenessId.store(live.Id());
  while (ctx->bRun.load() != 0 && g_bRun.load() != 0) {
    live.CheckIn();
    const int32_t ms = Dhcpclient_Pass(ctx);
    // Sleeps in short steps so that a stop is seen soon.
    for (int32_t left = ms; left > 0 && ctx->bRun.load() != 0; left -= 50) usleep(static_cast<useconds_t>(std::min(left, 50)) * 1000);
  }
  ctx->s32LivenessId.store(-1);
}

}  // namespace

DHCP_CLIENT_S* Dhcpclient_Init(const char* ifname) {
  if (ifname == nullptr || EthNameValid(ifname) < 0) return nullptr;
  // Contexts live for the life of the process.
  static std::mutex mutex;
  static std::list<DHCP_CLIENT_S> contexts;
  DHCP_CLIENT_S* ctx;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ctx = &contexts.emplace_back();
  }
  std::snprintf(ctx->azEthName, sizeof ctx->azEthName, "%s", ifname);
  return ctx;
}

int32_t Dhcpclient_Switch(DHCP_CLIENT_S* ctx, int32_t on) {
  if (ctx == nullptr) return -1;
  const int32_t state = ctx->s32State.load();
  if (state < DHCP_STATE_OFF || state > DHCP_STATE_BOUND) return -1;
  on = on != 0 ? 1 : 0;
  if (on != ctx->bEnable.load()) {
    ctx->s32State.store(on ? DHCP_STATE_WAIT_LINK : DHCP_STATE_OFF);
    ctx->bEnable.store(on);
    for (auto& v : ctx->au32Lease) v.store(0);
  }
  return 0;
}

int32_t Dhcpclient_Attach(DHCP_CLIENT_S* ctx, DHCP_CALLBACK_F callback, void* user) {
  if (ctx == nullptr) return -1;
  ctx->pfnCallback = callback;
  ctx->pUser = user;
  return 0;
}

int32_t Dhcpclient_Start(DHCP_CLIENT_S* ctx) {
  if (ctx == nullptr) return -1;
  if (ctx->thread.joinable()) return 0;
  ctx->bRun.store(1);
  try {
    ctx->thread = std::thread(DhcpThreadProc, ctx);
  } catch (const std::system_error& e) {
    ctx->bRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return -1;
  }
  return 0;
}

int32_t Dhcpclient_Stop(DHCP_CLIENT_S* ctx) {
  if (ctx == nullptr) return -1;
  ctx->bRun.store(0);
  if (ctx->thread.joinable()) ctx->thread.join();
  if (ctx->replyFd >= 0) ::close(ctx->replyFd);
  ctx->replyFd = -1;
  return 0;
}

int32_t Dhcpclient_Run(DHCP_CLIENT_S* ctx) {
  if (ctx == nullptr) return -1;
  char id[32] = {};
  if (GetHostID(ctx->azEthName, id) != 0) {
    ctx->s32DaemonStatus.store(0);
    return -1;
  }
  if (!OpenReplyPipe(ctx)) {  // the daemon has not made its pipes yet
    ctx->s32DaemonStatus.store(0);
    return -2;
  }
  DrainReplies(ctx->replyFd);
  // The lease of an earlier exchange must never be taken for this one.
  ::unlink(platform::BoardPath(kLeaseFile).c_str());
  char msg[64];
  std::snprintf(msg, sizeof msg, "ss udhcpc start %s!", id);
  const bool sent = MAIN_DaemonPipe_Send(msg);
  MAIN_LOG("[%s]: %s: 1\n", __func__);
  MAIN_LOG("[%s]: %s: 2\n", __func__);
  if (!sent) {
    ctx->s32DaemonStatus.store(0);
    return -2;
  }
  // The answer is waited for with a time-out, in steps that keep the link state current; a
  // lost link ends the wait (the exchange runs again when the link is back).
  std::string reply;
  int32_t status = 0;
  bool answered = false;
  const int64_t until = NowMs() + ctx->s32ReplyWaitMs;
  while (!answered && NowMs() < until && ctx->bRun.load() != 0 && ctx->bEnable.load() != 0) {
    MAIN_Liveness_CheckIn(ctx->s32LivenessId.load());
    pollfd p{ctx->replyFd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      const ssize_t n = ::read(ctx->replyFd, buf, sizeof buf);
      if (n > 0 && reply.size() < 2047) reply.append(buf, static_cast<size_t>(n));
      answered = ReplyStatus(reply, &status);
    }
    if (!answered && ReadLink(ctx) == 0) break;
  }
  MAIN_LOG("[%s]: %s: 3,%s\n", __func__, reply.c_str());
  if (!answered) {
    ctx->s32DaemonStatus.store(0);
    return -1;
  }
  ctx->s32DaemonStatus.store(status);
  ctx->s64DaemonTimeMs.store(NowMs());
  MAIN_LOG("[%s]: %s: r %d\n", __func__, status);
  // Only status 0 means a lease was written.
  return status == 0 ? 0 : -1;
}

int32_t Dhcpclient_Exit() {
  MAIN_DaemonPipe_Send("ss udhcpc stop!");
  return 0;
}

int32_t Dhcpclient_GetDhcpIp(DHCP_LEASE_S* lease) {
  if (lease == nullptr) return -1;
  FILE* fp = std::fopen(platform::BoardPath(kLeaseFile).c_str(), "r");
  if (fp == nullptr) return -1;
  char buf[513];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
  std::fclose(fp);
  const std::string_view text(buf, n);
  if (text.find("true") == std::string_view::npos) return -1;
  DHCP_LEASE_S l{};
  if (!LeaseValue(text, "IP:", &l.u32Ip) || !LeaseValue(text, "NETMASK:", &l.u32Mask)) return -1;
  LeaseValue(text, "GATEWAY:", &l.u32Gateway);
  LeaseValue(text, "DNS0:", &l.u32Dns0);
  LeaseValue(text, "DNS1:", &l.u32Dns1);
  if (((l.u32Ip ^ l.u32Gateway) & l.u32Mask) != 0 || l.u32Gateway == 0 || l.u32Gateway == 0xffffffffu) {
    MAIN_LOG("[%s]: DHCPD: Get IP NetMask GateWay Error!\n");
    return -1;
  }
  *lease = l;
  return 0;
}

int32_t Dhcpclient_setip(DHCP_CLIENT_S* ctx, uint32_t value) {
  if (ctx == nullptr) return -1;
  ctx->au32Lease[0].store(value);
  return 0;
}

int32_t Dhcpclient_setmask(DHCP_CLIENT_S* ctx, uint32_t value) {
  if (ctx == nullptr) return -1;
  ctx->au32Lease[1].store(value);
  return 0;
}

int32_t Dhcpclient_setgw(DHCP_CLIENT_S* ctx, uint32_t value) {
  if (ctx == nullptr) return -1;
  ctx->au32Lease[2].store(value);
  return 0;
}

int32_t Dhcpclient_Pass(DHCP_CLIENT_S* ctx) {
  if (ctx->bEnable.load() == 0) {
    if (ReadLink(ctx) < 0) return 10;
    ctx->s32State.store(DHCP_STATE_WAIT_LINK);
    return 200;
  }
  switch (ctx->s32State.load()) {
    case DHCP_STATE_OBTAINING: {
      MAIN_DaemonPipe_Send("ss udhcpc stop!");
      usleep(10 * 1000);
      const int32_t run = Dhcpclient_Run(ctx);
      if (run == -2) return 1000;  // no daemon listening yet
      if (run != 0 || !TakeLease(ctx)) return 100;
      // Switched off while the exchange ran: stay off.
      if (ctx->bEnable.load() != 0) ctx->s32State.store(DHCP_STATE_BOUND);
      return 50;
    }
    case DHCP_STATE_BOUND: {
      const int32_t c = ReadLink(ctx);
      if (c == 1) {
        // udhcpc keeps the lease and rewrites the file at each renewal or new lease.
        if (LeaseFileChanged(ctx)) TakeLease(ctx);
        return 250;
      }
      if (c == 0) ctx->s32State.store(DHCP_STATE_WAIT_LINK);
      return 0;
    }
    case DHCP_STATE_WAIT_LINK: {
      const int32_t c = ReadLink(ctx);
      if (c == 1) {
        ctx->s32State.store(DHCP_STATE_OBTAINING);
        return 50;
      }
      return 100;
    }
    default: {
      const int32_t c = ReadLink(ctx);
      if (c == 0) {
        ctx->s32State.store(DHCP_STATE_WAIT_LINK);
        return 0;
      }
      return 50;
    }
  }
}

int32_t MAIN_Dhcpclient_Start(NET_DHCP_ATTR_S* block) {
  if (block == nullptr) return -1;
  if (block->bStart != 0) return 0;
  DHCP_CLIENT_S* ctx = Dhcpclient_Init(block->azEthName);
  if (ctx == nullptr) {
    MAIN_LOG("[%s]: Dhcpclient_Init failed!\n");
    return -1;
  }
  int32_t ret = Dhcpclient_Switch(ctx, block->enDHCP);
  if (ret != 0) {
    MAIN_LOG("[%s]: Dhcpclient_Switch failed with %#x!\n", ret);
    return -1;
  }
  ret = Dhcpclient_Attach(ctx, CallMainProc, block);
  if (ret != 0) {
    MAIN_LOG("[%s]: Dhcpclient_Attach failed with %#x!\n", ret);
    return -1;
  }
  ret = Dhcpclient_Start(ctx);
  if (ret != 0) {
    MAIN_LOG("[%s]: Dhcpclient_Start failed with %#x!\n", ret);
    return -1;
  }
  block->pHandle = ctx;
  MAIN_Word(block->bStart).store(1);
  return 0;
}

int32_t MAIN_Dhcpclient_Switch(NET_DHCP_ATTR_S* block, int32_t on) {
  if (block == nullptr || block->bStart == 0) return -1;
  const int32_t ret = Dhcpclient_Switch(block->pHandle, on);
  if (ret != 0) {
    MAIN_LOG("[%s]: Dhcpclient_Switch failed with %#x!\n", ret);
    return -1;
  }
  MAIN_Word(block->enDHCP).store(on);
  return 0;
}

int32_t MAIN_Dhcpclient_Mode(NET_DHCP_ATTR_S* block) {
  if (block == nullptr || MAIN_Word(block->bStart).load() == 0) return 0;
  return MAIN_Word(block->enDHCP).load() == 1 ? 1 : 0;
}
