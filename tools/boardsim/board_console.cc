/*
 * Carries the board programs' output from one pipe to stdout and the console log. Open makes the
 * pipe and the log. Start launches the reader thread, which polls the read end, cuts the stream
 * into lines and passes each to Emit. Stop joins that thread, then closes the log and the pipe.
 * Say, MarkPowerOn and Emit all take outMutex_, so reader lines and boardsim's own messages never
 * interleave mid-line.
 */
#include "tools/boardsim/board_console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <stdexcept>

namespace boardsim {

BoardConsole::~BoardConsole() { Stop(); }

void BoardConsole::Open(const std::string& logPath) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_ = pipeFds[0];
  write_ = pipeFds[1];
  // "e" opens the log close-on-exec; if fopen fails, log_ stays null and lines are only echoed to
  // stdout.
  log_ = std::fopen(logPath.c_str(), "we");
}

void BoardConsole::Start() {
  run_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void BoardConsole::Stop() {
  // The thread is joined before anything closes, so Loop can emit its leftover partial line while
  // the log is still open.
  run_ = false;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(outMutex_);
  if (log_) std::fclose(log_);
  log_ = nullptr;
  for (int* fd : {&read_, &write_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void BoardConsole::Say(const std::string& text) {
  std::lock_guard lock(outMutex_);
  std::fprintf(stdout, "boardsim: %s\n", text.c_str());
  std::fflush(stdout);
}

void BoardConsole::MarkPowerOn(const char* reason) {
  std::lock_guard lock(outMutex_);
  if (log_) {
    std::fprintf(log_, "---- power on (%s) ----\n", reason ? reason : "first start");
    std::fflush(log_);
  }
}

void BoardConsole::Emit(const std::string& line) {
  std::lock_guard lock(outMutex_);
  std::fprintf(stdout, "encoderd| %s\n", line.c_str());
  std::fflush(stdout);
  if (log_) {
    // The log keeps this session; it starts over past 64 MiB.
    if (logBytes_ > (64u << 20)) {
      log_ = std::freopen(nullptr, "w", log_);
      logBytes_ = 0;
    }
    if (log_) {
      std::fprintf(log_, "%s\n", line.c_str());
      std::fflush(log_);
      logBytes_ += line.size() + 1;
    }
  }
}

void BoardConsole::Loop() {
  pthread_setname_np(pthread_self(), "console");
  std::string partial;
  while (run_) {
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_, buf, sizeof buf);
    if (n <= 0) continue;
    partial.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = partial.find('\n')) != std::string::npos) {
      Emit(partial.substr(0, eol));
      partial.erase(0, eol + 1);
    }
    // A run of more than 4096 bytes with no newline is emitted as one line, so the buffer stays
    // bounded.
    if (partial.size() > 4096) {
      Emit(partial);
      partial.clear();
    }
  }
  if (!partial.empty()) Emit(partial);
}

}  // namespace boardsim
