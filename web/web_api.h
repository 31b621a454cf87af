// Web command API: the JSON commands the web server's CGI program sends through the named
// pipes /customer/fifoc2s (requests) and /customer/fifos2c (answers), the pipe thread that
// carries them, and the web server front end (lighttpd configuration, start and stop requests
// to the service daemon, the device's certificate).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Request and answer limits of the pipe exchange.
constexpr std::size_t WEB_REQUEST_MAX = 1023;
constexpr std::size_t WEB_ANSWER_MAX = 2047;
// Kind of MAIN_Webserver_DataProc for a JSON command request (the only one the pipe sends).
constexpr int32_t WEB_KIND_JSON = 6;

constexpr const char* WEB_FIFO_C2S = "/customer/fifoc2s";
constexpr const char* WEB_FIFO_S2C = "/customer/fifos2c";

// Run-time web account, filled at start-up from stMiscAttr.azWebUser and azWebPsw. The
// password is held only in its stored form (web/web_password.h), never in the clear.
struct MAIN_WEB_AUTH_ATTR_S {
  char azUser[32];
  char azPsw[64];
};
extern MAIN_WEB_AUTH_ATTR_S g_stMainWebAuthAttr;
// Becomes 1 after the first successful "login", "logout" or "modify password"; never cleared.
// "get network" reports it. The gate of the web pages is the session of the CGI program.
extern std::atomic<int32_t> g_s32WebLogin;

// Copies the stored account into g_stMainWebAuthAttr. A password stored in the clear (an
// older firmware, a factory reset, a hand-written file) is replaced by its hashed form and
// the configuration is saved.
void MAIN_Web_AuthInit();

// Carries out one request and writes the answer text (terminated, at most `answerSize` - 1
// bytes; empty for an unknown command) into `answer`. Returns 0, or -1 for a request that is
// not a JSON command (the answer then says "result" 0 where a command word could be read).
int32_t MAIN_Webserver_DataProc(int32_t kind, const char* request, int32_t length, char* answer,
                                std::size_t answerSize = WEB_ANSWER_MAX + 1);

// What a request asks for after its answer has been written ("reboot", "set factory", an
// upgrade at 100 %). The pipe thread runs it once the answer is on its way.
enum class WebAfterAnswer { kNone, kReboot, kFactoryReset };
// The action left by the last MAIN_Webserver_DataProc (and cleared).
WebAfterAnswer MAIN_Webserver_TakeAfterAnswer();
// Runs an action; the device restarts through the watchdog. Tests replace it.
using WebAfterAnswerFn = void (*)(WebAfterAnswer);
void MAIN_Webserver_SetAfterAnswerFn(WebAfterAnswerFn fn);
void MAIN_Webserver_RunAfterAnswer(WebAfterAnswer action);

// --- pipe thread ---------------------------------------------------------------------------

// Creates the pipes and starts "Pipe_Thread". Returns 0 or the thread-creation error.
int32_t MAIN_Pipe_Start();
// Stops the thread (tests; on the device it runs for the life of the process).
void MAIN_Pipe_Stop();

// --- web server front end ------------------------------------------------------------------

constexpr const char* WEB_LIGHTTPD_CONF = "/customer/config/lighttpd.conf";
constexpr const char* WEB_LIMITS_NFT = "/customer/config/web_limits.nft";
constexpr const char* WEB_PRIVKEY = "/customer/privkey.pem";
constexpr const char* WEB_CERT = "/customer/cacert.pem";

// Limits of the web server for one client (lighttpd.conf): request bodies in KiB (a firmware
// image up to the whole flash), idle times in seconds.
constexpr int32_t WEB_MAX_BODY_KIB = 4;
constexpr int32_t WEB_MAX_UPLOAD_KIB = 32 * 1024;
constexpr int32_t WEB_READ_IDLE_S = 10;
constexpr int32_t WEB_KEEPALIVE_IDLE_S = 5;
constexpr int32_t WEB_WRITE_IDLE_S = 30;
// Connections one client address may hold to the web server at a time (kernel rule, below).
constexpr int32_t WEB_MAX_CONNS_PER_ADDR = 16;
// Content-Security-Policy of every answer.
constexpr const char* WEB_CSP =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The text of lighttpd.conf for the port, with the HTTPS block when `https` is 1.
std::string MAIN_lighttpd_config_text(int32_t https, int32_t port);
// The nftables rules that cap each client address at WEB_MAX_CONNS_PER_ADDR connections to the
// web server's ports (the HTTP port, and 443 with HTTPS): a further connection is reset. The
// lighttpd of the firmware has no such limit of its own; the service daemon loads these rules
// ("nft -f") before it starts the server.
std::string MAIN_web_limits_text(int32_t https, int32_t port);
// Writes the configuration file and the connection rules atomically (temporary file, fsync,
// rename). HTTPS is written only when the key and the certificate are there; without them the
// HTTP-only form is written. Returns 0, or -1 after "create config file fail!".
int32_t MAIN_lighttpd_https_config(int32_t https, int32_t port);

// Creates the device's own private key and self-signed certificate when either file is
// missing (kept across restarts in /customer). 0 when both files are there afterwards.
int32_t MAIN_Web_EnsureCertificate();

// Web server supervision of Main_Misc_Thread: one call per pass.
struct MAIN_WEB_FRONTEND_S {
  int32_t s32State = 0;  // 0 not started, 1 plain HTTP, 2 HTTPS
  int32_t s32Port = 0;   // port seen on the previous pass
  int32_t s32Restarts = 0;
  bool bPendingStart = false;  // "ss http start!" not yet taken by the daemon
  // Daemon messages; MAIN_DaemonPipe_Send unless a test replaces it.
  bool (*pfnSend)(std::string_view message) = nullptr;
  // Pause between "stop" and "start" (200 ms on the device).
  void (*pfnSleepMs)(int32_t ms) = nullptr;
  // Monotonic milliseconds (the steady clock unless a test replaces it).
  int64_t (*pfnNowMs)() = nullptr;
  void Pass(int32_t bHttps, int32_t port);
};
// A restart waits until the last web answer is this old, so that the answer to the request
// that changed HTTPS or the port leaves the web server before it stops.
constexpr int64_t WEB_RESTART_HOLD_MS = 500;
// The pipe thread notes each answer it has written.
void MAIN_Web_AnswerSent();
// The pass of the supervision thread on the configuration record.
void MAIN_Web_HttpsPass();
