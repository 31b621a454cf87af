#include "tools/boardsim/board_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tools/boardsim/board_image.h"
#include "tools/boardsim/json_text.h"
#include "tools/boardsim/watchdog_model.h"

namespace boardsim {

namespace {

// In a child of the board's init (system calls only): the console as standard output and
// error, /dev/null as input, `readyFd` (when not -1) as descriptor 9, the board directory as
// working directory and no signal blocked; then the program. Never returns.
[[noreturn]] void ExecOnBoard(const char* path, char* const argv[], char* const envp[], int console, const char* dir,
                              int readyFd, const char* failure) {
  ::dup2(console, 1);
  ::dup2(console, 2);
  const int nul = ::open("/dev/null", O_RDONLY);
  if (nul >= 0) ::dup2(nul, 0);
  if (readyFd >= 0) ::dup2(readyFd, 9);
  if (::chdir(dir) != 0) ::_exit(126);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  (void)!::write(2, failure, std::strlen(failure));
  ::_exit(127);
}

}  // namespace

pid_t BoardProcesses::Launch(const BoardLaunch& l, const char* reason) {
  int pidPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const char* encoderd = l.encoderd.c_str();
  const char* dir = l.dir.c_str();
  char* const argv[] = {const_cast<char*>("encoderd"), nullptr};
  char* const* envp = l.envp;
  const int nsFd = l.nsFd;
  const int console = l.console;
  const char* daemon = l.serviceDaemon.empty() ? nullptr : l.serviceDaemon.c_str();
  char* const daemonArgv[] = {const_cast<char*>("servicedaemon"), const_cast<char*>("--ready-fd"),
                              const_cast<char*>("9"), nullptr};
  const char* boardRoot = l.boardRoot.c_str();

  const pid_t launcher = ::fork();
  if (launcher < 0) throw std::runtime_error("fork failed");
  if (launcher == 0) {
    // Launcher: joins the board's network, makes the PID, UTS and mount namespaces.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // Keep only what the board needs: other descriptors of boardsim (control connections,
    // the watchdog socket) must not live on inside the board.
    unsigned keep[] = {static_cast<unsigned>(nsFd), static_cast<unsigned>(console), static_cast<unsigned>(pidPipe[1])};
    std::sort(std::begin(keep), std::end(keep));
    unsigned from = 3;
    for (unsigned k : keep) {
      if (k > from) ::close_range(from, k - 1, 0);
      if (k + 1 > from) from = k + 1;
    }
    ::close_range(from, ~0u, 0);
    if (::setns(nsFd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID) != 0) {
      static const char msg[] = "boardsim: cannot enter the board's namespaces\n";
      (void)!::write(console, msg, sizeof msg - 1);
      ::_exit(120);
    }
    const pid_t init = ::fork();
    if (init == 0) {
      // pid 1 of the board: its own /proc and /sys, a host name, encoderd, and it reaps
      // every orphan until encoderd ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
      ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
      ::sethostname("encoder", 7);
      // The board's own /run (daemons keep their pid files and sockets there) and /root (the
      // home of root, where SSH finds its keys).
      ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
      ::mount(boardRoot, "/root", nullptr, MS_BIND, nullptr);
      if (daemon != nullptr) {
        // The service daemon comes first; encoderd starts once its pipe is open (or after 3 s).
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) == 0) {
          const pid_t d = ::fork();
          if (d == 0) {
            ExecOnBoard(daemon, daemonArgv, envp, console, dir, ready[1], "boardsim: cannot start the service daemon\n");
          }
          ::close(ready[1]);
          pollfd rp{ready[0], POLLIN, 0};
          if (d > 0) ::poll(&rp, 1, 3000);
          ::close(ready[0]);
        }
      }
      const pid_t app = ::fork();
      if (app == 0) ExecOnBoard(encoderd, argv, envp, console, dir, -1, "boardsim: cannot start encoderd\n");
      for (;;) {
        int st = 0;
        const pid_t w = ::waitpid(-1, &st, 0);
        if (w == app) ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        if (w < 0 && errno != EINTR) ::_exit(0);
      }
    }
    (void)!::write(pidPipe[1], &init, sizeof init);
    if (init < 0) ::_exit(121);
    for (;;) {
      int st = 0;
      const pid_t w = ::waitpid(init, &st, 0);
      if (w == init) ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
      if (w < 0 && errno != EINTR) ::_exit(122);
    }
  }
  ::close(pidPipe[1]);
  pid_t init = -1;
  pollfd p{pidPipe[0], POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0 || ::read(pidPipe[0], &init, sizeof init) != sizeof init) init = -1;
  ::close(pidPipe[0]);

  // encoderd is the init's child that runs as "encoderd" (the service daemon, when there is
  // one, starts first and waits up to 3 s for its pipe).
  pid_t app = -1;
  if (init > 0) {
    const std::string children = "/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children";
    for (int i = 0; i < 600 && app <= 0; ++i) {
      std::istringstream list(ReadSmall(children));
      for (pid_t child; app <= 0 && list >> child;) {
        const std::string cmd = ReadSmall("/proc/" + std::to_string(child) + "/cmdline");
        // A build for another CPU runs through qemu-user by binfmt_misc, which keeps argv[0]
        // behind the interpreter and the program: "<qemu>\0<program>\0encoderd\0".
        const std::string self = std::string("encoderd\0", 9);
        const std::string emulated = std::string(1, '\0') + l.encoderd + '\0' + self;
        if (cmd.compare(0, self.size(), self) == 0 || cmd.find(emulated) != std::string::npos) app = child;
      }
      if (app <= 0) SleepMs(10);
    }
  }
  std::lock_guard lock(mutex_);
  launcherPid_ = launcher;
  initPid_ = init;
  encoderdPid_ = app > 0 ? app : -1;
  ++starts_;
  lastRestart_ = reason ? reason : "";
  return encoderdPid_;
}

void BoardProcesses::Reap(bool block) {
  pid_t launcher;
  {
    std::lock_guard lock(mutex_);
    launcher = launcherPid_;
  }
  if (launcher <= 0) return;
  int st = 0;
  pid_t w = 0;
  for (int i = 0; i < (block ? 250 : 1); ++i) {
    w = ::waitpid(launcher, &st, WNOHANG);
    if (w != 0) break;
    if (block) SleepMs(20);
  }
  if (w == 0 && block) {
    ::kill(launcher, SIGKILL);
    w = ::waitpid(launcher, &st, 0);
  }
  if (w == 0) return;
  if (w < 0) say_("waitpid " + std::to_string(launcher) + " failed: " + std::strerror(errno));
  {
    std::lock_guard lock(mutex_);
    launcherPid_ = initPid_ = encoderdPid_ = -1;
  }
  if (!block && w == launcher) {
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    say_("encoderd ended (status " + std::to_string(code) + "); the board stays up until the watchdog or a power cycle");
  }
}

void BoardProcesses::Kill() {
  pid_t init;
  {
    std::lock_guard lock(mutex_);
    init = initPid_;
  }
  // SIGKILL to the board's init ends every process of its PID namespace.
  if (init > 0) ::kill(init, SIGKILL);
  Reap(true);
}

std::string BoardProcesses::StatusJson() {
  std::lock_guard lock(mutex_);
  return "{\"pid\": " + (encoderdPid_ > 0 ? std::to_string(encoderdPid_) : "null") +
         ", \"starts\": " + std::to_string(starts_) +
         ", \"last_restart\": " + (lastRestart_.empty() ? "null" : JsonString(lastRestart_)) + "}";
}

}  // namespace boardsim
