// The board's service daemon: reads requests from the named pipe /customer/fifodeamon and
// starts or stops the firmware's servers for the device.
//
// Requests are plain texts without a terminator, one after the other ("ss http start!ss udhcpc
// start 001122aabbcc!"); the daemon splits them at "!". Answers that the device waits for go to
// /customer/fifodeamonwr ("ss udhcpc return 0!": the fourth word is the status, 0 = lease
// written to /etc/network.conf).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace servicedaemon {

// Cuts the pipe's byte stream into messages at "!". Blanks and line ends around a message are
// dropped; a run of more than kMaxMessage bytes without "!" is discarded whole.
class MessageSplitter {
 public:
  static constexpr size_t kMaxMessage = 1024;
  std::vector<std::string> Feed(std::string_view bytes);
  size_t Discarded() const { return discarded_; }

 private:
  std::string partial_;
  bool skipping_ = false;
  size_t discarded_ = 0;
};

struct Options {
  std::string udhcpc = "busybox";     // run as "<udhcpc> udhcpc ..." when it names busybox
  std::string leaseScript;            // udhcpc's event script (-s)
  std::string lighttpd = "lighttpd";  // found on PATH
  std::string nft = "nft";            // loads the web server's connection limits
  std::string interface = "eth0";
  int dhcpTimeoutMs = 30000;  // a start without lease or failure by then is answered as failed
  int stopWaitMs = 3000;      // a server that ignores SIGTERM this long is killed
};

class ServiceDaemon {
 public:
  explicit ServiceDaemon(Options options);
  ~ServiceDaemon();
  ServiceDaemon(const ServiceDaemon&) = delete;
  ServiceDaemon& operator=(const ServiceDaemon&) = delete;

  // Creates the two pipes when missing and opens the request pipe. False (logged) when a path
  // exists but is not a pipe, or cannot be made.
  bool Open();
  int RequestFd() const { return requestFd_; }

  // Reads what is waiting on the request pipe and handles each complete message.
  void ReadRequests();
  // Handles one message (without its "!").
  void Dispatch(std::string_view message);
  // Reaps ended servers and answers a DHCP exchange that finished or timed out.
  void Tick();
  // Stops every server it started.
  void StopAll();

  // Runs until `stop` is set: poll on the request pipe, 100 ms ticks.
  void Loop(const volatile int& stop);

  pid_t DhcpPid() const { return dhcpPid_; }
  pid_t HttpPid() const { return httpPid_; }

 private:
  void UdhcpcStart(std::string_view args);
  void UdhcpcStop(std::string_view args);
  void HttpStart(std::string_view args);
  void HttpStop(std::string_view args);
  void LoadWebLimits();
  void Reply(const std::string& text);
  void StopChild(pid_t& pid, const char* name);
  void ReapChildren();

  struct Handler {
    std::string_view prefix;
    void (ServiceDaemon::*handle)(std::string_view args);
  };
  // One line per request the daemon understands.
  static constexpr Handler kHandlers[] = {
      {"ss udhcpc start", &ServiceDaemon::UdhcpcStart},
      {"ss udhcpc stop", &ServiceDaemon::UdhcpcStop},
      {"ss http start", &ServiceDaemon::HttpStart},
      {"ss http stop", &ServiceDaemon::HttpStop},
  };

  Options opt_;
  int requestFd_ = -1;
  int replyFd_ = -1;
  MessageSplitter splitter_;
  pid_t dhcpPid_ = -1;
  bool dhcpPending_ = false;  // a start not yet answered
  int64_t dhcpDeadlineMs_ = 0;
  pid_t httpPid_ = -1;
};

// Starts `argv` (PATH searched) with standard input from /dev/null; the daemon's own output is
// inherited. Returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv);

int64_t MonotonicMs();

}  // namespace servicedaemon
