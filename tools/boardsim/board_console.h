// The board's console: encoderd's (and the service daemon's) standard output and error, through
// one pipe for the whole session so that power cycles never close it. Each line is echoed as
// "encoderd| LINE" and kept in the console log (DIR/.boardsim/console.log, started over past
// 64 MiB); boardsim's own messages ("boardsim: TEXT") share the same output.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace boardsim {

class BoardConsole {
 public:
  BoardConsole() = default;
  ~BoardConsole();
  BoardConsole(const BoardConsole&) = delete;
  BoardConsole& operator=(const BoardConsole&) = delete;

  // Makes the pipe and opens the log. Throws std::runtime_error when the pipe cannot be made.
  void Open(const std::string& logPath);
  // The board's end of the pipe (its programs' standard output and error).
  int WriteFd() const { return write_; }
  // Starts the reader thread "console".
  void Start();
  // Echoes what is left, stops the reader and closes the pipe and the log.
  void Stop();

  // One message of boardsim: "boardsim: TEXT".
  void Say(const std::string& text);
  // Marks a power-on in the log ("---- power on (REASON) ----"; null: the first start).
  void MarkPowerOn(const char* reason);

 private:
  void Loop();
  void Emit(const std::string& line);

  int read_ = -1, write_ = -1;
  std::mutex outMutex_;  // stdout and the log
  FILE* log_ = nullptr;
  size_t logBytes_ = 0;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

}  // namespace boardsim
