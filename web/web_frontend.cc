// The web server front end: lighttpd's configuration, its start and stop requests to the
// service daemon, and the device's own key and certificate for HTTPS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/daemon_pipe.h"
#include "core/log.h"
#include "core/records.h"
#include "platform/board_root.h"
#include "web/web_api.h"

namespace {

std::string Quoted(std::string_view devicePath) { return "\"" + platform::BoardPath(devicePath) + "\""; }

bool Exists(const char* devicePath) {
  struct stat st {};
  return ::stat(platform::BoardPath(devicePath).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Replaces a file as a whole: a power cut leaves either the old or the new content.
bool WriteAtomically(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void SleepMs(int32_t ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t> s_lastAnswerMs{INT64_MIN / 2};

}  // namespace

std::string MAIN_lighttpd_config_text(int32_t https, int32_t port) {
  std::string t;
  auto line = [&t](const std::string& s) { t += s + "\n"; };
  line("var.log_root    = " + Quoted("/tmp/log"));
  line("var.server_root = " + Quoted("/customer/"));
  line("var.state_dir   = " + Quoted("/customer/"));
  line("var.home_dir    = " + Quoted("/customer/"));
  line("var.conf_dir    = " + Quoted("/customer/config"));
  line("var.vhosts_dir  = " + Quoted("/tmp/vhosts"));
  line("var.cache_dir   = " + Quoted("/tmp/cache"));
  line("var.socket_dir  = " + Quoted("/tmp/sockets"));
  line("include \"modules.conf\"");
  line("server.port = " + std::to_string(port));
  line("server.use-ipv6 = \"disable\"");
  line("server.document-root = server_root");
  line("server.errorlog             = log_root + \"/error.log\"");
  line("include \"conf.d/debug.conf\"");
  line("server.event-handler = \"linux-sysepoll\"");
  line("server.max-fds = 2048");
  line("server.stat-cache-engine = \"simple\"");
  line("server.max-connections = 1024");
  line("index-file.names += (");
  line("  \"index.xhtml\", \"index.html\", \"index.htm\", \"default.htm\", \"index.php\"");
  line(")");
  line("url.access-deny             = ( \"~\", \".inc\" )");
  // The document root also holds the private key, the settings, the pipes and the SSH key:
  // only the pages and the CGI program are served.
  line("$HTTP[\"url\"] !~ \"^/([A-Za-z0-9_-]+\\.(html|css|js|svg|png|ico))?$|^/cgi-bin/api$\" {");
  line("  url.access-deny = ( \"\" )");
  line("}");
  // What one client can hold. Request bodies are small (a command is at most 1023 bytes; the
  // limit is in KiB) except a firmware image, which the CGI program gets while it arrives, so
  // that it refuses one without a session before the body is read or buffered anywhere.
  // A connection that sends nothing for 10 s (5 s between requests) is closed.
  line("server.max-request-size = " + std::to_string(WEB_MAX_BODY_KIB));
  line("server.max-read-idle = " + std::to_string(WEB_READ_IDLE_S));
  line("server.max-keep-alive-idle = " + std::to_string(WEB_KEEPALIVE_IDLE_S));
  line("server.max-write-idle = " + std::to_string(WEB_WRITE_IDLE_S));
  line("$HTTP[\"url\"] == \"/cgi-bin/api\" {");
  line("  $HTTP[\"querystring\"] == \"upload\" {");
  line("    server.max-request-size = " + std::to_string(WEB_MAX_UPLOAD_KIB));
  line("    server.stream-request-body = 2");
  line("  }");
  line("}");
  // The pages run only their own script and style and are never shown inside another site's
  // frame.
  line("setenv.add-response-header = ( \"X-Frame-Options\" => \"DENY\", \"Content-Security-Policy\" => \"" +
       std::string(WEB_CSP) + "\", \"X-Content-Type-Options\" => \"nosniff\" )");
  line("static-file.exclude-extensions = ( \".php\", \".pl\", \".fcgi\", \".scgi\" )");
  line("include \"conf.d/mime.conf\"");
  line("include \"conf.d/dirlisting.conf\"");
  line("server.follow-symlink = \"enable\"");
  line("server.upload-dirs = ( " + Quoted("/tmp/upload") + " )");
  if (https == 1) {
    line("server.modules += ( \"mod_openssl\" )");
    line("$SERVER[\"socket\"] == \":443\" {");
    line("\tssl.engine      = \"enable\"");
    line("\tssl.privkey = " + Quoted(WEB_PRIVKEY));
    line("\tssl.pemfile     = " + Quoted(WEB_CERT));
    line("}");
    line("server.modules += ( \"mod_redirect\" )");
    line("$SERVER[\"socket\"] == \":" + std::to_string(port) + "\" {");
    line("  $HTTP[\"host\"] =~ \"([^:/]+)\" {");
    line("    url.redirect = (  \"^/(.*)\" => \"https://%0:443/$1\" )");
    line("  }");
    line("}");
  }
  return t;
}

std::string MAIN_web_limits_text(int32_t https, int32_t port) {
  const std::string ports =
      https == 1 && port != 443 ? "{ " + std::to_string(port) + ", 443 }" : std::to_string(port);
  // The first two lines make the table exist so that it can be replaced in one transaction.
  return "table ip encoder_web\n"
         "delete table ip encoder_web\n"
         "table ip encoder_web {\n"
         "\tset web_peers {\n"
         "\t\ttype ipv4_addr\n"
         "\t\tsize 4096\n"
         "\t\tflags dynamic\n"
         "\t}\n"
         "\tchain input {\n"
         "\t\ttype filter hook input priority filter; policy accept;\n"
         "\t\ttcp dport " + ports + " ct state new add @web_peers { ip saddr ct count over " +
         std::to_string(WEB_MAX_CONNS_PER_ADDR) + " } reject with tcp reset\n"
         "\t}\n"
         "}\n";
}

int32_t MAIN_lighttpd_https_config(int32_t https, int32_t port) {
  // Without its key and certificate lighttpd would not start at all: HTTP only then.
  if (https == 1 && (!Exists(WEB_PRIVKEY) || !Exists(WEB_CERT))) {
    MAIN_LOG("[%s]: %s: key or certificate missing, HTTP only\n", __func__);
    https = 0;
  }
  std::error_code ec;
  for (const char* dir : {"/customer/config", "/tmp/log", "/tmp/upload", "/tmp/upgrade"}) {
    std::filesystem::create_directories(platform::BoardPath(dir), ec);
  }
  // The connection cap per client address goes with the ports of this configuration; the
  // service daemon applies it when it starts the web server.
  if (!WriteAtomically(platform::BoardPath(WEB_LIMITS_NFT), MAIN_web_limits_text(https, port), 0644)) {
    MAIN_LOG("[%s]: %s: connection limits not written\n", __func__);
  }
  if (!WriteAtomically(platform::BoardPath(WEB_LIGHTTPD_CONF), MAIN_lighttpd_config_text(https, port), 0644)) {
    MAIN_LOG("[%s]: %s: create config file fail!\n", __func__);
    return -1;
  }
  return 0;
}

int32_t MAIN_Web_EnsureCertificate() {
  if (Exists(WEB_PRIVKEY) && Exists(WEB_CERT)) return 0;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context key;
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&key);
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  std::vector<unsigned char> keyPem(4096), crtPem(4096);
  unsigned char serialBytes[16];
  char mac[48];
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    MAIN_CopyString(mac, g_stMainServerAttr.azMac);
  }
  const std::string subject = std::string("CN=") + (mac[0] != '\0' ? mac : "encoder") + ",O=AV over IP encoder";
  static const char kPers[] = "encoder-web-cert";
  int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, reinterpret_cast<const unsigned char*>(kPers),
                                  sizeof kPers - 1);
  if (ret == 0) ret = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (ret == 0) ret = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random, &drbg);
  if (ret == 0) ret = mbedtls_pk_write_key_pem(&key, keyPem.data(), keyPem.size());
  if (ret == 0) ret = mbedtls_ctr_drbg_random(&drbg, serialBytes, sizeof serialBytes);
  serialBytes[0] &= 0x7f;  // a positive serial number
  if (ret == 0) ret = mbedtls_mpi_read_binary(&serial, serialBytes, sizeof serialBytes);
  if (ret == 0) {
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    ret = mbedtls_x509write_crt_set_subject_name(&crt, subject.c_str());
  }
  if (ret == 0) ret = mbedtls_x509write_crt_set_issuer_name(&crt, subject.c_str());
  if (ret == 0) ret = mbedtls_x509write_crt_set_serial(&crt, &serial);
  // The board's clock may start anywhere: a wide validity window.
  if (ret == 0) ret = mbedtls_x509write_crt_set_validity(&crt, "20200101000000", "20491231235959");
  if (ret == 0) ret = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1);
  if (ret == 0) ret = mbedtls_x509write_crt_set_subject_key_identifier(&crt);
  if (ret == 0) ret = mbedtls_x509write_crt_pem(&crt, crtPem.data(), crtPem.size(), mbedtls_ctr_drbg_random, &drbg);
  bool ok = ret == 0;
  if (ok) {
    std::error_code ec;
    std::filesystem::create_directories(platform::BoardPath("/customer"), ec);
    // The key first and readable by its owner only; the certificate last, so a cut between
    // the two leaves a pair that is regenerated at the next start.
    ok = WriteAtomically(platform::BoardPath(WEB_PRIVKEY), reinterpret_cast<const char*>(keyPem.data()), 0600) &&
         WriteAtomically(platform::BoardPath(WEB_CERT), reinterpret_cast<const char*>(crtPem.data()), 0644);
  }
  std::memset(keyPem.data(), 0, keyPem.size());
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (!ok) {
    MAIN_LOG("[%s]: %s: certificate generation failed (%d)\n", __func__, ret);
    return -1;
  }
  MAIN_LOG("[%s]: %s: new key and certificate for %s\n", __func__, subject.c_str());
  return 0;
}

void MAIN_WEB_FRONTEND_S::Pass(int32_t bHttps, int32_t port) {
  bool (*send)(std::string_view) = pfnSend != nullptr ? pfnSend : MAIN_DaemonPipe_Send;
  const int32_t want = bHttps != 0 ? 2 : 1;
  if (s32State == 0) {
    MAIN_lighttpd_https_config(want == 2 ? 1 : 0, port);
    s32State = want;
    s32Port = port;
    bPendingStart = true;
  } else if (want != s32State || port != s32Port) {
    const int64_t now = (pfnNowMs != nullptr ? pfnNowMs : SteadyMs)();
    // The answer to the request that asked for the change is still on its way out.
    if (now - s_lastAnswerMs.load() < WEB_RESTART_HOLD_MS) return;
    send("ss http stop!");
    (pfnSleepMs != nullptr ? pfnSleepMs : SleepMs)(200);
    MAIN_lighttpd_https_config(want == 2 ? 1 : 0, port);
    s32State = want;
    s32Port = port;
    ++s32Restarts;
    bPendingStart = true;
  }
  // The daemon may not be there yet: the start request is repeated on each pass until it
  // has been taken.
  if (bPendingStart && send("ss http start!")) bPendingStart = false;
}

void MAIN_Web_AnswerSent() { s_lastAnswerMs.store(SteadyMs()); }

void MAIN_Web_HttpsPass() {
  static MAIN_WEB_FRONTEND_S s_frontend;
  if (s_frontend.s32State == 0) MAIN_Web_EnsureCertificate();
  s_frontend.Pass(g_stConfigAttr.stMiscAttr.bHttps,
                  MAIN_Word(g_stMainServerAttr.stNetServer.stConifg.s32HttpPort).load());
}
