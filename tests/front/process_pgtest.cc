// The binary as a black box against a real database: start-up and the
// server's answers through the whole chain.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace orrery {
namespace {

using orrery::testing::BasicAuth;
using orrery::testing::HttpClient;
using orrery::testing::ServerProcess;

class ProcessPg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDatabase::Available()) GTEST_SKIP() << "ORRERY_TEST_PG_URL not set";
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(db).value();
  }

  std::string config(const std::string& bind) const {
    return "server:\n  bind_address: \"" + bind + "\"\n" + "database:\n  url: \"" + db_->url() + "\"\n" +
           "users:\n  - name: alice\n    password: secret\n" +
           "calendars:\n  - id: work\n    owner: alice\n";
  }

  std::unique_ptr<TestDatabase> db_;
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

}  // namespace
}  // namespace orrery
