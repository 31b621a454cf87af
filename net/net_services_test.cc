// Host name, 802.1X, SSH, telnet and the service passes, with a recorder in place of the shell.
#include "net/net_services.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "support/test_support.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Records each command in order and returns `status` in place of the exit status, so a test can
// make every external program fail at once. The members are static so that the plain function
// pointer `Run` can reach them, and SetUp clears them for each test.
struct Shell {
  static inline std::vector<std::string> commands;
  static inline int status = 0;
  static int Run(const char* cmd) {
    commands.push_back(cmd);
    return status;
  }
  // Counts the recorded commands that contain `part`, each command at most once even when `part`
  // occurs in it twice.
  static size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& c : commands) n += c.find(part) != std::string::npos;
    return n;
  }
};

class NetServicesTest : public ::testing::Test {
 protected:
  // Ports on, with SSH and 802.1X off. The credentials set here are the ones MAIN_NetServices_Init
  // later takes as last used, so a pass sees no credential change until a test alters them.
  void SetUp() override {
    Shell::commands.clear();
    Shell::status = 0;
    Net_SetCommandRunner(Shell::Run);
    auto& m = g_stConfigAttr.stMiscAttr;
    m.bPorts = 1;
    m.bSsh = 0;
    m.bDot1x = 0;
    MAIN_CopyString(m.azDot1xUser, "encoder");
    MAIN_CopyString(m.azDot1xPwd, "secret");
  }
  // Puts the shell back, so no later test records into the shared vector.
  void TearDown() override { Net_SetCommandRunner(nullptr); }
  testsupport::TempBoardRoot root_;
};

// Board types 0 to 4, where type 4 gives the same pattern as type 1; the MAC digits "0a1b2c3d4e5f"
// come out in upper case after "-ENC".
TEST(Hostname, PatternPerBoardType) {
  const char* want[] = {"HEVC4700M-ENC0A1B2C3D4E5F", "HEVC4700MS-ENC0A1B2C3D4E5F", "HEVC4700C-ENC0A1B2C3D4E5F",
                        "HEVC4700CS-ENC0A1B2C3D4E5F", "HEVC4700MS-ENC0A1B2C3D4E5F"};
  for (int32_t type = 0; type <= 4; ++type) {
    char out[64];
    MAIN_Hostname_For(type, "0a1b2c3d4e5f", out);
    EXPECT_STREQ(out, want[type]) << type;
  }
}

// The identity "enc\"oder" is the bytes 65 6e 63 22 6f 64 65 72, so it must appear as
// "656e63226f646572", quote included, on a line of its own.
TEST_F(NetServicesTest, SupplicantConfigurationCarriesCredentialsAsHex) {
  // Quotes and line breaks in the credentials cannot add directives.
  const char* user = "enc\"oder";
  const char* pwd = "p\"\n}\nopensc_engine_path=/tmp/x.so\nnetwork={";
  ASSERT_EQ(MAIN_8021xClient_Start(user, pwd), 0);
  const std::string path = root_.Host("/tmp/wpa_supplicant.conf");
  const std::string conf = ReadFile(path);
  EXPECT_NE(conf.find("\nidentity=656e63226f646572\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("opensc"), std::string::npos);
  EXPECT_EQ(conf.find('"'), std::string::npos);
  EXPECT_NE(conf.find("key_mgmt=IEEE8021X\neap=MD5\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(Shell::commands.size(), 1u);
  // A single command starts the supplicant in the background on eth0 with the wired driver,
  // reading the configuration written just before.
  EXPECT_NE(Shell::commands[0].find("wpa_supplicant' -B -i eth0 -c '" + path + "' -D wired"), std::string::npos);

  // The supplicant's exit status decides, not whether it could be run.
  Shell::status = 255;
  EXPECT_EQ(MAIN_8021xClient_Start("encoder", "secret"), -1);
  EXPECT_EQ(MAIN_8021xClient_Start("", "secret"), -1);
  EXPECT_EQ(MAIN_8021xClient_Start(nullptr, "secret"), -1);
}

TEST_F(NetServicesTest, SshKeyOnceAndPasswordLoginOnlyWithAPassword) {
  // No host key yet: it is made in the background, the server waits for it.
  EXPECT_EQ(MAIN_SshServer_Start(), -1);
  ASSERT_EQ(Shell::commands.size(), 1u);
  EXPECT_NE(Shell::commands[0].find("dropbearkey' -t rsa -s 2048 -f '" + root_.Host("/customer/ssh/key/dropbear_rsa_host_key.new")),
            std::string::npos);
  EXPECT_EQ(Shell::commands[0].back(), '&');
  // While the key is being made nothing else is started.
  WriteFile(root_.Host("/customer/ssh/key/dropbear_rsa_host_key.new"), "");
  EXPECT_EQ(MAIN_SshServer_Start(), -1);
  EXPECT_EQ(Shell::commands.size(), 1u);
  // The key is there.
  rename(root_.Host("/customer/ssh/key/dropbear_rsa_host_key.new").c_str(),
         root_.Host("/customer/ssh/key/dropbear_rsa_host_key").c_str());
  Shell::commands.clear();
  ASSERT_EQ(MAIN_SshServer_Start(), 0);
  ASSERT_EQ(Shell::commands.size(), 1u);
  EXPECT_NE(Shell::commands[0].find("/customer/ssh/dropbear' -r"), std::string::npos);
  // No shadow or passwd file exists yet, so the command ends in " -s", dropbear's switch that
  // refuses password logins.
  EXPECT_EQ(Shell::commands[0].substr(Shell::commands[0].size() - 3), " -s");  // no password on this device
  // Locked ("!"), disabled ("*"), "x" without a shadow file, and empty fields give no password. An
  // empty shadow field wins over a hash in passwd; the root line need not come first.
  struct {
    const char* shadow;
    const char* passwd;
    bool passwords;
  } cases[] = {
      {nullptr, "root:x:0:0:root:/root:/bin/sh\n", false},
      {"root:*:19000:0:99999:7:::\n", nullptr, false},
      {"root:!$6$salt$hash:19000::::::\n", nullptr, false},
      {"root::19000::::::\n", "root:$1$salt$hash:0:0::/root:/bin/sh\n", false},  // empty: no password
      {nullptr, "root:$1$salt$hash:0:0::/root:/bin/sh\n", true},
      {"daemon:x:1\nroot:$6$salt$hash:19000::::::\n", nullptr, true},
  };
  for (const auto& c : cases) {
    // Each case starts with both files removed and writes only the given ones.
    unlink(root_.Host("/etc/shadow").c_str());
    unlink(root_.Host("/etc/passwd").c_str());
    if (c.shadow) WriteFile(root_.Host("/etc/shadow"), c.shadow);
    if (c.passwd) WriteFile(root_.Host("/etc/passwd"), c.passwd);
    Shell::commands.clear();
    ASSERT_EQ(MAIN_SshServer_Start(), 0);
    ASSERT_EQ(Shell::commands.size(), 1u);
    EXPECT_EQ(Shell::commands[0].find(" -s") == std::string::npos, c.passwords) << Shell::commands[0];
  }
  // A nonzero exit status from the server makes start fail.
  Shell::status = 1;
  EXPECT_EQ(MAIN_SshServer_Start(), -1);
}

TEST_F(NetServicesTest, PassesFollowTheSettingsAndPaceFailedStarts) {
  auto& m = g_stConfigAttr.stMiscAttr;
  mkdir(root_.Host("/customer/ssh").c_str(), 0755);
  mkdir(root_.Host("/customer/ssh/key").c_str(), 0755);
  WriteFile(root_.Host("/customer/ssh/key/dropbear_rsa_host_key"), "key");
  NET_SERVICES_STATE_S st;
  MAIN_NetServices_Init(&st);
  m.bSsh = 1;
  // bSshRunning starts true, so the first pass kills any dropbear and starts the device's own;
  // telnetd is killed on that pass only.
  MAIN_NetServices_Pass(&st, 0);
  // First pass: telnet stopped once; the server found running replaced by the device's own.
  EXPECT_EQ(Shell::Count("killall -9 telnetd"), 1u);
  EXPECT_EQ(Shell::Count("killall -9 dropbear"), 1u);
  EXPECT_EQ(Shell::Count("/customer/ssh/dropbear'"), 1u);
  MAIN_NetServices_Pass(&st, 10);
  EXPECT_EQ(Shell::Count("killall -9 telnetd"), 1u);
  EXPECT_EQ(Shell::Count("/customer/ssh/dropbear'"), 1u);

  // 802.1X on, the supplicant refuses: one try, the next after the pause.
  Shell::status = 1;
  m.bDot1x = 1;
  MAIN_NetServices_Pass(&st, 20);
  MAIN_NetServices_Pass(&st, 30);
  EXPECT_EQ(Shell::Count("wpa_supplicant' -B"), 1u);
  MAIN_NetServices_Pass(&st, 5020);
  EXPECT_EQ(Shell::Count("wpa_supplicant' -B"), 2u);
  Shell::status = 0;
  MAIN_NetServices_Pass(&st, 10020);
  EXPECT_TRUE(st.b8021xRunning);
  // New credentials: logoff, terminate, start with them.
  MAIN_CopyString(m.azDot1xPwd, "other");
  Shell::commands.clear();
  MAIN_NetServices_Pass(&st, 10030);
  ASSERT_EQ(Shell::commands.size(), 3u);
  EXPECT_NE(Shell::commands[0].find("logoff"), std::string::npos);
  EXPECT_NE(Shell::commands[1].find("terminate"), std::string::npos);
  EXPECT_NE(ReadFile(root_.Host("/tmp/wpa_supplicant.conf")).find("password=6f74686572\n"), std::string::npos);

  // All ports off: both services stop, once.
  m.bPorts = 0;
  Shell::commands.clear();
  MAIN_NetServices_Pass(&st, 10040);
  MAIN_NetServices_Pass(&st, 10050);
  EXPECT_EQ(Shell::Count("terminate"), 1u);
  EXPECT_EQ(Shell::Count("killall -9 dropbear"), 1u);
  EXPECT_FALSE(st.b8021xRunning);
  EXPECT_FALSE(st.bSshRunning);
  m.bPorts = 1;
}

TEST_F(NetServicesTest, AvahiConfigurationWrittenWhenMissing) {
  // A missing configuration is written for eth0 only, with D-Bus off, and the daemon is started
  // with -D and that file.
  ASSERT_EQ(MAIN_Avahi_Start(), 0);
  const std::string conf = ReadFile(root_.Host("/etc/avahi/avahi-daemon.conf"));
  EXPECT_NE(conf.find("allow-interfaces=eth0\n"), std::string::npos);
  EXPECT_NE(conf.find("enable-dbus=no\n"), std::string::npos);
  ASSERT_EQ(Shell::commands.size(), 1u);
  EXPECT_NE(Shell::commands[0].find("/customer/avahi-daemon' -D --file="), std::string::npos);
  // A configuration of the firmware stays as it is.
  WriteFile(root_.Host("/etc/avahi/avahi-daemon.conf"), "[server]\n");
  ASSERT_EQ(MAIN_Avahi_Start(), 0);
  EXPECT_EQ(ReadFile(root_.Host("/etc/avahi/avahi-daemon.conf")), "[server]\n");
}

}  // namespace
