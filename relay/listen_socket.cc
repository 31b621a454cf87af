/*
 * Creates the non-blocking IPv4 TCP listener on every local address. Option failures are only
 * logged or ignored, while a bind or listen failure closes the socket and returns -1.
 */
#include "relay/listen_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

int Relay_ListenOn(uint32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    MAIN_LOG("[%s]: [%s,%d]err setsockopt SO_REUSEADDR\n", __func__, __LINE__);
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    MAIN_LOG("[%s]: [%s,%d]err setsockopt TCP_NODELAY\n", __func__, __LINE__);
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    MAIN_LOG("[%s]: [%s,%d]err setsockopt SO_KEEPALIVE\n", __func__, __LINE__);
  // Probes start after 5 s of silence and repeat every 5 s, and one unanswered probe drops the
  // peer, so a vanished peer is noticed after about 10 s.
  int idle = 5, intvl = 5, cnt = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Only the low 16 bits of port are used: 70000 becomes 4464.
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    MAIN_LOG("[%s]: [%s,%d]err Error on bind %s", __func__, __LINE__, std::strerror(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, 1024) != 0) {
    MAIN_LOG("[%s]: [%s,%d]err error listen %s", __func__, __LINE__, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}
