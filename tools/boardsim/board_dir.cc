/*
 * Prepares a board directory for a run, in the order Open, SetUpIdentity, InstallPrograms. Open
 * creates and canonicalises the path, checks that it leaves room for the board's socket paths, and
 * takes an exclusive non-blocking flock held until destruction. SetUpIdentity merges the command
 * line with .boardsim/board.conf, builds the tree through BuildBoardDir and rewrites the conf.
 * InstallPrograms links the reboot program and the firmware programs and builds the environment
 * every board program starts with.
 */
#include "tools/boardsim/board_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "tools/boardsim/web_install.h"

namespace boardsim {
namespace fs = std::filesystem;

namespace {

// Stored identity of a board directory (.boardsim/board.conf): the hardware it was built as.
std::map<std::string, std::string> LoadConf(const std::string& path) {
  // One key=value pair per line, split at the first '=', so "mac=a=b" stores "a=b"; lines without
  // '=' are skipped, a later duplicate wins, and a missing file gives an empty map.
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

}  // namespace

BoardDirectory::~BoardDirectory() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

void BoardDirectory::Open(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot create " + path + ": " + ec.message());
  // Resolved after creation, so every later path, the lock and the sockets use the real location
  // even when path was relative or went through a link.
  dir_ = fs::canonical(path).string();
  fs::create_directories(dir_ + "/.boardsim/bin", ec);

  for (const char* sock : {"/dev/watchdog", "/dev/i2c-0", "/dev/i2c-1", "/.boardsim/ctl.sock"}) {
    // sun_path also needs room for the terminator, hence >=.
    if ((dir_ + sock).size() >= sizeof(sockaddr_un{}.sun_path)) {
      throw std::runtime_error("board directory path too long for " + dir_ + sock);
    }
  }

  // One boardsim per board directory.
  lockFd_ = ::open((dir_ + "/.boardsim/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // LOCK_NB fails at once instead of waiting; the lock lasts as long as lockFd_ stays open, which
  // is until destruction.
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("another boardsim already runs the board in " + dir_);
  }
}

void BoardDirectory::SetUpIdentity(const RunOptions& opt, const SayFn& say) {
  // The hardware: from the command line, else as the directory was built, else defaults.
  const std::string confPath = dir_ + "/.boardsim/board.conf";
  // Checked before BuildBoardDir creates the param partition, so a fresh directory gets its
  // identity from that new file and never counts as changed.
  const bool fresh = !fs::exists(PartitionPath(dir_, "param"));
  auto conf = LoadConf(confPath);
  BoardIdentity stored;
  bool haveStored = false;
  // The stored identity counts only when both board_type and mac are present; an unknown type
  // becomes 1, and an unreadable mac becomes the one derived from the path.
  if (conf.count("board_type") && conf.count("mac")) {
    haveStored = true;
    stored.boardType = std::atoi(conf["board_type"].c_str());
    if (stored.boardType < 0 || stored.boardType > 3) stored.boardType = 1;
    stored.oldBoard = conf["old_board"] == "1";
    stored.mac = NormaliseMac(conf["mac"]).value_or(DerivedMac(dir_));
    stored.serial = conf.count("serial") ? conf["serial"] : DerivedSerial(dir_);
  }
  id_.boardType = opt.boardType.value_or(haveStored ? stored.boardType : 1);
  // A stored old_board carries over only when no board type is given: stored type 2 with
  // old_board=1, run with a type on the command line, becomes a new board unless the old-board
  // option is also given.
  id_.oldBoard = opt.oldBoard || (haveStored && !opt.boardType && stored.oldBoard);
  id_.mac = opt.mac.value_or(haveStored ? stored.mac : DerivedMac(dir_));
  // The serial has no command-line form; it stays as stored or is derived from the path.
  id_.serial = haveStored ? stored.serial : DerivedSerial(dir_);

  BuildBoardDir(dir_, id_);
  // Only a change of type, old-board flag or mac counts; WriteIdentity then replaces the param
  // copies and the model file while the rest of the directory is kept.
  const bool changed = haveStored && !fresh &&
                       (stored.boardType != id_.boardType || stored.oldBoard != id_.oldBoard || stored.mac != id_.mac);
  if (changed) {
    // Different hardware in the same directory: the factory identity follows it; settings stay.
    WriteIdentity(dir_, id_);
    say("board identity changed: parameter area and model file rewritten");
  }
  {
    // The conf is rewritten on every run, so the next run without options starts as this one.
    std::ofstream out(confPath, std::ios::trunc);
    out << "board_type=" << id_.boardType << "\nold_board=" << (id_.oldBoard ? 1 : 0) << "\nmac=" << id_.mac
        << "\nserial=" << id_.serial << "\n";
  }
}

void BoardDirectory::InstallPrograms(const RunOptions& opt, const std::string& selfExe, const SayFn& say) {
  std::error_code ec;
  // The board's reboot program: this binary under the name "reboot".
  const std::string shim = dir_ + "/.boardsim/bin/reboot";
  // Any earlier link is replaced, so it always points at the binary now running; a failed removal
  // shows up as the symlink error.
  fs::remove(shim, ec);
  fs::create_symlink(selfExe, shim, ec);
  if (ec) throw std::runtime_error("cannot create " + shim + ": " + ec.message());

  // By default this is two levels above the binary's directory: /b/tools/boardsim/boardsim gives
  // /b.
  firmwareBuild_ = opt.firmwareBuild.empty()
                       ? (fs::path(selfExe).parent_path() / "../..").lexically_normal().string()
                       : opt.firmwareBuild;
  if (!fs::is_directory(firmwareBuild_, ec)) throw std::runtime_error("no build directory " + firmwareBuild_);
  say(InstallWebFiles(dir_, firmwareBuild_));

  encoderd_ = opt.encoderd;
  if (encoderd_.empty()) encoderd_ = (fs::path(firmwareBuild_) / "encoderd").string();
  if (::access(encoderd_.c_str(), X_OK) != 0) {
    throw std::runtime_error("encoderd not found at " + encoderd_ + " (give --encoderd PATH)");
  }
  // Made absolute with links resolved, so it does not depend on the directory the board's programs
  // start in.
  encoderd_ = fs::canonical(encoderd_).string();
  InstallFirmwarePrograms(say);

  envStore_ = {"ENCODER_ROOT=" + dir_,
               "PATH=" + dir_ + "/.boardsim/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME=/root", "TERM=dumb", "LANG=C"};
  // envp_ points into envStore_'s strings, so envStore_ must not change after this or the pointers
  // dangle; the trailing null ends the list for exec.
  for (auto& e : envStore_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

// Programs of the firmware: Debian's servers under the names the device runs them by, and our
// service daemon (with the lease script of its DHCP client) from this build.
void BoardDirectory::InstallFirmwarePrograms(const SayFn& say) {
  std::error_code ec;
  const fs::path firmware = fs::path(firmwareBuild_) / "tools/firmware/servicedaemon";
  // When the file is missing or not executable, the name is cleared and ServiceDaemon() then
  // reports "".
  serviceDaemon_ = (firmware / "servicedaemon").string();
  if (::access(serviceDaemon_.c_str(), X_OK) != 0) {
    say("no service daemon at " + serviceDaemon_ + ": the board runs without it");
    serviceDaemon_.clear();
  }
  // Returns the first executable found in these four directories, in this order, or "" when there
  // is none; PATH is not consulted.
  auto which = [](const std::string& name) -> std::string {
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      const std::string p = d + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
  };
  const std::pair<std::string, std::string> links[] = {
      {"customer/wpa_supplicant", which("wpa_supplicant")},
      {"customer/wpa_cli", which("wpa_cli")},
      {"customer/ssh/dropbear", which("dropbear")},
      {"customer/ssh/dropbearkey", which("dropbearkey")},
      {"customer/avahi-daemon", which("avahi-daemon")},
      {".boardsim/bin/servicedaemon", serviceDaemon_},
      {".boardsim/bin/udhcpc_lease", serviceDaemon_.empty() ? "" : (firmware / "udhcpc_lease").string()},
  };
  for (const auto& [where, target] : links) {
    const fs::path link = fs::path(dir_) / where;
    // An empty target (a server not installed on the host, or no service daemon) means no link is
    // made and nothing is removed.
    if (target.empty()) continue;
    fs::create_directories(link.parent_path(), ec);
    // A program the user put there himself stays; our own links are renewed.
    if (fs::exists(fs::symlink_status(link, ec)) && !fs::is_symlink(fs::symlink_status(link, ec))) continue;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
  }
  boardRootDir_ = dir_ + "/root";
  fs::create_directories(boardRootDir_, ec);
}

}  // namespace boardsim
