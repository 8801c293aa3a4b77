// Filtered calendar-query latency: loads a calendar of events and to-dos
// whose share in a time range is known, then times a time-range query, a
// to-do-only query and an unfiltered one against a goal of one bcrypt
// comparison plus a fixed budget, and shows PostgreSQL's plan for the
// time-range candidates. All traffic goes to the loopback port given; every
// phase is bounded in requests.
//
//   caldav_filters --port 8081 --user bench --calendar /bench/calendars/filtered/ --pg URL
//                  [--objects 10000] [--threads 8] [--reps 9]
//
// The password comes from BENCH_PASSWORD, its bcrypt hash from BENCH_HASH.
#include <crypt.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"

namespace orrery::bench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An unset variable and an empty one look the same to the caller; run() refuses both.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Mean time of one password check, the base on which run() sets its goals. The stored hash serves
// as the setting, so crypt_r takes salt and cost from it and returns the same string when the
// password fits. A mismatch ends the program with status 2, since the requests would not be
// authorized either.
double bcryptMs(const std::string& hash, const std::string& pw) {
  // On the heap because crypt_data is a large struct.
  auto data = std::make_unique<crypt_data>();
  auto once = [&] {
    // crypt_r wants the struct zeroed before its first use; clearing it in each round makes the
    // rounds start alike.
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
    if (out == nullptr || hash != out) {
      std::fprintf(stderr, "caldav_filters: BENCH_HASH does not match BENCH_PASSWORD\n");
      std::exit(2);
    }
  };
  // An untimed first round checks the hash and warms the caches before the clock starts.
  once();
  const int rounds = 20;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) once();
  return msSince(start) / rounds;
}

// The range the time-range query asks for: one week of March 2025.
constexpr const char* kRangeStart = "20250303T000000Z";
constexpr const char* kRangeEnd = "20250310T000000Z";
// The same two instants in PostgreSQL's notation. A change of the range has to be made in both
// pairs, and in the day numbers object() uses.
constexpr const char* kRangeStartSql = "2025-03-03 00:00:00+00";
constexpr const char* kRangeEndSql = "2025-03-10 00:00:00+00";

const char* kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

std::string name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "item-%05d.ics", i);
  return buf;
}

// Day `d` counted from 2024-01-01 as YYYYMMDD.
std::string day(int d) {
  using namespace std::chrono;
  // Going through sys_days leaves month lengths and the leap year to the library: 427 gives
  // 20250303 and 433 gives 20250309.
  const year_month_day ymd{sys_days{year{2024} / 1 / 1} + days{d}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Object i: every tenth a to-do; every hundredth an event inside the range;
// the rest events over 2024 and 2025 outside it (day 427 to 433 after the
// start of 2024 is the range's week), a fifth of them recurring, a third
// in a time zone.
std::string object(int i) {
  // Unsigned arithmetic wraps, so this is a well-defined scramble of i. It depends on nothing
  // else, and a repeated run therefore writes the same objects again.
  const unsigned h = static_cast<unsigned>(i) * 2654435761u;
  const std::string uid = "UID:item-" + std::to_string(i) + "@orrery.test\r\n";
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orrery bench//filters//EN\r\n";
  const std::string text =
      "DESCRIPTION:Agenda: review the figures\\, agree the next steps and note who does "
      "what by when. Bring the draft.\r\nLOCATION:Room " +
      std::to_string(h % 40) + "\r\n";
  // Indexes 9, 19, 29 and so on. None of them is a multiple of 100, so the to-dos never take the
  // place of an event inside the range; run() counts on both patterns.
  if (i % 10 == 9) {
    out += "BEGIN:VTODO\r\n" + uid + "DTSTAMP:20240101T000000Z\r\nSUMMARY:Task " +
           std::to_string(i) + "\r\n" + text;
    if (h % 4 != 0) out += "DUE:" + day(static_cast<int>(h % 300)) + "T170000Z\r\n";
    return out + "END:VTODO\r\nEND:VCALENDAR\r\n";
  }
  int d;
  bool recurring = false;
  if (i % 100 == 0) {
    // Days 427 to 433 are 3 to 9 March 2025. With starts between 10 and 17 o'clock, in UTC or in
    // Berlin, the whole event lies inside the range.
    d = 427 + static_cast<int>(h % 7);
  } else {
    d = static_cast<int>(h % 700);
    // Moves days 420 to 433 to 440 to 453; a draw of 430 becomes 450.
    if (d >= 420 && d < 434) d += 20;  // clear of the range, a weekly rule included
    // The rule below makes four weekly occurrences, the last 21 days after the first. A start
    // before day 380 thus ends its series by day 400, well ahead of the range.
    recurring = d < 380 && h % 5 == 0;
  }
  const bool zoned = h % 3 == 0;
  // Always two digits, 10 to 17, so the time needs no padding.
  const std::string hour = std::to_string(10 + h % 8);
  if (zoned) out += kBerlin;
  out += "BEGIN:VEVENT\r\n" + uid + "DTSTAMP:20240101T000000Z\r\nSUMMARY:Meeting " +
         std::to_string(i) + "\r\n" + text;
  if (zoned) {
    out += "DTSTART;TZID=Europe/Berlin:" + day(d) + "T" + hour + "0000\r\n";
    out += "DTEND;TZID=Europe/Berlin:" + day(d) + "T" + hour + "3000\r\n";
  } else {
    out += "DTSTART:" + day(d) + "T" + hour + "0000Z\r\nDURATION:PT45M\r\n";
  }
  if (recurring) out += "RRULE:FREQ=WEEKLY;COUNT=4\r\n";
  return out + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The filter goes in unescaped, so it must be well-formed XML using the C prefix declared here.
// Asking for calendar-data makes the server return the objects themselves, so the timings include
// their transfer.
std::string queryBody(const std::string& filter) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
         "<D:prop><D:getetag/><C:calendar-data/></D:prop><C:filter>" +
         filter + "</C:filter></C:calendar-query>";
}

// One href per response.
int countResponses(const std::string& body) {
  // An element such as <D:href> contains the searched text in its opening and in its closing tag,
  // whatever the prefix. 100 responses therefore give 200 hits, and half of that is returned.
  int n = 0;
  for (size_t at = body.find("href>"); at != std::string::npos; at = body.find("href>", at + 5)) ++n;
  return n / 2;
}

// Port 0 and an empty calendar mean "not given" and make run() refuse; an empty pg only leaves out
// the plans.
struct Options {
  int port = 0;
  std::string user, calendar, pg;
  int objects = 10000, threads = 8, reps = 9;
};

// The candidate statement of a time-range query, as the server sends it.
constexpr const char* kCandidatesInRange =
    "SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1 AND instants_etag IS "
    "DISTINCT FROM etag UNION ALL SELECT path, data, etag FROM calendar_objects WHERE calendar_id "
    "= $1 AND instants_etag = etag AND component_types @> $2::text[] AND tstzrange(first_instant, "
    "last_instant, '[]') && tstzrange($3::timestamptz, $4::timestamptz, '[]')";
// The same two arms without the range test. IS DISTINCT FROM also holds when instants_etag is
// null, while the second arm needs the two etags equal. No row can satisfy both, so UNION ALL
// returns none twice.
constexpr const char* kCandidatesOfTypes =
    "SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1 AND instants_etag IS "
    "DISTINCT FROM etag UNION ALL SELECT path, data, etag FROM calendar_objects WHERE calendar_id "
    "= $1 AND instants_etag = etag AND component_types @> $2::text[]";

// Prints the plan of one candidate statement. The calendar's id, looked up by path, becomes $1 and
// the entries of extra follow as $2 onwards, so their number and order must match the placeholders
// in sql. Trouble here only ends the printout; the measurements are already reported.
void explain(const Options& opt, const char* title, const char* sql,
             const std::vector<std::string>& extra) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(opt.pg.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "caldav_filters: database: %s", PQerrorMessage(conn.get()));
    return;
  }
  const char* pathParam[1] = {opt.calendar.c_str()};
  std::unique_ptr<PGresult, decltype(&PQclear)> id(
      PQexecParams(conn.get(), "SELECT id FROM calendars WHERE path = $1", 1, nullptr, pathParam,
                   nullptr, nullptr, 0),
      &PQclear);
  // Without exactly one calendar under that path there is no id to bind.
  if (PQresultStatus(id.get()) != PGRES_TUPLES_OK || PQntuples(id.get()) != 1) return;
  std::vector<std::string> values{PQgetvalue(id.get(), 0, 0)};
  values.insert(values.end(), extra.begin(), extra.end());
  std::vector<const char*> params;
  // The pointers refer into values, which must be complete before this loop and stay unchanged
  // until the query has run.
  for (const std::string& v : values) params.push_back(v.c_str());
  // ANALYZE really executes the statement, so the plan shows actual times and row counts; COSTS
  // OFF drops the planner's estimates.
  const std::string text = std::string("EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) ") + sql;
  std::unique_ptr<PGresult, decltype(&PQclear)> plan(
      PQexecParams(conn.get(), text.c_str(), static_cast<int>(params.size()), nullptr,
                   params.data(), nullptr, nullptr, 0),
      &PQclear);
  if (PQresultStatus(plan.get()) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "caldav_filters: explain: %s", PQerrorMessage(conn.get()));
    return;
  }
  std::printf("\n  plan of the %s candidates:\n", title);
  for (int r = 0; r < PQntuples(plan.get()); ++r) std::printf("    %s\n", PQgetvalue(plan.get(), r, 0));
}

// Runs the phases in order: time bcrypt, store the objects, time the queries in turns, print the
// table, then the plans. Returns 2 for missing settings and 1 when an object could not be stored.
// Otherwise it returns 0, even if a verdict reads MISSED or WRONG, so a script has to read the
// table.
int run(const Options& opt) {
  const std::string pw = env("BENCH_PASSWORD"), hash = env("BENCH_HASH");
  if (pw.empty() || hash.empty() || opt.port == 0 || opt.calendar.empty()) {
    std::fprintf(stderr, "caldav_filters: needs BENCH_PASSWORD, BENCH_HASH, --port and --calendar\n");
    return 2;
  }
  const double bcrypt = bcryptMs(hash, pw);
  const std::string auth = BasicAuthorization(opt.user, pw);

  std::fprintf(stderr, "[filters] PUT %d objects\n", opt.objects);
  // The workers share next as a ticket counter: fetch_add gives each index to one worker only, and
  // a worker stops at the first ticket past the end.
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < opt.threads; ++w) {
    pool.emplace_back([&] {
      // One client per worker, so no two threads use the same one.
      HttpClient client("127.0.0.1", opt.port, auth);
      for (int i = next.fetch_add(1); i < opt.objects; i = next.fetch_add(1)) {
        Answer a = client.Send("PUT", opt.calendar + name(i), object(i),
                               {{"Content-Type", "text/calendar; charset=utf-8"}});
        // 201 is a new object and 204 an overwritten one, so a calendar filled before is accepted.
        // The counter is raised only for other answers, and only the first of those is printed.
        if (a.status != 201 && a.status != 204 && failed.fetch_add(1) == 0) {
          std::fprintf(stderr, "caldav_filters: PUT %s: %d %s %s\n", name(i).c_str(), a.status,
                       a.error.c_str(), a.body.substr(0, 200).c_str());
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  // The expected counts below assume that every object was stored.
  if (failed.load() > 0) return 1;

  struct Query {
    const char* label;
    std::string filter;
    int expected;
    double budgetMs;  // beyond one bcrypt comparison; 0: no goal of its own
  };
  // Rounded up because index 0 is in the range: 250 objects hold 0, 100 and 200, and (250 + 99) /
  // 100 is 3. The to-dos start at index 9, so plain division fits them. Objects left from a larger
  // earlier run would upset these counts.
  const int inRange = (opt.objects + 99) / 100;
  const int todos = opt.objects / 10;
  const Query queries[] = {
      {"time range (1% of events)",
       "<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:time-range start=\"" +
           std::string(kRangeStart) + "\" end=\"" + kRangeEnd + "\"/></C:comp-filter></C:comp-filter>",
       inRange, 15},
      {"to-dos only (10%)",
       "<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VTODO\"/></C:comp-filter>", todos,
       25},
      {"unfiltered", "<C:comp-filter name=\"VCALENDAR\"/>", opt.objects, 0},
      // What any request costs here: authentication, the access check and
      // a candidate statement that finds nothing.
      {"time range with no match",
       "<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:time-range "
       "start=\"20400101T000000Z\" end=\"20400102T000000Z\"/></C:comp-filter></C:comp-filter>",
       0, 15},
  };
  // The queries take turns, so that the load of other programs drifting
  // over the run weighs on each alike.
  const size_t n = std::size(queries);
  std::vector<std::vector<double>> ms(n);
  // -1 stays in the table for a query that never got a usable answer.
  std::vector<int> responses(n, -1);
  std::vector<std::string> errors(n);
  HttpClient client("127.0.0.1", opt.port, auth);
  // Turn -1 is the untimed one. Its answers are still checked, so an error there already takes the
  // query out of the later turns.
  for (int rep = -1; rep < opt.reps; ++rep) {
    for (size_t q = 0; q < n; ++q) {
      if (!errors[q].empty()) continue;
      const std::string body = queryBody(queries[q].filter);
      auto begin = Clock::now();
      Answer a = client.Send("REPORT", opt.calendar, body,
                             {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}});
      // Taken before the responses are counted, so the search through the body does not weigh on
      // the result.
      if (rep >= 0) ms[q].push_back(msSince(begin));
      // 207 is WebDAV's Multi-Status, the normal answer to a REPORT. The first other status is
      // kept as the query's verdict.
      if (a.status != 207) {
        errors[q] = "status " + std::to_string(a.status) + " " + a.error;
        continue;
      }
      responses[q] = countResponses(a.body);
    }
  }
  // Sorts its own copy. Nine values give the fifth; an even number gives the upper of the two
  // middle ones, and no values give 0.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // Relies on the query without a match being the last entry of queries; a new query has to go
  // before it.
  const double fixed = median(ms[n - 1]);
  std::printf("\n== filtered calendar-query, %d objects (%d to-dos) ==\n", opt.objects, todos);
  std::printf("  bcrypt comparison: %.1f ms; medians of %d turns after one untimed turn;\n"
              "  beyond fixed: less the median of the query that matches nothing\n",
              bcrypt, opt.reps);
  std::printf("  %-28s %10s %10s %14s %10s  %s\n", "query", "responses", "ms", "beyond fixed",
              "goal ms", "verdict");
  for (size_t q = 0; q < n; ++q) {
    const double m = median(ms[q]);
    std::string goal = "-", verdict = errors[q];
    // An error comes first, then a wrong count, and only a correct answer is held against its
    // goal, so a fast but incomplete reply cannot pass.
    if (errors[q].empty() && responses[q] != queries[q].expected) {
      verdict = "WRONG: want " + std::to_string(queries[q].expected);
    } else if (errors[q].empty() && queries[q].budgetMs > 0) {
      char buf[32];
      // With a bcrypt time of 50 ms the time-range goal is 65 ms and the to-do goal 75 ms. The
      // full median is compared with it, not the "beyond fixed" column.
      std::snprintf(buf, sizeof buf, "%.1f", bcrypt + queries[q].budgetMs);
      goal = buf;
      verdict = m <= bcrypt + queries[q].budgetMs ? "ok" : "MISSED";
    }
    std::printf("  %-28s %10d %10.1f %14.1f %10s  %s\n", queries[q].label, responses[q], m,
                m - fixed, goal.c_str(), verdict.c_str());
  }
  if (!opt.pg.empty()) {
    // Comes after the timed turns, so the executed plans cannot disturb them. The braces are
    // PostgreSQL's text form of an array, here with one component type.
    explain(opt, "time-range", kCandidatesInRange, {"{VEVENT}", kRangeStartSql, kRangeEndSql});
    explain(opt, "to-do", kCandidatesOfTypes, {"{VTODO}"});
  }
  return 0;
}

}  // namespace
}  // namespace orrery::bench

int main(int argc, char** argv) {
  orrery::bench::Options opt;
  // Options come as pairs of name and value, hence the step of two. The numbers for objects,
  // threads and reps are clamped to their limits instead of refused: 5 objects become 100, and so
  // does a word, which atoi reads as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--port") opt.port = std::atoi(value.c_str());
    else if (key == "--user") opt.user = value;
    else if (key == "--calendar") opt.calendar = value;
    else if (key == "--pg") opt.pg = value;
    else if (key == "--objects") opt.objects = std::max(100, std::min(100000, std::atoi(value.c_str())));
    else if (key == "--threads") opt.threads = std::max(1, std::min(64, std::atoi(value.c_str())));
    else if (key == "--reps") opt.reps = std::max(1, std::min(100, std::atoi(value.c_str())));
    else {
      std::fprintf(stderr, "caldav_filters: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  return orrery::bench::run(opt);
}
