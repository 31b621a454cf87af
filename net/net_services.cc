#include "net/net_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/log.h"
#include "core/records.h"
#include "net/net_addr.h"
#include "platform/board_root.h"
#include "platform/fd_io.h"

namespace {

int ShellRun(const char* command) {
  const int st = std::system(command);
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

std::atomic<NET_COMMAND_RUNNER_F> s_run{ShellRun};

constexpr const char* kWpaConf = "/tmp/wpa_supplicant.conf";
constexpr const char* kWpaCtrl = "/var/run/wpa_supplicant";
constexpr const char* kSshKey = "/customer/ssh/key/dropbear_rsa_host_key";
constexpr const char* kAvahiConf = "/etc/avahi/avahi-daemon.conf";
constexpr int64_t kRetryMs = 5000;

// Text as a hexadecimal string, the supplicant's form for a value of any bytes.
std::string Hex(const char* text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    out += digits[*p >> 4];
    out += digits[*p & 15];
  }
  return out;
}

// A host name the system and the DHCP server take: letters, digits, inner hyphens, 1 to 63.
bool ValidHostName(const char* s) {
  const size_t n = std::strlen(s);
  if (n == 0 || n > 63 || s[0] == '-' || s[n - 1] == '-') return false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '-') return false;
  }
  return true;
}

// The root entry's password field of a passwd/shadow style file; nullopt without an entry.
std::optional<std::string> RootPasswordField(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("root:", 0) != 0) continue;
    const auto end = line.find(':', 5);
    return line.substr(5, end == std::string::npos ? std::string::npos : end - 5);
  }
  return std::nullopt;
}

bool UsableHash(const std::string& f) { return !f.empty() && f != "x" && f[0] != '*' && f[0] != '!'; }

}  // namespace

void Net_SetCommandRunner(NET_COMMAND_RUNNER_F run) { s_run.store(run != nullptr ? run : ShellRun); }

int Net_RunCommand(const std::string& command) { return s_run.load()(command.c_str()); }

int32_t MAIN_Hostname_For(int32_t boardType, const char* deviceId, char* out) {
  char upper[16] = {};
  for (size_t i = 0; i < 12 && deviceId[i] != 0; ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(deviceId[i])));
  }
  const char* pattern = "HEVC4700MS-ENC%s";
  if (boardType == 0) pattern = "HEVC4700M-ENC%s";
  if (boardType == 2) pattern = "HEVC4700C-ENC%s";
  if (boardType == 3) pattern = "HEVC4700CS-ENC%s";
  std::snprintf(out, 64, pattern, upper);
  return 0;
}

int32_t MAIN_Get_Hostname(char* out) {
  if (out == nullptr) return -1;
  char id[32] = {};
  if (GetHostID("eth0", id) != 0) return -1;
  MAIN_Hostname_For(g_enBoardType.load(), id, out);
  MAIN_LOG("[%s]: %s:pHostname %s\n", __func__, out);
  return 0;
}

int32_t MAIN_Get_Domain_Name(char* out) {
  if (out == nullptr) return -1;
  char host[64] = {};
  if (MAIN_Get_Hostname(host) != 0) return -1;
  std::snprintf(out, 72, "%s.local", host);
  MAIN_LOG("[%s]: %s:DomainName %s\n", __func__, out);
  return 0;
}

int32_t MAIN_Set_Hostname() {
  char host[64] = {};
  if (MAIN_Get_Hostname(host) != 0) return -1;
  if (!ValidHostName(host)) {
    MAIN_LOG("[%s]: %s: host name refused\n", __func__);
    return -1;
  }
  const std::string cmd = "hostname " + platform::ShellQuote(host);
  MAIN_LOG("[%s]: %s:cmd:%s\n", __func__, cmd.c_str());
  return Net_RunCommand(cmd) == 0 ? 0 : -1;
}

int32_t MAIN_8021xClient_Start(const char* identity, const char* password) {
  if (identity == nullptr || password == nullptr || identity[0] == '\0') return -1;
  const std::string ctrl = platform::BoardPath(kWpaCtrl);
  // Identity and password as hexadecimal strings: whatever they hold stays one value.
  const std::string text = "ctrl_interface=" + ctrl + "\nctrl_interface_group=root\nap_scan=0\nnetwork={\n"
                           "key_mgmt=IEEE8021X\neap=MD5\nidentity=" + Hex(identity) + "\npassword=" + Hex(password) +
                           "\neapol_flags=0\n}\n";
  const std::string conf = platform::BoardPath(kWpaConf);
  const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 && platform::WriteAll(fd, text.data(), text.size());
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    MAIN_LOG("[%s]: %s: create config file fail!\n", __func__);
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(ctrl, ec);
  const std::string cmd = platform::ShellPath("/customer/wpa_supplicant") + " -B -i eth0 -c " + platform::ShellQuote(conf) +
                          " -D wired -P " + platform::ShellPath("/var/run/wpa_supplicant.pid");
  const int st = Net_RunCommand(cmd);
  if (st != 0) {
    MAIN_LOG("[%s]: %s: wpa_supplicant failed with status %d\n", __func__, st);
    return -1;
  }
  return 0;
}

int32_t MAIN_8021xClient_Stop() {
  const std::string cli = platform::ShellPath("/customer/wpa_cli") + " -p " + platform::ShellPath(kWpaCtrl) + " -i eth0 ";
  Net_RunCommand(cli + "logoff");
  Net_RunCommand(cli + "terminate");
  ::unlink(platform::BoardPath("/tmp/wpa_supplicant.log").c_str());
  return 0;
}

bool MAIN_Ssh_PasswordSet() {
  // An empty or locked field is no password: such an account must not log in by password.
  if (const auto shadow = RootPasswordField(platform::BoardPath("/etc/shadow"))) return UsableHash(*shadow);
  return UsableHash(RootPasswordField(platform::BoardPath("/etc/passwd")).value_or(""));
}

int32_t MAIN_SshServer_Start() {
  const std::string key = platform::BoardPath(kSshKey);
  if (::access(key.c_str(), R_OK) != 0) {
    // This device's own host key, made once and kept with the firmware's files. Making an RSA
    // key takes seconds on the board, so it is made in the background (under another name until
    // it is whole); the server starts on a later try once the key is there.
    const std::string part = key + ".new";
    struct stat st{};
    if (::stat(part.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < 120) return -1;  // still being made
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(key).parent_path(), ec);
    ::unlink(part.c_str());
    MAIN_LOG("[%s]: %s: making the SSH host key\n", __func__);
    Net_RunCommand("(" + platform::ShellPath("/customer/ssh/dropbearkey") + " -t rsa -s 2048 -f " +
                   platform::ShellQuote(part) + " && mv -f " + platform::ShellQuote(part) + " " +
                   platform::ShellQuote(key) + ") >/dev/null 2>&1 &");
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(platform::BoardPath("/var/run"), ec);
  std::string cmd = platform::ShellPath("/customer/ssh/dropbear") + " -r " + platform::ShellQuote(key) + " -P " +
                    platform::ShellPath("/var/run/dropbear.pid");
  if (!MAIN_Ssh_PasswordSet()) cmd += " -s";  // no password on this device: keys only
  const int st = Net_RunCommand(cmd);
  return st == 0 ? 0 : -1;
}

int32_t MAIN_SshServer_Stop() {
  Net_RunCommand("killall -9 dropbear 2>/dev/null\n");
  return 0;
}

int32_t MAIN_TelnetServer_Stop() {
  Net_RunCommand("killall -9 telnetd 2>/dev/null\n");
  return 0;
}

int32_t MAIN_Avahi_Start() {
  const std::string conf = platform::BoardPath(kAvahiConf);
  if (::access(conf.c_str(), R_OK) != 0) {
    // The responder announces the system host name on eth0 only.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(conf).parent_path(), ec);
    std::ofstream out(conf, std::ios::trunc);
    out << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\nenable-dbus=no\nratelimit-interval-usec=1000000\n"
           "ratelimit-burst=1000\n\n[wide-area]\nenable-wide-area=no\n\n[publish]\npublish-hinfo=no\n"
           "publish-workstation=no\npublish-addresses=yes\n\n[reflector]\nenable-reflector=no\n";
  }
  MAIN_LOG("[%s]: avahi-daemon\n");
  const std::string cmd = platform::ShellPath("/customer/avahi-daemon") + " -D --file=" + platform::ShellQuote(conf);
  const int st = Net_RunCommand(cmd);
  if (st != 0) MAIN_LOG("[%s]: %s: avahi-daemon failed with status %d\n", __func__, st);
  return st == 0 ? 0 : -1;
}

void MAIN_NetServices_Init(NET_SERVICES_STATE_S* st) {
  *st = NET_SERVICES_STATE_S{};
  std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
  MAIN_CopyString(st->azLastUser, g_stConfigAttr.stMiscAttr.azDot1xUser);
  MAIN_CopyString(st->azLastPwd, g_stConfigAttr.stMiscAttr.azDot1xPwd);
}

void MAIN_NetServices_Pass(NET_SERVICES_STATE_S* st, int64_t nowMs) {
  auto& misc = g_stConfigAttr.stMiscAttr;
  const bool ports = MAIN_Word(misc.bPorts).load() != 0;

  // 5. 802.1X client.
  if (!ports || MAIN_Word(misc.bDot1x).load() == 0) {
    if (st->b8021xRunning) MAIN_8021xClient_Stop();
    st->b8021xRunning = false;
  } else {
    char user[64];
    char pwd[64];
    {
      std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
      MAIN_CopyString(user, misc.azDot1xUser);
      MAIN_CopyString(pwd, misc.azDot1xPwd);
    }
    const bool changed = std::strcmp(user, st->azLastUser) != 0 || std::strcmp(pwd, st->azLastPwd) != 0;
    // New credentials restart a running client; a failed start is tried again after a pause
    // (or at once with new credentials), not on every 10 ms pass.
    const bool start = st->b8021xRunning ? changed : (changed || nowMs >= st->s64Next8021xMs);
    if (start) {
      if (st->b8021xRunning) MAIN_8021xClient_Stop();
      st->b8021xRunning = MAIN_8021xClient_Start(user, pwd) == 0;
      if (!st->b8021xRunning) st->s64Next8021xMs = nowMs + kRetryMs;
      MAIN_CopyString(st->azLastUser, user);
      MAIN_CopyString(st->azLastPwd, pwd);
    }
  }

  // 6. Telnet: whatever telnet server runs is stopped once; the device starts none.
  if (st->bFirstPass) MAIN_TelnetServer_Stop();

  // 7. SSH server. On the first pass a server found running is replaced by the device's own
  // (its host key, its password policy).
  if (!ports || MAIN_Word(misc.bSsh).load() == 0) {
    if (st->bSshRunning) MAIN_SshServer_Stop();
    st->bSshRunning = false;
  } else {
    if (st->bFirstPass && st->bSshRunning) {
      MAIN_SshServer_Stop();
      st->bSshRunning = false;
    }
    if (!st->bSshRunning && nowMs >= st->s64NextSshMs) {
      if (MAIN_SshServer_Start() == 0) {
        st->bSshRunning = true;
      } else {
        MAIN_LOG("[%s]: start ssh server fail!\n");
        st->s64NextSshMs = nowMs + kRetryMs;
      }
    }
  }
  st->bFirstPass = false;
}
