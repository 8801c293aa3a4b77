// Hostile requests against the real binary and a real database: huge and
// deeply nested calendars, and XML that tries to read files or expand
// entities. Each must get a clean answer, leave the server serving, and not
// blow up its memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <thread>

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
// The trailing slash lets put() and the tests append an object name directly. The path matches the
// user alice and the calendar id work that HostilePg writes into the server configuration.
constexpr std::string_view kCalendarPath = "/alice/calendars/work/";

// Peak resident memory of a process so far, in bytes (0 when unreadable).
size_t peakResident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field is given in kB, so the number is multiplied by 1024. stoull skips the blanks after
    // the colon and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Leaves the event open after SUMMARY, on a fresh line, so a caller can append further properties
// and then kEventTail.
std::string eventHead(std::string_view uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Big\r\n";
}

// The filter only names VCALENDAR, so it does not narrow by component or time. Asking for
// calendar-data makes the report return the stored object's content, not just its etag.
constexpr std::string_view kQuery =
    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/>"
    "<C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter></C:calendar-query>";

// Closes what eventHead opened. It has to follow a CRLF, or END:VEVENT would become part of the
// previous property's value.
constexpr std::string_view kEventTail = "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Runs a server of its own for each test, on the base fixture's database. alice owns the calendar
// and bob may only read it, which gives the nesting test a reader who is not the owner.
class HostilePg : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Leaving the base SetUp early does not leave this one, so readiness is checked again before
    // db_ is used.
    if (!Ready()) return;
    proc_ = std::make_unique<ServerProcess>("server:\n  bind_address: \"127.0.0.1:${PORT}\"\n"
                                            "database:\n  url: \"" + db_->url() + "\"\n" +
                                            "users:\n  - name: alice\n    password: secret\n"
                                            "  - name: bob\n    password: secret\n" +
                                            "calendars:\n  - id: work\n    owner: alice\n"
                                            "    access:\n      - user: bob\n        mode: read\n");
    ASSERT_TRUE(proc_->Start());
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on a
    // server that reported ready.
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Stderr();
  }

  // Opens a new connection for each call, so a connection the server closed after refusing one
  // request cannot affect the next. Headers are taken by value because the credentials are
  // appended to them. Both configured users share the one password, so the user name is enough to
  // switch identity.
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
    // A failed ASSERT in here only returns from this helper. The calling test goes on, though it
    // is marked as failed.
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
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  enum { kLongLine, kFolded, kGarbageTail } shape;
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const BigBody& c, std::ostream* os) { *os << c.name; }

class HostileBigPut : public HostilePg, public ::testing::WithParamInterface<BigBody> {};

// Builds the body, uploads it in one PUT and judges the server by its peak memory afterwards.
// Whether the upload is accepted is left open; an answer has to come, and a refusal has to carry
// some text.
TEST_P(HostileBigPut, StaysWithinAFewTimesTheBody) {
  const size_t payload = 100 * kMiB;
  std::string body = eventHead("big");
  // The spare 2 MiB covers the head, the tail and the overshoot of the folding loop, so the body
  // is not reallocated and copied while it grows.
  body.reserve(payload + 2 * kMiB);
  switch (GetParam().shape) {
    case BigBody::kLongLine:
      body += "DESCRIPTION:";
      body.append(payload, 'x');
      body += "\r\n";
      body += kEventTail;
      break;
    case BigBody::kFolded:
      // Each turn of the loop adds 77 bytes: 74 of text, a CRLF and the blank that marks the next
      // line as a continuation. The loop may therefore pass the payload size by up to 76 bytes.
      body += "DESCRIPTION:";
      while (body.size() < payload) body += std::string(74, 'y') + "\r\n ";
      // The loop stops right after a fold's blank, so this text completes the last continuation
      // line and the tail starts on a line of its own.
      body += "end\r\n";
      body += kEventTail;
      break;
    case BigBody::kGarbageTail:
      // The calendar is complete here. What follows is outside it and mixes control bytes, invalid
      // UTF-8, markup characters and line breaks.
      body += kEventTail;
      // The literal has eight characters before its terminator, so i % 8 walks through them in
      // turn and does not reach the NUL.
      for (size_t i = 0; body.size() < payload; ++i) body += static_cast<char>("\x01\xff<&Z\r\n "[i % 8]);
      break;
  }
  const size_t before = peakResident(proc_->Pid());

  const auto start = std::chrono::steady_clock::now();
  auto answer = put("big.ics", body);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(answer) << proc_->Stderr();
  // Both storing and refusing are fine. A server that died or dropped the connection gives no
  // answer and fails the assertion above.
  EXPECT_TRUE(answer->status == 201 || (answer->status >= 400 && answer->status < 600)) << answer->status;
  if (answer->status != 201) {
    EXPECT_FALSE(answer->body.empty());
  }

  const size_t peak = peakResident(proc_->Pid());
  std::printf("[ figures  ] %s: body %zu MiB, answer %d in %.2f s, peak RSS %zu MiB before, %zu MiB after "
              "(%.2fx the body)\n",
              GetParam().name, body.size() / kMiB, answer->status, seconds, before / kMiB, peak / kMiB,
              static_cast<double>(peak) / static_cast<double>(body.size()));
  // Compares the whole peak, startup memory included, and not the growth since before. For a body
  // of about 100 MiB the limit is about 600 MiB.
  EXPECT_LT(peak, 6 * body.size());
  expectServing();

  // The garbage case is left out because nearly all of its bytes lie after the calendar, so the
  // size check below would not fit what was stored.
  if (answer->status == 201 && GetParam().shape != BigBody::kGarbageTail) {
    auto back = request("GET", std::string(kCalendarPath) + "big.ics");
    ASSERT_TRUE(back) << proc_->Stderr();
    EXPECT_EQ(back->status, 200);
    // A tenth is allowed for different folding. In the folded body 74 of every 77 bytes are text,
    // about 96 percent, so the value would pass even if it came back unfolded.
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

// Sends 10000 nested components in four forms. A parser or writer that recurses once per level
// could exhaust its stack, which would show up as a missing answer or a dead process.
TEST_F(HostilePg, DeepNestingDoesNotCrash) {
  constexpr int kDepth = 10000;
  struct Case {
    const char* name;
    std::string body;
  };
  auto nested = [](std::string_view outer, std::string_view inner, bool closed) {
    std::string s = eventHead("deep");
    // Cuts from the opening of the event to the end, which also drops its UID, dates and summary.
    // The calendar's BEGIN, VERSION and PRODID stay, and the outer component is opened after them.
    s.erase(s.rfind("BEGIN:VEVENT"));  // keep the calendar head only
    s += "BEGIN:" + std::string(outer) + "\r\nUID:deep\r\nDTSTAMP:20240101T000000Z\r\n";
    for (int i = 0; i < kDepth; ++i) s += "BEGIN:" + std::string(inner) + "\r\n";
    // Without the closing lines the input ends with 10002 components open: the calendar, the outer
    // one and the 10000 inner ones.
    if (closed) {
      for (int i = 0; i < kDepth; ++i) s += "END:" + std::string(inner) + "\r\n";
      s += "END:" + std::string(outer) + "\r\nEND:VCALENDAR\r\n";
    }
    return s;
  };
  // The forms differ in where the depth meets the parser: input that ends too early, an event
  // inside an event, alarms inside an event, and component names that no standard defines.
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
    // The refusals 400 and 500 count as clean answers here. Only a stored object is read back
    // below.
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
        // Unlike the GET above, which may answer 500, the report has to come back as a
        // multi-status for both users.
        EXPECT_EQ(report->status, 207) << user;
      }
      expectServing();
    }
  }
}

TEST_F(HostilePg, EntityTricksAreRefusedWithoutReadingOrGrowing) {
  const std::string secretFile = proc_->Dir() + "/secret.txt";
  const std::string marker = "do-not-leak-7c1f9e";
  // The file has to exist with known content, so that a missing marker shows the entity was not
  // read rather than that there was nothing to read.
  proc_->WriteFile("secret.txt", marker + "\n");

  // lol0 is 3 bytes and each later entity names the one before it ten times. lol1 is 30 bytes,
  // lol2 is 300, and lol9 would be 3 * 10^9 bytes, from a body of well under 2 KB.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE d:propfind [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<d:propfind xmlns:d=\"DAV:\"><d:prop><d:displayname>&lol9;</d:displayname></d:prop></d:propfind>";

  // Names the file by URL and puts the reference into a property of the request.
  const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY x SYSTEM \"file://" + secretFile +
                               "\">]>\n<d:propfind xmlns:d=\"DAV:\"><d:prop><d:displayname>&x;</d:displayname>"
                               "</d:prop></d:propfind>";
  // Differs from the case above in two ways: the system identifier is a plain path, and the
  // reference stands in an href, a value that a multiget answer can repeat.
  const std::string externalReport =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE c [<!ENTITY x SYSTEM \"" + secretFile +
      "\">]>\n<c:calendar-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
      "</d:prop><d:href>&x;</d:href></c:calendar-multiget>";
  // The parameter entity is expanded inside the DTD itself, so the file would be fetched even
  // though the propfind element contains no reference.
  const std::string parameterEntity = "<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY % p SYSTEM \"file://" +
                                      secretFile + "\"> %p;]>\n<d:propfind xmlns:d=\"DAV:\"><d:allprop/></d:propfind>";
  struct Case {
    const char* name;
    const char* method;
    // Refers to the strings above instead of copying them, so they have to outlive the array.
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
    // Searches the raw answer and not just the body, so that a marker in an error text or in a
    // header is caught too.
    EXPECT_EQ(answer->raw.find(marker), std::string::npos) << answer->raw;
  }
  const size_t after = peakResident(proc_->Pid());
  std::printf("[ figures  ] entity bodies: peak RSS %zu KiB before, %zu KiB after\n", before / 1024, after / 1024);
  // The peak only rises, so one check covers all four bodies. Expanding lol9 in memory would take
  // almost 3 GB and go far past the 16 MiB allowed.
  EXPECT_LT(after, before + 16 * kMiB);
  // The file's content must not reach the server's error output either, for example inside a
  // parser message.
  EXPECT_EQ(proc_->Stderr().find(marker), std::string::npos);
  expectServing();
}

// One large object named a thousand times in one multiget: the answer is a
// gigabyte, the request 60 KB. The answer goes out as it is written.
class Streaming : public HostilePg {
 protected:
  static constexpr int kRepeats = 1000;

  // Stores one folded object of just over 1 MiB. The tests need it in place, so a status other
  // than 201 is fatal here.
  void SetUp() override {
    HostilePg::SetUp();
    if (!Ready()) return;
    std::string body = eventHead("big");
    body += "DESCRIPTION:";
    while (body.size() < kMiB) body += std::string(74, 'd') + "\r\n ";
    body += "end\r\n";
    body += kEventTail;
    auto answer = put("big.ics", body);
    ASSERT_TRUE(answer) << proc_->Stderr();
    ASSERT_EQ(answer->status, 201) << answer->body;
  }

  std::string multigetRequest(bool http10 = false) {
    std::string xml =
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/>"
        "<C:calendar-data/></D:prop>";
    for (int i = 0; i < kRepeats; ++i) xml += "<D:href>" + std::string(kCalendarPath) + "big.ics</D:href>";
    xml += "</C:calendar-multiget>";
    std::string request = HttpClient::Format("REPORT", kCalendarPath, "127.0.0.1",
                              {{"Content-Type", "application/xml"}, {"Authorization", BasicAuth("alice", "secret")}},
                              xml);
    // The first match is the one in the request line, and both version strings are eight
    // characters long, so the rest of the request is untouched.
    if (http10) request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    return request;
  }

  // A raw connection with the request sent.
  int sendRequest(bool http10 = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proc_->Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const std::string request = multigetRequest(http10);
    // send may take only part of the request, so the loop goes on from the first byte not yet
    // sent.
    for (size_t sent = 0; sent < request.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
      // would end the test program.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
    return fd;
  }

  // Resets the peak so that it measures from now on.
  void resetPeak() {
    // On Linux writing 5 sets VmHWM back to the current resident size. Without it the upload in
    // SetUp would still count in the peak. The temporary stream writes out and closes at the end
    // of the statement.
    std::ofstream(std::string("/proc/") + std::to_string(proc_->Pid()) + "/clear_refs") << "5";
  }

  size_t currentResident() {
    std::ifstream in("/proc/" + std::to_string(proc_->Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // VmRSS can fall again, unlike VmHWM, so it serves as the baseline that a later peak is
      // compared with.
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

  // CPU time the server has used, in seconds.
  double cpuSeconds() {
    std::ifstream in("/proc/" + std::to_string(proc_->Pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself contain blanks or
    // parentheses. Starting two characters past the last closing one makes the first word read
    // field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // i is the field's number in the stat line, counted from 1: 14 is user time and 15 is system
    // time.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // Both values are in clock ticks. At 100 ticks a second, 150 user and 50 system ticks give 2.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

// Reads a chunked answer off fd, keeping the head and the ends of the body
// only. False on a broken framing, a close or the deadline.
struct StreamedRead {
  // bodyStart and bodyEnd hold at most 256 bytes each once a piece is processed, so the test
  // itself does not collect a gigabyte.
  std::string head, bodyStart, bodyEnd;
  size_t bodyBytes = 0;
};

// Keeps received bytes in pending and takes the head, the size lines and the chunk data off its
// front, calling fill whenever too little is there. Chunk boundaries need not match what one recv
// returns.
bool readChunked(int fd, StreamedRead& out, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending;
  auto fill = [&]() {
    char buf[1 << 16];
    pollfd p{fd, POLLIN, 0};
    // The deadline is for the whole answer, so the time left shrinks with each call and a server
    // that trickles bytes cannot stretch it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  // pending may already hold the start of the body, so only the head with its blank line is
  // removed.
  out.head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  for (;;) {
    size_t line;
    while ((line = pending.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    // Chunk sizes are hexadecimal: a line of 2000 means 8192 bytes.
    const size_t size = std::stoull(pending.substr(0, line), nullptr, 16);
    pending.erase(0, line + 2);
    // After the last chunk exactly one empty line may follow, with no trailer fields. One more
    // read is allowed if it has not arrived. Extra bytes also count as broken, since no second
    // request has been sent yet.
    if (size == 0) return pending == "\r\n" || (fill(), pending == "\r\n");
    size_t left = size;
    while (left > 0) {
      if (pending.empty() && !fill()) return false;
      // Takes what is there, up to the end of the chunk, so a chunk larger than one read is
      // handled in pieces.
      const size_t take = std::min(left, pending.size());
      if (out.bodyStart.size() < 256) out.bodyStart += pending.substr(0, std::min(take, 256 - out.bodyStart.size()));
      // Appends first and then trims from the front, so the last 256 bytes stay right even when
      // the final pieces are very short.
      out.bodyEnd = (out.bodyEnd + pending.substr(0, take));
      if (out.bodyEnd.size() > 256) out.bodyEnd.erase(0, out.bodyEnd.size() - 256);
      out.bodyBytes += take;
      pending.erase(0, take);
      left -= take;
    }
    // The CRLF after the data can be split between two reads, so both bytes are awaited before
    // they are compared.
    while (pending.size() < 2) {
      if (!fill()) return false;
    }
    if (pending.compare(0, 2, "\r\n") != 0) return false;
    pending.erase(0, 2);
  }
}

TEST_F(Streaming, RepeatedHrefsAnswerWithoutHoldingTheAnswer) {
  resetPeak();
  const size_t idle = currentResident();
  const int fd = sendRequest();
  ASSERT_GE(fd, 0);
  StreamedRead read;
  const bool whole = readChunked(fd, read, std::chrono::seconds(60));
  // The connection serves on after a streamed answer.
  const std::string next = HttpClient::Format("PROPFIND", kCalendarPath, "127.0.0.1",
                                              {{"Depth", "0"}, {"Authorization", BasicAuth("alice", "secret")}}, "");
  std::string again;
  // The second request goes out only after a cleanly framed first answer. Otherwise leftovers of
  // the first could be taken for the second.
  if (whole && ::send(fd, next.data(), next.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(next.size())) {
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (again.find("</multistatus>") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      again.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t peak = peakResident(proc_->Pid());
  std::printf("[ figures  ] %d repeats of a 1 MiB object: answer %zu MiB, idle RSS %zu MiB, peak %zu MiB\n",
              kRepeats, read.bodyBytes / kMiB, idle / kMiB, peak / kMiB);
  // Asserted only after the socket is closed and the figures are printed, so a failure still
  // reports how far the answer got.
  ASSERT_TRUE(whole) << read.head << proc_->Stderr();
  EXPECT_NE(read.head.find("HTTP/1.1 207 Multi-Status\r\n"), std::string::npos) << read.head;
  EXPECT_NE(read.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << read.head;
  EXPECT_EQ(read.head.find("Content-Length"), std::string::npos) << read.head;
  EXPECT_EQ(read.bodyStart.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\">", 0), 0u);
  EXPECT_TRUE(read.bodyEnd.ends_with("</calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>"
                                     "</multistatus>"))
      << read.bodyEnd;
  // 1000 times nine tenths of a MiB is about 900 MiB, so an answer that leaves out a good part of
  // the repeats fails.
  EXPECT_GT(read.bodyBytes, kRepeats * (kMiB * 9 / 10));
  EXPECT_EQ(again.rfind("HTTP/1.1 207 Multi-Status\r\n", 0), 0u) << again;
  // The answer is roughly fifteen times larger than the 64 MiB allowed, so a server that collected
  // it before sending would fail.
  EXPECT_LT(peak, idle + 64 * kMiB);
  expectServing();

  // HTTP/1.0 has no chunks: the same body, ended by the server closing.
  const int fd10 = sendRequest(true);
  ASSERT_GE(fd10, 0);
  std::string head, last;
  size_t total = 0;
  char buf[1 << 16];
  for (;;) {
    pollfd p{fd10, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0);
    const ssize_t n = ::recv(fd10, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (head.size() < 512) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 512)));
    // Keeps the last 256 bytes across reads, because the closing tags may be split between two of
    // them.
    last = (last + std::string(buf, static_cast<size_t>(n)));
    if (last.size() > 256) last.erase(0, last.size() - 256);
  }
  ::close(fd10);
  EXPECT_EQ(head.rfind("HTTP/1.0 207 Multi-Status\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_TRUE(last.ends_with("</response></multistatus>")) << last;
  EXPECT_GT(total, read.bodyBytes);
  // total counts the response head as well, while bodyBytes is body alone without chunk framing.
  // The difference must therefore be the head, between 1 and 1023 bytes.
  EXPECT_LT(total, read.bodyBytes + 1024);
}

// Whether the client leaves before the answer starts or in the middle of
// it, the server stops working on it within a second.
TEST_F(Streaming, WorkStopsWhenTheClientLeaves) {
  // With 0 the connection closes right after the request; with 4 MiB it closes while most of the
  // gigabyte is still to come.
  for (const size_t readFirst : {size_t{0}, 4 * kMiB}) {
    SCOPED_TRACE(readFirst);
    // Repeated in each round, so that the peak of the first does not count against the second.
    resetPeak();
    const size_t idle = currentResident();
    const int fd = sendRequest();
    ASSERT_GE(fd, 0);
    char buf[1 << 16];
    size_t got = 0;
    while (got < readFirst) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuAfterOneSecond = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Measures only the two seconds after the first, so work done while the server is still
    // noticing the close is not counted.
    const double busy = cpuSeconds() - cpuAfterOneSecond;
    const size_t peak = peakResident(proc_->Pid());
    std::printf("[ figures  ] client gone after %zu MiB: %.2f s CPU in the 2 s after the first second, "
                "idle RSS %zu MiB, peak %zu MiB\n",
                got / kMiB, busy, idle / kMiB, peak / kMiB);
    // 0.2 s in a window of 2 s is a tenth of one core. That leaves room for background work but
    // not for rendering the rest of the answer.
    EXPECT_LT(busy, 0.2);
    // The rest of the abandoned answer must not pile up in memory either.
    EXPECT_LT(peak, idle + 64 * kMiB);
    expectServing();
  }
}

}  // namespace
}  // namespace orrery
