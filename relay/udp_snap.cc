// UDP snapshot service (see udp_snap.h).
#include "relay/udp_snap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "media/media.h"
#include "platform/board_root.h"

namespace {

// Looked for anywhere inside the datagram, not matched as the whole datagram.
constexpr std::string_view kRequest = "ss get snap!";
// Cleared by MAIN_UDPServer_Stop; the loop also ends when g_bRun is cleared.
std::atomic<int32_t> s_run{0};
std::thread s_thread;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The interface's IPv4 address and mask (network order), read again at most once a second.
class Subnet {
 public:
  explicit Subnet(std::string ifname) : ifname_(std::move(ifname)) {}
  // readMs_ starts at -1, so the first call always reads. Address and mask are zeroed before the
  // ioctls, so a failed address read leaves addr_ 0, and Snap_OnSubnet then refuses every sender
  // until the next read a second later.
  bool Contains(uint32_t sender, int64_t nowMs) {
    if (readMs_ < 0 || nowMs - readMs_ >= 1000) {
      readMs_ = nowMs;
      addr_ = mask_ = 0;
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname_.c_str());
        if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
          addr_ = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr;
          if (ioctl(fd, SIOCGIFNETMASK, &ifr) == 0) {
            mask_ = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_netmask)->sin_addr.s_addr;
          }
        }
        close(fd);
      }
    }
    return Snap_OnSubnet(sender, addr_, mask_);
  }

 private:
  std::string ifname_;
  int64_t readMs_ = -1;
  uint32_t addr_ = 0;
  uint32_t mask_ = 0;
};

// Writes v least significant byte first.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the picture through one descriptor: the writer renames a new file into place, so the
// bytes come from one version of the picture. -1 when it cannot be opened.
int32_t ReadPicture(std::vector<uint8_t>* out) {
  const int fd = open(platform::BoardPath("/tmp/snap.jpg").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Sized to the maximum and shrunk to what was read. A file longer than 262144 bytes yields only
  // its first 262144 bytes.
  out->resize(UDP_SNAP_FILE_MAX);
  size_t got = 0;
  while (got < UDP_SNAP_FILE_MAX) {
    const ssize_t n = read(fd, out->data() + got, UDP_SNAP_FILE_MAX - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error stops the loop; the bytes read so far are kept.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(got);
  return static_cast<int32_t>(got);
}

// Owns `sock` and closes it when the loop ends.
void ServerBody(int sock, std::string ifname) {
  MAIN_SetThreadName("UDPServer");
  MAIN_LivenessScope live("UDPServer", 5000);
  AES_KEY_S key;
  Aes_LoadKeyFile("/etc/snapkey", &key);
  std::vector<uint8_t> last;  // the last reply, sent again while a new picture is published
  std::vector<uint8_t> pic;
  uint8_t buf[UDP_SNAP_RECV_MAX + 1];
  Subnet subnet(std::move(ifname));
  SnapRateLimit limit;
  uint64_t refused = 0;
  int64_t refusedLogMs = 0;
  while (g_bRun.load() != 0 && s_run.load() != 0) {
    live.CheckIn();
    pollfd p{sock, POLLIN, 0};
    // The 1 s poll timeout lets the stop flags and the liveness check-in be visited at least once
    // a second while no requests arrive.
    if (poll(&p, 1, 1000) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(sock, buf, UDP_SNAP_RECV_MAX, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0 || !Snap_IsRequest(buf, static_cast<uint32_t>(n))) continue;
    // The sender's address is only claimed: answer hosts of the device's own network, and
    // never more than the budgets, so that the service cannot be turned on anyone.
    const int64_t now = NowMs();
    // Counts refusals and logs at most once every 10 s, reporting how many were refused since the
    // previous log.
    auto refuse = [&] {
      ++refused;
      if (now - refusedLogMs >= 10000) {
        MAIN_LOG("[%s]: %d snapshot requests not answered (off the subnet or over the rate)\n",
                 static_cast<int>(refused));
        refusedLogMs = now;
        refused = 0;
      }
    };
    // charge=false only checks the budgets. A request that ends without a reply, because no
    // picture was read, spends no token.
    if (from.sin_family != AF_INET || from.sin_port == 0 || !subnet.Contains(from.sin_addr.s_addr, now) ||
        !limit.Allow(from.sin_addr.s_addr, now, false)) {
      refuse();
      continue;
    }
    // Only replies are charged to the budgets (a request that finds no picture costs nothing).
    auto reply = [&](const std::vector<uint8_t>& r) {
      // Charges both buckets. `now` is unchanged since the check above, so the refill adds nothing
      // here.
      if (!limit.Allow(from.sin_addr.s_addr, now)) {
        refuse();
        return;
      }
      sendto(sock, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    };
    // Does not wait for the snapshot writer. While the writer holds the mutex, the previous reply
    // is resent if g_snap_file is 1; otherwise the cached reply is discarded.
    std::unique_lock<std::mutex> lock(snap_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (g_snap_file.load() == 1 && !last.empty()) {
        reply(last);
      } else {
        last.clear();
      }
      continue;
    }
    const int32_t got = ReadPicture(&pic);
    // Unlocked right after the read, so encryption and sending happen without holding snap_mutex.
    lock.unlock();
    if (got < 0) continue;
    // A picture of 128 bytes or fewer has nothing beyond the encrypted head, and Snap_BuildReply
    // would return empty.
    if (got <= static_cast<int32_t>(UDP_SNAP_ENC_HEAD)) {
      MAIN_LOG("[%s]: fread ret %d too small!!!\n", got);
      continue;
    }
    std::vector<uint8_t> built = Snap_BuildReply(key, pic.data(), static_cast<uint32_t>(got));
    if (built.empty()) continue;
    // 65507 is the largest IPv4 UDP payload. With E = 144 the reply is N + 28 bytes, so pictures
    // above 65479 bytes are never sent.
    if (built.size() > UDP_SNAP_DGRAM_MAX) {
      MAIN_LOG("[%s]: snapshot of %d bytes does not fit one datagram, not sent\n", got);
      continue;
    }
    // Cached even if the charged Allow below refuses it, so the next request while the writer is
    // busy can still reuse it.
    last = std::move(built);
    reply(last);
  }
  close(sock);
}

}  // namespace

bool Snap_OnSubnet(uint32_t sender, uint32_t addr, uint32_t mask) {
  const uint32_t s = ntohl(sender), a = ntohl(addr), m = ntohl(mask);
  if (a == 0 || m == 0xFFFFFFFFu) return false;
  if ((s & m) != (a & m)) return false;
  const uint32_t host = s & ~m;
  return host != 0 && host != ~m;
}

void SnapRateLimit::Refill(Bucket* b, int64_t nowMs, double perS, double burst) {
  // Adds elapsed ms × perS / 1000, capped at burst: 500 ms at 2 per second adds one token. lastMs
  // < 0 (the overall bucket's first use) only records the time, and a clock that has not advanced
  // adds nothing.
  if (b->lastMs >= 0 && nowMs > b->lastMs) b->tokens = std::min(burst, b->tokens + (nowMs - b->lastMs) * perS / 1000.0);
  b->lastMs = nowMs;
}

// A new sender starts with a full burst of 4 tokens. When 64 senders are tracked, the one with the
// smallest lastMs is overwritten. A reply needs at least one token in both the sender's bucket and
// the overall bucket, so a single sender gets 4 at once and then one every 500 ms. Even a refused
// check refreshes the sender's lastMs.
bool SnapRateLimit::Allow(uint32_t sender, int64_t nowMs, bool charge) {
  auto it = std::find_if(senders_.begin(), senders_.end(), [&](const Bucket& b) { return b.sender == sender; });
  if (it == senders_.end()) {
    if (senders_.size() >= UDP_SNAP_SENDERS) {
      // The sender heard longest ago gives its entry up (a full bucket for the newcomer).
      it = std::min_element(senders_.begin(), senders_.end(),
                            [](const Bucket& x, const Bucket& y) { return x.lastMs < y.lastMs; });
      *it = Bucket{sender, UDP_SNAP_SENDER_BURST, nowMs};
    } else {
      senders_.push_back(Bucket{sender, UDP_SNAP_SENDER_BURST, nowMs});
      it = senders_.end() - 1;
    }
  }
  Refill(&*it, nowMs, UDP_SNAP_SENDER_PER_S, UDP_SNAP_SENDER_BURST);
  Refill(&total_, nowMs, UDP_SNAP_TOTAL_PER_S, UDP_SNAP_TOTAL_BURST);
  if (it->tokens < 1.0 || total_.tokens < 1.0) return false;
  if (!charge) return true;
  it->tokens -= 1.0;
  total_.tokens -= 1.0;
  return true;
}

bool Snap_IsRequest(const uint8_t* data, uint32_t len) {
  // A null pointer is never a request. A zero length finds nothing and returns false as well.
  if (data == nullptr) return false;
  const std::string_view v(reinterpret_cast<const char*>(data), len);
  return v.find(kRequest) != std::string_view::npos;
}

// For N = 1000 and E = 144 the reply is 12 + 144 + 872 = 1028 bytes. The field at offset 4 is 144
// and the one at offset 8 is 1028.
std::vector<uint8_t> Snap_BuildReply(const AES_KEY_S& key, const uint8_t* pic, uint32_t len) {
  if (pic == nullptr || len <= UDP_SNAP_ENC_HEAD) return {};
  const uint32_t e = Aes_PaddedLen(UDP_SNAP_ENC_HEAD);
  std::vector<uint8_t> reply(12 + e + (len - UDP_SNAP_ENC_HEAD));
  // Encrypts the picture's first 128 bytes into the E bytes after the 12-byte header.
  const int32_t enc = aes_128_cbc_enc(key, reply.data() + 12, e, pic, UDP_SNAP_ENC_HEAD);
  if (enc < 0) {
    MAIN_LOG("[%s]: [%s]aes_enc_len %d,enc fail!\n", "Main_UDPServer_Thread", enc);
    return {};
  }
  const uint8_t mark[4] = {0x00, 0x00, 0xFE, 0xFE};
  std::memcpy(reply.data(), mark, 4);
  PutLe32(reply.data() + 4, e);
  PutLe32(reply.data() + 8, static_cast<uint32_t>(reply.size()));
  std::memcpy(reply.data() + 12 + e, pic + UDP_SNAP_ENC_HEAD, len - UDP_SNAP_ENC_HEAD);
  return reply;
}

int32_t MAIN_UDPServer_Start(uint32_t port, const char* ifname) {
  if (port == 0) port = UDP_SNAP_PORT;
  MAIN_LOG("[%s]: %s: start\n", "MAIN_UDPServer_Start");
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR is set before bind. A failure to create the socket or set the option returns -1
  // with nothing left open.
  if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    MAIN_LOG("[%s]: [%s]err setsockopt SO_REUSEADDR\n", "Main_UDPServer_Thread");
    if (sock >= 0) close(sock);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    MAIN_LOG("[%s]: bind,%s\n", std::strerror(errno));
    close(sock);
    return -1;
  }
  MAIN_LOG("[%s]: UDPServer port:%d\n", static_cast<int>(port));
  s_run.store(1);
  try {
    // A null ifname falls back to "eth0". The thread takes ownership of sock, which is closed here
    // only if the thread cannot be created.
    s_thread = std::thread(ServerBody, sock, std::string(ifname != nullptr ? ifname : "eth0"));
  } catch (const std::system_error& e) {
    s_run.store(0);
    MAIN_LOG("[%s]: %s: pthread_create err! s32Ret=%#x\n", "MAIN_UDPServer_Start", e.code().value());
    close(sock);
    // std::thread reports a creation failure as std::system_error; its error code becomes the
    // return value.
    return e.code().value();
  }
  return 0;
}

// The thread notices the cleared flag within one poll timeout (1 s), closes the socket and is
// joined.
void MAIN_UDPServer_Stop() {
  s_run.store(0);
  if (s_thread.joinable()) s_thread.join();
}
