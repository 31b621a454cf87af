// Controller link (see ctrl_link.h).
#include "relay/ctrl_link.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/liveness.h"
#include "core/records.h"
#include "core/thread_name.h"

namespace {

std::atomic<int32_t> s_run{0};
std::thread s_thread;

bool Running() { return s_run.load() != 0 && g_bRun.load() != 0; }

// Sleeps in 100 ms steps, checking in, while the link runs.
void Pause(const MAIN_LivenessScope& live, int32_t ms) {
  // Each step checks in and then sleeps 100 ms, and the loop checks Running() each time, so Stop
  // is noticed within about 100 ms; 5000 ms is 50 steps, and a value that is not a multiple of 100
  // rounds up (150 gives 2 steps).
  for (int32_t t = 0; t < ms && Running(); t += 100) {
    live.CheckIn();
    usleep(100 * 1000);
  }
}

// The outer loop reads the address and connects. The inner loop sends the registration every 30 s
// until the address changes, a send fails or the link stops. `local` is the address in use and
// `cur` is the latest one read.
void Body(CTRL_LINK_ADDR_PFN getCtrlIp, uint32_t port) {
  MAIN_SetThreadName("CtrlLinkClient");
  MAIN_LivenessScope live("ControllerTCPClient", 10000);
  char local[32] = {};
  char cur[32] = {};
  // Seeding `local` with a known address means the first pass does not report an address change.
  if (getCtrlIp(cur) == 0) std::memcpy(local, cur, sizeof local);
  while (Running()) {
    live.CheckIn();
    // When there is no address yet, or it is empty, the loop retries every 5 s without connecting.
    if (getCtrlIp(cur) != 0 || cur[0] == '\0') {
      Pause(live, 5000);
      continue;
    }
    if (std::strcmp(cur, local) != 0) {
      std::memcpy(local, cur, sizeof local);
      std::printf("[%s]control ip change 1\n", "Main_ContorllerTCPClient_Thread");
    }
    // Every failure here is negative (-1, -2 or a negated socket error), so the single `fd < 0`
    // test covers them all.
    const int32_t fd = connect_to_host(local, port);
    live.CheckIn();
    if (fd < 0) {
      Pause(live, 5000);
      continue;
    }
    while (Running()) {
      // A changed address breaks out of the inner loop, so the old socket is closed and the outer
      // loop connects to the new one.
      if (getCtrlIp(cur) == 0 && cur[0] != '\0' && std::strcmp(cur, local) != 0) {
        std::memcpy(local, cur, sizeof local);
        std::printf("[%s]control ip change 2\n", "Main_ContorllerTCPClient_Thread");
        break;
      }
      // The one extra zeroed byte keeps the id terminated even when the configured field uses its
      // full size.
      char id[sizeof g_stConfigAttr.stDevAttr.azDeviceId + 1] = {};
      std::memcpy(id, g_stConfigAttr.stDevAttr.azDeviceId, sizeof g_stConfigAttr.stDevAttr.azDeviceId);
      char msg[1024] = {};
      const std::string text = Ctrl_RegistrationText(id);
      // snprintf cuts the text at 1023 bytes, so the message never overflows `msg`.
      std::snprintf(msg, sizeof msg, "%s", text.c_str());
      const int32_t ret = Tcp_Send(fd, msg, static_cast<uint32_t>(std::strlen(msg)));
      if (ret < 0) {
        std::printf("[%s]tcp write socket_fd %d fail!%d\n", "Main_ContorllerTCPClient_Thread", fd, ret);
        break;
      }
      // The 30 s wait is 300 steps of 100 ms, with liveness check-ins throughout.
      Pause(live, 30000);
    }
    // This is reached after a send failure, an address change or a stop, so every socket is
    // closed.
    close(fd);
  }
}

}  // namespace

// A null id gives an empty "mac" value, and a failed print gives an empty string.
std::string Ctrl_RegistrationText(const char* deviceId) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "mac", deviceId == nullptr ? "" : deviceId);
  char* p = cJSON_PrintUnformatted(o);
  std::string s = p == nullptr ? "" : p;
  cJSON_free(p);
  cJSON_Delete(o);
  return s;
}

int32_t connect_to_host(const char* hostip, uint32_t port) {
  std::printf("hostip %s prot %d\n", hostip, static_cast<int>(port));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton accepts only a numeric IPv4 address; anything else returns -1 before any socket
  // exists.
  if (hostip == nullptr || inet_pton(AF_INET, hostip, &a.sin_addr) != 1) {
    std::printf("[%s,%d]err error connecting %s\n", __func__, __LINE__, hostip == nullptr ? "" : hostip);
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::printf("[%s,%d]err Error on create TCP socket %d\n", __func__, __LINE__, fd);
    return fd;
  }
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    std::printf("[%s,%d]err setsockopt TCP_NODELAY\n", "SetNodelay", __LINE__);
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    std::printf("[%s,%d]err setsockopt SO_KEEPALIVE\n", "SetKeepalive", __LINE__);
  // Keepalive probes start after 5 s of idle time, 5 s apart, with one probe allowed. Failures of
  // these three calls are ignored.
  int idle = 5, intvl = 5, cnt = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  // The socket is made non-blocking so the connect can be limited to a 2 s poll instead of the
  // kernel's own timeout.
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0) {
    std::printf("[%s,%d]err fcntl GET failed (%s)\n", "_nonblock_fd", __LINE__, std::strerror(errno));
    close(fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    std::printf("[%s,%d]err fcntl SET failed (%s)\n", "_nonblock_fd", __LINE__, std::strerror(errno));
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINPROGRESS) {
    std::printf("[%s,%d]err error connecting %s\n", __func__, __LINE__, std::strerror(errno));
    close(fd);
    return -1;
  }
  // An EINTR from poll is retried up to five times, each time restarting the full 2 s wait; a
  // sixth interruption returns -1.
  for (int interrupted = 0;; ++interrupted) {
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, 2000);
    if (r < 0 && errno == EINTR && interrupted < 5) {
      std::printf("[%s,%d]err EINTR?\n", __func__, __LINE__);
      continue;
    }
    if (r < 0) {
      std::printf("[%s,%d]err Error connecting %s\n", __func__, __LINE__, std::strerror(errno));
      close(fd);
      return -1;
    }
    if (r == 0) {
      std::printf("[%s,%d]err Timeout in select()\n", __func__, __LINE__);
      close(fd);
      return -2;
    }
    break;
  }
  // SO_ERROR reports how the pending connect ended; a refused connect, for example, returns the
  // negated ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    std::printf("[%s,%d]err Error in getsockopt() %s\n", __func__, __LINE__, std::strerror(errno));
    close(fd);
    return -1;
  }
  if (err != 0) {
    std::printf("[%s,%d]err Error in delayed connection() %s\n", __func__, __LINE__, std::strerror(err));
    close(fd);
    return -err;
  }
  return fd;
}

// Each round waits up to 1 s for the socket to accept data and then sends the rest; a partial send
// only advances `done`. MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE. A
// length of 0 returns 0 at once.
int32_t safe_write(int fd, const void* data, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < length) {
    int tries = 0;
    for (;;) {
      pollfd pf{fd, POLLOUT, 0};
      const int r = poll(&pf, 1, 1000);
      if (r > 0) break;
      if (r < 0 && errno == EINTR && tries++ < 5) {
        std::printf("%s: ret %d errno %d EINTR %d\n", "fd_wait_writeable", r, errno, EINTR);
        continue;
      }
      return -1;
    }
    int again = 0;
    for (;;) {
      const ssize_t n = send(fd, p + done, length - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        break;
      }
      // EAGAIN goes back to waiting for writability and EINTR retries the send; `again` counts
      // both within one round, and the sixth returns -1.
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && again++ < 5) {
        std::printf("%s: n %d errno %d EAGAIN %d EINTR %d\n", "write_timedwait", static_cast<int>(n), errno, EAGAIN, EINTR);
        if (errno == EAGAIN) break;  // wait for writability again
        continue;
      }
      return -1;
    }
  }
  return static_cast<int32_t>(length);
}

int32_t Tcp_Send(int fd, const void* data, uint32_t length) { return safe_write(fd, data, length); }

int32_t MAIN_ContorllerTcpClient_Start(CTRL_LINK_ADDR_PFN pfnCtrlIp, uint32_t port) {
  std::printf("%s: start\n", "MAIN_ContorllerTcpClient_Start");
  if (pfnCtrlIp == nullptr) return -1;
  // exchange makes a second Start while running return 0 without starting another thread.
  if (s_run.exchange(1) != 0) return 0;
  try {
    // A port of 0 selects CTRL_LINK_PORT.
    s_thread = std::thread(Body, pfnCtrlIp, port == 0 ? CTRL_LINK_PORT : port);
  } catch (const std::system_error& e) {
    // The flag is reset so a later Start can try again.
    s_run.store(0);
    std::printf("%s: pthread_create err! s32Ret=%#x\n", "MAIN_ContorllerTcpClient_Start", e.code().value());
    return e.code().value();
  }
  return 0;
}

void MAIN_ContorllerTcpClient_Stop() {
  // The join returns once the thread sees the cleared flag, which may take the rest of a pending
  // connect or send wait.
  s_run.store(0);
  if (s_thread.joinable()) s_thread.join();
}
