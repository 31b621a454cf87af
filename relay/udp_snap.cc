// UDP snapshot service (see udp_snap.h).
#include "relay/udp_snap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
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

constexpr std::string_view kRequest = "ss get snap!";
std::atomic<int32_t> s_run{0};
std::thread s_thread;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the picture through one descriptor: the writer renames a new file into place, so the
// bytes come from one version of the picture. -1 when it cannot be opened.
int32_t ReadPicture(std::vector<uint8_t>* out) {
  const int fd = open(platform::BoardPath("/tmp/snap.jpg").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  out->resize(UDP_SNAP_FILE_MAX);
  size_t got = 0;
  while (got < UDP_SNAP_FILE_MAX) {
    const ssize_t n = read(fd, out->data() + got, UDP_SNAP_FILE_MAX - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(got);
  return static_cast<int32_t>(got);
}

void ServerBody(int sock) {
  MAIN_SetThreadName("UDPServer");
  MAIN_LivenessScope live("UDPServer", 5000);
  AES_KEY_S key;
  Aes_LoadKeyFile("/etc/snapkey", &key);
  std::vector<uint8_t> last;  // the last reply, sent again while a new picture is published
  std::vector<uint8_t> pic;
  uint8_t buf[UDP_SNAP_RECV_MAX + 1];
  while (g_bRun.load() != 0 && s_run.load() != 0) {
    live.CheckIn();
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(sock, buf, UDP_SNAP_RECV_MAX, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0 || !Snap_IsRequest(buf, static_cast<uint32_t>(n))) continue;
    std::unique_lock<std::mutex> lock(snap_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (g_snap_file.load() == 1 && !last.empty()) {
        sendto(sock, last.data(), last.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      } else {
        last.clear();
      }
      continue;
    }
    const int32_t got = ReadPicture(&pic);
    lock.unlock();
    if (got < 0) continue;
    if (got <= static_cast<int32_t>(UDP_SNAP_ENC_HEAD)) {
      MAIN_LOG("[%s]: fread ret %d too small!!!\n", got);
      continue;
    }
    std::vector<uint8_t> reply = Snap_BuildReply(key, pic.data(), static_cast<uint32_t>(got));
    if (reply.empty()) continue;
    if (reply.size() > UDP_SNAP_DGRAM_MAX) {
      MAIN_LOG("[%s]: snapshot of %d bytes does not fit one datagram, not sent\n", got);
      continue;
    }
    last = reply;
    sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
  close(sock);
}

}  // namespace

bool Snap_IsRequest(const uint8_t* data, uint32_t len) {
  if (data == nullptr) return false;
  const std::string_view v(reinterpret_cast<const char*>(data), len);
  return v.find(kRequest) != std::string_view::npos;
}

std::vector<uint8_t> Snap_BuildReply(const AES_KEY_S& key, const uint8_t* pic, uint32_t len) {
  if (pic == nullptr || len <= UDP_SNAP_ENC_HEAD) return {};
  const uint32_t e = Aes_PaddedLen(UDP_SNAP_ENC_HEAD);
  std::vector<uint8_t> reply(12 + e + (len - UDP_SNAP_ENC_HEAD));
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

int32_t MAIN_UDPServer_Start(uint32_t port) {
  if (port == 0) port = UDP_SNAP_PORT;
  MAIN_LOG("[%s]: %s: start\n", "MAIN_UDPServer_Start");
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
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
    s_thread = std::thread(ServerBody, sock);
  } catch (const std::system_error& e) {
    s_run.store(0);
    MAIN_LOG("[%s]: %s: pthread_create err! s32Ret=%#x\n", "MAIN_UDPServer_Start", e.code().value());
    close(sock);
    return e.code().value();
  }
  return 0;
}

void MAIN_UDPServer_Stop() {
  s_run.store(0);
  if (s_thread.joinable()) s_thread.join();
}
