// Control protocol server object, socket and receive thread "protocolServer".
#include "Protocol/protocol_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <cjson/cJSON.h>

#include "Protocol/protocol_cmd.h"
#include "Protocol/protocol_socket.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "upgrade/upgrade_flow.h"

// Set to 1 by the receive thread when it answers a discovery request that carried "ctrl"; nothing
// in this file sets it back to 0.
std::atomic<int32_t> g_from_ctrl{0};

namespace {

// Guards g_azCtrlip: Protocol_SetCtrlIp writes it and Protocol_GetCtrlIp copies it while holding
// this lock, so a reader never sees a half-written address.
std::mutex s_ctrlMutex;
char g_azCtrlip[32] = {};

bool IsDottedIpv4(const char* text) {
  in_addr a{};
  return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

// Opens, binds and joins the server socket. The socket, or -1.
int OpenServerSocket(const PROTOCOL_SERVER_S& s) {
  // The log and error texts handed to Protocol_OpenUdpSocket, which opens the socket on the
  // server's port and group.
  PROTOCOL_UDP_TEXTS_S texts{};
  texts.socketErr = "socket()";
  texts.reuseErr = "Setting SO_REUSEADDR error";
  texts.bindErr = "bind ADDR failed";
  texts.rcvbufErr = "Setting SO_REUSEADDR error";
  texts.loopLog = "[%s]: setsockopt broadcaset error!!!\n";
  texts.loopErr = "Setting IP_MULTICAST_LOOP error:";
  texts.joinLog = "[%s]: setsockopt IP_ADD_MEMBERSHIP error!!!\n";
  texts.joinErr = "add IP_ADD_MEMBERSHIP error:";
  return Protocol_OpenUdpSocket(s.s32Port, s.azGroupIP, texts);
}

// Waits up to 1 s for the socket to become readable; false on time-out, error or stop.
bool WaitReadable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{1, 0};
  return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

// Each pass checks in with the watchdog, then either retries opening the socket or waits up to 1 s
// for one datagram, handles it and sends the answer; the loop ends when g_bRun drops or the state
// leaves RUNNING.
void ServerThread(PROTOCOL_SERVER_S* s) {
  MAIN_SetThreadName("protocolServer");
  // Seen by the watchdog: one pass takes at most the 1 s wait and one request (an EDID copy
  // waits 1 s for the decoder). A firmware write on this thread checks in by itself.
  const MAIN_LivenessScope live("protocolServer", 5000);
  Image_SetLivenessId(live.Id());
  // Allocated once for the life of the thread and reused for every datagram.
  auto received = std::make_unique<char[]>(PROTOCOL_BUF_LEN);
  auto answer = std::make_unique<PROTOCOL_ANSWER_S>();
  auto encoded = std::make_unique<char[]>(PROTOCOL_BUF_LEN);

  // Answers routed to the group go to the next port: with port 8002 they are sent to the group on
  // 8003.
  sockaddr_in group{};
  group.sin_family = AF_INET;
  inet_pton(AF_INET, s->azGroupIP, &group.sin_addr);
  group.sin_port = htons(static_cast<uint16_t>(s->s32Port + 1));

  bool loggedWait = false;
  while (g_bRun.load() != 0 && s->s32State.load() == PROTOCOL_STATE_RUNNING) {
    live.CheckIn();
    int fd = s->s32Sock.load();
    if (fd < 0) {
      // Until eth0 has an address (DHCP or a cable not yet there) the group cannot be joined:
      // try again every second rather than leave the device without its control protocol.
      char ip[32] = {};
      if (getEthHostIP(s->azEthName, ip) == 0) {
        Protocol_Copy(s->azEthIP, ip);
        fd = OpenServerSocket(*s);
        if (fd >= 0) {
          s->s32Sock.store(fd);
          MAIN_LOG("[%s]: protocol server on %s:%d\n", s->azEthIP, s->s32Port);
          // Goes straight to the next pass, which checks in and starts waiting on the new socket.
          continue;
        }
      }
      // Logs the wait only once per thread, not every second.
      if (!loggedWait) {
        MAIN_LOG("[%s]: protocol server waits for %s\n", s->azEthName);
        loggedWait = true;
      }
      sleep(1);
      continue;
    }

    // Cleared before each wait so no bytes of an earlier, longer datagram stay behind the new one.
    std::memset(received.get(), 0, PROTOCOL_BUF_LEN);
    if (!WaitReadable(fd)) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Reads at most PROTOCOL_MAX_DATAGRAM bytes; with UDP the rest of a longer datagram is
    // discarded.
    const ssize_t n = recvfrom(fd, received.get(), PROTOCOL_MAX_DATAGRAM, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
    if (n < 0) {
      // Interrupted or empty reads are retried without a log; other errors are logged and the loop
      // goes on.
      if (errno == EINTR || errno == EAGAIN) continue;
      MAIN_LOG("[%s]: recvfrom err!\n");
      perror("recvfrom ");
      continue;
    }
    protocol_server_handle(s, received.get(), static_cast<std::size_t>(n), answer.get());
    if (answer->enRoute == PROTOCOL_ROUTE::NONE) continue;
    // Only a discovery request carrying "ctrl" records its sender as the controller.
    if (answer->bFromCtrl != 0) {
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      g_from_ctrl.store(1);
      Protocol_SetCtrlIp(ip);
    }
    // A result of 0 or less means the encoded frame does not fit in PROTOCOL_BUF_LEN bytes.
    const int32_t len = Protocol_FrameEncode(std::string_view(answer->azText, static_cast<std::size_t>(answer->s32Length)),
                                             encoded.get(), PROTOCOL_BUF_LEN);
    if (len <= 0) {
      MAIN_LOG("[%s]: answer of %d bytes does not fit, dropped\n", answer->s32Length);
      continue;
    }
    const sockaddr_in& to = answer->enRoute == PROTOCOL_ROUTE::GROUP ? group : from;
    if (sendto(fd, encoded.get(), static_cast<std::size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
      MAIN_LOG("[%s]: sendto err!\n");
      perror("sendto ");
    }
  }
}

}  // namespace

// A text that is not an IPv4 address is ignored and the previous address is kept; the copy is made
// only when the address changed.
void Protocol_SetCtrlIp(const char* ip) {
  if (!IsDottedIpv4(ip)) return;
  std::lock_guard<std::mutex> lock(s_ctrlMutex);
  if (std::strcmp(g_azCtrlip, ip) != 0) Protocol_Copy(g_azCtrlip, ip);
}

// The lock is held only for the raw copy; terminating and checking the copy happen outside it.
int32_t Protocol_GetCtrlIp(char* out) {
  char copy[32];
  {
    std::lock_guard<std::mutex> lock(s_ctrlMutex);
    std::memcpy(copy, g_azCtrlip, sizeof copy);
  }
  copy[sizeof copy - 1] = '\0';
  Protocol_Copy(out, 32, copy);
  return IsDottedIpv4(copy) ? 0 : -1;
}

// The answer is reset first so that every early return leaves route NONE and an empty text.
void protocol_server_handle(PROTOCOL_SERVER_S* s, const char* data, std::size_t length, PROTOCOL_ANSWER_S* answer) {
  answer->enRoute = PROTOCOL_ROUTE::NONE;
  answer->s32Length = 0;
  answer->bFromCtrl = 0;
  answer->azText[0] = '\0';
  if (length > PROTOCOL_MAX_DATAGRAM) length = PROTOCOL_MAX_DATAGRAM;
  if (!Protocol_StartAccepted(data, length)) return;
  // The decoded request: at most 3/4 of the datagram plus one group, and a terminator.
  uint8_t decoded[PROTOCOL_BUF_LEN];
  // A result of 0 or less means the datagram did not decode; no answer is given.
  const int32_t n = Protocol_FrameDecode(data, length, decoded, sizeof decoded);
  if (n <= 0) return;
  const char* text = reinterpret_cast<const char*>(decoded);
  PROTOCOL_ROUTE route = PROTOCOL_ROUTE::NONE;
  int32_t fromCtrl = 0;
  const int32_t len = protocol_server_dispatch(s, text, static_cast<std::size_t>(n), answer->azText,
                                               sizeof answer->azText, &route, &fromCtrl);
  if (len <= 0 || route == PROTOCOL_ROUTE::NONE) {
    answer->azText[0] = '\0';
    return;
  }
  answer->s32Length = len;
  answer->enRoute = route;
  answer->bFromCtrl = fromCtrl;
}

int32_t protocol_server_init(PROTOCOL_SERVER_S** handle, const char* ethName, const char* groupIp, int32_t port) {
  if (handle == nullptr || ethName == nullptr || groupIp == nullptr) return -1;
  in_addr g{};
  if (inet_pton(AF_INET, groupIp, &g) != 1 || !IN_MULTICAST(ntohl(g.s_addr))) return -1;
  auto s = std::make_unique<PROTOCOL_SERVER_S>();
  Protocol_Copy(s->azEthName, ethName);
  Protocol_Copy(s->azGroupIP, groupIp);
  s->s32Port = port;
  // An interface without an address yet is not a failure: the receive thread waits for one.
  if (getEthHostIP(ethName, s->azEthIP) != 0) s->azEthIP[0] = '\0';
  s->s32State.store(PROTOCOL_STATE_INIT);
  *handle = s.release();
  return 0;
}

// Copies the whole table; pUser is taken from the table itself.
int32_t protocol_server_attach(PROTOCOL_SERVER_S* s, PROTOCOL_SERVER_OPS_S ops) {
  if (s == nullptr) return -1;
  s->stOps = ops;
  s->pUser = ops.pUser;
  return 0;
}

int32_t protocol_server_start(PROTOCOL_SERVER_S* s) {
  if (s == nullptr) return -1;
  // The state word itself serialises start and stop (no lock is held across bind or the
  // thread start): a start claims the object by moving it to "starting".
  int32_t state = s->s32State.load();
  if (state == PROTOCOL_STATE_RUNNING) return 0;
  // Only INIT or STOPPED can move to STARTING. If the compare-exchange fails, `state` holds the
  // current value, so a start that another thread already finished still returns 0.
  if ((state != PROTOCOL_STATE_INIT && state != PROTOCOL_STATE_STOPPED) ||
      !s->s32State.compare_exchange_strong(state, PROTOCOL_STATE_STARTING)) {
    if (state == PROTOCOL_STATE_RUNNING) return 0;
    MAIN_LOG("[%s]: server state(%d) err!\n", state);
    return -1;
  }
  int fd = -1;
  // Without an interface address fd stays -1 and the receive thread opens the socket once an
  // address appears.
  if (s->azEthIP[0] == '\0' && getEthHostIP(s->azEthName, s->azEthIP) != 0) s->azEthIP[0] = '\0';
  if (s->azEthIP[0] != '\0') {
    fd = OpenServerSocket(*s);
    if (fd < 0) {
      // Puts back the state the object had before this start, so a later start can try again.
      s->s32State.store(state);
      return -1;
    }
    MAIN_LOG("[%s]: protocol server on %s:%d\n", s->azEthIP, s->s32Port);
  }
  s->s32Sock.store(fd);
  // RUNNING is stored before the thread starts because the thread's loop exits at once in any
  // other state.
  s->s32State.store(PROTOCOL_STATE_RUNNING);
  try {
    s->tThread = std::thread(ServerThread, s);
  } catch (const std::system_error& e) {
    MAIN_LOG("[%s]: pthread_create err! ret=%#x\n", e.code().value());
    s->s32Sock.store(-1);
    if (fd >= 0) close(fd);
    // After a failed thread start the object goes back to INIT, whatever state it was started
    // from.
    s->s32State.store(PROTOCOL_STATE_INIT);
    return e.code().value();
  }
  return 0;
}

int32_t protocol_server_stop(PROTOCOL_SERVER_S* s) {
  if (s == nullptr) return -1;
  int32_t state = s->s32State.load();
  if (state == PROTOCOL_STATE_STOPPED) return 0;
  // Only RUNNING can be stopped; a start still in STARTING makes this return -1.
  if (state != PROTOCOL_STATE_RUNNING || !s->s32State.compare_exchange_strong(state, PROTOCOL_STATE_STOPPED)) {
    if (state == PROTOCOL_STATE_STOPPED) return 0;
    MAIN_LOG("[%s]: server state(%d) err!\n", state);
    return -1;
  }
  // Joined before the socket is taken, because the thread may have opened and stored a socket up
  // to its last pass; exchanging it with -1 hands it to this call alone.
  if (s->tThread.joinable()) s->tThread.join();
  const int fd = s->s32Sock.exchange(-1);
  if (fd >= 0) {
    ip_mreq mreq{};
    inet_pton(AF_INET, s->azGroupIP, &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
      MAIN_LOG("[%s]: setsockopt IP_DROP_MEMBERSHIP error!!!\n");
      perror("add IP_DROP_MEMBERSHIP error");
    }
    close(fd);
  }
  return 0;
}

int32_t protocol_server_detach(PROTOCOL_SERVER_S* s) {
  if (s == nullptr) return -1;
  // Clears every slot, so dispatch finds no operations until the next attach.
  s->stOps = PROTOCOL_SERVER_OPS_S{};
  s->pUser = nullptr;
  return 0;
}

int32_t protocol_server_deinit(PROTOCOL_SERVER_S* s) {
  if (s == nullptr) return -1;
  const int32_t state = s->s32State.load();
  // A running or starting server is refused, so its thread has been joined by protocol_server_stop
  // before the object is deleted.
  if (state != PROTOCOL_STATE_INIT && state != PROTOCOL_STATE_STOPPED) {
    MAIN_LOG("[%s]: server state(%d) err!\n", state);
    return -1;
  }
  delete s;
  return 0;
}
