/*
 * Exercises Handle, Sessions, LoginGuard and LoginDelaySeconds against a fresh temporary root for
 * each test, with the clock and the device exchange replaced through Config. The fixture's
 * exchange records in sent_ each request that would reach the device and returns answer_, so tests
 * tell whether a request got past the checks from sent_'s size, and they steer login results by
 * setting answer_. now_ is the current time, and tests advance it to expire sessions and throttle
 * entries. Post builds a same-host JSON POST from addr_ without Origin or Referer, the way a
 * program sends it.
 */
#include "webcgi.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

class WebCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
    char tmpl[] = "/tmp/webcgi-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    cfg_.root = root_;
    // The lambda reads now_ through this, so each later change to now_ reaches Handle.
    cfg_.now = [this] { return now_; };
    // Setting answer_ to nullopt makes Handle answer 503, and an empty string makes it answer 400.
    cfg_.exchange = [this](std::string_view r) -> std::optional<std::string> {
      sent_.emplace_back(r);
      return answer_;
    };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  webcgi::Response Post(const std::string& body, const std::string& cookie = "") {
    webcgi::Request r;
    r.method = "POST";
    r.body = body;
    r.contentLength = static_cast<int64_t>(body.size());
    r.cookie = cookie;
    r.contentType = "application/json";
    r.host = "192.0.2.7";
    r.remoteAddr = addr_;
    return webcgi::Handle(r, cfg_, nullptr);
  }
  // The session cookie a login answer sets ("" when none).
  static std::string SidOf(const webcgi::Response& r) {
    for (const std::string& h : r.headers) {
      // "Set-Cookie: sid=" is 16 characters, so this takes the token up to the first ';' and puts
      // "sid=" back in front, ready to use as a Cookie header.
      if (h.rfind("Set-Cookie: sid=", 0) == 0) return "sid=" + h.substr(16, h.find(';') - 16);
    }
    return "";
  }

  std::string root_;
  webcgi::Config cfg_;
  int64_t now_ = 1000000;
  // The default answer is a successful login, so a login Post yields a session.
  std::optional<std::string> answer_ = std::string(R"({"comhead":"login","result":1})");
  std::vector<std::string> sent_;
  std::string addr_ = "192.0.2.50";
};

TEST_F(WebCgi, NothingReachesTheDeviceWithoutASession) {
  // The cases cover no cookie, a well-formed but unknown token, a malformed token, and an empty
  // sid after another cookie.
  for (const std::string& cookie : {std::string(""), std::string("sid=00112233445566778899aabbccddeeff"),
                                    std::string("sid=../../etc/passwd"), std::string("other=1; sid=")}) {
    const auto r = Post(R"({"comhead":"set mainbitrate","mainBitrate":2})", cookie);
    EXPECT_EQ(r.status, 401) << cookie;
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(WebCgi, LoginSessionLifecycle) {
  // A refused login sets no cookie.
  answer_ = R"({"comhead":"login","result":0})";
  auto r = Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(SidOf(r), "");

  answer_ = R"({"comhead":"login","result":1})";
  r = Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})");
  const std::string sid = SidOf(r);
  // "sid=" plus 32 hex digits.
  ASSERT_EQ(sid.size(), 4u + 32u);
  bool httpOnly = false;
  for (const auto& h : r.headers) httpOnly |= h.find("HttpOnly") != std::string::npos;
  EXPECT_TRUE(httpOnly);
  // The token is not stored as it is.
  webcgi::Sessions s(root_ + "/tmp/websessions", now_);
  EXPECT_EQ(s.Count(), 1u);
  std::ifstream in(root_ + "/tmp/websessions");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The plain token must not appear anywhere in the file.
  EXPECT_EQ(stored.find(sid.substr(4)), std::string::npos);

  answer_ = R"({"comhead":"get status","power":1})";
  r = Post(R"({"comhead":"get status"})", "lang=en; " + sid);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *answer_);
  EXPECT_EQ(r.contentType, "application/json");

  // Idle for less than the limit keeps it; a request restarts the idle time.
  now_ += webcgi::kSessionIdleSeconds - 1;
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sid).status, 200);
  now_ += webcgi::kSessionIdleSeconds - 1;
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sid).status, 200);
  now_ += webcgi::kSessionIdleSeconds + 1;
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sid).status, 401);

  // Logout ends a session without asking the device.
  answer_ = R"({"comhead":"login","result":1})";
  const std::string sid2 = SidOf(Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})"));
  const size_t before = sent_.size();
  EXPECT_EQ(Post(R"({"comhead":"logout"})", sid2).status, 200);
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sid2).status, 401);
}

TEST_F(WebCgi, SessionCapEvictsTheOldest) {
  std::vector<std::string> sids;
  // kMaxSessions + 2 logins one second apart: the two with the earliest expiry are evicted, the
  // first among them.
  for (size_t i = 0; i < webcgi::kMaxSessions + 2; ++i) {
    ++now_;
    sids.push_back(SidOf(Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})")));
  }
  webcgi::Sessions s(root_ + "/tmp/websessions", now_);
  EXPECT_EQ(s.Count(), webcgi::kMaxSessions);
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sids.front()).status, 401);
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sids.back()).status, 200);
}

TEST_F(WebCgi, RefusalsBeforeTheDevice) {
  answer_ = R"({"comhead":"login","result":1})";
  const std::string sid = SidOf(Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})"));
  sent_.clear();
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {R"({"comhead":"x","pad":")" + std::string(1100, 'a') + R"("})", 413},
      {"not json", 400},
      {R"({"nocomhead":1})", 400},
      {R"(["comhead"])", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(Post(c.body, sid).status, c.status) << c.body.substr(0, 40);
  EXPECT_TRUE(sent_.empty());

  // A GET without the snapshot query gets 405.
  webcgi::Request get;
  get.method = "GET";
  EXPECT_EQ(webcgi::Handle(get, cfg_, nullptr).status, 405);

  // A device that does not answer, or answers nothing (unknown command).
  answer_.reset();
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sid).status, 503);
  answer_ = "";
  // An empty answer means the device did not know the command.
  EXPECT_EQ(Post(R"({"comhead":"GET STATUS"})", sid).status, 400);
}

TEST_F(WebCgi, UploadNeedsASessionAndFitsTheFlash) {
  std::string stored;
  auto reader = [&stored](const std::string& dest, int64_t) {
    stored = dest;
    return true;
  };
  webcgi::Request up;
  up.method = "POST";
  up.query = "upload";
  up.contentType = "application/octet-stream";
  up.contentLength = 1000;
  // Without a cookie the upload is refused before the reader runs, so stored stays empty.
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 401);
  EXPECT_TRUE(stored.empty());
  up.cookie = SidOf(Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})"));
  up.contentLength = static_cast<int64_t>(webcgi::kMaxUploadBytes) + 1;
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 413);
  up.contentLength = 1000;
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 200);
  EXPECT_EQ(stored, root_ + "/tmp/upgrade/firmware.img");

  // One image at a time: a second upload while one arrives is refused, not interleaved.
  const int held = ::open((root_ + "/tmp/webupload.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  stored.clear();
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 503);
  EXPECT_TRUE(stored.empty());
  ::close(held);
}

// What another site can make a logged-in browser send: forms (urlencoded, multipart, plain
// text), scripts with a foreign or opaque origin. None of it reaches the device; the pages'
// own requests and programs without Origin or Referer (avctl, curl) do.
TEST_F(WebCgi, SnapshotForALoggedInPage) {
  // Snapshot requests carry no content type, since Snapshot does not go through FromOwnPages.
  auto get = [this](const std::string& cookie, const std::string& method = "GET", const char* query = "snapshot") {
    webcgi::Request r;
    r.method = method;
    r.query = query;
    r.cookie = cookie;
    r.host = "192.0.2.7";
    r.remoteAddr = addr_;
    return webcgi::Handle(r, cfg_, nullptr);
  };
  // A fixed header and trailer around zero bytes; it must come back byte for byte, embedded NULs
  // included.
  const std::string picture = std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, '\0') + "\xff\xd9";
  std::ofstream(root_ + "/tmp/snap.jpg", std::ios::binary) << picture;
  EXPECT_EQ(get("").status, 401);
  EXPECT_EQ(get("sid=00112233445566778899aabbccddeeff").status, 401);

  const std::string sid = SidOf(Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})"));
  ASSERT_FALSE(sid.empty());
  auto r = get(sid);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/jpeg");
  EXPECT_EQ(r.body, picture);
  EXPECT_EQ(get(sid, "GET", "snapshot&t=1712").body, picture);
  // Only read: other methods are refused, and the device is never asked.
  EXPECT_EQ(get(sid, "POST").status, 405);
  // Only the login reached the device.
  EXPECT_EQ(sent_.size(), 1u);
  // No signal: the device has removed the file.
  std::filesystem::remove(root_ + "/tmp/snap.jpg");
  r = get(sid);
  EXPECT_EQ(r.status, 404);
  // Errors stay JSON even on the image route.
  EXPECT_EQ(r.contentType, "application/json");
}

// Every case carries a valid session, so a 200 status and one sent request appear only when both
// the content type and the origin checks pass.
TEST_F(WebCgi, CrossSiteRequestsNeverReachTheDevice) {
  const std::string sid = SidOf(Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})"));
  ASSERT_FALSE(sid.empty());
  struct Case {
    const char* what;
    std::string contentType, origin, referer, host;
    bool https;
    int status;  // 200: reaches the device
  };
  const Case cases[] = {
      {"form, text/plain", "text/plain", "http://evil.example", "", "192.0.2.7", false, 415},
      {"form, urlencoded", "application/x-www-form-urlencoded", "", "", "192.0.2.7", false, 415},
      {"form, multipart", "multipart/form-data; boundary=x", "http://192.0.2.7", "", "192.0.2.7", false, 415},
      {"no content type", "", "", "", "192.0.2.7", false, 415},
      {"json look-alike", "application/jsonx", "", "", "192.0.2.7", false, 415},
      {"foreign origin", "application/json", "http://evil.example", "", "192.0.2.7", false, 403},
      {"opaque origin", "application/json", "null", "", "192.0.2.7", false, 403},
      {"other port", "application/json", "http://192.0.2.7:8080", "", "192.0.2.7", false, 403},
      {"other scheme", "application/json", "http://192.0.2.7", "", "192.0.2.7", true, 403},
      {"look-alike host", "application/json", "http://192.0.2.7.evil.example", "", "192.0.2.7", false, 403},
      {"user info", "application/json", "http://192.0.2.7@evil.example", "", "192.0.2.7", false, 403},
      {"origin without host", "application/json", "http://192.0.2.7", "", "", false, 403},
      {"foreign referer", "application/json", "", "http://evil.example/x.html", "192.0.2.7", false, 403},
      {"own page", "application/json; charset=UTF-8", "http://192.0.2.7", "", "192.0.2.7", false, 200},
      {"own page, default port", "application/json", "http://192.0.2.7", "", "192.0.2.7:80", false, 200},
      {"own page, port", "Application/JSON", "http://192.0.2.7:8080", "", "192.0.2.7:8080", false, 200},
      {"own page, https", "application/json", "https://192.0.2.7", "", "192.0.2.7:443", true, 200},
      {"own referer", "application/json", "", "http://192.0.2.7/video.html", "192.0.2.7", false, 200},
      {"program", "application/json", "", "", "192.0.2.7", false, 200},
  };
  answer_ = R"({"comhead":"set mainbitrate","result":1})";
  for (const Case& c : cases) {
    sent_.clear();
    webcgi::Request r;
    r.method = "POST";
    r.body = R"({"comhead":"set mainbitrate","mainBitrate":2})";
    r.contentLength = static_cast<int64_t>(r.body.size());
    r.cookie = sid;
    r.contentType = c.contentType;
    r.origin = c.origin;
    r.referer = c.referer;
    r.host = c.host;
    r.https = c.https;
    EXPECT_EQ(webcgi::Handle(r, cfg_, nullptr).status, c.status) << c.what;
    EXPECT_EQ(sent_.size(), c.status == 200 ? 1u : 0u) << c.what;
  }
  // A firmware image only as application/octet-stream from the own pages.
  bool read = false;
  // read records whether the reader ran; only the final same-origin upload should reach it.
  auto reader = [&read](const std::string&, int64_t) { return read = true; };
  webcgi::Request up;
  up.method = "POST";
  up.query = "upload";
  up.cookie = sid;
  up.contentLength = 1000;
  up.host = "192.0.2.7";
  up.contentType = "application/json";
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 415);
  up.contentType = "application/octet-stream";
  up.origin = "http://evil.example";
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 403);
  EXPECT_FALSE(read);
  up.origin = "http://192.0.2.7";
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 200);
  EXPECT_TRUE(read);
}

TEST_F(WebCgi, LoginDelayGrowsPerAddress) {
  EXPECT_EQ(webcgi::LoginDelaySeconds(0), 0);
  EXPECT_EQ(webcgi::LoginDelaySeconds(webcgi::kFreeLoginFailures - 1), 0);
  // 3 free failures, then 2 and 4 s; at +7 the delay is 256 s, and at +8 it would be 512 s, which
  // is capped at 300.
  EXPECT_EQ(webcgi::LoginDelaySeconds(webcgi::kFreeLoginFailures), 2);
  EXPECT_EQ(webcgi::LoginDelaySeconds(webcgi::kFreeLoginFailures + 1), 4);
  EXPECT_EQ(webcgi::LoginDelaySeconds(webcgi::kFreeLoginFailures + 7), 256);
  EXPECT_EQ(webcgi::LoginDelaySeconds(webcgi::kFreeLoginFailures + 8), webcgi::kMaxLoginDelaySeconds);
  EXPECT_EQ(webcgi::LoginDelaySeconds(1000), webcgi::kMaxLoginDelaySeconds);

  const std::string guess = R"({"comhead":"login","user":"YQ==","password":"Yg=="})";
  answer_ = R"({"comhead":"login","result":0})";
  // A guesser that tries once a second for ten minutes gets few attempts to the device; the
  // rest are refused with 429 and a Retry-After before the device is asked.
  int asked = 0, refused = 0;
  // 600 attempts one second apart; each either reaches the device or is refused with 429.
  for (int s = 0; s < 600; ++s, ++now_) {
    const std::size_t before = sent_.size();
    const auto r = Post(guess);
    if (sent_.size() > before) {
      ++asked;
      EXPECT_EQ(r.status, 200);
    } else {
      ++refused;
      ASSERT_EQ(r.status, 429);
      EXPECT_NE(std::find_if(r.headers.begin(), r.headers.end(),
                             [](const std::string& h) { return h.rfind("Retry-After: ", 0) == 0; }),
                r.headers.end());
    }
  }
  // At 0, 1, 2 s (free), then 2, 4, 8, ... 256 s after the one before: 11 attempts.
  EXPECT_EQ(asked, 11);
  EXPECT_EQ(refused, 589);

  // Another address is not held up; the owner's success clears that address only.
  addr_ = "192.0.2.51";
  answer_ = R"({"comhead":"login","result":1})";
  EXPECT_FALSE(SidOf(Post(guess)).empty());
  addr_ = "192.0.2.50";
  EXPECT_EQ(Post(guess).status, 429);
  // Forgotten after a quiet half hour.
  now_ += webcgi::kLoginForgetSeconds;
  EXPECT_FALSE(SidOf(Post(guess)).empty());
}

TEST_F(WebCgi, LoginTableIsBounded) {
  webcgi::LoginGuard guard(root_ + "/tmp/weblogins", now_);
  // kFreeLoginFailures + 2 failures give a 4 s wait.
  for (int i = 0; i < webcgi::kFreeLoginFailures + 2; ++i) guard.Failed("198.51.100.1");
  EXPECT_GT(guard.WaitSeconds("198.51.100.1"), 0);
  // Many other addresses: the file keeps kMaxLoginAddrs lines and the latest of them.
  for (std::size_t i = 0; i < 3 * webcgi::kMaxLoginAddrs; ++i) {
    // Each guard runs one second later, so the entry with the oldest last failure is evicted
    // first.
    webcgi::LoginGuard(root_ + "/tmp/weblogins", now_ + 1 + static_cast<int64_t>(i))
        .Failed("203.0.113." + std::to_string(i));
  }
  std::ifstream in(root_ + "/tmp/weblogins");
  std::size_t lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, webcgi::kMaxLoginAddrs);
  // Names that are not addresses share one entry and do not break the file.
  webcgi::LoginGuard g2(root_ + "/tmp/weblogins", now_ + 1000);
  // "a b\n c" and "x y" both map to "-", so a wait counted under one applies to the other.
  for (int i = 0; i < webcgi::kFreeLoginFailures + 1; ++i) g2.Failed("a b\n c");
  EXPECT_GT(g2.WaitSeconds("x y"), 0);
}

}  // namespace
