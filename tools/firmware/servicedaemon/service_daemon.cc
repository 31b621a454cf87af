/*
 * Runs the board's request loop. Loop polls the request pipe, ReadRequests passes raw bytes
 * through MessageSplitter, and Dispatch matches each message against kHandlers to start or stop
 * udhcpc and lighttpd as child processes. A DHCP start stays pending in dhcpPending_ until one of
 * three things happens: Tick finds "true" in the lease file, ReapChildren sees udhcpc end, or Tick
 * passes dhcpDeadlineMs_. Each of these clears the flag and sends exactly one reply. The reply
 * pipe is opened lazily by Reply and reopened after a failed write. Open must succeed before Loop
 * or ReadRequests, because both read requestFd_.
 */
#include "tools/firmware/servicedaemon/service_daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/board_root.h"

extern char** environ;

namespace servicedaemon {
namespace {

constexpr const char* kRequestPipe = "/customer/fifodeamon";
constexpr const char* kReplyPipe = "/customer/fifodeamonwr";
constexpr const char* kLeaseFile = "/etc/network.conf";
constexpr const char* kLighttpdConf = "/customer/config/lighttpd.conf";
constexpr const char* kWebLimits = "/customer/config/web_limits.nft";

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 512-byte buffer, so vsnprintf truncates a longer line instead of
// overflowing it. Every line gets the "servicedaemon: " prefix and is flushed at once.
void Log(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "servicedaemon: %s\n", line);
  std::fflush(stderr);
}

// Each char is cast to unsigned char before isspace, because a negative char value is undefined
// for the ctype functions. The result views the same storage, and an all-blank input gives an
// empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A host name that may go to the DHCP server: letters, digits and inner hyphens, 1 to 63.
bool ValidHostName(std::string_view s) {
  // Example: "encoder-1" passes. "-enc", "enc-", a 64-character name and a dotted name like
  // "board.local" fail, because '.' is neither alphanumeric nor a hyphen.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

// The device identifier: 12 hexadecimal digits of the MAC address.
bool ValidDeviceId(std::string_view s) {
  // Exactly 12 characters, each 0-9, a-f or A-F. "0a1b2c3d4e5f" passes; "0a1b2c;reboot" fails
  // already on its length of 13. This also limits what reaches the -x hostname argument built from
  // it.
  if (s.size() != 12) return false;
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// Makes `devicePath` a named pipe if nothing is there; false if something else is there.
bool EnsureFifo(const std::string& devicePath) {
  // The mapped path is used for every system call, while devicePath stays unmapped for log
  // messages.
  const std::string path = platform::BoardPath(devicePath);
  struct stat st{};
  // lstat does not follow a symlink, so a link at the path counts as "something else" and is
  // refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISFIFO(st.st_mode)) return true;
    Log("%s exists and is not a named pipe", devicePath.c_str());
    return false;
  }
  std::error_code ec;
  // Errors here are ignored on purpose. If the parent cannot be made, mkfifo fails below and that
  // failure is logged.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // EEXIST is tolerated because another process may create the pipe between the lstat above and
  // this call.
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    Log("cannot create %s: %s", devicePath.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds from a clock that wall-clock changes do not move. Example: 5 s and 250000000 ns
  // give 5250.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Children read standard input from /dev/null and never from the daemon's own input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  // Open sets SIGPIPE to ignored, and an ignored disposition survives exec. Resetting it, together
  // with SIGTERM and SIGINT, gives children the default actions, so the SIGTERM sent by StopChild
  // ends them.
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The const_cast is needed because posix_spawnp takes non-const pointers. The strings belong to
  // argv and outlive the call. argv must not be empty, since args[0] is the program name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
  // strerror(rc) below.
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Log("cannot start %s: %s", argv[0].c_str(), std::strerror(rc));
    return -1;
  }
  return pid;
}

// Bytes build up in partial_ across calls until a "!" ends the message. Example: feeding "ss
// udhcpc sta" and then "rt 001122aabbcc!" yields one message, on the second call. A blank or empty
// message yields nothing.
std::vector<std::string> MessageSplitter::Feed(std::string_view bytes) {
  std::vector<std::string> out;
  for (char c : bytes) {
    if (c == '!') {
      if (!skipping_) {
        const auto m = Trim(partial_);
        if (!m.empty()) out.emplace_back(m);
      }
      partial_.clear();
      skipping_ = false;
      continue;
    }
    if (skipping_) continue;
    // When partial_ already holds kMaxMessage (1024) bytes and one more non-"!" byte arrives, the
    // run is dropped and counted once. skipping_ then swallows bytes up to and including the next
    // "!". Example: 3000 'x' followed by "yyy!" yields no message and one discard.
    if (partial_.size() >= kMaxMessage) {
      // Not a request of the device: dropped up to the next "!".
      ++discarded_;
      partial_.clear();
      skipping_ = true;
      continue;
    }
    partial_ += c;
  }
  return out;
}

ServiceDaemon::ServiceDaemon(Options options) : opt_(std::move(options)) {}

ServiceDaemon::~ServiceDaemon() {
  StopAll();
  if (requestFd_ >= 0) ::close(requestFd_);
  if (replyFd_ >= 0) ::close(replyFd_);
}

bool ServiceDaemon::Open() {
  // With SIGPIPE ignored, writing to a reply pipe the device has closed returns EPIPE, which Reply
  // handles, instead of ending the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Both pipes are created here, but only the request pipe is opened. Reply opens the reply pipe
  // when it first needs it.
  if (!EnsureFifo(kRequestPipe) || !EnsureFifo(kReplyPipe)) return false;
  // Read and write: the pipe never reports end-of-file while writers come and go, and a writer
  // of the device opening it without blocking always finds a reader.
  requestFd_ = ::open(platform::BoardPath(kRequestPipe).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (requestFd_ < 0) {
    Log("cannot open %s: %s", kRequestPipe, std::strerror(errno));
    return false;
  }
  return true;
}

void ServiceDaemon::ReadRequests() {
  char buf[4096];
  for (;;) {
    // The descriptor is non-blocking, so the loop drains the pipe and stops on EAGAIN (n < 0) or
    // 0. An interrupted read is retried.
    const ssize_t n = ::read(requestFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Comparing the count before and after logs at most one line per buffer read, however many
    // runs it dropped.
    const size_t before = splitter_.Discarded();
    for (const auto& m : splitter_.Feed(std::string_view(buf, static_cast<size_t>(n)))) Dispatch(m);
    if (splitter_.Discarded() != before) Log("request longer than %zu bytes discarded", MessageSplitter::kMaxMessage);
  }
}

void ServiceDaemon::Dispatch(std::string_view message) {
  message = Trim(message);
  for (const auto& h : kHandlers) {
    // A handler matches only if its prefix is followed by the end of the message or by whitespace.
    // "ss http starting" therefore does not match "ss http start", and "ss udhcpc start
    // 0a1b2c3d4e5f" passes "0a1b2c3d4e5f" after trimming.
    if (message.substr(0, h.prefix.size()) != h.prefix) continue;
    std::string_view rest = message.substr(h.prefix.size());
    if (!rest.empty() && !std::isspace(static_cast<unsigned char>(rest.front()))) continue;
    (this->*h.handle)(Trim(rest));
    return;
  }
  // Printable part only: the request came from outside.
  std::string shown;
  // Only the first 80 bytes are shown, and each non-printable byte is replaced by '?'.
  for (unsigned char c : message.substr(0, 80)) shown += std::isprint(c) ? static_cast<char>(c) : '?';
  Log("unknown request \"%s\"", shown.c_str());
}

void ServiceDaemon::Reply(const std::string& text) {
  if (replyFd_ < 0) {
    // A non-blocking open for writing fails with ENXIO when no process has the pipe open for
    // reading. The reply is then dropped and logged, and the loop is never blocked.
    replyFd_ = ::open(platform::BoardPath(kReplyPipe).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (replyFd_ < 0) {
      Log("no reader on %s (%s): \"%s\" dropped", kReplyPipe, std::strerror(errno), text.c_str());
      return;
    }
  }
  ssize_t n;
  do {
    n = ::write(replyFd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // An error or a short write closes the descriptor so the next Reply opens it again. The text
  // itself is not sent again.
  if (n != static_cast<ssize_t>(text.size())) {
    Log("reply \"%s\" not delivered: %s", text.c_str(), n < 0 ? std::strerror(errno) : "short write");
    ::close(replyFd_);
    replyFd_ = -1;
  }
}

void ServiceDaemon::StopChild(pid_t& pid, const char* name) {
  // pid is taken by reference and ends as -1. A pid that is not positive returns at once, so
  // stopping twice or stopping a server that was never started does nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const int64_t until = MonotonicMs() + opt_.stopWaitMs;
  int st = 0;
  pid_t w = 0;
  while ((w = ::waitpid(pid, &st, WNOHANG)) == 0 && MonotonicMs() < until) ::usleep(10 * 1000);
  if (w == 0) {
    Log("%s (pid %d) ignored SIGTERM: killed", name, pid);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  Log("%s stopped", name);
  pid = -1;
}

void ServiceDaemon::UdhcpcStart(std::string_view args) {
  // A refused start answers status 1 and leaves any running udhcpc alone.
  if (!ValidDeviceId(args)) {
    Log("udhcpc start refused: device identifier must be 12 hexadecimal digits");
    Reply("ss udhcpc return 1!");
    return;
  }
  // StopChild reaps the old udhcpc itself, so ReapChildren never sees it. Clearing the flag means
  // an earlier, unanswered start gets no reply.
  StopChild(dhcpPid_, "udhcpc");
  dhcpPending_ = false;
  // The device reads the file only after a successful answer: no lease of an earlier run may
  // be found there.
  ::unlink(platform::BoardPath(kLeaseFile).c_str());

  // The buffer is one byte larger than HOST_NAME_MAX and one byte less is passed, so the zeroed
  // last byte keeps the name terminated even if gethostname truncates it.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  // The name the DHCP server records: the board's host name, else the identifier.
  std::string name = ValidHostName(host) ? host : "ENC" + std::string(args);

  std::vector<std::string> argv;
  // Only the file name is compared. "/bin/busybox" runs as "/bin/busybox udhcpc ...", while a
  // program named "udhcpc" gets no applet word.
  if (std::filesystem::path(opt_.udhcpc).filename() == "busybox") argv = {opt_.udhcpc, "udhcpc"};
  else argv = {opt_.udhcpc};
  // Foreground, give up after 4 discoveries 2 s apart (the device asks again), keep renewing
  // the lease once bound.
  const std::vector<std::string> rest = {"-f", "-n", "-i", opt_.interface, "-s", opt_.leaseScript, "-t", "4", "-T", "2",
                                         "-A", "2", "-x", "hostname:" + name};
  argv.insert(argv.end(), rest.begin(), rest.end());
  // If the spawn fails, dhcpPid_ is -1 and dhcpPending_ stays false, so the failure reply comes
  // only from here.
  dhcpPid_ = Spawn(argv);
  if (dhcpPid_ < 0) {
    Reply("ss udhcpc return 1!");
    return;
  }
  Log("udhcpc started (pid %d) for %s as %s", dhcpPid_, std::string(args).c_str(), name.c_str());
  dhcpPending_ = true;
  // With the default 30000 ms and a start at 1000 ms, the first Tick after 31000 ms answers with a
  // failure.
  dhcpDeadlineMs_ = MonotonicMs() + opt_.dhcpTimeoutMs;
}

void ServiceDaemon::UdhcpcStop(std::string_view) {
  // Not answered: the device sends a stop before every start and takes the next answer as the
  // start's.
  dhcpPending_ = false;
  // Clearing the flag first keeps Tick from later answering this start from the lease file.
  StopChild(dhcpPid_, "udhcpc");
}

void ServiceDaemon::HttpStart(std::string_view) {
  // A second start is ignored and gets no reply. httpPid_ is cleared only by StopChild or
  // ReapChildren.
  if (httpPid_ > 0) {
    Log("lighttpd already runs (pid %d)", httpPid_);
    return;
  }
  const std::string conf = platform::BoardPath(kLighttpdConf);
  if (::access(conf.c_str(), R_OK) != 0) {
    Log("lighttpd not started: %s missing (%s)", kLighttpdConf, std::strerror(errno));
    return;
  }
  // The rules are loaded synchronously before the spawn, so they are in place before lighttpd
  // runs, whatever LoadWebLimits reports.
  LoadWebLimits();
  // -D keeps lighttpd in the foreground, so this pid stays the server's own pid, which StopChild
  // and ReapChildren track.
  httpPid_ = Spawn({opt_.lighttpd, "-D", "-f", conf});
  if (httpPid_ > 0) Log("lighttpd started (pid %d)", httpPid_);
}

// lighttpd has no per-address connection limit: the device writes kernel rules for its ports
// next to its configuration, loaded here before each start (replacing the previous ones). A
// board without nft or without the file runs the server without them.
void ServiceDaemon::LoadWebLimits() {
  const std::string rules = platform::BoardPath(kWebLimits);
  if (::access(rules.c_str(), R_OK) != 0) return;
  const pid_t pid = Spawn({opt_.nft, "-f", rules});
  if (pid <= 0) {
    Log("web connection limits not loaded: %s did not start", opt_.nft.c_str());
    return;
  }
  const int64_t until = MonotonicMs() + opt_.stopWaitMs;
  int st = 0;
  pid_t w = 0;
  while ((w = ::waitpid(pid, &st, WNOHANG)) == 0 && MonotonicMs() < until) ::usleep(5 * 1000);
  if (w == 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    Log("web connection limits not loaded: %s did not finish", opt_.nft.c_str());
    return;
  }
  // Only a normal exit with status 0 counts as loaded. A non-zero status or a signal is logged as
  // a failure.
  if (w == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) Log("web connection limits loaded");
  else Log("web connection limits not loaded: %s failed", opt_.nft.c_str());
}

void ServiceDaemon::HttpStop(std::string_view) { StopChild(httpPid_, "lighttpd"); }

void ServiceDaemon::ReapChildren() {
  for (;;) {
    int st = 0;
    // WNOHANG lets the loop reap every ended child without waiting. It stops on 0 (children still
    // running) or -1 (no children). Other children are reaped silently.
    const pid_t w = ::waitpid(-1, &st, WNOHANG);
    if (w <= 0) return;
    // A child ended by a signal reports 128 plus the signal number, so SIGTERM (15) gives 143.
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (w == dhcpPid_) {
      dhcpPid_ = -1;
      if (dhcpPending_) {
        // Ended before a lease was written: no lease (udhcpc -n gives up with status 1).
        dhcpPending_ = false;
        Log("udhcpc ended without a lease (status %d)", code);
        // An exit status of 0 becomes 1, because 0 in the reply means a lease was written and none
        // was found.
        Reply("ss udhcpc return " + std::to_string(code == 0 ? 1 : code) + "!");
      } else {
        Log("udhcpc ended (status %d)", code);
      }
    } else if (w == httpPid_) {
      httpPid_ = -1;
      Log("lighttpd ended (status %d)", code);
    }
  }
}

void ServiceDaemon::Tick() {
  if (dhcpPending_) {
    // A missing file reads as empty and never matches. Any "true" in the text counts, and
    // UdhcpcStart unlinked the file, so content from an earlier run cannot match.
    std::ifstream in(platform::BoardPath(kLeaseFile));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("true") != std::string::npos) {
      dhcpPending_ = false;
      Log("lease written");
      Reply("ss udhcpc return 0!");
    }
  }
  // The lease check runs before reaping, so a udhcpc that writes its lease and exits within one
  // tick is answered with 0, not with a failure.
  ReapChildren();
  if (dhcpPending_ && MonotonicMs() > dhcpDeadlineMs_) {
    Log("udhcpc got no lease in %d ms: stopped", opt_.dhcpTimeoutMs);
    dhcpPending_ = false;
    StopChild(dhcpPid_, "udhcpc");
    Reply("ss udhcpc return 1!");
  }
}

void ServiceDaemon::StopAll() {
  StopChild(httpPid_, "lighttpd");
  // Clearing the flag means no reply is sent for a start still pending at shutdown.
  dhcpPending_ = false;
  StopChild(dhcpPid_, "udhcpc");
}

void ServiceDaemon::Loop(const volatile int& stop) {
  while (!stop) {
    pollfd p{requestFd_, POLLIN, 0};
    // The 100 ms timeout makes Tick run at least that often without requests, and a set `stop` is
    // seen within about that time. An interrupted poll just returns -1, and Tick still runs.
    const int r = ::poll(&p, 1, 100);
    if (r > 0 && (p.revents & POLLIN)) ReadRequests();
    Tick();
  }
}

}  // namespace servicedaemon
