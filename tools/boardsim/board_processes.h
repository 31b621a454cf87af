// The board's processes. At each power-on a launcher outside the board enters the board's
// network namespace and makes its PID, UTS and mount namespaces; the board's init (pid 1 there)
// mounts /proc, /sys, /run and /root, names the host "encoder", starts the service daemon (and
// waits up to 3 s for it to be ready), then encoderd, and reaps every orphan until encoderd
// ends. Power off is SIGKILL to that init: every process of the board ends with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>

namespace boardsim {

// What the board's init runs, and where.
struct BoardLaunch {
  std::string encoderd;       // the program
  std::string serviceDaemon;  // "" when the board runs without it
  std::string dir;            // the board directory (working directory and ENCODER_ROOT)
  std::string boardRoot;      // bound on the board's /root
  char* const* envp = nullptr;
  int nsFd = -1;     // the board's network namespace
  int console = -1;  // standard output and error of the board's programs
};

class BoardProcesses {
 public:
  explicit BoardProcesses(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

  // Starts the board's init and finds encoderd under it; counts a start with `reason` (null:
  // the first start). Returns encoderd's pid as seen from here, -1 when it was not found.
  // Throws std::runtime_error when the launcher cannot be made.
  pid_t Launch(const BoardLaunch& l, const char* reason);
  // Collects the launcher once the board's init has ended; `block` ends it first (after 5 s,
  // by SIGKILL). Without `block`, an end is reported: the board stays up until the watchdog or
  // a power cycle.
  void Reap(bool block);
  // Power off: every process of the board ends.
  void Kill();
  // {"pid": ..., "starts": ..., "last_restart": ...}
  std::string StatusJson();

 private:
  std::function<void(const std::string&)> say_;
  std::mutex mutex_;
  pid_t launcherPid_ = -1;  // outside the board; waits for the board's init
  pid_t initPid_ = -1;      // pid 1 of the board, seen from here
  pid_t encoderdPid_ = -1;  // seen from here
  int starts_ = 0;
  std::string lastRestart_;
};

}  // namespace boardsim
