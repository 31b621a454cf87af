/*
 * Starts a program with posix_spawnp, which searches PATH and uses no shell. The child's stdin
 * comes from /dev/null, and its stdout and stderr go through two pipes, which the parent reads
 * together with poll until both reach end of file. The parent then waits for the child and returns
 * its exit status, or 128 plus the signal number if a signal ended it. MustRun builds on
 * RunProgram and throws std::runtime_error for anything other than status 0, with the command text
 * and the trimmed error output in the message.
 */
#include "tools/boardsim/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace boardsim {

int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // O_CLOEXEC keeps both pipes from leaking into other programs; dup2 onto descriptors 1 and 2 in
  // the child gives copies without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed above; while they stayed open, read would never return 0
  // and the loop would not end.
  std::string o, e;
  if (rc == 0) {
    // Both pipes are polled at once, so a child that fills one pipe cannot stall while the parent
    // waits on the other.
    pollfd p[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !p[i].revents) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? o : e).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // A negative fd makes poll ignore that entry; the loop ends once both streams have hit
          // end of file or an error.
          p[i].fd = -1;
          --open;
        }
      }
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno, so rc is the value that goes
    // to strerror.
    if (err) *err = argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = std::move(o);
  if (err) *err = std::move(e);
  // For example, a child killed by signal 9 gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void MustRun(const std::vector<std::string>& argv) {
  std::string err;
  const int rc = RunProgram(argv, nullptr, &err);
  // A program that could not be started gives -1, so it also throws, with the spawn error as its
  // text; trailing newlines are stripped from the error output first.
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    throw std::runtime_error("'" + cmd + "' failed" + (err.empty() ? "" : ": " + err));
  }
}

}  // namespace boardsim
