#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "support/test_support.h"
#include "web/web_api.h"

namespace {

using testsupport::ReadFile;

std::vector<std::string> g_sent;
bool g_daemonThere = true;
bool Record(std::string_view m) {
  if (!g_daemonThere) return false;
  g_sent.emplace_back(m);
  return true;
}

TEST(LighttpdConfig, FixedLinesHttpsBlockAndDeniedPaths) {
  const std::string plain = MAIN_lighttpd_config_text(0, 80);
  const std::string tail = "server.upload-dirs = ( \"/tmp/upload\" )\n";
  ASSERT_GE(plain.size(), tail.size());
  EXPECT_EQ(plain.substr(plain.size() - tail.size()), tail) << plain;
  EXPECT_EQ(plain.rfind("var.log_root    = \"/tmp/log\"\nvar.server_root = \"/customer/\"\n", 0), 0u) << plain;
  EXPECT_NE(plain.find("include \"modules.conf\"\nserver.port = 80\nserver.use-ipv6 = \"disable\"\n"), std::string::npos);
  EXPECT_NE(plain.find("index-file.names += (\n  \"index.xhtml\", \"index.html\", \"index.htm\", \"default.htm\", "
                       "\"index.php\"\n)\n"),
            std::string::npos);
  // Only the pages and the CGI program are served from the document root.
  EXPECT_NE(plain.find("$HTTP[\"url\"] !~ \"^/([A-Za-z0-9_-]+\\.(html|css|js|svg|png|ico))?$|^/cgi-bin/api$\" {\n"
                       "  url.access-deny = ( \"\" )\n}\n"),
            std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("mod_openssl"), std::string::npos);
  // Small bodies everywhere; a firmware image only on its own URL, streamed to the CGI program.
  EXPECT_NE(plain.find("server.max-request-size = 4\nserver.max-read-idle = 10\nserver.max-keep-alive-idle = 5\n"),
            std::string::npos);
  EXPECT_NE(plain.find("$HTTP[\"url\"] == \"/cgi-bin/api\" {\n  $HTTP[\"querystring\"] == \"upload\" {\n"
                       "    server.max-request-size = 32768\n    server.stream-request-body = 2\n  }\n}\n"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find("\"X-Frame-Options\" => \"DENY\""), std::string::npos);
  EXPECT_NE(plain.find("frame-ancestors 'none'"), std::string::npos);

  const std::string https = MAIN_lighttpd_config_text(1, 8080);
  EXPECT_EQ(https.substr(0, plain.size()).find("server.port = 8080"), https.find("server.port = 8080"));
  const std::string block =
      "server.modules += ( \"mod_openssl\" )\n"
      "$SERVER[\"socket\"] == \":443\" {\n"
      "\tssl.engine      = \"enable\"\n"
      "\tssl.privkey = \"/customer/privkey.pem\"\n"
      "\tssl.pemfile     = \"/customer/cacert.pem\"\n"
      "}\n"
      "server.modules += ( \"mod_redirect\" )\n"
      "$SERVER[\"socket\"] == \":8080\" {\n"
      "  $HTTP[\"host\"] =~ \"([^:/]+)\" {\n"
      "    url.redirect = (  \"^/(.*)\" => \"https://%0:443/$1\" )\n"
      "  }\n"
      "}\n";
  ASSERT_GE(https.size(), block.size());
  EXPECT_EQ(https.substr(https.size() - block.size()), block) << https;
}

TEST(LighttpdConfig, HttpsOnlyWithKeyAndCertificateWrittenWhole) {
  testsupport::TempBoardRoot root;
  const std::string conf = root.Host(WEB_LIGHTTPD_CONF);
  // No key yet: HTTPS asked for, HTTP written, so the server still starts.
  ASSERT_EQ(MAIN_lighttpd_https_config(1, 80), 0);
  EXPECT_EQ(ReadFile(conf).find("mod_openssl"), std::string::npos);
  EXPECT_FALSE(testsupport::FileExists(conf + ".tmp"));

  ASSERT_EQ(MAIN_Web_EnsureCertificate(), 0);
  ASSERT_EQ(MAIN_lighttpd_https_config(1, 80), 0);
  EXPECT_NE(ReadFile(conf).find("ssl.privkey = \"" + root.path() + "/customer/privkey.pem\""), std::string::npos)
      << ReadFile(conf);

  // The connection cap per address follows the ports: the HTTP port, and 443 with HTTPS.
  const std::string rules = ReadFile(root.Host(WEB_LIMITS_NFT));
  EXPECT_NE(rules.find("tcp dport { 80, 443 } ct state new add @web_peers { ip saddr ct count over 16 } "
                       "reject with tcp reset\n"),
            std::string::npos)
      << rules;
  EXPECT_EQ(rules.rfind("table ip encoder_web\ndelete table ip encoder_web\ntable ip encoder_web {\n", 0), 0u);
  ASSERT_EQ(MAIN_lighttpd_https_config(0, 8080), 0);
  EXPECT_NE(ReadFile(root.Host(WEB_LIMITS_NFT)).find("tcp dport 8080 ct state new"), std::string::npos);
  EXPECT_NE(MAIN_web_limits_text(1, 443).find("tcp dport 443 ct state new"), std::string::npos);

  // The board root prefixes every path of the file on the virtual board.
  EXPECT_NE(ReadFile(conf).find("var.server_root = \"" + root.path() + "/customer/\""), std::string::npos);
}

TEST(WebCertificate, OwnKeyPerDeviceKeptAcrossStarts) {
  std::string firstKey;
  {
    testsupport::TempBoardRoot root;
    ASSERT_EQ(MAIN_Web_EnsureCertificate(), 0);
    const std::string key = root.Host(WEB_PRIVKEY), cert = root.Host(WEB_CERT);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    firstKey = ReadFile(key);
    const std::string firstCert = ReadFile(cert);
    // A second start keeps the pair.
    ASSERT_EQ(MAIN_Web_EnsureCertificate(), 0);
    EXPECT_EQ(ReadFile(key), firstKey);
    EXPECT_EQ(ReadFile(cert), firstCert);
    // Certificate and key belong together.
    mbedtls_x509_crt crt;
    mbedtls_pk_context pk;
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_init(&pk);
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(firstCert.c_str()), firstCert.size() + 1), 0);
    ASSERT_EQ(mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(firstKey.c_str()), firstKey.size() + 1,
                                   nullptr, 0),
              0);
    EXPECT_EQ(mbedtls_pk_check_pair(&crt.pk, &pk), 0);
    mbedtls_pk_free(&pk);
    mbedtls_x509_crt_free(&crt);
    // A lost certificate gives a new pair.
    std::remove(cert.c_str());
    ASSERT_EQ(MAIN_Web_EnsureCertificate(), 0);
    EXPECT_NE(ReadFile(key), firstKey);
  }
  testsupport::TempBoardRoot other;
  ASSERT_EQ(MAIN_Web_EnsureCertificate(), 0);
  EXPECT_NE(ReadFile(other.Host(WEB_PRIVKEY)), firstKey) << "two devices share a key";
}

TEST(WebFrontend, RestartsOnlyForHttpsOrPortChanges) {
  testsupport::TempBoardRoot root;
  g_sent.clear();
  g_daemonThere = true;
  MAIN_WEB_FRONTEND_S fe;
  fe.pfnSend = Record;
  fe.pfnSleepMs = [](int32_t) {};
  fe.pfnNowMs = [] { return INT64_C(1) << 60; };  // long after any answer
  fe.Pass(0, 80);
  EXPECT_EQ(g_sent, std::vector<std::string>{"ss http start!"});
  EXPECT_EQ(fe.s32State, 1);
  for (int i = 0; i < 5; ++i) fe.Pass(0, 80);
  EXPECT_EQ(g_sent.size(), 1u);

  // Port 80 to 8080: one stop, one rewrite, one start.
  fe.Pass(0, 8080);
  EXPECT_EQ(g_sent, (std::vector<std::string>{"ss http start!", "ss http stop!", "ss http start!"}));
  EXPECT_NE(ReadFile(root.Host(WEB_LIGHTTPD_CONF)).find("server.port = 8080\n"), std::string::npos);
  fe.Pass(0, 8080);
  EXPECT_EQ(fe.s32Restarts, 1);

  // A restart waits until the last answer has had time to leave the web server.
  static int64_t s_now = 0;
  fe.pfnNowMs = [] { return s_now; };
  MAIN_Web_AnswerSent();
  s_now = 0;  // "now" far before the real clock: the answer just went out
  fe.Pass(0, 8081);
  EXPECT_EQ(fe.s32Restarts, 1);
  fe.Pass(0, 8080);  // back to the old port before the hold ended: nothing to do
  EXPECT_EQ(fe.s32Restarts, 1);
  fe.pfnNowMs = [] { return INT64_C(1) << 60; };  // long after the last answer

  // HTTPS on: restart into state 2 (a flag turned on and off between passes gives none).
  fe.Pass(1, 8080);
  EXPECT_EQ(fe.s32State, 2);
  EXPECT_EQ(fe.s32Restarts, 2);
  fe.Pass(1, 8080);
  EXPECT_EQ(fe.s32Restarts, 2);
}

TEST(WebFrontend, StartRepeatedUntilTheDaemonTakesIt) {
  testsupport::TempBoardRoot root;
  g_sent.clear();
  g_daemonThere = false;
  MAIN_WEB_FRONTEND_S fe;
  fe.pfnSend = Record;
  fe.pfnSleepMs = [](int32_t) {};
  fe.Pass(0, 80);
  fe.Pass(0, 80);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(fe.bPendingStart);
  g_daemonThere = true;
  fe.Pass(0, 80);
  fe.Pass(0, 80);
  EXPECT_EQ(g_sent, std::vector<std::string>{"ss http start!"});
}

}  // namespace
