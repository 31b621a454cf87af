/*
 * Opens a UDP socket in a fixed order: create it, allow address reuse, bind it to the port, and
 * for a group also set the receive buffer, turn off loopback and join the group. Each failing step
 * goes through Fail, which prints that step's texts, closes the descriptor and yields -1.
 */
#include "Protocol/protocol_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "core/log.h"

namespace {

// Closes the half-made socket after the step's texts; always -1.
int Fail(int fd, const char* log, const char* err) {
  if (log != nullptr) MAIN_LOG(log);
  if (err != nullptr) perror(err);
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

int Protocol_OpenUdpSocket(int32_t port, const char* groupIp, const PROTOCOL_UDP_TEXTS_S& texts) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // When socket() itself fails there is no descriptor, so Fail only prints.
  if (fd < 0) return Fail(fd, nullptr, texts.socketErr);
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return Fail(fd, nullptr, texts.reuseErr);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) return Fail(fd, nullptr, texts.bindErr);
  // Without a group, the bound socket is returned as it is.
  if (groupIp == nullptr) return fd;

  const int rcvbuf = 65536;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) < 0) return Fail(fd, nullptr, texts.rcvbufErr);
  const unsigned char loop = 0;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0)
    return Fail(fd, texts.loopLog, texts.loopErr);
  ip_mreq mreq{};
  inet_pton(AF_INET, groupIp, &mreq.imr_multiaddr);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
    return Fail(fd, texts.joinLog, texts.joinErr);
  return fd;
}
