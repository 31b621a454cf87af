// The running virtual board: namespaces and eth0, encoderd under a small init, power cycles,
// the watchdog, the LEDs, the keys and the control socket.
#pragma once

#include <string>
#include <vector>

#include "tools/boardsim/options.h"

namespace boardsim {

// Runs the board in the foreground until SIGINT/SIGTERM. Returns the process exit status.
int RunBoard(const RunOptions& options, const std::string& selfExe);

// Sends one request to the board in `dir`; prints the answer. Returns the exit status
// (0 done, 1 no board answering, 2 refused request).
int CtlRequest(const std::string& dir, const std::string& line);

// The `reboot` program inside the board: asks boardsim for a power cycle.
int RebootMain(const std::vector<std::string>& args);

// Runs a program (no shell) and returns its exit status, or -1 if it could not be started.
// Standard output goes to `out` when given; standard error to `err` when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr);

// JSON string literal of `s`.
std::string JsonString(const std::string& s);

}  // namespace boardsim
