// Programs boardsim runs on the PC (ip, ...): no shell, output captured.
#pragma once

#include <string>
#include <vector>

namespace boardsim {

// Runs a program (no shell) and returns its exit status, or -1 if it could not be started.
// Standard output goes to `out` when given; standard error to `err` when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr);

// Runs a program; throws std::runtime_error naming the command and its error output when it
// does not end with status 0.
void MustRun(const std::vector<std::string>& argv);

}  // namespace boardsim
