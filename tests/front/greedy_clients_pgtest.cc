// Clients that try to make the real server hold what they send before it
// knows who they are, send more than any calendar needs, or hold
// descriptors until nobody else gets one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/pg_test.h"
#include "support/server_process.h"

namespace orrery {
namespace {

using orrery::testing::BasicAuth;
using orrery::testing::HttpAnswer;
using orrery::testing::HttpClient;
using orrery::testing::ServerProcess;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;
constexpr std::string_view kCalendarPath = "/alice/calendars/work/";

constexpr std::string_view kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A field of /proc/<pid>/status in bytes (0 when unreadable).
size_t statusBytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// "Max open files" of /proc/<pid>/limits: soft and hard.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    char soft[32] = {}, hard[32] = {};
    std::sscanf(line.c_str() + 14, "%31s %31s", soft, hard);
    return {soft, hard};
  }
  return {};
}

std::string head(std::string_view method, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = HttpClient::Format(method, target, "h", headers, {});
  return out;
}

class GreedyPg : public PgTest {
 protected:
  void start(std::string_view serverKeys = {}, std::optional<std::pair<uint64_t, uint64_t>> limit = {}) {
    proc_ = std::make_unique<ServerProcess>(
        "server:\n  bind_address: \"127.0.0.1:${PORT}\"\n" + std::string(serverKeys) +
        "database:\n  url: \"" + db_->url() + "\"\n" +
        "users:\n  - name: alice\n    password: secret\n"
        "calendars:\n  - id: work\n    owner: alice\n");
    if (limit) proc_->LimitDescriptors(limit->first, limit->second);
    ASSERT_TRUE(proc_->Start());
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Stderr();
  }

  static std::pair<std::string, std::string> auth() { return {"Authorization", BasicAuth("alice", "secret")}; }

  // The process still answers an ordinary authenticated request.
  void expectServing() {
    ASSERT_TRUE(proc_->Running()) << proc_->Stderr();
    HttpClient client(proc_->Port());
    auto answer = client.Request("PROPFIND", kCalendarPath, {{"Depth", "0"}, auth()});
    ASSERT_TRUE(answer) << proc_->Stderr();
    EXPECT_EQ(answer->status, 207);
  }

  std::unique_ptr<ServerProcess> proc_;
};

// Two anonymous uploads declaring 1 GiB each: refused on their header, the
// refusal is there before a byte of the body is sent, and what they stream
// afterwards is not kept.
TEST_F(GreedyPg, MemoryAnonymousBodiesAreNotRead) {
  if (!Ready()) return;
  start();
  const size_t before = statusBytes(proc_->Pid(), "VmHWM:");
  std::vector<std::thread> uploads;
  std::vector<int> statuses(2, 0);
  std::vector<size_t> sent(2, 0);
  for (int i = 0; i < 2; ++i) {
    uploads.emplace_back([&, i] {
      HttpClient client(proc_->Port());
      client.Send(head("PUT", std::string(kCalendarPath) + "big.ics",
                       {{"Content-Type", "text/calendar"}, {"Content-Length", std::to_string(1024 * kMiB)}}));
      auto answer = client.Read(false, 3s);
      statuses[i] = answer ? answer->status : 0;
      const std::string chunk(kMiB, 'x');
      while (sent[i] < 512 * kMiB && client.Send(chunk)) sent[i] += chunk.size();
    });
  }
  for (auto& t : uploads) t.join();
  const size_t peak = statusBytes(proc_->Pid(), "VmHWM:");
  std::printf("[ figures  ] anonymous 1 GiB uploads: answers %d and %d, sent %zu and %zu MiB, peak RSS %zu MiB "
              "before, %zu MiB after\n",
              statuses[0], statuses[1], sent[0] / kMiB, sent[1] / kMiB, before / kMiB, peak / kMiB);
  EXPECT_EQ(statuses, (std::vector<int>{401, 401}));
  EXPECT_LT(peak, before + 32 * kMiB);
  expectServing();
}

TEST_F(GreedyPg, ContinueOnlyAfterVerifiedCredentials) {
  if (!Ready()) return;
  start();
  const std::string target = std::string(kCalendarPath) + "c.ics";
  const std::vector<std::pair<std::string, std::string>> common = {
      {"Content-Type", "text/calendar"}, {"Expect", "100-continue"}, {"Content-Length", std::to_string(kEvent.size())}};
  for (const char* password : {"", "wrong"}) {
    HttpClient client(proc_->Port());
    auto headers = common;
    if (*password != '\0') headers.emplace_back("Authorization", BasicAuth("alice", password));
    ASSERT_TRUE(client.Send(head("PUT", target, headers)));
    auto answer = client.Read(false, 5s);
    ASSERT_TRUE(answer) << password;
    EXPECT_EQ(answer->status, 401) << password;
    // It never asked for the body, so it cannot wait for it either.
    EXPECT_TRUE(client.WaitClosed(3s)) << password;
  }
  HttpClient client(proc_->Port());
  auto headers = common;
  headers.push_back(auth());
  ASSERT_TRUE(client.Send(head("PUT", target, headers)));
  auto interim = client.Read(false, 5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send(kEvent));
  auto done = client.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 201);
}

TEST_F(GreedyPg, BodiesAreBounded) {
  if (!Ready()) return;
  start("  max_body_bytes: 65536\n");
  const std::string target = std::string(kCalendarPath) + "b.ics";

  // Declared too large: refused on the header, and the connection goes.
  {
    HttpClient client(proc_->Port());
    ASSERT_TRUE(client.Send(head("PUT", target, {auth(), {"Content-Type", "text/calendar"},
                                                 {"Content-Length", "65537"}})));
    auto answer = client.Read(false, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->body, "413 Request Entity Too Large: request body larger than 65536 bytes");
    EXPECT_TRUE(client.WaitClosed(3s));
  }
  // Chunked: refused once the chunks pass the bound.
  {
    HttpClient client(proc_->Port());
    std::string bytes = head("PUT", target, {auth(), {"Content-Type", "text/calendar"},
                                             {"Transfer-Encoding", "chunked"}});
    for (int i = 0; i < 9; ++i) bytes += "2000\r\n" + std::string(0x2000, 'x') + "\r\n";
    ASSERT_TRUE(client.Send(bytes));
    auto answer = client.Read(false, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(client.WaitClosed(3s));
  }
  // At the bound the body is read and judged as usual.
  {
    HttpClient client(proc_->Port());
    std::string body(kEvent);
    body.resize(65536, 'x');
    auto answer = client.Request("PUT", target, {auth(), {"Content-Type", "text/calendar"}}, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
  }
  // A small refused body is read past, and the connection serves on.
  {
    HttpClient client(proc_->Port());
    auto refused = client.Request("PUT", target, {{"Content-Type", "text/calendar"}}, kEvent);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto next = client.Request("PROPFIND", kCalendarPath, {{"Depth", "0"}, auth()});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 207);
  }
  expectServing();
}

// Far more silent connections than descriptors: the oldest idle ones make
// room, so a real client is served and accepting never runs out.
TEST_F(GreedyPg, SilentConnectionsDoNotLockOthersOut) {
  if (!Ready()) return;
  start({}, std::make_pair<uint64_t, uint64_t>(64, 256));
  // The soft limit is raised to the hard one at start.
  EXPECT_EQ(descriptorLimits(proc_->Pid()), std::make_pair(std::string("256"), std::string("256")));

  std::vector<HttpClient> silent;
  silent.reserve(400);
  for (int i = 0; i < 400; ++i) {
    silent.emplace_back(proc_->Port());
    ASSERT_TRUE(silent.back().Connected()) << i;
  }
  std::this_thread::sleep_for(200ms);  // let the server accept them all
  const auto asked = std::chrono::steady_clock::now();
  HttpClient client(proc_->Port());
  auto answer = client.Request("PROPFIND", kCalendarPath, {{"Depth", "0"}, auth()});
  std::printf("[ figures  ] 400 silent connections at a limit of 256 descriptors: answer %d after %lld ms\n",
              answer ? answer->status : 0,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ASSERT_TRUE(answer) << proc_->Stderr();
  EXPECT_EQ(answer->status, 207);
  // The oldest went first; the newest are still open.
  EXPECT_TRUE(silent.front().WaitClosed(1s));
  EXPECT_FALSE(silent.back().WaitClosed(100ms));
  EXPECT_EQ(proc_->Stderr().find("too many open files"), std::string::npos) << proc_->Stderr();
  silent.clear();
  expectServing();
}

}  // namespace
}  // namespace orrery
