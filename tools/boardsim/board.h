// The running virtual board (tools/boardsim/board.cc puts its parts together): the directory
// (board_dir), the network namespace and eth0 (board_network), encoderd under a small init in
// the board's own namespaces (board_processes), power cycles and the watchdog, the console
// (board_console), the LEDs (board_leds), the keys (board_keys) and the control socket
// (board_ctl).
#pragma once

#include <string>

#include "tools/boardsim/options.h"

namespace boardsim {

// Runs the board in the foreground until SIGINT/SIGTERM. Returns the process exit status.
int RunBoard(const RunOptions& options, const std::string& selfExe);

}  // namespace boardsim
