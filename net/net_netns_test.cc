// Interface control calls on a real interface: run only inside a private network namespace
// made for the test (a veth named eth0), never on the interfaces of this machine.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/records.h"
#include "net/net_addr.h"
#include "support/test_support.h"

namespace {

// Returns the whole output of cmd, or empty text when popen fails. The exit status is ignored.
std::string Command(const char* cmd) {
  std::string out;
  FILE* fp = popen(cmd, "r");
  if (fp == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, fp) != nullptr) out += buf;
  pclose(fp);
  return out;
}

// Runs `body` in a child process in a new network namespace holding "eth0" (one end of a veth
// pair) and "lo"; returns what the body reported, or "SKIP ..." when no namespace can be made.
std::string InPrivateNetns(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "SKIP pipe";
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "SKIP fork";
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    // Only the child unshares, so the test process keeps the machine's own namespace. The veth end
    // is named eth0 because EthNameValid accepts only such names.
    if (unshare(CLONE_NEWNET) != 0) {
      report = "SKIP no private network namespace (needs root)";
    } else if (std::system("ip link add eth0 type veth peer name eth0peer >/dev/null 2>&1 && "
                           "ip link set eth0peer up && ip link set lo up") != 0) {
      report = "SKIP cannot create a veth pair";
    } else {
      report = body();
    }
    // The child's results are reported only through the pipe; a write failure is ignored and
    // leaves the parent with a short or empty report.
    const ssize_t w = write(fds[1], report.data(), report.size());
    (void)w;
    close(fds[1]);
    // _exit skips atexit handlers and the test framework's teardown in the child.
    _exit(0);
  }
  // The parent closes its copy of the write end, so read returns 0 once the child has closed its
  // end or exited.
  close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child. Its exit status is not examined; only the report decides the outcome.
  waitpid(pid, &status, 0);
  return report;
}

// SetHostMac and the multicast route call ifconfig and route, while the namespace setup and the
// route listings use ip.
bool HaveNetTools() {
  return std::system("command -v ifconfig >/dev/null 2>&1 && command -v route >/dev/null 2>&1 && "
                     "command -v ip >/dev/null 2>&1") == 0;
}

TEST(NetNamespace, StartUpAddressingOnEth0) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (!HaveNetTools()) GTEST_SKIP() << "ifconfig, route or ip missing";
  const std::string report = InPrivateNetns([] {
    NET_SERVER_ATTR_S server{};
    NET_CONFIG_S& c = server.stConifg;
    MAIN_CopyString(c.azEthName, "eth0");
    MAIN_CopyString(c.azMac, "02:4b:54:01:02:03");
    MAIN_CopyString(c.azHostIP, "169.254.3.2");
    MAIN_CopyString(c.azNetmask, "255.255.0.0");
    MAIN_CopyString(c.azGateway, "169.254.100.1");
    // Applies the start-up configuration from this block. The checks below expect the block's
    // address, netmask, gateway and hardware address on eth0.
    MAIN_Net_Conifg(&server);
    std::string r;
    char ip[32] = {}, mask[32] = {}, id[13] = {};
    NetGetLocalIp("eth0", ip);
    NetGetLocalNetMask("eth0", mask);
    GetHostID("eth0", id);
    r += std::string("ip=") + ip + ";mask=" + mask + ";id=" + id + ";\n";
    r += "routes1:\n" + Command("ip -4 route show");
    // "0.0.0.0" leaves the routes alone.
    const int32_t keep = NetSetGateWay(&c, "0.0.0.0");
    r += "keep=" + std::to_string(keep) + "\nroutes2:\n" + Command("ip -4 route show");
    // A new static address in another subnet moves the default route with it.
    const int32_t a = NetSetLocalIp(&c, "10.1.2.3");
    const int32_t b = NetSetLocalNetMask(&c, "255.0.0.0");
    const int32_t g = NetSetGateWay(&c, "10.0.0.1");
    NetGetLocalIp("eth0", ip);
    r += "set=" + std::to_string(a) + std::to_string(b) + std::to_string(g) + ";ip2=" + ip + ";\nroutes3:\n" +
         Command("ip -4 route show");
    // A gateway outside the subnet is refused by the kernel and reported.
    r += "badgw=" + std::to_string(NetSetGateWay(&c, "192.168.9.1")) + ";\n";
    return r;
  });
  if (report.rfind("SKIP", 0) == 0) GTEST_SKIP() << report;

  EXPECT_NE(report.find("ip=169.254.3.2;mask=255.255.0.0;id=024b54010203;"), std::string::npos) << report;
  // Returns the report between two markers, or empty text when either marker is missing, so the
  // route checks fail instead of reading past the end.
  const auto section = [&](const std::string& from, const std::string& to) {
    const std::size_t a = report.find(from);
    const std::size_t b = report.find(to);
    return (a == std::string::npos || b == std::string::npos) ? std::string() : report.substr(a, b - a);
  };
  const std::string routes1 = section("routes1:", "keep=");
  EXPECT_NE(routes1.find("default via 169.254.100.1 dev eth0"), std::string::npos) << report;
  EXPECT_NE(routes1.find("169.254.0.0/16 dev eth0"), std::string::npos) << report;
  EXPECT_NE(routes1.find("224.0.0.0/3 dev eth0"), std::string::npos) << report;
  const std::string routes2 = section("routes2:", "set=");
  EXPECT_EQ(routes1.substr(routes1.find('\n')), routes2.substr(routes2.find('\n'))) << report;
  EXPECT_NE(report.find("keep=0"), std::string::npos) << report;
  // Three zeros mean the address, netmask and gateway calls all succeeded, in that order.
  EXPECT_NE(report.find("set=000;ip2=10.1.2.3;"), std::string::npos) << report;
  const std::string routes3 = section("routes3:", "badgw=");
  EXPECT_NE(routes3.find("default via 10.0.0.1 dev eth0"), std::string::npos) << report;
  // The old gateway must be gone, because NetSetGateWay deletes the previous default route first.
  EXPECT_EQ(routes3.find("169.254.100.1"), std::string::npos) << report;
  EXPECT_NE(report.find("badgw=-1;"), std::string::npos) << report;
}

// The sentinel 7 shows that *out is reset to 0 even when the file does not exist.
TEST(NetCarrier, ReadsTheCarrierFile) {
  testsupport::TempBoardRoot root;
  const std::string dir = root.Host("/sys/class/net/eth0");
  int32_t carrier = 7;
  EXPECT_EQ(NetDevCarrier("eth0", &carrier), -1);  // no file
  EXPECT_EQ(carrier, 0);
  std::filesystem::create_directories(dir);
  struct Case {
    const char* content;
    int32_t result, carrier;
  } cases[] = {{"1\n", 0, 1}, {"0\n", 0, 0}, {"", -1, 0}, {"2\n", 0, 0}, {"junk", 0, 0}};
  for (const Case& c : cases) {
    testsupport::WriteFile(dir + "/carrier", c.content);
    carrier = 7;
    EXPECT_EQ(NetDevCarrier("eth0", &carrier), c.result) << c.content;
    EXPECT_EQ(carrier, c.carrier) << c.content;
  }
}

}  // namespace
