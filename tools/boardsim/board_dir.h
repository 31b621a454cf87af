// The board directory boardsim runs: created and locked (one boardsim per directory), its
// hardware (from the command line, else as the directory was built, .boardsim/board.conf, else
// the defaults), its file tree and flash, the board's `reboot` program and the firmware
// programs the board runs (encoderd, the service daemon, Debian's servers), with the
// environment they start in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/boardsim/board_image.h"
#include "tools/boardsim/options.h"

namespace boardsim {

class BoardDirectory {
 public:
  using SayFn = std::function<void(const std::string&)>;
  BoardDirectory() = default;
  ~BoardDirectory();
  BoardDirectory(const BoardDirectory&) = delete;
  BoardDirectory& operator=(const BoardDirectory&) = delete;

  // Creates the directory and takes its lock. Throws std::runtime_error (another boardsim runs
  // it, a path too long for the board's sockets, ...).
  void Open(const std::string& path);
  // Settles the hardware and builds what is missing of the file tree; different hardware in
  // an existing directory rewrites the factory identity and keeps the settings. Throws.
  void SetUpIdentity(const RunOptions& opt, const SayFn& say);
  // The reboot program (`selfExe` under that name), the web files and the firmware programs
  // from the build. Throws when encoderd or the build directory is missing.
  void InstallPrograms(const RunOptions& opt, const std::string& selfExe, const SayFn& say);

  const std::string& Path() const { return dir_; }
  const BoardIdentity& Identity() const { return id_; }
  const std::string& Encoderd() const { return encoderd_; }
  // "" when the build has no service daemon.
  const std::string& ServiceDaemon() const { return serviceDaemon_; }
  // DIR/root, the board's /root.
  const std::string& BoardRoot() const { return boardRootDir_; }
  // The environment of the board's programs (null-terminated).
  char* const* Env() const { return envp_.data(); }

 private:
  void InstallFirmwarePrograms(const SayFn& say);

  std::string dir_;
  int lockFd_ = -1;
  BoardIdentity id_;
  std::string firmwareBuild_;  // build directory of the board's programs
  std::string encoderd_;
  std::string serviceDaemon_;  // the firmware's service daemon, started before encoderd ("" if not built)
  std::string boardRootDir_;
  // Prepared before fork (the board's launcher only makes system calls).
  std::vector<std::string> envStore_;
  std::vector<char*> envp_;
};

}  // namespace boardsim
