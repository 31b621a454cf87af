// avctl's HTTP client and `avctl upgrade --via web` against a loopback stand-in for the
// device's web server and its CGI: reply framings and bounds, time-outs, the login, the upload,
// the device's verdicts and the wait for the restart.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Protocol/protocol_frame.h"
#include "http_client.h"
#include "image_cmd.h"
#include "support/test_support.h"
#include "web_upgrade.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    const std::size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    const std::size_t start = p + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  // The text between the first and second spaces of the request line, query included, e.g.
  // "/cgi-bin/api?upload".
  std::string Path() const {
    const std::size_t a = head.find(' ') + 1;
    return head.substr(a, head.find(' ', a) - a);
  }
};

// What the stand-in does with one request.
struct Action {
  // An empty reply closes the connection without a byte, which the client reports as kClosed and
  // FakeDevice uses for a device that is down.
  std::string reply;         // raw bytes sent back, then the connection is closed
  bool silent = false;       // say nothing and keep the connection until the server stops
};

// A web server on 127.0.0.1 (any free port), one connection at a time. Without `readBody` it
// acts on the head alone and never reads a request body.
class StandIn {
 public:
  // The listener is bound before the thread starts, so `port` is valid as soon as the constructor
  // returns and a client may connect at once.
  explicit StandIn(std::function<Action(const SeenRequest&)> handler, bool readBody = true)
      : handler_(std::move(handler)), readBody_(readBody) {
    listen_ = testsupport::LoopbackListener(8, &port);
    EXPECT_GE(listen_, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~StandIn() { Stop(); }
  // Stopping twice is harmless (an explicit Stop and then the destructor): only the first call
  // joins and closes. The notify wakes a Serve that holds a silent connection, otherwise join
  // would wait forever.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    close(listen_);
  }
  // A copy taken under the lock; call Stop first when the list must be final.
  std::vector<SeenRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  uint16_t port = 0;

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }
  // Reads until `pred(data)` holds, the peer closes or 5 s pass.
  static bool ReadUntil(int fd, std::string& data, const std::function<bool(const std::string&)>& pred) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!pred(data)) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Handles one connection: read the head, optionally the body, ask the handler, record the
  // request, then reply or hold the connection.
  void Serve(int fd) {
    std::string data;
    if (!ReadUntil(fd, data, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; })) return;
    SeenRequest req;
    const std::size_t headEnd = data.find("\r\n\r\n");
    // The head keeps the CRLF of its last header (headEnd + 2), so Header also finds that last
    // one.
    req.head = data.substr(0, headEnd + 2);
    // Without a Content-Length header strtoul reads "" and gives 0, so no body is waited for.
    const std::size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    if (readBody_) {
      // The result is not checked: a body cut short by a close or the 5 s limit is recorded as far
      // as it came.
      ReadUntil(fd, data, [&](const std::string& d) { return d.size() >= headEnd + 4 + length; });
      req.body = data.substr(headEnd + 4);
    }
    // The request is recorded even when the answer is silence, so tests can see what a client sent
    // to a device that never answered.
    const Action act = handler_(req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
    }
    // Silence keeps the socket open until Stop, so the client can only end by its own time-out.
    if (act.silent) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_; });
      return;
    }
    send(fd, act.reply.data(), act.reply.size(), MSG_NOSIGNAL);
  }
  // Polls in 20 ms steps so that Stop is noticed quickly; connections are served one after another
  // on this thread.
  void Run() {
    while (!Stopping()) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      // Shutting down the write side after the reply sends the end of stream that "until close"
      // replies rely on.
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }

  std::function<Action(const SeenRequest&)> handler_;
  bool readBody_;
  int listen_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<SeenRequest> seen_;
};

// Each extra header must end in CRLF, as the Set-Cookie headers passed here do.
std::string Json200(const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Status(int code, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The fixed cookie lets the request test check it was sent; the 64 KiB default bound on the reply
// is what the 70 KiB cases exceed.
avctl::HttpError Post(uint16_t port, avctl::HttpReply& reply, std::string& error, int timeoutMs = 2000,
                      std::string_view body = "{}", std::size_t maxReply = 64 * 1024) {
  avctl::HttpTarget t;
  t.host = "127.0.0.1";
  t.port = port;
  t.timeoutMs = timeoutMs;
  t.maxReplyBytes = maxReply;
  avctl::HttpRequest r;
  r.path = "/cgi-bin/api";
  r.body = body;
  r.cookie = "sid=0123";
  return avctl::HttpPost(t, r, reply, error);
}

// --- the HTTP client ----------------------------------------------------------------------

TEST(HttpClient, ReadsEveryReplyFramingAndRefusesBrokenOrOversizedOnes) {
  // 70 KiB is 71680 bytes, above Post's default reply bound of 65536.
  const std::string big(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::string reply;
    avctl::HttpError error;
    int status;
    std::string body;
  };
  // In "chunked" the chunk "3;x=1" carries an extension that must be skipped, giving {"a":12};
  // "declared too large" must be refused from its header although only 100 bytes follow; the chunk
  // size 0x11800 is 71680, just over the bound; "until close" is HTTP/1.0 without a length, its
  // body ends with the connection and its 401 is still a successful read.
  const std::vector<Case> cases = {
      {"content-length", Json200(R"({"result":1})"), avctl::HttpError::kNone, 200, R"({"result":1})"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n3;x=1\r\n12}\r\n0\r\n\r\n",
       avctl::HttpError::kNone, 200, "{\"a\":12}"},
      {"until close", "HTTP/1.0 401 Unauthorized\r\n\r\n{\"error\":\"login required\"}", avctl::HttpError::kNone, 401,
       "{\"error\":\"login required\"}"},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\n" + Json200("{}"), avctl::HttpError::kNone, 200, "{}"},
      {"declared too large", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + big.substr(0, 100),
       avctl::HttpError::kTooLarge, 0, ""},
      {"too large without a length", "HTTP/1.1 200 OK\r\n\r\n" + big, avctl::HttpError::kTooLarge, 0, ""},
      {"head without end", "HTTP/1.1 200 OK\r\nX-Pad: " + big, avctl::HttpError::kTooLarge, 0, ""},
      {"chunked too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11800\r\n" + big,
       avctl::HttpError::kTooLarge, 0, ""},
      {"not http", "SSH-2.0-dropbear\r\n\r\n", avctl::HttpError::kMalformed, 0, ""},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"result\"", avctl::HttpError::kClosed, 0, ""},
      {"nothing", "", avctl::HttpError::kClosed, 0, ""},
  };
  for (const Case& c : cases) {
    StandIn server([&c](const SeenRequest&) { return Action{c.reply}; });
    avctl::HttpReply reply;
    std::string error;
    EXPECT_EQ(Post(server.port, reply, error), c.error) << c.name << ": " << error;
    if (c.error == avctl::HttpError::kNone) {
      EXPECT_EQ(reply.status, c.status) << c.name;
      EXPECT_EQ(reply.body, c.body) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(HttpClient, SendsOnePostWithLengthCookieAndBody) {
  StandIn server([](const SeenRequest&) { return Action{Json200("{}", "Set-Cookie: sid=ab; Path=/; HttpOnly\r\n")}; });
  avctl::HttpReply reply;
  std::string error;
  // The 3000 spaces make the body bigger than a typical single small write, so Content-Length and
  // the body are checked on more than a trivial size.
  const std::string body = std::string("{\"comhead\":\"x\"}") + std::string(3000, ' ');
  ASSERT_EQ(Post(server.port, reply, error, 2000, body), avctl::HttpError::kNone) << error;
  EXPECT_EQ(reply.Header("set-cookie"), "sid=ab; Path=/; HttpOnly");
  // Stop joins the server thread, so the recorded request list no longer changes.
  server.Stop();
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The request line must come first and be followed directly by the Host header.
  EXPECT_EQ(seen[0].head.substr(0, 31), "POST /cgi-bin/api HTTP/1.1\r\nHos");
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].Header("Cookie"), "sid=0123");
  EXPECT_EQ(seen[0].Header("Connection"), "close");
  EXPECT_EQ(seen[0].body, body);
}

TEST(HttpClient, ADeviceThatStopsAnsweringEndsInATimeOut) {
  // Silent after the request; and silent without reading an upload (its buffers fill).
  for (const bool upload : {false, true}) {
    StandIn server([](const SeenRequest&) { return Action{"", true}; }, !upload);
    const std::string body(upload ? 32u << 20 : 10u, 'i');
    avctl::HttpReply reply;
    std::string error;
    const auto t0 = Clock::now();
    EXPECT_EQ(Post(server.port, reply, error, 300, body), avctl::HttpError::kTimeout) << upload;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 5000);
    EXPECT_NE(error.find("300 ms"), std::string::npos) << error;
  }
}

TEST(HttpClient, AnEarlyRefusalOfAnUploadIsRead) {
  // The server answers before taking the body and closes: the answer still counts.
  StandIn server(
      [](const SeenRequest&) {
        return Action{Status(401, "Unauthorized", R"({"comhead":"upload","result":0,"error":"login required"})")};
      },
      false);
  avctl::HttpReply reply;
  std::string error;
  const std::string body(8u << 20, 'i');
  const avctl::HttpError e = Post(server.port, reply, error, 3000, body);
  // The kernel may reset the connection before the answer is read; either way it ends at once.
  if (e == avctl::HttpError::kNone) {
    EXPECT_EQ(reply.status, 401);
  } else {
    EXPECT_EQ(e, avctl::HttpError::kClosed) << error;
  }
}

// --- avctl upgrade --via web ----------------------------------------------------------------

// The account texts as the device decodes them (whole groups, alphabet and final padding only).
std::string Decode64(const std::string& s) {
  // A decoding error yields a marker text, so a login sent with bad base64 shows up in
  // FakeDevice::accounts instead of matching an account.
  uint8_t out[64] = {};
  const int32_t n = Protocol_DecodeParam(s.c_str(), out, sizeof out);
  return n < 0 ? "<not base64>" : std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// A body that is not JSON, or a member that is missing or not a string, gives "" (cJSON_IsString
// is false for a null item).
std::string Member(const std::string& json, const char* name) {
  cJSON* j = cJSON_Parse(json.c_str());
  const cJSON* v = cJSON_GetObjectItem(j, name);
  std::string s = cJSON_IsString(v) ? v->valuestring : "";
  cJSON_Delete(j);
  return s;
}

// The device's web server and CGI as far as the upgrade uses them. After "GetUpgradeFW" has
// said 100 the device restarts: `downFor` requests find no answer (the connection closes),
// then its sessions are gone and it answers logins again (unless `neverBack`).
struct FakeDevice {
  // "admin" with this password is the account the factory defaults must produce; the tests check
  // it is never printed.
  std::string password = "plonk";
  // 0 refuses every login and 1 accepts every one, whatever the account.
  int loginResult = -1;          // -1: by the password
  std::string uploadReply;       // "" accepts the upload
  int errnum = 0;
  std::string redirect;          // every request redirected here
  // The percent answered by each successive "GetUpgradeFW" poll; the last one repeats for any
  // later poll.
  std::vector<int> percents = {30, 70, 100};
  // How many requests after the restart are closed without an answer before the device answers
  // again.
  int downFor = 3;
  bool neverBack = false;
  int writeFailsAt = -1;  // "GetUpgradeFW" poll from which the write has failed

  std::mutex mu;
  std::string image;
  std::string session;
  std::vector<std::string> accounts;  // user:password of each login
  // Counts "GetUpgradeFW" polls; it indexes `percents` and is compared with `writeFailsAt`.
  size_t polls = 0;
  bool restarted = false;
  int down = 0;

  // Order matters: a redirect answers every request, login included; a restarted device then drops
  // `downFor` requests; the upload is recognised by its path before any JSON is parsed, since its
  // body is the raw image; only "login" works without the session cookie.
  Action Handle(const SeenRequest& req) {
    const std::string& body = req.body;
    std::lock_guard<std::mutex> lock(mu);
    if (!redirect.empty()) return {"HTTP/1.1 301 Moved Permanently\r\nLocation: " + redirect + "\r\nContent-Length: 0\r\n\r\n"};
    if (restarted && (down < downFor || neverBack)) {
      ++down;
      return {""};
    }
    // An empty session never matches, so no cookie is accepted before the first login or after a
    // restart.
    const bool sessionOk = !session.empty() && req.Header("Cookie") == "sid=" + session;
    if (req.Path() == "/cgi-bin/api?upload") {
      if (!uploadReply.empty()) return {uploadReply};
      if (!sessionOk) return {Status(401, "Unauthorized", R"({"comhead":"upload","result":0,"error":"login required"})")};
      image = body;
      return {Json200(R"({"comhead":"upload","result":1})")};
    }
    const std::string comhead = Member(body, "comhead");
    if (comhead == "login") {
      const std::string user = Decode64(Member(body, "user")), pass = Decode64(Member(body, "password"));
      accounts.push_back(user + ":" + pass);
      const int result = loginResult >= 0 ? loginResult : (user == "admin" && pass == password);
      if (result != 1) return {Json200(R"({"comhead":"login","result":0})")};
      // The session id is "s" followed by the number of logins so far, so the login after the
      // restart gets "s2" and the cookie "sid=s1" from before no longer works.
      session = "s" + std::to_string(accounts.size());
      return {Json200(R"({"comhead":"login","result":1})", "Set-Cookie: sid=" + session + "; Path=/; HttpOnly\r\n")};
    }
    if (!sessionOk) return {Status(401, "Unauthorized", R"({"error":"login required"})")};
    if (comhead == "SetUpgradeFW") return {Json200(R"({"comhead":"SetUpgradeFW","errnum":)" + std::to_string(errnum) + "}")};
    if (comhead == "GetUpgradeFW") {
      // With writeFailsAt 1 the first poll reports 30 and the second reports the failure with
      // errnum 1 and its message.
      if (writeFailsAt >= 0 && polls >= static_cast<size_t>(writeFailsAt))
        return {Json200(R"({"comhead":"GetUpgradeFW","percent":40,"errnum":1,"msg":"Firmware upgrade failed!"})")};
      // polls keeps counting but the index stops at the last entry: with {10, 40} every poll after
      // the first says 40 and the write never ends; with {30, 70, 100} the third poll says 100,
      // which restarts the device and drops its session.
      const int p = percents[std::min(polls++, percents.size() - 1)];
      if (p == 100) {
        restarted = true;
        session.clear();
      }
      return {Json200(R"({"comhead":"GetUpgradeFW","percent":)" + std::to_string(p) + "}")};
    }
    // Asked for after the restart; its version is what the main test expects in the output.
    if (comhead == "get status") return {Json200(R"({"comhead":"get status","power":1,"version":"V2.5.0V1"})")};
    return {Status(400, "Bad Request", R"({"error":"unknown command"})")};
  }
};

class WebUpgrade : public ::testing::Test {
 protected:
  // A per-process file name keeps parallel test runs apart. The 300000 bytes follow a fixed
  // pattern, so the uploaded image can be compared byte for byte. The password variable is cleared
  // so the caller's environment cannot change the account.
  void SetUp() override {
    path_ = "/tmp/avctl-web-" + std::to_string(getpid()) + ".bin";
    image_.resize(300000);
    for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>((i * 131) >> 5);
    std::ofstream(path_, std::ios::binary) << image_;
    unsetenv("AVCTL_WEB_PASSWORD");
  }
  void TearDown() override {
    unlink(path_.c_str());
    unsetenv("AVCTL_WEB_PASSWORD");
  }
  // `avctl upgrade 127.0.0.1 IMAGE --via web --port P --force ARGS...` against `dev`.
  int Run(FakeDevice& dev, const std::vector<std::string>& args = {}) {
    StandIn server([&dev](const SeenRequest& r) { return dev.Handle(r); });
    std::vector<std::string> a = {"127.0.0.1", path_, "--via", "web", "--port", std::to_string(server.port), "--force"};
    a.insert(a.end(), args.begin(), args.end());
    out_.str("");
    err_.str("");
    return avctl::UpgradeCommand(a, out_, err_);
  }

  std::string path_, image_;
  std::ostringstream out_, err_;
};

TEST_F(WebUpgrade, LogsInUploadsAndFollowsTheWriteUntilTheDeviceIsBack) {
  FakeDevice dev;
  ASSERT_EQ(Run(dev, {"--timeout", "20"}), 0) << err_.str();
  std::lock_guard<std::mutex> lock(dev.mu);
  EXPECT_EQ(dev.image, image_);
  // The factory account, once before the upload and once after the restart.
  EXPECT_EQ(dev.accounts, (std::vector<std::string>{"admin:plonk", "admin:plonk"}));
  // The tool kept trying through the whole outage instead of giving up on the first closed
  // connection.
  EXPECT_EQ(dev.down, dev.downFor);
  const std::string out = out_.str();
  EXPECT_NE(out.find("100%"), std::string::npos) << out;
  EXPECT_NE(out.find("the device restarts"), std::string::npos) << out;
  EXPECT_NE(out.find("upgrade finished after"), std::string::npos) << out;
  EXPECT_NE(out.find("(version V2.5.0V1)"), std::string::npos) << out;
  EXPECT_EQ(err_.str(), "");
}

// For each refusal: exit 1, err begins with the expected text (rfind at 0 is a prefix test), err
// holds exactly one line, no success is reported, and the password never appears in either stream.
// The 2 s limit bounds the "never back" and "write never ends" cases.
TEST_F(WebUpgrade, EveryRefusalEndsWithOneLineAndExit1) {
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"login refused", [](FakeDevice& d) { d.password = "other"; },
       "upgrade failed: the device refused the login of user 'admin'"},
      {"https only", [](FakeDevice& d) { d.redirect = "https://127.0.0.1:443/cgi-bin/api"; },
       "upgrade failed: the device serves its web interface only over HTTPS (redirect to https://127.0.0.1:443/"},
      {"upload too large",
       [](FakeDevice& d) {
         d.uploadReply = Status(413, "Payload Too Large",
                                R"({"comhead":"upload","result":0,"error":"firmware image missing or larger than the flash"})");
       },
       "upgrade failed: the device refused the upload (HTTP 413: firmware image missing or larger than the flash)"},
      {"upload not stored",
       [](FakeDevice& d) {
         d.uploadReply = Status(500, "Internal Server Error", R"({"comhead":"upload","result":0,"error":"firmware image not stored"})");
       },
       "upgrade failed: the device refused the upload (HTTP 500: firmware image not stored)"},
      {"upload without session",
       [](FakeDevice& d) {
         d.uploadReply = Status(401, "Unauthorized", R"({"comhead":"upload","result":0,"error":"login required"})");
       },
       "upgrade failed: the device refused the upload (HTTP 401: login required)"},
      {"image refused", [](FakeDevice& d) { d.errnum = 1; },
       "upgrade failed: the device refused the image (errnum 1); nothing was changed"},
      {"never back",
       [](FakeDevice& d) {
         // With percents {100} the first poll restarts the device, and neverBack leaves every
         // later request without an answer.
         d.neverBack = true;
         d.percents = {100};
       },
       "upgrade failed: the device did not answer again within 2 s"},
      {"write fails", [](FakeDevice& d) { d.writeFailsAt = 1; },
       "upgrade failed: the device could not write the image: Firmware upgrade failed! (see the device log)"},
      {"write never ends", [](FakeDevice& d) { d.percents = {10, 40}; },
       "upgrade failed: the device did not restart within 2 s after taking the image (the flash write may have failed"},
  };
  for (const Case& c : cases) {
    FakeDevice dev;
    c.setup(dev);
    EXPECT_EQ(Run(dev, {"--timeout", "2"}), 1) << c.name;
    const std::string err = err_.str();
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_EQ(out_.str().find("upgrade finished"), std::string::npos) << c.name;
    EXPECT_EQ((out_.str() + err).find("plonk"), std::string::npos) << c.name;
  }
}

// Every login is refused (loginResult 0), so each run stops after one login, and `accounts` shows
// exactly the account that was sent. A password file wins over AVCTL_WEB_PASSWORD, which wins over
// the factory password; --user replaces "admin".
TEST_F(WebUpgrade, AccountFromOptionsFileOrEnvironmentAndBadUsage) {
  const std::string file = path_ + ".pw";
  // Only the first line counts, its CR removed: the expected password is "from-file".
  std::ofstream(file) << "from-file\r\nsecond line\n";
  struct Case {
    const char* env;  // AVCTL_WEB_PASSWORD, or none
    std::vector<std::string> args;
    std::string account;
  };
  const std::vector<Case> cases = {
      {nullptr, {}, "admin:plonk"},
      {"from-env", {}, "admin:from-env"},
      {"from-env", {"--password-file", file}, "admin:from-file"},
      {nullptr, {"--user", "operator", "--password-file", file}, "operator:from-file"},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) setenv("AVCTL_WEB_PASSWORD", c.env, 1);
    else unsetenv("AVCTL_WEB_PASSWORD");
    FakeDevice dev;
    dev.loginResult = 0;  // the account is only looked at
    EXPECT_EQ(Run(dev, c.args), 1);
    std::lock_guard<std::mutex> lock(dev.mu);
    EXPECT_EQ(dev.accounts, std::vector<std::string>{c.account}) << c.account;
    const std::string printed = out_.str() + err_.str();
    // The password part of the account must not be printed.
    EXPECT_EQ(printed.find(c.account.substr(c.account.find(':') + 1)), std::string::npos) << printed;
  }
  unlink(file.c_str());

  // Bad usage: 2, before anything is sent.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"127.0.0.1", path_, "--via", "web", "--port", "0"},
           {"127.0.0.1", path_, "--via", "web", "--port", "80x"},
           {"127.0.0.1", path_, "--via", "web", "--timeout", "-1"},
           {"127.0.0.1", path_, "--via", "web", "--user"},
           {"127.0.0.1", path_, "--via", "tcp", "--user", "admin"},
           {"127.0.0.1", path_, "--password-file", "x"},
           {"127.0.0.1", path_, "--via", "http"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(avctl::UpgradeCommand(args, out, err), 2) << args.back();
  }
  // A password file that cannot be read is an exit 1 failure, not a usage error.
  std::ostringstream out, err;
  EXPECT_EQ(avctl::UpgradeCommand({"127.0.0.1", path_, "--via", "web", "--force", "--password-file", "/nonexistent/pw"},
                                  out, err),
            1);
  EXPECT_NE(err.str().find("cannot read the password file"), std::string::npos) << err.str();
}

}  // namespace
