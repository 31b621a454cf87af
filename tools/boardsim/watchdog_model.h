// The board's hardware watchdog, as boardsim plays it.
//
// The device opens DIR/dev/watchdog (a Unix stream socket) and sends one request per line;
// every request gets one reply line:
//   on connect     -> "ready" (or "busy" while another descriptor holds the device)
//   "settimeout N" -> "ok N" (N seconds, 1..3600; also a keep-alive) or "err 22"
//   "gettimeout"   -> "ok N"
//   "setoptions N" -> "ok" (1 = disable card, 2 = enable card) or "err 22"
//   "keepalive"    -> "ok"
//   anything else  -> "err 25" (no such request)
// Like the kernel driver, the watchdog runs from the moment the device is opened, starts with
// a 60 s time-out, and closing the descriptor does not stop it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace boardsim {

class WatchdogModel {
 public:
  static constexpr int kDefaultTimeout = 60;
  static constexpr int kMaxTimeout = 3600;

  // A descriptor is opened: false when one is already open (EBUSY).
  bool Open(int64_t nowMs);
  // The descriptor is closed: the watchdog keeps running.
  void Close();
  // Handles one request line; returns the reply line without its line end.
  std::string Request(std::string_view line, int64_t nowMs);
  // True once the time-out has passed without a keep-alive while running.
  bool Expired(int64_t nowMs) const;
  // Power-on: stopped, default time-out, nobody holds it.
  void PowerOn();

  bool armed() const { return armed_; }
  int timeout() const { return timeout_; }
  // Every time-out lasts `factor` times longer than the device set (1..20): a device whose CPU
  // is emulated starts and runs several times slower than on the board.
  void SetSlowdown(int factor) { slowdown_ = factor; }
  int64_t RemainingMs(int64_t nowMs) const { return armed_ ? deadline_ - nowMs : -1; }

 private:
  void Ping(int64_t nowMs) { deadline_ = nowMs + int64_t{timeout_} * 1000 * slowdown_; }

  bool open_ = false;
  bool armed_ = false;
  int timeout_ = kDefaultTimeout;
  int slowdown_ = 1;
  int64_t deadline_ = 0;
};

// Serves the watchdog socket in its own thread; the model is shared with the power logic
// under `mutex()`.
class WatchdogServer {
 public:
  explicit WatchdogServer(std::string socketPath, int slowdown = 1) : path_(std::move(socketPath)) {
    model_.SetSlowdown(slowdown);
  }
  ~WatchdogServer() { Stop(); }
  WatchdogServer(const WatchdogServer&) = delete;
  WatchdogServer& operator=(const WatchdogServer&) = delete;

  // Binds the socket (a stale one is replaced) and starts the thread. Throws on failure.
  void Start();
  void Stop();
  // Power-on reset: drops the old descriptor and stops the watchdog.
  void PowerOn();
  bool Expired(int64_t nowMs);

  struct Info {
    bool armed;
    int timeout;
    int64_t remainingMs;
  };
  Info GetInfo(int64_t nowMs);

 private:
  void Loop();

  std::string path_;
  std::mutex mutex_;
  WatchdogModel model_;
  std::atomic<bool> run_{false};
  std::atomic<bool> dropClient_{false};
  int listenFd_ = -1;
  std::thread thread_;
};

// Milliseconds of the monotonic clock.
int64_t NowMs();
// Waits `ms` milliseconds.
void SleepMs(int ms);

}  // namespace boardsim
