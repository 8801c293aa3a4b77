// Hostile requests against the real binary and a real database: huge and
// deeply nested calendars, and XML that tries to read files or expand
// entities. Each must get a clean answer, leave the server serving, and not
// blow up its memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/pg_test.h"

namespace orrery {
namespace {

using orrery::testing::BasicAuth;
using orrery::testing::HttpAnswer;
using orrery::testing::HttpClient;
using orrery::testing::ServerProcess;

constexpr size_t kMiB = 1024 * 1024;
constexpr std::string_view kCalendarPath = "/alice/calendars/work/";

// Peak resident memory of a process so far, in bytes (0 when unreadable).
size_t peakResident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::string eventHead(std::string_view uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Big\r\n";
}

constexpr std::string_view kQuery =
    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/>"
    "<C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter></C:calendar-query>";

constexpr std::string_view kEventTail = "END:VEVENT\r\nEND:VCALENDAR\r\n";

class HostilePg : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (!Ready()) return;
    proc_ = std::make_unique<ServerProcess>("server:\n  bind_address: \"127.0.0.1:${PORT}\"\n"
                                            "database:\n  url: \"" + db_->url() + "\"\n" +
                                            "users:\n  - name: alice\n    password: secret\n"
                                            "  - name: bob\n    password: secret\n" +
                                            "calendars:\n  - id: work\n    owner: alice\n"
                                            "    access:\n      - user: bob\n        mode: read\n");
    ASSERT_TRUE(proc_->Start());
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Stderr();
  }

  std::optional<HttpAnswer> request(std::string_view method, std::string_view target,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string_view body = {}, std::string_view user = "alice") {
    HttpClient client(proc_->Port());
    headers.emplace_back("Authorization", BasicAuth(user, "secret"));
    return client.Request(method, target, headers, body);
  }

  std::optional<HttpAnswer> put(std::string_view name, std::string_view body) {
    return request("PUT", std::string(kCalendarPath) + std::string(name), {{"Content-Type", "text/calendar"}}, body);
  }

  // The process still answers an ordinary authenticated request.
  void expectServing() {
    ASSERT_TRUE(proc_->Running()) << proc_->Stderr();
    auto answer = request("PROPFIND", kCalendarPath, {{"Depth", "0"}});
    ASSERT_TRUE(answer) << proc_->Stderr();
    EXPECT_EQ(answer->status, 207);
  }

  std::unique_ptr<ServerProcess> proc_;
};

// A 100 MB body: one huge property value, folded or on one line, or a small
// calendar followed by garbage the reader must never look at.
struct BigBody {
  const char* name;
  enum { kLongLine, kFolded, kGarbageTail } shape;
};

void PrintTo(const BigBody& c, std::ostream* os) { *os << c.name; }

class HostileBigPut : public HostilePg, public ::testing::WithParamInterface<BigBody> {};

TEST_P(HostileBigPut, StaysWithinAFewTimesTheBody) {
  const size_t payload = 100 * kMiB;
  std::string body = eventHead("big");
  body.reserve(payload + 2 * kMiB);
  switch (GetParam().shape) {
    case BigBody::kLongLine:
      body += "DESCRIPTION:";
      body.append(payload, 'x');
      body += "\r\n";
      body += kEventTail;
      break;
    case BigBody::kFolded:
      body += "DESCRIPTION:";
      while (body.size() < payload) body += std::string(74, 'y') + "\r\n ";
      body += "end\r\n";
      body += kEventTail;
      break;
    case BigBody::kGarbageTail:
      body += kEventTail;
      for (size_t i = 0; body.size() < payload; ++i) body += static_cast<char>("\x01\xff<&Z\r\n "[i % 8]);
      break;
  }
  const size_t before = peakResident(proc_->Pid());

  const auto start = std::chrono::steady_clock::now();
  auto answer = put("big.ics", body);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(answer) << proc_->Stderr();
  EXPECT_TRUE(answer->status == 201 || (answer->status >= 400 && answer->status < 600)) << answer->status;
  if (answer->status != 201) {
    EXPECT_FALSE(answer->body.empty());
  }

  const size_t peak = peakResident(proc_->Pid());
  std::printf("[ figures  ] %s: body %zu MiB, answer %d in %.2f s, peak RSS %zu MiB before, %zu MiB after "
              "(%.2fx the body)\n",
              GetParam().name, body.size() / kMiB, answer->status, seconds, before / kMiB, peak / kMiB,
              static_cast<double>(peak) / static_cast<double>(body.size()));
  EXPECT_LT(peak, 6 * body.size());
  expectServing();

  if (answer->status == 201 && GetParam().shape != BigBody::kGarbageTail) {
    auto back = request("GET", std::string(kCalendarPath) + "big.ics");
    ASSERT_TRUE(back) << proc_->Stderr();
    EXPECT_EQ(back->status, 200);
    EXPECT_GT(back->body.size(), payload * 9 / 10);
    std::printf("[ figures  ] %s: GET back %zu MiB, peak RSS now %zu MiB\n", GetParam().name,
                back->body.size() / kMiB, peakResident(proc_->Pid()) / kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, HostileBigPut,
                         ::testing::Values(BigBody{"LongLine", BigBody::kLongLine},
                                           BigBody{"Folded", BigBody::kFolded},
                                           BigBody{"GarbageTail", BigBody::kGarbageTail}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostilePg, DeepNestingDoesNotCrash) {
  constexpr int kDepth = 10000;
  struct Case {
    const char* name;
    std::string body;
  };
  auto nested = [](std::string_view outer, std::string_view inner, bool closed) {
    std::string s = eventHead("deep");
    s.erase(s.rfind("BEGIN:VEVENT"));  // keep the calendar head only
    s += "BEGIN:" + std::string(outer) + "\r\nUID:deep\r\nDTSTAMP:20240101T000000Z\r\n";
    for (int i = 0; i < kDepth; ++i) s += "BEGIN:" + std::string(inner) + "\r\n";
    if (closed) {
      for (int i = 0; i < kDepth; ++i) s += "END:" + std::string(inner) + "\r\n";
      s += "END:" + std::string(outer) + "\r\nEND:VCALENDAR\r\n";
    }
    return s;
  };
  const Case cases[] = {
      {"unclosed", nested("VEVENT", "VEVENT", false)},
      {"closed events", nested("VEVENT", "VEVENT", true)},
      {"closed alarms", nested("VEVENT", "VALARM", true)},
      {"closed unknown", nested("X-OUTER", "X-INNER", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = put("deep.ics", c.body);
    ASSERT_TRUE(answer) << proc_->Stderr();
    EXPECT_TRUE(answer->status == 400 || answer->status == 201 || answer->status == 500) << answer->status;
    expectServing();
    if (answer->status == 201) {
      // Stored: reading it back must not crash either, also through the
      // privacy filter that a reader other than the owner gets.
      auto back = request("GET", std::string(kCalendarPath) + "deep.ics");
      ASSERT_TRUE(back) << proc_->Stderr();
      EXPECT_TRUE(back->status == 200 || back->status == 500) << back->status;
      for (const char* user : {"alice", "bob"}) {
        auto report = request("REPORT", kCalendarPath, {{"Depth", "1"}, {"Content-Type", "application/xml"}},
                              kQuery, user);
        ASSERT_TRUE(report) << user << "\n" << proc_->Stderr();
        EXPECT_EQ(report->status, 207) << user;
      }
      expectServing();
    }
  }
}

TEST_F(HostilePg, EntityTricksAreRefusedWithoutReadingOrGrowing) {
  const std::string secretFile = proc_->Dir() + "/secret.txt";
  const std::string marker = "do-not-leak-7c1f9e";
  proc_->WriteFile("secret.txt", marker + "\n");

  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE d:propfind [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<d:propfind xmlns:d=\"DAV:\"><d:prop><d:displayname>&lol9;</d:displayname></d:prop></d:propfind>";

  const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY x SYSTEM \"file://" + secretFile +
                               "\">]>\n<d:propfind xmlns:d=\"DAV:\"><d:prop><d:displayname>&x;</d:displayname>"
                               "</d:prop></d:propfind>";
  const std::string externalReport =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE c [<!ENTITY x SYSTEM \"" + secretFile +
      "\">]>\n<c:calendar-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
      "</d:prop><d:href>&x;</d:href></c:calendar-multiget>";
  const std::string parameterEntity = "<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY % p SYSTEM \"file://" +
                                      secretFile + "\"> %p;]>\n<d:propfind xmlns:d=\"DAV:\"><d:allprop/></d:propfind>";
  struct Case {
    const char* name;
    const char* method;
    const std::string& body;
  };
  const Case cases[] = {
      {"billion laughs", "PROPFIND", laughs},
      {"external entity", "PROPFIND", external},
      {"external entity in report", "REPORT", externalReport},
      {"parameter entity", "PROPFIND", parameterEntity},
  };

  const size_t before = peakResident(proc_->Pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = request(c.method, kCalendarPath, {{"Depth", "1"}, {"Content-Type", "application/xml"}}, c.body);
    ASSERT_TRUE(answer) << proc_->Stderr();
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_EQ(answer->raw.find(marker), std::string::npos) << answer->raw;
  }
  const size_t after = peakResident(proc_->Pid());
  std::printf("[ figures  ] entity bodies: peak RSS %zu KiB before, %zu KiB after\n", before / 1024, after / 1024);
  EXPECT_LT(after, before + 16 * kMiB);
  EXPECT_EQ(proc_->Stderr().find(marker), std::string::npos);
  expectServing();
}

}  // namespace
}  // namespace orrery
