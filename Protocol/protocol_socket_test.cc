// The endpoint socket: ports shared between endpoints on one host, and a failed step that
// prints its caller's own text and leaves nothing open.
#include "Protocol/protocol_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Reads back the port the socket is bound to, converted to host byte order; the result of
// getsockname is not checked.
uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
// descriptor, so only the difference between two counts taken the same way means anything.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

TEST(ProtocolSocket, EndpointsOnOneHostShareAPortAndReceiveOnIt) {
  const PROTOCOL_UDP_TEXTS_S texts{};
  // Port 0 leaves the choice of port to the system; the second open then asks for that same port.
  const int first = Protocol_OpenUdpSocket(0, nullptr, texts);
  ASSERT_GE(first, 0);
  const uint16_t port = PortOf(first);
  const int second = Protocol_OpenUdpSocket(port, nullptr, texts);
  ASSERT_GE(second, 0) << "a second endpoint binds the same port";
  EXPECT_EQ(PortOf(second), port);

  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  // Both endpoints are polled because the kernel decides which socket sharing the port gets the
  // datagram.
  pollfd pf[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  ASSERT_GT(poll(pf, 2, 5000), 0) << "the datagram reaches an endpoint on the port";
  char buf[8] = {};
  // Reads from whichever endpoint poll reported readable.
  EXPECT_EQ(recv(pf[0].revents & POLLIN ? first : second, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "ping");
  close(sender);
  close(first);
  close(second);
}

TEST(ProtocolSocket, FailedBindPrintsTheCallersTextAndClosesTheSocket) {
  // A socket that does not allow sharing holds the port.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The zeroed address binds to any address and lets the system pick the port; this socket does
  // not allow sharing, so a later bind to the port fails.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const uint16_t port = PortOf(holder);

  PROTOCOL_UDP_TEXTS_S texts{};
  texts.bindErr = "bind ADDR failed";
  // Counted before the call so that the descriptors the test holds itself appear in both counts
  // alike.
  const int before = OpenFds();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Protocol_OpenUdpSocket(port, "239.255.255.250", texts), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind starting at position 0 checks a prefix: the message must begin with the caller's text
  // followed by ": ".
  EXPECT_EQ(err.rfind("bind ADDR failed: ", 0), 0u) << err;
  EXPECT_EQ(OpenFds(), before) << "the half-made socket is closed";
  close(holder);
}

}  // namespace
