#include "tools/boardsim/board.h"
#include "tools/boardsim/customer_tree.h"
#include "tools/boardsim/web_install.h"
#include "tools/boardsim/hdmi_source.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/fd_io.h"
#include "tools/boardsim/board_image.h"
#include "tools/boardsim/led_observer.h"
#include "tools/boardsim/serial_ports.h"
#include "tools/boardsim/hid_model.h"
#include "tools/boardsim/ir_model.h"
#include "tools/boardsim/watchdog_model.h"

extern char** environ;

namespace boardsim {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop = true; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Hex8(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  char b[9];
  std::snprintf(b, sizeof b, "%08x", h);
  return b;
}

std::string ReadSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];  // a command line with a long program path fits
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The leading decimal number of a sysfs-style file, or -1.
long ReadNumber(const std::string& path) {
  const std::string s = ReadSmall(path);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
  long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && v < 100000000; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool SunPath(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}


// Stored identity of a board directory (.boardsim/board.conf): the hardware it was built as.
std::map<std::string, std::string> LoadConf(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

class Board {
 public:
  Board(const RunOptions& opt, std::string selfExe) : opt_(opt), selfExe_(std::move(selfExe)) {}
  int Run();

 private:
  void Prepare();
  void InstallFirmwarePrograms();
  void SetUpNetwork();
  void TearDownNetwork();
  void ResetEth0();
  void PowerOn(const char* reason);
  void PowerOff();
  void Launch();
  void ReapLauncher(bool block);
  void ConsoleLoop();
  void LedLoop();
  void CtlAcceptLoop();
  void HandleCtl(int fd);
  std::string StatusJson();
  std::vector<std::string> DeviceAddresses();
  void PressKeys(const KeyRequest& k);
  void SetLink(bool up);
  std::vector<std::string> Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    return args;
  }
  void MustRun(const std::vector<std::string>& argv);
  void Say(const std::string& text);

  RunOptions opt_;
  std::string selfExe_;
  std::string dir_;
  BoardIdentity id_;
  std::string firmwareBuild_;  // build directory of the board's programs
  std::string encoderd_;
  std::string serviceDaemon_;  // the firmware's service daemon, started before encoderd ("" if not built)
  std::string boardRootDir_;   // DIR/root, the board's /root
  std::atomic<bool> linkUp_{true};  // the Ethernet cable
  std::string ns_, vethHost_, vethPeer_;
  bool createdBridge_ = false;
  bool networkUp_ = false;
  int nsFd_ = -1;
  int lockFd_ = -1;
  int consoleRead_ = -1, consoleWrite_ = -1;
  std::unique_ptr<WatchdogServer> wdt_;
  std::unique_ptr<HdmiInput> hdmi_;
  std::unique_ptr<SerialPorts> serial_;  // ttyS1, ttyS2 and the PC end of the RS-232 line
  std::unique_ptr<HidModel> hid_;        // the USB host behind /dev/hidg0..2
  std::unique_ptr<IrModel> ir_;          // the IR controller behind /dev/ttyS1
  int ctlFd_ = -1;
  std::atomic<bool> run_{true};
  std::thread consoleThread_, ledThread_, ctlThread_;
  std::mutex audioMutex_;
  int audioRate_ = 48000;
  std::string audioWav_;
  bool WriteSourceAudio(int rate);
  std::atomic<int> ctlActive_{0};

  // Launch strings prepared before fork (the child only makes system calls).
  std::vector<std::string> envStore_;
  std::vector<char*> envp_;

  std::mutex stateMutex_;
  pid_t launcherPid_ = -1;  // outside the board; waits for the board's init
  pid_t initPid_ = -1;      // pid 1 of the board, seen from here
  pid_t encoderdPid_ = -1;  // seen from here
  int starts_ = 0;
  std::string lastRestart_;
  std::atomic<int> powerRequest_{0};  // 0 none, 1 power, 2 reboot
  std::atomic<uint64_t> cyclesDone_{0};

  std::mutex ledMutex_;
  LedObserver runLed_, statusLed_;

  std::mutex keyMutex_;
  int pressCount_[kGpioCount] = {};

  std::mutex outMutex_;
  FILE* consoleLog_ = nullptr;
  size_t consoleLogBytes_ = 0;
};

void Board::Say(const std::string& text) {
  std::lock_guard lock(outMutex_);
  std::fprintf(stdout, "boardsim: %s\n", text.c_str());
  std::fflush(stdout);
}

void Board::MustRun(const std::vector<std::string>& argv) {
  std::string err;
  const int rc = RunProgram(argv, nullptr, &err);
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    throw std::runtime_error("'" + cmd + "' failed" + (err.empty() ? "" : ": " + err));
  }
}

void Board::Prepare() {
  std::error_code ec;
  fs::create_directories(opt_.dir, ec);
  if (ec) throw std::runtime_error("cannot create " + opt_.dir + ": " + ec.message());
  dir_ = fs::canonical(opt_.dir).string();
  fs::create_directories(dir_ + "/.boardsim/bin", ec);

  for (const char* sock : {"/dev/watchdog", "/dev/i2c-0", "/dev/i2c-1", "/.boardsim/ctl.sock"}) {
    sockaddr_un probe;
    if (!SunPath(dir_ + sock, probe)) throw std::runtime_error("board directory path too long for " + dir_ + sock);
  }

  // One boardsim per board directory.
  lockFd_ = ::open((dir_ + "/.boardsim/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("another boardsim already runs the board in " + dir_);
  }

  // The HDMI source's audio: its tone at 48 kHz, or the WAV file given.
  if (!opt_.audioWav.empty()) {
    std::ifstream probe(opt_.audioWav, std::ios::binary);
    if (!probe) throw std::runtime_error("cannot read " + opt_.audioWav);
    audioWav_ = fs::canonical(opt_.audioWav).string();
  }
  if (!WriteSourceAudio(48000)) throw std::runtime_error("cannot write " + dir_ + "/.boardsim/hdmi_audio");

  // The hardware: from the command line, else as the directory was built, else defaults.
  const std::string confPath = dir_ + "/.boardsim/board.conf";
  const bool fresh = !fs::exists(PartitionPath(dir_, "param"));
  auto conf = LoadConf(confPath);
  BoardIdentity stored;
  bool haveStored = false;
  if (conf.count("board_type") && conf.count("mac")) {
    haveStored = true;
    stored.boardType = std::atoi(conf["board_type"].c_str());
    if (stored.boardType < 0 || stored.boardType > 3) stored.boardType = 1;
    stored.oldBoard = conf["old_board"] == "1";
    stored.mac = NormaliseMac(conf["mac"]).value_or(DerivedMac(dir_));
    stored.serial = conf.count("serial") ? conf["serial"] : DerivedSerial(dir_);
  }
  id_.boardType = opt_.boardType.value_or(haveStored ? stored.boardType : 1);
  id_.oldBoard = opt_.oldBoard || (haveStored && !opt_.boardType && stored.oldBoard);
  id_.mac = opt_.mac.value_or(haveStored ? stored.mac : DerivedMac(dir_));
  id_.serial = haveStored ? stored.serial : DerivedSerial(dir_);

  BuildBoardDir(dir_, id_);
  const bool changed = haveStored && !fresh &&
                       (stored.boardType != id_.boardType || stored.oldBoard != id_.oldBoard || stored.mac != id_.mac);
  if (changed) {
    // Different hardware in the same directory: the factory identity follows it; settings stay.
    WriteIdentity(dir_, id_);
    Say("board identity changed: parameter area and model file rewritten");
  }
  {
    std::ofstream out(confPath, std::ios::trunc);
    out << "board_type=" << id_.boardType << "\nold_board=" << (id_.oldBoard ? 1 : 0) << "\nmac=" << id_.mac
        << "\nserial=" << id_.serial << "\n";
  }

  // The board's reboot program: this binary under the name "reboot".
  const std::string shim = dir_ + "/.boardsim/bin/reboot";
  fs::remove(shim, ec);
  fs::create_symlink(selfExe_, shim, ec);
  if (ec) throw std::runtime_error("cannot create " + shim + ": " + ec.message());

  firmwareBuild_ = opt_.firmwareBuild.empty()
                       ? (fs::path(selfExe_).parent_path() / "../..").lexically_normal().string()
                       : opt_.firmwareBuild;
  if (!fs::is_directory(firmwareBuild_, ec)) throw std::runtime_error("no build directory " + firmwareBuild_);
  Say(InstallWebFiles(dir_, firmwareBuild_));

  encoderd_ = opt_.encoderd;
  if (encoderd_.empty()) encoderd_ = (fs::path(firmwareBuild_) / "encoderd").string();
  if (::access(encoderd_.c_str(), X_OK) != 0) {
    throw std::runtime_error("encoderd not found at " + encoderd_ + " (give --encoderd PATH)");
  }
  encoderd_ = fs::canonical(encoderd_).string();
  InstallFirmwarePrograms();

  envStore_ = {"ENCODER_ROOT=" + dir_,
               "PATH=" + dir_ + "/.boardsim/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME=/root", "TERM=dumb", "LANG=C"};
  for (auto& e : envStore_) envp_.push_back(e.data());
  envp_.push_back(nullptr);

  const std::string h = Hex8(dir_);
  ns_ = "bsim-" + h;
  vethHost_ = "bsv" + h;
  vethPeer_ = "bsp" + h;
}

// Programs of the firmware: Debian's servers under the names the device runs them by, and our
// service daemon (with the lease script of its DHCP client) from this build.
void Board::InstallFirmwarePrograms() {
  std::error_code ec;
  const fs::path firmware = fs::path(firmwareBuild_) / "tools/firmware/servicedaemon";
  serviceDaemon_ = (firmware / "servicedaemon").string();
  if (::access(serviceDaemon_.c_str(), X_OK) != 0) {
    Say("no service daemon at " + serviceDaemon_ + ": the board runs without it");
    serviceDaemon_.clear();
  }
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

void Board::SetUpNetwork() {
  // Leftovers of a boardsim that did not get to clean up.
  RunProgram(Ip({"link", "del", vethHost_}));
  RunProgram(Ip({"netns", "del", ns_}));
  networkUp_ = true;  // from here on, whatever was made is removed again on the way out

  const std::string br = "/sys/class/net/" + opt_.bridge;
  if (fs::exists(br)) {
    if (!fs::exists(br + "/bridge")) throw std::runtime_error(opt_.bridge + " exists and is not a bridge");
  } else {
    MustRun(Ip({"link", "add", opt_.bridge, "type", "bridge"}));
    createdBridge_ = true;
  }
  const std::string cidr = opt_.hostAddress + "/" + std::to_string(opt_.hostPrefix);
  std::string addrs;
  RunProgram(Ip({"-4", "-o", "addr", "show", "dev", opt_.bridge}), &addrs);
  if (addrs.find(" " + cidr + " ") == std::string::npos) MustRun(Ip({"addr", "add", cidr, "dev", opt_.bridge}));
  MustRun(Ip({"link", "set", opt_.bridge, "up"}));

  MustRun(Ip({"netns", "add", ns_}));
  nsFd_ = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd_ < 0) throw std::runtime_error("cannot open network namespace " + ns_ + ": " + std::strerror(errno));
  MustRun(Ip({"link", "add", vethHost_, "type", "veth", "peer", "name", vethPeer_}));
  MustRun(Ip({"link", "set", vethPeer_, "netns", ns_}));
  MustRun(Ip({"-n", ns_, "link", "set", vethPeer_, "name", "eth0"}));
  MustRun(Ip({"link", "set", vethHost_, "master", opt_.bridge}));
  MustRun(Ip({"link", "set", vethHost_, "up"}));
  MustRun(Ip({"-n", ns_, "link", "set", "lo", "up"}));
}

void Board::ResetEth0() {
  // The Ethernet controller comes out of reset with its factory MAC and no addresses.
  RunProgram(Ip({"-n", ns_, "link", "set", "eth0", "down"}));
  RunProgram(Ip({"-n", ns_, "addr", "flush", "dev", "eth0"}));
  RunProgram(Ip({"-n", ns_, "route", "flush", "table", "main"}));
  RunProgram(Ip({"-n", ns_, "link", "set", "eth0", "address", id_.mac}));
  RunProgram(Ip({"-n", ns_, "link", "set", "eth0", "up"}));
}

void Board::TearDownNetwork() {
  if (nsFd_ >= 0) ::close(nsFd_);
  nsFd_ = -1;
  if (!networkUp_) return;
  RunProgram(Ip({"link", "del", vethHost_}));
  RunProgram(Ip({"netns", "del", ns_}));
  if (createdBridge_) {
    std::error_code ec;
    const std::string brif = "/sys/class/net/" + opt_.bridge + "/brif";
    if (fs::is_empty(brif, ec) && !ec) RunProgram(Ip({"link", "del", opt_.bridge}));
  }
  networkUp_ = false;
}

void Board::Launch() {
  int pidPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const char* encoderd = encoderd_.c_str();
  const char* dir = dir_.c_str();
  char* const argv[] = {const_cast<char*>("encoderd"), nullptr};
  char* const* envp = envp_.data();
  const int nsFd = nsFd_;
  const int console = consoleWrite_;
  const char* daemon = serviceDaemon_.empty() ? nullptr : serviceDaemon_.c_str();
  char* const daemonArgv[] = {const_cast<char*>("servicedaemon"), const_cast<char*>("--ready-fd"),
                              const_cast<char*>("9"), nullptr};
  const char* boardRoot = boardRootDir_.c_str();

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
            ::dup2(console, 1);
            ::dup2(console, 2);
            const int nul = ::open("/dev/null", O_RDONLY);
            if (nul >= 0) ::dup2(nul, 0);
            ::dup2(ready[1], 9);
            if (::chdir(dir) != 0) ::_exit(126);
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(daemon, daemonArgv, envp);
            static const char msg[] = "boardsim: cannot start the service daemon\n";
            (void)!::write(2, msg, sizeof msg - 1);
            ::_exit(127);
          }
          ::close(ready[1]);
          pollfd rp{ready[0], POLLIN, 0};
          if (d > 0) ::poll(&rp, 1, 3000);
          ::close(ready[0]);
        }
      }
      const pid_t app = ::fork();
      if (app == 0) {
        ::dup2(console, 1);
        ::dup2(console, 2);
        const int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0) ::dup2(nul, 0);
        if (::chdir(dir) != 0) ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(encoderd, argv, envp);
        static const char msg[] = "boardsim: cannot start encoderd\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
      }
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
        const std::string emulated = std::string(1, '\0') + encoderd_ + '\0' + self;
        if (cmd.compare(0, self.size(), self) == 0 || cmd.find(emulated) != std::string::npos) app = child;
      }
      if (app <= 0) SleepMs(10);
    }
  }
  std::lock_guard lock(stateMutex_);
  launcherPid_ = launcher;
  initPid_ = init;
  encoderdPid_ = app > 0 ? app : -1;
}

void Board::ReapLauncher(bool block) {
  pid_t launcher;
  {
    std::lock_guard lock(stateMutex_);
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
  if (w < 0) Say("waitpid " + std::to_string(launcher) + " failed: " + std::strerror(errno));
  {
    std::lock_guard lock(stateMutex_);
    launcherPid_ = initPid_ = encoderdPid_ = -1;
  }
  if (!block && w == launcher) {
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    Say("encoderd ended (status " + std::to_string(code) + "); the board stays up until the watchdog or a power cycle");
  }
}

void Board::PowerOff() {
  pid_t init;
  {
    std::lock_guard lock(stateMutex_);
    init = initPid_;
  }
  // SIGKILL to the board's init ends every process of its PID namespace.
  if (init > 0) ::kill(init, SIGKILL);
  ReapLauncher(true);
  // The receiver loses power with the board; the source stays plugged.
  if (hdmi_) hdmi_->PowerLoss();
}

void Board::PowerOn(const char* reason) {
  PowerOnReset(dir_, id_.boardType);
  // The /customer tree comes from its flash partition, as the board mounts it.
  if (std::string why; !UnpackCustomerPartition(CustomerPartitionPath(dir_), dir_ + "/customer", &why))
    Say("customer partition not unpacked (" + why + "); /customer keeps its files");
  if (!linkUp_) WriteInPlace(dir_ + "/sys/class/net/eth0/carrier", "0\n");  // the cable stays out
  ResetEth0();
  wdt_->PowerOn();
  {
    std::lock_guard lock(ledMutex_);
    runLed_.Reset();
    statusLed_.Reset();
  }
  {
    std::lock_guard lock(keyMutex_);
    std::fill(std::begin(pressCount_), std::end(pressCount_), 0);
  }
  {
    std::lock_guard lock(outMutex_);
    if (consoleLog_) {
      std::fprintf(consoleLog_, "---- power on (%s) ----\n", reason ? reason : "first start");
      std::fflush(consoleLog_);
    }
  }
  Launch();
  pid_t pid;
  {
    std::lock_guard lock(stateMutex_);
    ++starts_;
    lastRestart_ = reason ? reason : "";
    pid = encoderdPid_;
  }
  Say(std::string("power on") + (reason ? " after " + std::string(reason) : "") + ": encoderd pid " +
      std::to_string(pid));
}

void Board::ConsoleLoop() {
  pthread_setname_np(pthread_self(), "console");
  std::string partial;
  auto emit = [&](const std::string& line) {
    std::lock_guard lock(outMutex_);
    std::fprintf(stdout, "encoderd| %s\n", line.c_str());
    std::fflush(stdout);
    if (consoleLog_) {
      // The log keeps this session; it starts over past 64 MiB.
      if (consoleLogBytes_ > (64u << 20)) {
        consoleLog_ = std::freopen(nullptr, "w", consoleLog_);
        consoleLogBytes_ = 0;
      }
      if (consoleLog_) {
        std::fprintf(consoleLog_, "%s\n", line.c_str());
        std::fflush(consoleLog_);
        consoleLogBytes_ += line.size() + 1;
      }
    }
  };
  while (run_) {
    pollfd p{consoleRead_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(consoleRead_, buf, sizeof buf);
    if (n <= 0) continue;
    partial.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = partial.find('\n')) != std::string::npos) {
      emit(partial.substr(0, eol));
      partial.erase(0, eol + 1);
    }
    if (partial.size() > 4096) {
      emit(partial);
      partial.clear();
    }
  }
  if (!partial.empty()) emit(partial);
}

void Board::LedLoop() {
  pthread_setname_np(pthread_self(), "leds");
  const std::string run = dir_ + "/sys/class/gpio/gpio" + std::to_string(kPinRunLed) + "/value";
  const std::string status = dir_ + "/sys/class/gpio/gpio" + std::to_string(kPinStatusLed) + "/value";
  while (run_) {
    const long r = ReadNumber(run);
    const long s = ReadNumber(status);
    const int64_t now = NowMs();
    {
      std::lock_guard lock(ledMutex_);
      if (r >= 0) runLed_.Sample(now, r != 0);
      if (s >= 0) statusLed_.Sample(now, s != 0);
    }
    SleepMs(20);
  }
}

std::vector<std::string> Board::DeviceAddresses() {
  std::string out;
  std::vector<std::string> addrs;
  if (RunProgram(Ip({"-n", ns_, "-4", "-o", "addr", "show", "dev", "eth0"}), &out) != 0) return addrs;
  std::istringstream in(out);
  std::string word;
  bool next = false;
  while (in >> word) {
    if (next) addrs.push_back(word);
    next = word == "inet";
  }
  return addrs;
}

std::string Board::StatusJson() {
  const int64_t now = NowMs();
  std::string leds;
  {
    std::lock_guard lock(ledMutex_);
    auto value = [](const std::string& s) { return (s == "on" || s == "off") ? JsonString(s) : s; };
    const std::string led = dir_ + "/sys/class/leds/led-blink/";
    const std::string power = TimerLedState(ReadNumber(led + "delay_on"), ReadNumber(led + "delay_off"));
    leds = "{\"run\": " + value(runLed_.State(now)) + ", \"status\": " + value(statusLed_.State(now)) +
           ", \"power\": " + value(power) + "}";
  }
  std::string proc;
  {
    std::lock_guard lock(stateMutex_);
    proc = "{\"pid\": " + (encoderdPid_ > 0 ? std::to_string(encoderdPid_) : "null") +
           ", \"starts\": " + std::to_string(starts_) +
           ", \"last_restart\": " + (lastRestart_.empty() ? "null" : JsonString(lastRestart_)) + "}";
  }
  std::string dev;
  for (const auto& a : DeviceAddresses()) dev += (dev.empty() ? "" : ", ") + JsonString(a);
  const auto w = wdt_->GetInfo(now);
  std::ostringstream o;
  o << "{\"encoderd\": " << proc << ", \"board_type\": " << id_.boardType
    << ", \"old_board\": " << (id_.oldBoard ? "true" : "false") << ", \"mac\": " << JsonString(id_.mac)
    << ", \"dir\": " << JsonString(dir_) << ", \"ip\": {\"bridge\": " << JsonString(opt_.bridge)
    << ", \"host\": " << JsonString(opt_.hostAddress + "/" + std::to_string(opt_.hostPrefix))
    << ", \"netns\": " << JsonString(ns_) << ", \"eth0\": [" << dev << "]"
    << ", \"link\": " << (linkUp_ ? "\"up\"" : "\"down\"")
    << ", \"link_local\": " << JsonString(LinkLocalFromMac(id_.mac)) << "}"
    << ", \"watchdog\": {\"armed\": " << (w.armed ? "true" : "false") << ", \"timeout\": " << w.timeout
    << ", \"remaining_ms\": " << (w.armed ? std::to_string(std::max<int64_t>(0, w.remainingMs)) : "null") << "}"
    << ", \"leds\": " << leds << ", \"hdmi\": " << hdmi_->StatusJson()
    << ", \"serial\": " << (serial_ ? serial_->StatusJson() : "null")
    << ", \"hid\": " << (hid_ ? hid_->StatusJson() : "null") << ", \"ir\": " << (ir_ ? ir_->StatusJson() : "null")
    << ", \"display\": " << (serial_ ? serial_->Display().StatusJson(now) : "null") << "}";
  return o.str();
}

// Pulls or replugs the Ethernet cable: the PC side of the veth pair goes down or up (the board's
// eth0 loses or regains its carrier) and the board's carrier file follows.
void Board::SetLink(bool up) {
  linkUp_ = up;
  RunProgram(Ip({"link", "set", vethHost_, up ? "up" : "down"}));
  WriteInPlace(dir_ + "/sys/class/net/eth0/carrier", up ? "1\n" : "0\n");
}

void Board::PressKeys(const KeyRequest& k) {
  auto write = [&](int pin, int level) {
    WriteInPlace(dir_ + "/sys/class/gpio/gpio" + std::to_string(pin) + "/value", level ? "1\n" : "0\n");
  };
  {
    std::lock_guard lock(keyMutex_);
    for (int pin : k.pins) {
      if (pressCount_[pin]++ == 0) write(pin, 0);  // keys are active low
    }
  }
  const int64_t until = NowMs() + k.ms;
  while (run_ && NowMs() < until) SleepMs(static_cast<int>(std::min<int64_t>(10, until - NowMs())));
  {
    std::lock_guard lock(keyMutex_);
    for (int pin : k.pins) {
      if (pressCount_[pin] > 0 && --pressCount_[pin] == 0) write(pin, 1);
    }
  }
}

// The HDMI source's audio settings as the board's audio input reads them (".boardsim/hdmi_audio"
// under the board directory: "rate=R" and, with --audio-wav, "wav=PATH"). Written whole and
// renamed into place, so a reader never sees half a file.
bool Board::WriteSourceAudio(int rate) {
  std::lock_guard<std::mutex> lock(audioMutex_);
  audioRate_ = rate;
  const std::string path = dir_ + "/.boardsim/hdmi_audio";
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "rate=" << audioRate_ << "\n";
    if (!audioWav_.empty()) out << "wav=" << audioWav_ << "\n";
    if (!out.flush()) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

void Board::HandleCtl(int fd) {
  std::string line;
  const int64_t deadline = NowMs() + 2000;
  while (line.find('\n') == std::string::npos && line.size() < 256 && NowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (const auto eol = line.find('\n'); eol != std::string::npos) line.resize(eol);
  std::string reply;
  if (const std::string err = CheckCtlRequest(line); !err.empty()) {
    reply = "error " + err + "\n";
  } else if (line == "status") {
    reply = "ok\n" + StatusJson() + "\n";
  } else if (line == "power-cycle" || line == "reboot") {
    const uint64_t before = cyclesDone_.load();
    powerRequest_ = line == "reboot" ? 2 : 1;
    if (line == "power-cycle") {
      // Answer once the board is running again.
      const int64_t limit = NowMs() + 20000;
      while (run_ && cyclesDone_.load() == before && NowMs() < limit) SleepMs(20);
    }
    reply = "ok\n";
  } else if (line.rfind("source", 0) == 0) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    reply = "ok\n";
    if (auto src = ParseSourceWords(std::vector<std::string>(words.begin() + 1, words.end()), nullptr)) {
      if (src->audioRate != 0) {
        // Only the source's audio changes; the picture and the cable stay as they are.
        if (!WriteSourceAudio(src->audioRate)) reply = "error cannot write the source's audio settings\n";
      } else {
        hdmi_->Apply(*src);
      }
    }
  } else if (line.rfind("ir receive ", 0) == 0) {
    std::vector<uint8_t> bytes;
    reply = ParseHexBytes(line.substr(11), &bytes) && ir_ && ir_->Inject(bytes) ? "ok\n" : "error cannot inject\n";
  } else if (line.rfind("hid leds ", 0) == 0) {
    reply = hid_ && hid_->SetLeds(static_cast<uint8_t>(std::stoi(line.substr(9)))) ? "ok\n" : "error no keyboard\n";
  } else if (line == "link down" || line == "link up") {
    SetLink(line == "link up");
    reply = "ok\n";
  } else if (auto key = ParseKeyRequest(line)) {
    PressKeys(*key);
    reply = "ok\n";
  }
  platform::SendAll(fd, reply);
}

void Board::CtlAcceptLoop() {
  pthread_setname_np(pthread_self(), "ctl");
  while (run_) {
    pollfd p{ctlFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(ctlFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (ctlActive_.load() >= 32) {
      platform::SendAll(fd, "error too many requests at once\n");
      ::close(fd);
      continue;
    }
    ++ctlActive_;
    std::thread([this, fd] {
      HandleCtl(fd);
      ::close(fd);
      --ctlActive_;
    }).detach();
  }
}

int Board::Run() {
  Prepare();
  // Console of encoderd: one pipe for the whole session, so that power cycles never close it.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  consoleRead_ = pipeFds[0];
  consoleWrite_ = pipeFds[1];
  consoleLog_ = std::fopen((dir_ + "/.boardsim/console.log").c_str(), "we");

  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  try {
    SetUpNetwork();
    wdt_ = std::make_unique<WatchdogServer>(dir_ + "/dev/watchdog", opt_.watchdogSlowdown);
    wdt_->Start();
    hdmi_ = std::make_unique<HdmiInput>(dir_);
    if (id_.boardType == 0 || id_.boardType == 1) hdmi_->EnableRepeater();
    hdmi_->Start();
    serial_ = std::make_unique<SerialPorts>(dir_);
    serial_->Start();
    hid_ = std::make_unique<HidModel>(dir_);
    hid_->Start();
    serial_->ReleaseIrMaster();
    ir_ = std::make_unique<IrModel>(dir_, serial_->IrMasterFd());
    ir_->SetOtherHook([this](const uint8_t* data, size_t len) { serial_->FeedDisplay(data, len); });
    ir_->Start();
    if (auto src = ParseSourceOption(opt_.source, nullptr)) hdmi_->Apply(*src);
    const std::string ctlPath = dir_ + "/.boardsim/ctl.sock";
    sockaddr_un addr;
    SunPath(ctlPath, addr);
    ::unlink(ctlPath.c_str());
    ctlFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ctlFd_ < 0 || ::bind(ctlFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ctlFd_, 16) != 0) {
      throw std::runtime_error("cannot serve " + ctlPath + ": " + std::strerror(errno));
    }
    ::chmod(ctlPath.c_str(), 0600);  // the board obeys whoever may reach this socket: root only
    consoleThread_ = std::thread([this] { ConsoleLoop(); });
    ledThread_ = std::thread([this] { LedLoop(); });

    PowerOn(nullptr);
    // Requests wait in the listen queue until the board is on.
    ctlThread_ = std::thread([this] { CtlAcceptLoop(); });
    const char* types[] = {"M", "MS", "C", "CS"};
    Say("board directory " + dir_);
    Say("board type " + std::to_string(id_.boardType) + " (" + types[id_.boardType] + "), " +
        (id_.oldBoard ? "old board" : "new board") + ", MAC " + id_.mac);
    Say("device eth0 is on bridge " + opt_.bridge + " (this side: " + opt_.hostAddress + "/" +
        std::to_string(opt_.hostPrefix) + "); its default address is " + LinkLocalFromMac(id_.mac));
    Say("device network: ip netns exec " + ns_ + " ...");
    Say("console log " + dir_ + "/.boardsim/console.log");
    Say("RS-232 port: " + serial_->PcPath() + " (picocom, socat, pyserial)");
    Say("HDMI source: " + (opt_.source == "none" ? std::string("unplugged") : opt_.source));
    Say("control: " + selfExe_ + " ctl --dir " + dir_ +
        " status | key reset|up|down|both MS | source plug WxH@RATE[i] [hdcp] | source unplug |"
        " source audio RATE | power-cycle | link down|up");
    Say("stop with Ctrl-C");

    while (!g_stop) {
      SleepMs(50);
      if (const int req = powerRequest_.exchange(0)) {
        Say(req == 2 ? "reboot requested inside the board: power cycle" : "power cycle requested");
        PowerOff();
        PowerOn(req == 2 ? "reboot" : "power");
        ++cyclesDone_;
        continue;
      }
      if (wdt_->Expired(NowMs())) {
        Say("watchdog expired: power cycle");
        PowerOff();
        PowerOn("watchdog");
        ++cyclesDone_;
        continue;
      }
      ReapLauncher(false);
    }
    Say("stopping");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    status = 1;
  }
  PowerOff();
  run_ = false;
  for (auto* t : {&consoleThread_, &ledThread_, &ctlThread_}) {
    if (t->joinable()) t->join();
  }
  for (int i = 0; i < 300 && ctlActive_.load() > 0; ++i) SleepMs(10);
  if (ctlFd_ >= 0) ::close(ctlFd_);
  ::unlink((dir_ + "/.boardsim/ctl.sock").c_str());
  if (wdt_) wdt_->Stop();
  if (hdmi_) hdmi_->Stop();
  if (ir_) ir_->Stop();
  if (hid_) hid_->Stop();
  if (serial_) serial_->Stop();
  TearDownNetwork();
  if (consoleLog_) std::fclose(consoleLog_);
  ::close(consoleRead_);
  ::close(consoleWrite_);
  return status;
}

}  // namespace

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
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
  std::string o, e;
  if (rc == 0) {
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
          p[i].fd = -1;
          --open;
        }
      }
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (rc != 0) {
    if (err) *err = argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = std::move(o);
  if (err) *err = std::move(e);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int RunBoard(const RunOptions& options, const std::string& selfExe) {
  try {
    Board board(options, selfExe);
    return board.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return 1;
  }
}

int CtlRequest(const std::string& dir, const std::string& line) {
  const std::string path = dir + "/.boardsim/ctl.sock";
  const int fd = platform::UnixConnect(path);
  if (fd < 0) {
    std::fprintf(stderr, "boardsim: no board answers at %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string reply;
  if (platform::SendAll(fd, line + "\n")) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (reply.rfind("ok\n", 0) == 0) {
    std::fputs(reply.c_str() + 3, stdout);
    return 0;
  }
  if (reply.rfind("error ", 0) == 0) {
    std::fprintf(stderr, "boardsim: %s", reply.c_str() + 6);
    return 2;
  }
  std::fprintf(stderr, "boardsim: the board did not answer\n");
  return 1;
}

int RebootMain(const std::vector<std::string>& args) {
  int delay = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" && i + 1 < args.size()) {
      delay = std::atoi(args[++i].c_str());
    } else if (a.rfind("-d", 0) == 0 && a.size() > 2) {
      delay = std::atoi(a.c_str() + 2);
    }  // -f, -n and the rest change nothing on this board
  }
  const char* root = std::getenv("ENCODER_ROOT");
  if (!root || !*root) {
    std::fprintf(stderr, "reboot: not inside a virtual board (ENCODER_ROOT is not set)\n");
    return 1;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(std::min(delay, 3600)));
  return CtlRequest(root, "reboot");
}

}  // namespace boardsim
