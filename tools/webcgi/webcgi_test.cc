#include "webcgi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

class WebCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/webcgi-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    cfg_.root = root_;
    cfg_.now = [this] { return now_; };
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
    return webcgi::Handle(r, cfg_, nullptr);
  }
  // The session cookie a login answer sets ("" when none).
  static std::string SidOf(const webcgi::Response& r) {
    for (const std::string& h : r.headers) {
      if (h.rfind("Set-Cookie: sid=", 0) == 0) return "sid=" + h.substr(16, h.find(';') - 16);
    }
    return "";
  }

  std::string root_;
  webcgi::Config cfg_;
  int64_t now_ = 1000000;
  std::optional<std::string> answer_ = std::string(R"({"comhead":"login","result":1})");
  std::vector<std::string> sent_;
};

TEST_F(WebCgi, NothingReachesTheDeviceWithoutASession) {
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
  ASSERT_EQ(sid.size(), 4u + 32u);
  bool httpOnly = false;
  for (const auto& h : r.headers) httpOnly |= h.find("HttpOnly") != std::string::npos;
  EXPECT_TRUE(httpOnly);
  // The token is not stored as it is.
  webcgi::Sessions s(root_ + "/tmp/websessions", now_);
  EXPECT_EQ(s.Count(), 1u);
  std::ifstream in(root_ + "/tmp/websessions");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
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

  webcgi::Request get;
  get.method = "GET";
  EXPECT_EQ(webcgi::Handle(get, cfg_, nullptr).status, 405);

  // A device that does not answer, or answers nothing (unknown command).
  answer_.reset();
  EXPECT_EQ(Post(R"({"comhead":"get status"})", sid).status, 503);
  answer_ = "";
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
  up.contentLength = 1000;
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 401);
  EXPECT_TRUE(stored.empty());
  up.cookie = SidOf(Post(R"({"comhead":"login","user":"YQ==","password":"Yg=="})"));
  up.contentLength = static_cast<int64_t>(webcgi::kMaxUploadBytes) + 1;
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 413);
  up.contentLength = 1000;
  EXPECT_EQ(webcgi::Handle(up, cfg_, reader).status, 200);
  EXPECT_EQ(stored, root_ + "/tmp/upgrade/firmware.img");
}

}  // namespace
