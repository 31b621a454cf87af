// boardsim: the virtual board that runs encoderd on a PC.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/boardsim/board.h"
#include "tools/boardsim/board_ctl.h"
#include "tools/boardsim/options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  // When the program is started under the file name reboot, its arguments go to RebootMain and the
  // boardsim command line is not parsed at all.
  if (name == "reboot") return boardsim::RebootMain(args);

  const auto parsed = boardsim::ParseCommandLine(args);
  if (!parsed.command) {
    // A refused command line prints the reason followed by the usage text and exits with status 2.
    std::fprintf(stderr, "boardsim: %s\n%s", parsed.error.c_str(), boardsim::UsageText());
    return 2;
  }
  if (std::holds_alternative<boardsim::HelpRequest>(*parsed.command)) {
    std::fputs(boardsim::UsageText(), stdout);
    return 0;
  }
  if (const auto* ctl = std::get_if<boardsim::CtlOptions>(&*parsed.command)) {
    // The value CtlRequest returns becomes the exit status.
    return boardsim::CtlRequest(ctl->dir, ctl->line);
  }
  // After the help and ctl branches only RunOptions is left in the variant, so std::get cannot
  // throw here.
  const auto& run = std::get<boardsim::RunOptions>(*parsed.command);
  if (geteuid() != 0) {
    std::fprintf(stderr, "boardsim: run needs root (it creates network, PID, UTS and mount namespaces)\n");
    return 1;
  }
  std::error_code ec;
  // RunBoard gets the absolute path of this binary; argv[0] is used when /proc/self/exe cannot be
  // read.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) self = argv[0];
  return boardsim::RunBoard(run, self);
}
