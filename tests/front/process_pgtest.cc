// The binary as a black box against a real database: start-up and the
// server's answers through the whole chain.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/pg_test.h"

namespace orrery {
namespace {

using orrery::testing::BasicAuth;
using orrery::testing::HttpClient;
using orrery::testing::ServerProcess;

class ProcessPg : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (!Ready()) return;
  }

  std::string config(const std::string& bind) const {
    return "server:\n  bind_address: \"" + bind + "\"\n" + "database:\n  url: \"" + db_->url() + "\"\n" +
           "users:\n  - name: alice\n    password: secret\n" +
           "calendars:\n  - id: work\n    owner: alice\n";
  }

};

TEST_F(ProcessPg, ServesWithBannerShowingAddressAsConfigured) {
  ServerProcess proc(config("localhost:${PORT}"));
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitReady()) << proc.Stderr();
  EXPECT_EQ(proc.Stdout(), "Starting CalDAV server on localhost:" + std::to_string(proc.Port()) + "...\n");

  HttpClient client(proc.Port());
  auto star = client.Request("OPTIONS", "*");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->status, 200);
  auto unclean = client.Request("GET", "//alice/calendars/");
  ASSERT_TRUE(unclean);
  EXPECT_EQ(unclean->status, 301);
  EXPECT_EQ(unclean->Header("Location"), "/alice/calendars/");

  auto anonymous = client.Request("GET", "/.well-known/caldav");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->Header("WWW-Authenticate"), "Basic realm=\"CalDAV Server\"");
  auto wrong = client.Request("PROPFIND", "/alice/", {{"Authorization", BasicAuth("alice", "nope")}, {"Depth", "0"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  auto known = client.Request("GET", "/.well-known/caldav?x=1", {{"Authorization", BasicAuth("alice", "secret")}});
  ASSERT_TRUE(known);
  EXPECT_EQ(known->status, 301);
  EXPECT_EQ(known->Header("Location"), "/alice/");
  auto home = client.Request("PROPFIND", "/alice/", {{"Authorization", BasicAuth("alice", "secret")}, {"Depth", "0"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 207);

  const std::string log = proc.Stderr();
  EXPECT_NE(log.find(" GET /.well-known/caldav (user: alice)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" PROPFIND /alice/ (user: alice)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("nope"), std::string::npos) << log;
}

int descriptorsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Idle, half-sent and abandoned connections against the real process: an
// authenticated client is still served at once, and once the server's
// timeouts have run every socket is given back.
TEST_F(ProcessPg, MisbehavingClientsLeaveNothingBehind) {
  ServerProcess proc(config("127.0.0.1:${PORT}"));
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitReady()) << proc.Stderr();
  {
    HttpClient warm(proc.Port());
    ASSERT_TRUE(warm.Request("PROPFIND", "/alice/", {{"Authorization", BasicAuth("alice", "secret")}, {"Depth", "0"}}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int baseline = descriptorsOf(proc.Pid());

  std::vector<HttpClient> bad;
  for (int i = 0; i < 300; ++i) {
    bad.emplace_back(proc.Port());
    switch (i % 3) {
      case 0: break;  // connects and says nothing
      case 1: bad.back().Send("PUT /alice/calendars/work/x.ics HTTP/1.1\r\nHost: h\r\nContent-Length: 99\r\n\r\nBEGIN"); break;
      case 2: bad.back().Send("GET /alice/ HTTP/1.1\r\nHost: h\r\nX-Half: "); break;
    }
  }
  for (int i = 0; i < 50; ++i) bad[i].Close();  // some leave at once

  const auto start = std::chrono::steady_clock::now();
  HttpClient good(proc.Port());
  auto a = good.Request("PROPFIND", "/alice/", {{"Authorization", BasicAuth("alice", "secret")}, {"Depth", "0"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 207);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  good.Close();

  for (size_t i = 50; i < bad.size(); ++i) EXPECT_TRUE(bad[i].WaitClosed(std::chrono::seconds(10))) << i;
  bad.clear();
  int now = descriptorsOf(proc.Pid());
  for (int i = 0; i < 50 && now > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = descriptorsOf(proc.Pid());
  }
  EXPECT_LE(now, baseline);
  EXPECT_TRUE(proc.Running());
}

TEST_F(ProcessPg, AddressInUsePrintsBannerThenFails) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ServerProcess proc(config(bind));
  ASSERT_TRUE(proc.Start());
  EXPECT_EQ(proc.WaitExit(std::chrono::seconds(60)), 1);
  ::close(holder);
  EXPECT_EQ(proc.Stdout(), "Starting CalDAV server on " + bind + "...\n");
  const std::string log = proc.Stderr();
  EXPECT_NE(log.find(" server failed: listen tcp " + bind + ": bind: address already in use\n"), std::string::npos)
      << log;
}

// Change state lives in the database: a token handed out by one process is
// continued by a second one serving the same database, after the first one
// has gone.
TEST_F(ProcessPg, SyncTokenCarriesOverToAnotherProcess) {
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", BasicAuth("alice", "secret")}};
  auto headers = [&](std::string type) {
    auto h = auth;
    h.emplace_back("Content-Type", std::move(type));
    return h;
  };
  auto event = [](const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nEND:VEVENT\r\nEND:"
           "VCALENDAR\r\n";
  };
  auto syncBody = [](const std::string& token) {
    return "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token>" + token +
           "</D:sync-token><D:sync-level>1</D:sync-level><D:prop><D:getetag/></D:prop>"
           "</D:sync-collection>";
  };
  auto tokenOf = [](const std::string& body) {
    const std::string open = "<sync-token xmlns=\"DAV:\">";
    const size_t from = body.find(open);
    if (from == std::string::npos) return std::string();
    const size_t start = from + open.size();
    return body.substr(start, body.find('<', start) - start);
  };
  const std::string cal = "/alice/calendars/work/";

  std::string token;
  {
    ServerProcess first(config("127.0.0.1:${PORT}"));
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitReady()) << first.Stderr();
    HttpClient c(first.Port());
    auto put = c.Request("PUT", cal + "a.ics", headers("text/calendar"), event("a"));
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 201);
    auto initial = c.Request("REPORT", cal, headers("application/xml"), syncBody(""));
    ASSERT_TRUE(initial);
    ASSERT_EQ(initial->status, 207);
    token = tokenOf(initial->body);
    ASSERT_FALSE(token.empty()) << initial->body;
  }
  ServerProcess second(config("127.0.0.1:${PORT}"));
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitReady()) << second.Stderr();
  HttpClient c(second.Port());
  auto same = c.Request("REPORT", cal, headers("application/xml"), syncBody(token));
  ASSERT_TRUE(same);
  ASSERT_EQ(same->status, 207) << same->body;
  EXPECT_EQ(same->body.find("<response"), std::string::npos) << same->body;
  EXPECT_EQ(tokenOf(same->body), token);

  ASSERT_TRUE(c.Request("PUT", cal + "b.ics", headers("text/calendar"), event("b")));
  auto next = c.Request("REPORT", cal, headers("application/xml"), syncBody(token));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->status, 207) << next->body;
  EXPECT_NE(next->body.find("<href>/alice/calendars/work/b.ics</href>"), std::string::npos) << next->body;
  EXPECT_EQ(next->body.find("a.ics"), std::string::npos) << next->body;
  EXPECT_NE(tokenOf(next->body), token);
}

}  // namespace
}  // namespace orrery
