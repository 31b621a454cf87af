// Relay loops against a device played by a socket pair: flow both ways, ownership, one
// connection per address, the client cap, stalled clients, takeover and device recovery.
#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The device: the relay's end of a socket pair; the test plays the far end.
int32_t g_devFd = -1;
int g_farFd = -1;
std::atomic<int> g_restarts{0};
std::atomic<int> g_failReads{0};
std::atomic<int> g_cbBytes{0};
std::atomic<int> g_dropped{0};   // calls of the output-drop hook

int32_t DevRead(SOIP2_SERVER_S* s, uint8_t* buf, uint32_t n) {
  if (g_failReads.load() > 0) {
    --g_failReads;
    errno = EIO;
    return -1;
  }
  const ssize_t r = recv(std::atomic_ref<int32_t>(*s->pFd).load(), buf, n, MSG_DONTWAIT);
  if (r < 0) return errno == EAGAIN ? 0 : -1;
  return static_cast<int32_t>(r);
}
int32_t DevWrite(SOIP2_SERVER_S* s, const uint8_t* d, uint32_t n) {
  const ssize_t r = send(std::atomic_ref<int32_t>(*s->pFd).load(), d, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r < 0) return errno == EAGAIN ? 0 : -1;
  return static_cast<int32_t>(r);
}
int32_t DevData(const uint8_t*, uint32_t n, int32_t) {
  g_cbBytes += static_cast<int>(n);
  return 0;
}
// Reopen: a fresh socket pair in place of the old one.
int32_t Reopen() {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  const int old = std::atomic_ref<int32_t>(g_devFd).exchange(sv[0]);
  const int oldFar = g_farFd;
  g_farFd = sv[1];
  close(old);
  close(oldFar);
  ++g_restarts;
  return 0;
}

bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A client from a chosen loopback address (127.0.0.x), so several count as several peers.
int Connect(uint32_t port, int host = 1) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000000U | static_cast<uint32_t>(host));
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads what arrives on fd within ms (stops early once `want` bytes are in).
std::string ReadFor(int fd, int ms, size_t want = SIZE_MAX) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool Closed(int fd, int ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (poll(&p, 1, 50) > 0) {
      char c[4096];
      const ssize_t n = recv(fd, c, sizeof c, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }
  return false;
}

void Put(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

class Soip2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    g_devFd = sv[0];
    g_farFd = sv[1];
    g_restarts = 0;
    g_failReads = 0;
    g_cbBytes = 0;
    g_dropped = 0;
    guest_.store(0);
    for (SOIP2_SERVER_S* s : {&host_, &takeover_}) {
      s->enTcpServerType = SOIP2_TYPE_UART;
      s->pFd = &g_devFd;
      s->pfnRead = DevRead;
      s->pfnWrite = DevWrite;
      s->pfnDropOutput = [](SOIP2_SERVER_S*) { ++g_dropped; };
      s->pbGuest = &guest_;
    }
    host_.pfnDeviceData = DevData;
    host_.pfnRestart = Reopen;
  }
  void TearDown() override {
    Soip2_Stop(&host_);
    Soip2_Stop(&takeover_);
    for (int fd : fds_) close(fd);
    close(g_devFd);
    close(g_farFd);
  }
  uint32_t StartHost() {
    EXPECT_EQ(Soip2_HostStart(&host_), 0);
    EXPECT_TRUE(WaitFor([&] { return host_.u32BoundPort.load() != 0; }));
    return host_.u32BoundPort.load();
  }
  uint32_t StartTakeover() {
    EXPECT_EQ(Soip2_GuestStart(&takeover_), 0);
    EXPECT_TRUE(WaitFor([&] { return takeover_.u32BoundPort.load() != 0; }));
    return takeover_.u32BoundPort.load();
  }
  int Client(uint32_t port, int host = 1) {
    const int fd = Connect(port, host);
    fds_.push_back(fd);
    return fd;
  }
  bool WaitClients(SOIP2_SERVER_S& s, int n) { return WaitFor([&] { return s.s32Clients.load() == n; }); }

  SOIP2_SERVER_S host_, takeover_;
  std::atomic<int32_t> guest_{0};
  std::vector<int> fds_;
};

TEST_F(Soip2Test, BytesFlowBothWaysAndTheOwnerHasTheDeviceForAFewSeconds) {
  const uint32_t port = StartHost();
  const int a = Client(port, 1);
  const int b = Client(port, 2);
  ASSERT_TRUE(WaitClients(host_, 2));
  // No owner: device output reaches everyone, and the command parser sees it first.
  Put(g_farFd, "hello");
  EXPECT_EQ(ReadFor(a, 2000, 5), "hello");
  EXPECT_EQ(ReadFor(b, 2000, 5), "hello");
  EXPECT_EQ(g_cbBytes.load(), 5);
  // A writes: it owns the device; B's input is dropped and B gets no output.
  Put(a, "x");
  EXPECT_EQ(ReadFor(g_farFd, 2000, 1), "x");
  Put(b, "y");
  Put(g_farFd, "only-a");
  EXPECT_EQ(ReadFor(a, 2000, 6), "only-a");
  EXPECT_EQ(ReadFor(b, 300), "");
  EXPECT_EQ(ReadFor(g_farFd, 300), "");
  // Within 2 to 3 s without input from A, output is broadcast again.
  const auto t0 = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        Put(g_farFd, "p");
        return ReadFor(b, 100) .find('p') != std::string::npos;
      },
      5000));
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(held, 1000);
  EXPECT_LE(held, 3600);
  Put(b, "z");
  EXPECT_EQ(ReadFor(g_farFd, 2000, 1), "z");
}

TEST_F(Soip2Test, OneConnectionPerAddressAndACapOnClients) {
  const uint32_t port = StartHost();
  const int first = Client(port, 1);
  ASSERT_TRUE(WaitClients(host_, 1));
  Client(port, 1);
  EXPECT_TRUE(Closed(first));
  for (int h = 2; h <= SOIP2_MAX_CLIENTS; ++h) Client(port, h);
  ASSERT_TRUE(WaitClients(host_, SOIP2_MAX_CLIENTS));
  const int extra = Client(port, SOIP2_MAX_CLIENTS + 1);
  EXPECT_TRUE(Closed(extra));
  EXPECT_EQ(host_.s32Clients.load(), SOIP2_MAX_CLIENTS);
  // Closed clients release their places: a new peer gets in again.
  close(fds_[1]);
  fds_[1] = -1;
  ASSERT_TRUE(WaitClients(host_, SOIP2_MAX_CLIENTS - 1));
  const int late = Client(port, SOIP2_MAX_CLIENTS + 2);
  ASSERT_TRUE(WaitClients(host_, SOIP2_MAX_CLIENTS));
  Put(g_farFd, "hi");
  EXPECT_EQ(ReadFor(late, 2000, 2), "hi");
}

// Silent clients cannot hold the table: a newcomer takes the place of the one that has been
// silent longest (once past the push-out time), and clients with no bytes either way expire.
TEST_F(Soip2Test, SilentClientsMakeRoomAndIdleOnesExpire) {
  host_.u32PushOutIdleMs = 60000;
  const uint32_t port = StartHost();
  std::vector<int> held;
  for (int h = 1; h <= SOIP2_MAX_CLIENTS; ++h) held.push_back(Client(port, h));
  ASSERT_TRUE(WaitClients(host_, SOIP2_MAX_CLIENTS));
  // Everyone is fresh: the newcomer is turned away.
  EXPECT_TRUE(Closed(Client(port, 100)));
  // The first one talks; the second has been silent longest of the rest and goes for a newcomer.
  Put(held[0], "t");
  EXPECT_EQ(ReadFor(g_farFd, 2000, 1), "t");
  host_.u32PushOutIdleMs = 0;
  const int late = Client(port, 101);
  EXPECT_TRUE(Closed(held[1]));
  EXPECT_FALSE(Closed(held[0], 300));
  ASSERT_TRUE(WaitClients(host_, SOIP2_MAX_CLIENTS));
  // The newcomer is served (once the talker's hold on the device's output has lapsed).
  EXPECT_TRUE(WaitFor([&] {
    Put(g_farFd, "w");
    return ReadFor(late, 100).find('w') != std::string::npos;
  }));
  // With no bytes either way for the idle time, clients are closed; one that keeps talking stays.
  host_.u32IdleMs = 400;
  ASSERT_TRUE(WaitFor(
      [&] {
        Put(held[0], "k");
        return host_.s32Clients.load() == 1;
      },
      8000));
  EXPECT_TRUE(Closed(late, 1000));
  EXPECT_FALSE(Closed(held[0], 200));
}

// A client that hangs up while its data waits for a slow device is seen at once: the device
// goes on without the rest of that data (the relay's owner and the takeover client alike).
TEST_F(Soip2Test, AHangUpIsSeenWithAFullDeviceQueueAndItsDataDropped) {
  const uint32_t port = StartHost();
  const uint32_t tport = StartTakeover();
  // A device that takes nothing more (a slow serial line): its buffer is full of earlier output.
  auto fillDevice = [] {
    const std::string fill(4096, 'f');
    while (send(g_devFd, fill.data(), fill.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  };
  auto drainDevice = [] {
    std::string got;
    for (std::string part; !(part = ReadFor(g_farFd, 300)).empty();) got += part;
    return got;
  };
  for (const bool takeover : {false, true}) {
    SCOPED_TRACE(takeover ? "takeover" : "relay");
    g_dropped = 0;
    fillDevice();
    const int sender = Client(takeover ? tport : port, takeover ? 3 : 2);
    SOIP2_SERVER_S& srv = takeover ? takeover_ : host_;
    ASSERT_TRUE(WaitClients(srv, 1));
    if (takeover) {
      ASSERT_TRUE(WaitFor([&] { return guest_.load() == 1; }));
    }
    // More than the device queue: the rest waits in the relay's socket buffer.
    Put(sender, std::string(4 * SOIP2_DEVICE_QUEUE, 'b'));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relay fills its queue
    close(sender);
    fds_.back() = -1;
    EXPECT_TRUE(WaitFor([&] { return srv.s32Clients.load() == 0; }, 2000)) << "the hang-up was not seen";
    EXPECT_EQ(g_dropped.load(), 1);
    if (takeover) {
      EXPECT_TRUE(WaitFor([&] { return guest_.load() == 0; }, 2000));
    }
    EXPECT_EQ(drainDevice().find('b'), std::string::npos) << "the departed client's data reached the device";
  }
  // The relay has the device again and serves a new client at once.
  const int next = Client(port, 4);
  ASSERT_TRUE(WaitClients(host_, 1));
  Put(next, "go");
  EXPECT_EQ(ReadFor(g_farFd, 2000, 2), "go");
}

TEST_F(Soip2Test, AStalledClientLosesOnlyItsOwnData) {
  const uint32_t port = StartHost();
  const int stalled = Client(port, 1);  // never reads
  const int reader = Client(port, 2);
  ASSERT_TRUE(WaitClients(host_, 2));
  // Far more than the stalled client's socket buffers and queue can hold. The device side is
  // never held up, and the reader gets every byte.
  const std::string chunk(4096, 'd');
  size_t got = 0;
  for (int i = 0; i < 192; ++i) {
    size_t off = 0;
    while (off < chunk.size()) {
      pollfd p{g_farFd, POLLOUT, 0};
      ASSERT_GT(poll(&p, 1, 3000), 0) << "the relay stopped reading the device";
      const ssize_t n = send(g_farFd, chunk.data() + off, chunk.size() - off, MSG_DONTWAIT);
      if (n > 0) off += static_cast<size_t>(n);
    }
    got += ReadFor(reader, 5000, (i + 1) * chunk.size() - got).size();
    ASSERT_EQ(got, (i + 1) * chunk.size());
  }
  // The client that takes nothing lost its own share; while output keeps coming its backlog
  // never runs dry, and it is closed after a second of that.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (host_.s32Clients.load() == 2 && Clock::now() < end) {
    send(g_farFd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    ReadFor(reader, 20);
  }
  EXPECT_EQ(host_.s32Clients.load(), 1);
  size_t stalledGot = 0;
  for (std::string part; !(part = ReadFor(stalled, 500)).empty();) stalledGot += part.size();
  EXPECT_LT(stalledGot, got);
  EXPECT_TRUE(Closed(stalled, 1000));
}

TEST_F(Soip2Test, TakeoverHasTheDeviceUntilItsNewestClientLeaves) {
  const uint32_t port = StartHost();
  const uint32_t tport = StartTakeover();
  const int relay = Client(port, 1);
  ASSERT_TRUE(WaitClients(host_, 1));
  const int older = Client(tport, 2);
  ASSERT_TRUE(WaitFor([&] { return guest_.load() == 1; }));
  const int newest = Client(tport, 3);
  ASSERT_TRUE(WaitClients(takeover_, 2));
  // Device output goes to the newest takeover client only; the relay neither reads nor writes.
  Put(g_farFd, "to-guest");
  EXPECT_EQ(ReadFor(newest, 2000, 8), "to-guest");
  EXPECT_EQ(ReadFor(relay, 300), "");
  EXPECT_EQ(ReadFor(older, 100), "");
  Put(relay, "blocked");
  Put(newest, "from-guest");
  EXPECT_EQ(ReadFor(g_farFd, 2000, 10), "from-guest");
  EXPECT_EQ(g_cbBytes.load(), 0);
  // An older takeover client leaving does not give the device back.
  close(older);
  fds_[1] = -1;
  ASSERT_TRUE(WaitClients(takeover_, 1));
  EXPECT_EQ(guest_.load(), 1);
  Put(g_farFd, "still");
  EXPECT_EQ(ReadFor(newest, 2000, 5), "still");
  // A reopen of the device during the takeover: the takeover loop follows the new descriptor.
  host_.bRestart.store(1);
  ASSERT_TRUE(WaitFor([] { return g_restarts.load() == 1; }));
  Put(g_farFd, "after-reopen");
  EXPECT_EQ(ReadFor(newest, 2000, 12), "after-reopen");
  // The newest leaving gives the device back to the relay within about a second.
  close(newest);
  fds_[2] = -1;
  ASSERT_TRUE(WaitFor([&] { return guest_.load() == 0; }));
  Put(g_farFd, "back");
  EXPECT_EQ(ReadFor(relay, 2000, 4), "back");
}

TEST_F(Soip2Test, DeviceErrorsAreRetriedEverySecond) {
  const uint32_t port = StartHost();
  const int c = Client(port, 1);
  ASSERT_TRUE(WaitClients(host_, 1));
  g_failReads = 1;
  const auto t0 = Clock::now();
  Put(g_farFd, "x");
  ASSERT_TRUE(WaitFor([] { return g_restarts.load() == 1; }, 5000));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 900);
  Put(g_farFd, "alive");
  EXPECT_EQ(ReadFor(c, 3000, 5), "alive");
}

TEST_F(Soip2Test, AClosedDeviceDropsClientDataInsteadOfHoldingClientsBack) {
  const uint32_t port = StartHost();
  const int c = Client(port, 1);
  ASSERT_TRUE(WaitClients(host_, 1));
  const int dev = g_devFd;
  std::atomic_ref<int32_t>(g_devFd).store(-1);  // the port is closed (a reopen failed)
  const std::string block(65536, 'q');
  for (int i = 0; i < 16; ++i) {
    pollfd p{c, POLLOUT, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0) << "the relay stopped reading its client";
    ASSERT_GT(send(c, block.data(), block.size(), MSG_DONTWAIT), 0);
  }
  // Everything sent has left the client: the relay read it all (and dropped it).
  ASSERT_TRUE(WaitFor([&] {
    int queued = 0;
    ioctl(c, SIOCOUTQ, &queued);
    return queued == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic_ref<int32_t>(g_devFd).store(dev);
  EXPECT_EQ(ReadFor(g_farFd, 300).size(), 0u);
  Put(c, "fresh");
  EXPECT_EQ(ReadFor(g_farFd, 3000, 5), "fresh");
}

TEST_F(Soip2Test, AcceptGoesOnAfterAFailedAccept) {
  const uint32_t port = StartHost();
  // The client's socket exists before the descriptors run out; only the relay's accept fails.
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fds_.push_back(c);
  // The lowest free descriptor number: with the limit there, no descriptor can be made.
  const int lowest = dup(0);
  close(lowest);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relay's accept fails meanwhile
  const int during = host_.s32Clients.load();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(during, 0);
  ASSERT_TRUE(WaitClients(host_, 1));
  Put(g_farFd, "served");
  EXPECT_EQ(ReadFor(c, 2000, 6), "served");
}

// Every relay prints its own statistics lines (at most one per direction every 2 s).
TEST_F(Soip2Test, EachRelayHasItsOwnStatisticsTexts) {
  struct Case {
    int32_t type;
    std::vector<std::string> lines;
  };
  const std::string head = "\\[soip2_\\d\\] 2sec \\d+times,sum \\d+:";
  const Case cases[] = {
      {SOIP2_TYPE_UART,
       {"read uart fd \\d+ uc \\d+", "read tcp\\(uart\\) sc \\d+", "tcp write uart fd \\d+ sc \\d+",
        "uart send every tcp uc \\d+"}},
      {SOIP2_TYPE_IR,
       {"read ir uc \\d+ IrGuestMode 0", "read tcp\\(ir\\) sc \\d+  IrGuestMode 0", "ir send every tcp uc \\d+"}},
      {SOIP2_TYPE_KVM, {"read kvm usb uc \\d+", "read tcp\\(kvm usb\\) sc \\d+", "kvm send every tcp uc \\d+"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    host_.enTcpServerType = c.type;
    host_.u32BoundPort = 0;
    const uint32_t port = StartHost();
    const int client = Client(port, 1);
    ASSERT_TRUE(WaitClients(host_, 1));
    testing::internal::CaptureStdout();
    // Device output broadcast to the clients for a little over 2 s, then client input 2 s apart
    // (a client that writes has the device's output to itself for a while).
    const auto end = Clock::now() + std::chrono::milliseconds(2200);
    while (Clock::now() < end) {
      Put(g_farFd, "d");
      ReadFor(client, 25);
    }
    for (int i = 0; i < 2; ++i) {
      if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      Put(client, "c");
      ReadFor(g_farFd, 1000, 1);
    }
    Soip2_Stop(&host_);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(std::regex_search(out, std::regex(head + line + "\n"))) << line << "\n" << out;
    }
    if (c.type != SOIP2_TYPE_UART) {
      EXPECT_FALSE(std::regex_search(out, std::regex(head + "[^\\n]*uart"))) << out;
    }
    close(client);
    fds_.back() = -1;
  }
}

// The hooks the IR and keyboard/mouse relays use: device output cut into units, a greeting for
// a new client, and the call when a client leaves.
std::atomic<int> g_gone{0};

TEST_F(Soip2Test, FramingGreetingAndGoodbyeHooks) {
  host_.enTcpServerType = SOIP2_TYPE_KVM;
  host_.pfnDeviceData = nullptr;
  // Units of two bytes, each sent as "<xy>"; a lone byte waits for its partner.
  static std::string pending;
  pending.clear();
  host_.pfnFrame = [](SOIP2_SERVER_S*, const uint8_t* d, uint32_t n, SOIP2_EMIT_PFN emit, void* ctx) {
    pending.append(reinterpret_cast<const char*>(d), n);
    while (pending.size() >= 2) {
      const std::string unit = "<" + pending.substr(0, 2) + ">";
      emit(ctx, reinterpret_cast<const uint8_t*>(unit.data()), static_cast<uint32_t>(unit.size()));
      pending.erase(0, 2);
    }
  };
  host_.pfnNewClient = [](SOIP2_SERVER_S*, SOIP2_EMIT_PFN emit, void* ctx) {
    emit(ctx, reinterpret_cast<const uint8_t*>("S"), 1);
  };
  g_gone = 0;
  host_.pfnClientGone = [](SOIP2_SERVER_S*) { ++g_gone; };
  static std::atomic<int> passes{0};
  host_.pfnPass = [](SOIP2_SERVER_S*) { ++passes; };
  const uint32_t port = StartHost();
  const int c = Client(port, 1);
  EXPECT_EQ(ReadFor(c, 2000, 1), "S");
  Put(g_farFd, "abc");
  EXPECT_EQ(ReadFor(c, 2000, 4), "<ab>");
  Put(g_farFd, "d");
  EXPECT_EQ(ReadFor(c, 2000, 4), "<cd>");
  // Keyboard status goes to every client, also while one of them owns the device.
  const int other = Client(port, 2);
  EXPECT_EQ(ReadFor(other, 2000, 1), "S");
  Put(c, "k");
  EXPECT_EQ(ReadFor(g_farFd, 2000, 1), "k");
  Put(g_farFd, "ef");
  EXPECT_EQ(ReadFor(c, 2000, 4), "<ef>");
  EXPECT_EQ(ReadFor(other, 2000, 4), "<ef>");
  EXPECT_GT(passes.load(), 0);
  close(c);
  fds_[0] = -1;
  EXPECT_TRUE(WaitFor([] { return g_gone.load() == 1; }));
}

}  // namespace
