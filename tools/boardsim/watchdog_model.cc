/*
 * Models the board's watchdog as a deadline kept in milliseconds and serves it to one client at a
 * time over a Unix stream socket. WatchdogModel holds the open, armed, time-out and deadline
 * state; Request turns one text line into one reply, and Ping moves the deadline. WatchdogServer
 * keeps a model behind mutex_: its thread accepts clients, splits their bytes into lines and
 * answers each one, while PowerOn, Expired and GetInfo, called from other threads, lock the same
 * mutex. PowerOn only raises dropClient_, so the client socket is opened and closed by the server
 * thread alone.
 */
#include "tools/boardsim/watchdog_model.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace boardsim {

// The steady clock is monotonic, so changing the wall clock neither fires nor postpones a
// deadline.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Opening arms the watchdog and starts a deadline at once: with the defaults, Open(0) sets the
// deadline to 0 + 60 * 1000 * 1 = 60000. When a descriptor is already open, nothing changes and
// false is returned.
bool WatchdogModel::Open(int64_t nowMs) {
  if (open_) return false;
  open_ = true;
  armed_ = true;
  Ping(nowMs);
  return true;
}

// Only the holder is released; armed_ and deadline_ stay, so the time-out still runs out unless a
// new holder feeds it.
void WatchdogModel::Close() { open_ = false; }

namespace {

// Accepts the verb, exactly one space, then a decimal int that fills the rest of the line.
// "settimeout" alone fails the size check, "settimeout 3x" fails the end check, and a number
// outside int fails from_chars. "settimeout -1" parses as -1 and is refused later by the range
// check.
bool ParseArg(std::string_view line, std::string_view verb, int& value) {
  if (line.size() <= verb.size() + 1 || line.substr(0, verb.size()) != verb || line[verb.size()] != ' ') return false;
  const std::string_view num = line.substr(verb.size() + 1);
  const auto r = std::from_chars(num.data(), num.data() + num.size(), value);
  return r.ec == std::errc() && r.ptr == num.data() + num.size();
}

}  // namespace

std::string WatchdogModel::Request(std::string_view line, int64_t nowMs) {
  int v = 0;
  if (line == "keepalive") {
    // A keep-alive on a disabled watchdog still answers "ok" but leaves it stopped, with its
    // deadline unchanged.
    if (armed_) Ping(nowMs);
    return "ok";
  }
  if (line == "gettimeout") return "ok " + std::to_string(timeout_);
  if (ParseArg(line, "settimeout", v)) {
    // A refused time-out leaves timeout_ and the deadline as they were.
    if (v < 1 || v > kMaxTimeout) return "err " + std::to_string(EINVAL);
    timeout_ = v;
    // Setting a time-out also feeds the watchdog: "settimeout 10" at 5000 ms, with slowdown 1,
    // moves the deadline to 15000.
    if (armed_) Ping(nowMs);
    return "ok " + std::to_string(timeout_);
  }
  if (ParseArg(line, "setoptions", v)) {
    constexpr int kDisable = 1;
    constexpr int kEnable = 2;
    // Only bits 1 and 2 are accepted, and 0 is refused. With 3, disable runs first and enable
    // second, so the watchdog ends up armed with a fresh deadline.
    if (v & ~(kDisable | kEnable) || v == 0) return "err " + std::to_string(EINVAL);
    if (v & kDisable) armed_ = false;
    if (v & kEnable) {
      armed_ = true;
      Ping(nowMs);
    }
    return "ok";
  }
  // A line that starts with one of these verbs but did not parse ("settimeout", "settimeout x",
  // "settimeoutx") is a bad argument, EINVAL, not an unknown request.
  if (line.starts_with("settimeout") || line.starts_with("setoptions")) return "err " + std::to_string(EINVAL);
  return "err " + std::to_string(ENOTTY);
}

// The deadline itself counts as expired: with a deadline of 60000, 59999 is false and 60000 is
// true.
bool WatchdogModel::Expired(int64_t nowMs) const { return armed_ && nowMs >= deadline_; }

void WatchdogModel::PowerOn() {
  open_ = false;
  armed_ = false;
  timeout_ = kDefaultTimeout;
  // slowdown_ is left alone, so the board's stretch factor survives a power cycle.
  deadline_ = 0;
}

void WatchdogServer::Start() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, hence >= rather than >.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    // errno is copied before close, which could overwrite it.
    const std::string err = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("cannot serve " + path_ + ": " + err);
  }
  ::chmod(path_.c_str(), 0600);
  run_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void WatchdogServer::Stop() {
  // exchange makes Stop do its work once: a second call, or the call from the destructor after
  // Stop, or a Stop before Start, returns at once.
  if (!run_.exchange(false)) return;
  // The thread notices run_ is false within one 50 ms poll turn.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void WatchdogServer::PowerOn() {
  std::lock_guard lock(mutex_);
  model_.PowerOn();
  // The server thread closes the old client on its next turn, so no other thread touches that
  // descriptor.
  dropClient_ = true;
}

bool WatchdogServer::Expired(int64_t nowMs) {
  std::lock_guard lock(mutex_);
  return model_.Expired(nowMs);
}

WatchdogServer::Info WatchdogServer::GetInfo(int64_t nowMs) {
  std::lock_guard lock(mutex_);
  return {model_.armed(), model_.timeout(), model_.RemainingMs(nowMs)};
}

void WatchdogServer::Loop() {
  pthread_setname_np(pthread_self(), "wdt_server");
  int client = -1;
  std::string pending;
  // pending is cleared as well, so the next client does not inherit a half line.
  auto dropClient = [&] {
    if (client >= 0) ::close(client);
    client = -1;
    pending.clear();
  };
  auto reply = [&](const std::string& text) {
    const std::string line = text + "\n";
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A short send
    // also counts as failure.
    return ::send(client, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  };
  while (run_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
    // With no client, only the listening entry is polled, so the -1 entry is never passed.
    const int n = ::poll(fds, client >= 0 ? 2 : 1, 50);
    // A power cycle drops the descriptor of the process that died with it, before a new
    // process can be turned away as busy.
    if (dropClient_.exchange(false)) {
      // This runs before the timeout check, so it also takes effect on turns where nothing
      // arrived. Clearing revents stops the loop from reading the descriptor it just closed.
      dropClient();
      fds[1].revents = 0;
    }
    if (n <= 0) continue;
    if (client >= 0 && fds[1].revents) {
      char buf[256];
      const ssize_t r = ::recv(client, buf, sizeof buf, 0);
      // 0 means the peer closed and a negative value means an error. Either way the holder is
      // released but the watchdog keeps running.
      if (r <= 0) {
        std::lock_guard lock(mutex_);
        model_.Close();
        dropClient();
      } else {
        pending.append(buf, static_cast<size_t>(r));
        size_t eol;
        bool ok = true;
        // Every complete line is answered in order; after a failed reply, no further lines are
        // handled.
        while (ok && (eol = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 1);
          // A trailing CR is dropped, so clients that send CRLF get the same answers.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          std::string answer;
          {
            std::lock_guard lock(mutex_);
            answer = model_.Request(line, NowMs());
          }
          ok = reply(answer);
        }
        // Bytes left without a line end that pass 128 get EINVAL, and then the client is dropped
        // anyway, because && false forces ok to false. For example, a 300-byte line arrives as a
        // 256-byte read with no newline, so it is dropped at once.
        if (pending.size() > 128) ok = reply("err " + std::to_string(EINVAL)) && false;
        if (!ok) {
          std::lock_guard lock(mutex_);
          model_.Close();
          dropClient();
        }
      }
    }
    if (fds[0].revents & POLLIN) {
      // A newcomer is accepted even while a client is held, so it gets a "busy" line instead of
      // waiting in the backlog.
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      bool accepted = false;
      if (client < 0) {
        std::lock_guard lock(mutex_);
        accepted = model_.Open(NowMs());
      }
      const char* greeting = accepted ? "ready\n" : "busy\n";
      const bool sent = ::send(fd, greeting, std::strlen(greeting), MSG_NOSIGNAL) > 0;
      // When the greeting cannot be sent, the open is undone, so the device is not held by a
      // socket that is already gone.
      if (accepted && sent) {
        client = fd;
      } else {
        if (accepted) {
          std::lock_guard lock(mutex_);
          model_.Close();
        }
        ::close(fd);
      }
    }
  }
  dropClient();
}

}  // namespace boardsim
