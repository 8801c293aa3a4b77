// Change detection over a 10,000-event calendar in a real PostgreSQL, served
// in-process: a sync-collection with nothing new, a getctag PROPFIND Depth 0,
// and a sync after 10 changes, each against one bcrypt comparison plus a
// fixed allowance; and the write throughput (creates and replaces from
// several threads into the one calendar) that the change log must not slow.
//
//   ORRERY_TEST_PG_URL=postgres://... sync_bench [objects] [--writes-only]
//
// --writes-only measures the writes alone, so that the same program can be
// built and run against a tree without change detection for comparison.
#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "bench_support.h"
#include "dav/dav.h"
#include "ics/ics.h"
#include "store/db/db_backend.h"
#include "support/test_database.h"

namespace orrery {

const char* const bench::kBenchName = "sync_bench";

namespace {

using bench::Clock;
using bench::die;
using bench::executor;
using bench::median;
using bench::seconds;

const std::string kUser = "bench";
const std::string kGrantee = "viewer";
const std::string kPassword = "bench-password";
// Has to agree with the owner and the calendar name that openStore configures.
const std::string kCalendar = "/bench/calendars/big/";
// An odd number, so the median is one of the runs.
constexpr int kRuns = 21;
constexpr int kWriters = 8;
constexpr int kReplaces = 2000;
constexpr int kWriteRounds = 5;

// The result is in seconds; the report multiplies it by 1e3 for milliseconds.
double timed(const std::function<void()>& f, int runs = kRuns) { return bench::timed(f, runs); }

// A typical event: an alarm, a few attendees, every tenth one private.
std::string eventText(int i, int version) {
  // The UID and the start depend on i alone and version changes only the summary, so the same i
  // with a new version is a replace with different content.
  const std::string n = std::to_string(i);
  char when[32];
  // All values stay in valid ranges: i = 30 gives 20240703T110000Z.
  std::snprintf(when, sizeof when, "2024%02d%02dT%02d0000Z", 1 + i % 12, 1 + i % 28, 8 + i % 9);
  std::string t =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orrery Bench//Sync 1.0//EN\r\nBEGIN:VEVENT\r\n"
      "UID:" + n + "-sync-bench@orrery.example\r\nDTSTAMP:20240101T120000Z\r\nDTSTART:" + when +
      "\r\nDURATION:PT1H\r\nSUMMARY:Meeting #" + n + " version " + std::to_string(version) +
      "\r\nDESCRIPTION:Agenda for the week\\, with notes\r\nLOCATION:Room 4.12\r\n"
      "ORGANIZER;CN=Alice:mailto:alice@example.com\r\n"
      "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n"
      "ATTENDEE;CN=Carol;PARTSTAT=NEEDS-ACTION:mailto:carol@example.com\r\n";
  // Private events are left out when run picks the changes that the grantee must see.
  if (i % 10 == 0) t += "CLASS:PRIVATE\r\n";
  t += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
       "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return t;
}

std::string objectPath(int i) { return kCalendar + "event-" + std::to_string(i) + ".ics"; }

IcsComponent parse(const std::string& text) {
  StringSource src(text);
  auto tree = ReadCalendarText(src);
  if (!tree) die(tree.error().Message());
  return std::move(tree).value();
}

// Sets up the two users and the one calendar, owned by kUser and shared with kGrantee for reading.
// The handler requests of both users later rely on this share.
std::unique_ptr<DBBackend> openStore(const std::string& url) {
  Config config;
  config.Database.URL = url;
  config.Users.push_back(User{kUser, kPassword, ""});
  config.Users.push_back(User{kGrantee, kPassword, ""});
  config.Calendars.push_back(Calendar{"big", kUser, {{kGrantee, "read"}}});
  config.setDefaults();
  auto store = NewDBBackend(RequestContext{}, config, &executor());
  if (!store) die(store.error().Message());
  return std::move(store).value();
}

// CPU seconds used so far by this process and by the database's backends
// serving it: on a busy machine a rate swings with the neighbours' load,
// while the work per write does not.
struct Cpu {
  double self = 0, server = 0;
};

// Reads the CPU time of one process from /proc. A process that is gone gives an empty text and
// counts as 0.
double processCpu(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses, so fields are counted from the last closing one. Two characters on starts field
  // 3, hence the loop's first index.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  // Ticks to seconds: 250 ticks at 100 per second are 2.5.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes the server's share from the local /proc, so the database has to run on this machine with
// its processes visible.
Cpu cpuNow(const TestDatabase& db) {
  Cpu cpu;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  cpu.self = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Leaves out the backend that answers this very query, as it does none of the measured work.
  auto pids = db.AdminQuery("SELECT pid FROM pg_stat_activity WHERE datname = '" + db.name() +
                            "' AND pid <> pg_backend_pid()");
  if (!pids) die(pids.error().Message());
  for (const auto& row : *pids) cpu.server += processCpu(row[0]);
  return cpu;
}

struct WriteFigures {
  double rate = 0;            // writes/s
  double selfUs = 0, serverUs = 0;  // CPU per write
};

// Writes of the given objects from kWriters threads at once.
WriteFigures writeRate(DBBackend& store, const TestDatabase& db, int from, int to, int version) {
  std::vector<IcsComponent> trees;
  trees.reserve(static_cast<size_t>(to - from));
  // Parsed before the clock and the CPU snapshot, so the figures hold the writes and not the
  // reading of their text.
  for (int i = from; i < to; ++i) trees.push_back(parse(eventText(i, version)));
  // Hands out the indexes: each thread takes the next one, so every object is written once, and a
  // thread ends when its number reaches to.
  std::atomic<int> next{from};
  std::atomic<bool> failed{false};
  // The snapshots query the database themselves, so they are taken outside the timed span, before
  // t0 here and after elapsed below.
  const Cpu cpu0 = cpuNow(db);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      const RequestContext owner{"/" + kUser + "/"};
      for (int i = next++; i < to && !failed; i = next++) {
        if (!store.PutCalendarObject(owner, objectPath(i), trees[static_cast<size_t>(i - from)], {})) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - t0);
  const Cpu cpu1 = cpuNow(db);
  // Checked only after all threads are joined; the flag makes the others stop at their next index.
  if (failed) die("a write failed");
  const int n = to - from;
  // Needs at least one object. 2 CPU seconds over 2000 writes come out as 1000 us each.
  return {n / elapsed, (cpu1.self - cpu0.self) / n * 1e6, (cpu1.server - cpu0.server) / n * 1e6};
}

// Calls the handler directly, with no connection in between, as the given user. A null depth sends
// no Depth header, and a status other than want ends the benchmark with the start of the answer.
HttpResponse serve(DavHandler& dav, const std::string& method, const std::string& user,
                   const char* depth, const std::string& body, int want) {
  HttpRequest msg;
  msg.method_string(method);
  msg.target(kCalendar);
  msg.set(http::field::content_type, "application/xml; charset=utf-8");
  if (depth != nullptr) msg.set("Depth", depth);
  msg.body() = body;
  HttpResponse res;
  dav.Serve(ServerRequest{msg, kCalendar, "", "127.0.0.1:1", RequestContext{"/" + user + "/"}}, res);
  if (static_cast<int>(res.result_int()) != want) {
    die(method + " answered " + std::to_string(res.result_int()) + ": " + res.body().substr(0, 300));
  }
  return res;
}

// An empty token asks for the initial sync. The token goes in without escaping because tokenOf
// hands it over just as it stood in the XML.
std::string syncBody(const std::string& token) {
  return "<D:sync-collection xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:sync-token>" +
         token + "</D:sync-token><D:sync-level>1</D:sync-level><D:prop><D:getetag/><C:calendar-data/>"
         "</D:prop></D:sync-collection>";
}

std::string tokenOf(const std::string& body) {
  // Matches the exact way the answer spells the element; another prefix or attribute order would
  // not be found.
  const std::string open = "<sync-token xmlns=\"DAV:\">";
  const size_t at = body.find(open);
  if (at == std::string::npos) die("no sync-token in the answer");
  const size_t start = at + open.size();
  return body.substr(start, body.find('<', start) - start);
}

size_t responses(const std::string& body) {
  size_t n = 0;
  // Counts opening tags only, since a closing tag has a slash after the bracket.
  for (size_t at = body.find("<response"); at != std::string::npos; at = body.find("<response", at + 1)) ++n;
  return n;
}

int run(int objects, bool writesOnly) {
  if (!TestDatabase::Available()) die("set ORRERY_TEST_PG_URL to an admin URL of a PostgreSQL cluster");
  auto db = TestDatabase::Create();
  if (!db) die(db.error().Message());
  // Declared after db, so it is destroyed first, while its database object still exists.
  auto store = openStore((*db)->url());

  const WriteFigures creates = writeRate(*store, **db, 0, objects, 0);
  std::vector<double> rates, selfUs, serverUs;
  for (int round = 1; round <= kWriteRounds; ++round) {
    // The same first objects are written again with versions 1 to 5, so each round replaces and
    // none creates.
    const WriteFigures f = writeRate(*store, **db, 0, std::min(objects, kReplaces), round);
    rates.push_back(f.rate);
    selfUs.push_back(f.selfUs);
    serverUs.push_back(f.serverUs);
  }
  std::printf("writes, %d threads into one calendar: %d creates %.0f/s (CPU per write: %.0f us "
              "here, %.0f us in the database); %d replaces %.0f/s (CPU per write: %.0f us here, "
              "%.0f us in the database; medians of %d rounds)\n",
              kWriters, objects, creates.rate, creates.selfUs, creates.serverUs,
              std::min(objects, kReplaces), median(rates), median(selfUs), median(serverUs),
              kWriteRounds);
  // Leaves before the protocol layer is touched, so this mode needs only the store.
  if (writesOnly) return 0;

  DavHandler dav(*store, "", &executor());
  const double bcrypt = bench::bcryptOnce(kPassword, 5);
  std::printf("bcrypt cost 10: %.1f ms; figures are medians of %d runs, without the gate's bcrypt\n",
              bcrypt * 1e3, kRuns);
  const char* ctagBody =
      "<D:propfind xmlns:D=\"DAV:\" xmlns:CS=\"http://calendarserver.org/ns/\"><D:prop><CS:getctag/>"
      "</D:prop></D:propfind>";

  for (const std::string& user : {kUser, kGrantee}) {
    const std::string initial = serve(dav, "REPORT", user, nullptr, syncBody(""), 207).body();
    // Taken anew for each user, so the changes made in the owner's pass are already behind the
    // grantee's token.
    const std::string token = tokenOf(initial);
    const double quiet = timed([&] {
      const std::string body = serve(dav, "REPORT", user, nullptr, syncBody(token), 207).body();
      // Guards the figure: a sync that lists members would be timing something else.
      if (responses(body) != 0) die("a sync without changes listed members");
    });
    const double ctag = timed([&] { serve(dav, "PROPFIND", user, "0", ctagBody, 207); });
    // Ten changes, every one visible to the grantee.
    int changed = 0;
    // The owner's pass changes 1 to 9 and 11, the grantee's 101 to 109 and 111, skipping the
    // private multiples of ten. With few objects some of these are creates, which count as changes
    // just the same.
    for (int i = user == kUser ? 1 : 101; changed < 10; ++i) {
      if (i % 10 == 0) continue;
      if (!store->PutCalendarObject(RequestContext{"/" + kUser + "/"}, objectPath(i),
                                    parse(eventText(i, 100)), {})) {
        die("change failed");
      }
      ++changed;
    }
    size_t listed = 0;
    const double tenChanges = timed([&] {
      // Every run sends the token from before the changes, so each one lists the same ten.
      listed = responses(serve(dav, "REPORT", user, nullptr, syncBody(token), 207).body());
    });
    if (listed != 10) die("a sync after 10 changes listed " + std::to_string(listed));
    // The goals are only printed beside the figures; missing one does not fail the run.
    std::printf("%s: sync with no changes %.2f ms, getctag Depth 0 %.2f ms (goal: bcrypt + 5 ms "
                "= %.1f ms); sync after 10 changes %.2f ms (goal: bcrypt + 15 ms = %.1f ms); "
                "initial sync answer %.1f MB\n",
                user == kUser ? "owner" : "grantee", quiet * 1e3, ctag * 1e3, bcrypt * 1e3 + 5,
                tenChanges * 1e3, bcrypt * 1e3 + 15, initial.size() / 1e6);
  }
  return 0;
}

}  // namespace
}  // namespace orrery

int main(int argc, char** argv) {
  int objects = 10000;
  bool writesOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--writes-only") == 0) {
      writesOnly = true;
    } else {
      // Any other argument is taken as the object count, at least 20; text that is no number gives
      // 0 and so becomes 20 as well.
      objects = std::max(20, std::atoi(argv[i]));
    }
  }
  return orrery::run(objects, writesOnly);
}
