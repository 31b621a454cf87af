// Network services run by external programs: host name, 802.1X supplicant, SSH server, telnet,
// multicast DNS; and the 802.1X/telnet/SSH passes of Main_Misc_Thread.
#pragma once

#include <cstdint>
#include <string>

// Runs one shell command and returns its exit status (-1 when it could not be run). Every
// external program of this file goes through it; unit tests put a recorder in its place.
using NET_COMMAND_RUNNER_F = int (*)(const char* command);
void Net_SetCommandRunner(NET_COMMAND_RUNNER_F run);  // nullptr: the shell
int Net_RunCommand(const std::string& command);

// "HEVC4700MS-ENC0A1B2C3D4E5F" from the board type and the MAC address of eth0; `out` holds at
// least 64 bytes. Returns 0, or -1 when the MAC address cannot be read.
int32_t MAIN_Get_Hostname(char* out);
// The host name followed by ".local"; `out` holds at least 72 bytes.
int32_t MAIN_Get_Domain_Name(char* out);
// The host name pattern of the board type with the 12 hexadecimal digits of the MAC address.
int32_t MAIN_Hostname_For(int32_t boardType, const char* deviceId, char* out);
// Sets the system host name to MAIN_Get_Hostname().
int32_t MAIN_Set_Hostname();

// 802.1X on eth0 with EAP-MD5. The identity and the password reach the supplicant's
// configuration (/tmp/wpa_supplicant.conf, mode 0600) as hexadecimal strings, so no character
// of theirs can add a directive; the password is never logged. 0 when the supplicant started.
int32_t MAIN_8021xClient_Start(const char* identity, const char* password);
int32_t MAIN_8021xClient_Stop();

// SSH server: a host key of this device is made at the first start; password logins only when
// root has a password on this device; keys in /root/.ssh/authorized_keys. 0 when it started.
int32_t MAIN_SshServer_Start();
int32_t MAIN_SshServer_Stop();
int32_t MAIN_TelnetServer_Stop();
// True when root has a usable password in the device's /etc/shadow or /etc/passwd.
bool MAIN_Ssh_PasswordSet();

// Multicast DNS responder announcing the host name (configuration written when missing).
int32_t MAIN_Avahi_Start();

// State of the service passes of Main_Misc_Thread.
struct NET_SERVICES_STATE_S {
  bool b8021xRunning = false;
  bool bSshRunning = true;  // assumed running until the first pass decides
  bool bFirstPass = true;
  char azLastUser[64] = {};
  char azLastPwd[64] = {};
  int64_t s64Next8021xMs = 0;  // a failed start is retried from here on
  int64_t s64NextSshMs = 0;
};
// Takes the current identity and password as the last used ones.
void MAIN_NetServices_Init(NET_SERVICES_STATE_S* st);
// One pass: 802.1X, telnet (first pass only), SSH, following bPorts, bDot1x, bSsh and the
// 802.1X credentials. `nowMs` paces the retries of failed starts.
void MAIN_NetServices_Pass(NET_SERVICES_STATE_S* st, int64_t nowMs);
