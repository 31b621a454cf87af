/*
 * Tests the message splitter, the lease text builder and the daemon itself. DaemonTest points the
 * board at a temporary root and writes shell scripts that run as udhcpc, lighttpd and nft. It
 * drives the daemon by writing to the request pipe and calling ReadRequests and Tick directly
 * instead of Loop. Replies come through a descriptor the fixture holds open read-write on the
 * reply pipe, which also gives Reply a reader. The scripts leave their arguments in files under
 * tmp, and the tests wait for those files.
 */
#include "tools/firmware/servicedaemon/service_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/firmware/servicedaemon/lease_file.h"

using servicedaemon::MessageSplitter;
using servicedaemon::ServiceDaemon;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(MessageSplitter, CutsAtBangAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> messages;
  } cases[] = {
      {{"ss http start!"}, {"ss http start"}},
      {{"ss http stop!ss http start!"}, {"ss http stop", "ss http start"}},
      {{"ss udhcpc sta", "rt 001122aabbcc!"}, {"ss udhcpc start 001122aabbcc"}},
      {{"ss http start\n!", "!!  \n!"}, {"ss http start"}},  // line ends and empty messages
      {{"ss http start"}, {}},                                // not complete yet
  };
  for (const auto& c : cases) {
    MessageSplitter s;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      for (auto& m : s.Feed(r)) got.push_back(m);
    }
    // Streaming the first read labels the failing case.
    EXPECT_EQ(got, c.messages) << c.reads[0];
  }
}

TEST(MessageSplitter, OverlongRunDroppedUpToNextBang) {
  MessageSplitter s;
  // 3000 bytes with no "!" are dropped. "yyy" is swallowed together with its "!", the next message
  // comes through, and the count is one.
  EXPECT_TRUE(s.Feed(std::string(3000, 'x')).empty());
  EXPECT_EQ(s.Feed("yyy!ss http stop!"), std::vector<std::string>{"ss http stop"});
  EXPECT_EQ(s.Discarded(), 1u);
}

// The cases show the rules LeaseText keeps. ip and subnet are both required and must be dotted
// addresses, and an octet of 300 refuses the file. GATEWAY is the first address of the router
// list, and three DNS servers give only DNS0 and DNS1.
TEST(LeaseText, OnlyDottedAddressesReachTheFile) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* text;  // nullptr: no file
  } cases[] = {
      {{{"ip", "198.51.100.20"}, {"subnet", "255.255.255.0"}, {"router", "198.51.100.1 198.51.100.9"},
        {"dns", "198.51.100.1 198.51.100.2 198.51.100.3"}},
       "DHCP:true\nIP:198.51.100.20\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\nDNS0:198.51.100.1\n"
       "DNS1:198.51.100.2\n"},
      {{{"ip", "198.51.100.20"}, {"subnet", "255.255.255.0"}},
       "DHCP:true\nIP:198.51.100.20\nNETMASK:255.255.255.0\n"},
      // Only the addresses of a list are taken; a DNS entry that is not an address is left out.
      {{{"ip", "198.51.100.20"}, {"subnet", "255.255.255.0"}, {"router", "1.2.3.4\nIP:6.6.6.6"}, {"dns", "x; y"}},
       "DHCP:true\nIP:198.51.100.20\nNETMASK:255.255.255.0\nGATEWAY:1.2.3.4\n"},
      {{{"ip", "198.51.100.20\nDHCP:true"}, {"subnet", "255.255.255.0"}}, nullptr},
      {{{"ip", "198.51.100.300"}, {"subnet", "255.255.255.0"}}, nullptr},
      {{{"ip", "198.51.100.20"}}, nullptr},
  };
  for (const auto& c : cases) {
    // The lambda serves as the environment, returning nullptr for an unset name as getenv does in
    // the lease program.
    const auto text = servicedaemon::LeaseText([&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.text == nullptr) {
      EXPECT_FALSE(text.has_value()) << *text;
    } else {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.text);
    }
  }
}

namespace {

// A daemon on a temporary board root with stand-ins for udhcpc and lighttpd.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ENCODER_ROOT", root_.path().c_str(), 1);  // for the lease script the daemon runs
    bin_ = root_.path() + "/bin";
    mkdir(bin_.c_str(), 0755);
  }
  void TearDown() override { unsetenv("ENCODER_ROOT"); }

  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = bin_ + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }

  // Opens the reply pipe read-write and non-blocking, so Reply's open finds a reader and Replies
  // never blocks. A stopWaitMs of 1000 keeps kills in the tests short.
  std::unique_ptr<ServiceDaemon> Start(const std::string& udhcpcBody, int dhcpTimeoutMs = 10000) {
    servicedaemon::Options o;
    o.udhcpc = Script("udhcpc", udhcpcBody);
    o.leaseScript = UDHCPC_LEASE_BIN;
    // The argument files appear whole (written aside, then renamed): the tests wait for them to
    // exist and then read them.
    o.lighttpd = Script("lighttpd",
                        "echo \"$@\" > \"$ENCODER_ROOT/tmp/lighttpd.args.new\"\n"
                        "mv \"$ENCODER_ROOT/tmp/lighttpd.args.new\" \"$ENCODER_ROOT/tmp/lighttpd.args\"\nexec sleep 30\n");
    // Never the machine's own nft: a stand-in that notes its arguments and the order of starts.
    o.nft = Script("nft", "echo \"$@\" > \"$ENCODER_ROOT/tmp/nft.args.new\"\n"
                          "mv \"$ENCODER_ROOT/tmp/nft.args.new\" \"$ENCODER_ROOT/tmp/nft.args\"\n"
                          "test -e \"$ENCODER_ROOT/tmp/lighttpd.args\" && echo late > \"$ENCODER_ROOT/tmp/nft.late\"\n"
                          "exit \"$(cat \"$ENCODER_ROOT/tmp/nft.status\" 2>/dev/null || echo 0)\"\n");
    o.dhcpTimeoutMs = dhcpTimeoutMs;
    o.stopWaitMs = 1000;
    auto d = std::make_unique<ServiceDaemon>(o);
    EXPECT_TRUE(d->Open());
    reply_ = open(root_.Host("/customer/fifodeamonwr").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reply_, 0);
    return d;
  }

  // Sends bytes as the device does and runs the daemon until `done` or 10 s.
  template <typename Pred>
  bool Drive(ServiceDaemon& d, const std::string& bytes, Pred done) {
    if (!bytes.empty()) {
      const int fd = open(root_.Host("/customer/fifodeamon").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
    const int64_t until = servicedaemon::MonotonicMs() + 10000;
    while (servicedaemon::MonotonicMs() < until) {
      d.ReadRequests();
      d.Tick();
      if (done()) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  // Reading consumes the pipe, so text is kept in replies_ across calls. A test clears replies_ to
  // start afresh.
  std::string Replies() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(reply_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    replies_ += out;
    return replies_;
  }

  testsupport::TempBoardRoot root_;
  std::string bin_;
  int reply_ = -1;
  std::string replies_;
};

// Picks the -s script and the -x value out of its arguments and records the -x value. It then runs
// the lease script with the bound event and lease variables, and sleeps like a udhcpc that keeps
// its lease.
constexpr const char* kBoundThenRenew =
    "while [ $# -gt 0 ]; do case \"$1\" in -s) s=\"$2\"; shift;; -x) x=\"$2\"; shift;; esac; shift; done\n"
    "echo \"$x\" > \"$ENCODER_ROOT/tmp/udhcpc.x\"\n"
    "ip=198.51.100.20 subnet=255.255.255.0 router=198.51.100.1 dns=198.51.100.1 \"$s\" bound\n"
    "exec sleep 30\n";

}  // namespace

TEST_F(DaemonTest, DhcpStartAnswersSuccessOnceTheLeaseIsWritten) {
  auto d = Start(kBoundThenRenew);
  // Sent as the device sends them: a stop, then a start. Only the start is answered.
  ASSERT_TRUE(Drive(*d, "ss udhcpc stop!ss udhcpc start 0a1b2c3d4e5f!", [&] { return !Replies().empty(); }));
  EXPECT_EQ(Replies(), "ss udhcpc return 0!");
  // A single DNS server in the environment gives only DNS0.
  EXPECT_EQ(ReadFile(root_.Host("/etc/network.conf")),
            "DHCP:true\nIP:198.51.100.20\nNETMASK:255.255.255.0\nGATEWAY:198.51.100.1\nDNS0:198.51.100.1\n");
  EXPECT_NE(ReadFile(root_.Host("/tmp/udhcpc.x")).find("hostname:"), std::string::npos);
  // udhcpc stays for renewals until the device stops it.
  const pid_t pid = d->DhcpPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Drive(*d, "ss udhcpc stop!", [&] { return d->DhcpPid() < 0; }));
  // kill with signal 0 fails once the process is gone and reaped.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(Replies(), "ss udhcpc return 0!");  // a stop is not answered
}

TEST_F(DaemonTest, DhcpFailureIsReportedAndAStaleLeaseNeverCounts) {
  // A lease file of an earlier run must not turn a failed exchange into a success.
  WriteFile(root_.Host("/etc/network.conf"), "DHCP:true\nIP:10.0.0.5\nNETMASK:255.0.0.0\n");
  auto d = Start("exit 1\n");
  ASSERT_TRUE(Drive(*d, "ss udhcpc start 0a1b2c3d4e5f!", [&] { return !Replies().empty(); }));
  EXPECT_EQ(Replies(), "ss udhcpc return 1!");
  EXPECT_FALSE(FileExists(root_.Host("/etc/network.conf")));
}

TEST_F(DaemonTest, DhcpWithoutAnswerTimesOutAndBadIdentifiersAreRefused) {
  // A 300 ms timeout with a udhcpc that never ends: Tick stops it and replies 1.
  auto d = Start("exec sleep 30\n", 300);
  ASSERT_TRUE(Drive(*d, "ss udhcpc start 0a1b2c3d4e5f!", [&] { return !Replies().empty(); }));
  EXPECT_EQ(Replies(), "ss udhcpc return 1!");
  EXPECT_LT(d->DhcpPid(), 0);

  replies_.clear();
  // The ';' makes the identifier invalid, so it is refused before anything runs.
  ASSERT_TRUE(Drive(*d, "ss udhcpc start 0a1b2c;reboot!", [&] { return !Replies().empty(); }));
  EXPECT_EQ(Replies(), "ss udhcpc return 1!");
  EXPECT_LT(d->DhcpPid(), 0);
}

TEST_F(DaemonTest, HttpStartsOnlyWithItsConfigurationAndStops) {
  auto d = Start("exit 1\n");
  // Dispatch takes one message, without its "!".
  d->Dispatch("ss http start");
  EXPECT_LT(d->HttpPid(), 0);  // no configuration written yet: refused

  mkdir(root_.Host("/customer/config").c_str(), 0755);
  WriteFile(root_.Host("/customer/config/lighttpd.conf"), "server.port = 80\n");
  ASSERT_TRUE(Drive(*d, "ss http start!", [&] { return FileExists(root_.Host("/tmp/lighttpd.args")); }));
  const pid_t pid = d->HttpPid();
  ASSERT_GT(pid, 0);
  // The arguments show -D and -f with the mapped path of the configuration.
  EXPECT_EQ(ReadFile(root_.Host("/tmp/lighttpd.args")), "-D -f " + root_.Host("/customer/config/lighttpd.conf") + "\n");
  d->Dispatch("ss http start");  // already running: the same server
  EXPECT_EQ(d->HttpPid(), pid);

  ASSERT_TRUE(Drive(*d, "ss http stop!", [&] { return d->HttpPid() < 0; }));
  EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(DaemonTest, WebConnectionLimitsLoadedBeforeTheServer) {
  auto d = Start("exit 1\n");
  mkdir(root_.Host("/customer/config").c_str(), 0755);
  WriteFile(root_.Host("/customer/config/lighttpd.conf"), "server.port = 80\n");
  // Without the rules file the server starts without them.
  ASSERT_TRUE(Drive(*d, "ss http start!", [&] { return FileExists(root_.Host("/tmp/lighttpd.args")); }));
  // A missing nft.args shows that nft never ran.
  EXPECT_FALSE(FileExists(root_.Host("/tmp/nft.args")));
  ASSERT_TRUE(Drive(*d, "ss http stop!", [&] { return d->HttpPid() < 0; }));
  // Removed so the next wait sees only a freshly written file.
  unlink(root_.Host("/tmp/lighttpd.args").c_str());

  const std::string rules = root_.Host("/customer/config/web_limits.nft");
  WriteFile(rules, "table ip encoder_web\n");
  ASSERT_TRUE(Drive(*d, "ss http start!", [&] { return FileExists(root_.Host("/tmp/lighttpd.args")); }));
  EXPECT_EQ(ReadFile(root_.Host("/tmp/nft.args")), "-f " + rules + "\n");
  // nft.late is absent, which proves nft finished before lighttpd started.
  EXPECT_FALSE(FileExists(root_.Host("/tmp/nft.late")));
  ASSERT_TRUE(Drive(*d, "ss http stop!", [&] { return d->HttpPid() < 0; }));

  // Rules the kernel refuses: the web server still starts.
  unlink(root_.Host("/tmp/lighttpd.args").c_str());
  // Makes the nft script exit with status 1.
  WriteFile(root_.Host("/tmp/nft.status"), "1\n");
  ASSERT_TRUE(Drive(*d, "ss http start!", [&] { return FileExists(root_.Host("/tmp/lighttpd.args")); }));
  EXPECT_GT(d->HttpPid(), 0);
  ASSERT_TRUE(Drive(*d, "ss http stop!", [&] { return d->HttpPid() < 0; }));
}

TEST_F(DaemonTest, AnotherFileInThePipesPlaceIsRefused) {
  // A regular file in the pipe's place is refused and left unchanged.
  WriteFile(root_.Host("/customer/fifodeamon"), "not a pipe");
  ServiceDaemon d(servicedaemon::Options{});
  EXPECT_FALSE(d.Open());
  EXPECT_EQ(ReadFile(root_.Host("/customer/fifodeamon")), "not a pipe");
}
