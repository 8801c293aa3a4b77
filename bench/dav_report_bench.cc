// Discovery and reports over a 10,000-event calendar in a real PostgreSQL,
// served in-process, each against what the database itself needs to hand
// over the same rows' text plus one bcrypt comparison; and the peak memory of
// one report against the size of its answer.
//
//   ORRERY_TEST_PG_URL=postgres://... dav_report_bench [objects]
//
// Memory is measured in a fresh child process (this program again, with
// --memory), so that heap already grown by the loading does not hide it.
#include <crypt.h>
#include <libpq-fe.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/answer_stream.h"
#include "base/parallel.h"
#include "bench_support.h"
#include "dav/dav.h"
#include "ics/ics.h"
#include "store/db/db_backend.h"
#include "support/test_database.h"

namespace {

// Heap bytes live through operator new, and their high-water mark. Counted
// only in the memory child: the shared counters would otherwise slow the
// timed reports' threads down far more than anything measured.
std::atomic<bool> countingHeap{false};
// Blocks allocated before counting began are missing here but still subtracted if freed later, so
// only the difference between two readings means anything.
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

// Counts the size malloc really set aside, not the size asked for, because countedFree can learn
// only the former. With 64-bit glibc a request for 100 bytes counts as 104 on both sides and
// cancels out.
void* countedAlloc(size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  if (!countingHeap.load(std::memory_order_relaxed)) return p;
  const long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  // A failed exchange reloads peak with the current value, so the loop ends either when this
  // thread has stored its figure or when another has already raised the mark at least as high.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  // The size must be read while the block is still allocated, hence before free.
  if (countingHeap.load(std::memory_order_relaxed)) liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// These replace the global operators for the whole program, so they must stand outside any
// namespace, and they must be replaced together: what comes from malloc has to go back to free.
// Memory that C code such as libpq takes from malloc directly is not counted, and shows up only in
// the RSS figures.
void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace orrery {

// The qualified name compiles because an included header already declares it in orrery::bench;
// this is its definition for this program.
const char* const bench::kBenchName = "dav_report_bench";

namespace {

using bench::Clock;
using bench::die;
using bench::executor;
using bench::median;
using bench::seconds;

// The paths below and the calendars in benchConfig spell out the same user and calendar names, so
// a change to one has to be made in all of them.
const std::string kUser = "bench";
const std::string kPassword = "bench-password";
const std::string kCalendar = "/bench/calendars/big/";
// Holds one object of a megabyte, named a thousand times by one multiget.
const std::string kHugeObject = "/bench/calendars/huge/one.ics";
// The report name "multiget-1000-repeats" states this number too.
constexpr int kRepeats = 1000;
// Odd, so that the median is a real run: the third of five.
constexpr int kRuns = 5;

double timed(const std::function<void()>& f) { return bench::timed(f, kRuns); }

// An event as desktop and phone clients write them: a time zone, attendees,
// an alarm, every fifth one recurring.
std::string eventText(int i) {
  char when[64], until[64];
  // Days stop at 28 so that the date exists in every month. For i = 30 this gives day 3, month 2
  // and hour 11, so the event runs from 20240203T110000 to 20240203T113000. Start times repeat
  // after 1008 events; the UID, which contains i, keeps the events distinct.
  const int day = 1 + i % 28, month = 1 + (i / 28) % 12, hour = 8 + i % 9;
  std::snprintf(when, sizeof when, "2024%02d%02dT%02d0000", month, day, hour);
  std::snprintf(until, sizeof until, "2024%02d%02dT%02d3000", month, day, hour);
  const std::string n = std::to_string(i);
  std::string t =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orrery Bench//Load 1.0//EN\r\nCALSCALE:GREGORIAN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:" + n + "-4f1c2a9e-bench@orrery.example\r\nDTSTAMP:20240101T120000Z\r\n"
      "CREATED:20231215T093000Z\r\nLAST-MODIFIED:20231220T141500Z\r\n"
      "DTSTART;TZID=Europe/Berlin:" + when + "\r\nDTEND;TZID=Europe/Berlin:" + until + "\r\n"
      "SUMMARY:Project sync #" + n + " – roadmap & budget\r\n"
      "DESCRIPTION:Agenda:\\n- status of the migration\\n- open risks and owners\\n- "
      "decisions needed for the next release\\nDial-in: +49 30 1234567\\, PIN 4711\\n"
      "Notes: https://wiki.example.com/projects/roadmap/2024\r\n"
      "LOCATION:Room 4.12\\, Building B\r\n"
      "ORGANIZER;CN=Alice Example:mailto:alice@example.com\r\n"
      "ATTENDEE;CN=Bob Example;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bob@example.com\r\n"
      "ATTENDEE;CN=Carol Example;ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:carol@example.com\r\n"
      "ATTENDEE;CN=\"Dave, Jr.\";ROLE=REQ-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:dave@example.com\r\n"
      "CATEGORIES:Work,Projects\r\nSEQUENCE:2\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\n";
  // Has to be added before the alarm opens, or it would become a property of the alarm and not of
  // the event. Of 10,000 events 2,000 get it.
  if (i % 5 == 0) t += "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO\r\n";
  t += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
       "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return t;
}

// Used for loading as well as for building requests, so the multiget names exactly the objects
// that were stored.
std::string objectPath(int i) { return kCalendar + "event-" + std::to_string(i) + ".ics"; }

// Both the loading process and the memory children build their store from this, so they see the
// same user and the same two calendars in one database.
Config benchConfig(const std::string& url) {
  Config config;
  config.Database.URL = url;
  config.Users.push_back(User{kUser, kPassword, ""});
  config.Calendars.push_back(Calendar{"big", kUser, {}});
  config.Calendars.push_back(Calendar{"huge", kUser, {}});
  config.setDefaults();
  return config;
}

// Ends the program if the store cannot be opened, so callers need no check of their own. A memory
// child calls this again, since nothing opened by its parent survives the exec.
std::unique_ptr<DBBackend> openStore(const std::string& url) {
  auto store = NewDBBackend(RequestContext{}, benchConfig(url), &executor());
  if (!store) die(store.error().Message());
  return std::move(store).value();
}

// One request to measure. The name is also the key by which a memory child or ORRERY_BENCH_PROFILE
// picks a report, so it must be unique. A null depth means that no Depth header is sent.
struct Report {
  const char* name;
  const char* method;
  const char* depth;
  std::string body;
};

// The multiget and the query ask for the same two properties of the same events, once by naming
// each object and once by a filter; the PROPFIND asks for etags alone. The multiget's body grows
// with the calendar: at 10,000 objects its hrefs take about 519 kB.
std::vector<Report> reports(int objects) {
  std::string multiget =
      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
  for (int i = 0; i < objects; ++i) multiget += "<D:href>" + objectPath(i) + "</D:href>";
  multiget += "</C:calendar-multiget>";
  return {
      {"propfind-depth1-getetag", "PROPFIND", "1",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop></D:propfind>"},
      {"calendar-multiget-all", "REPORT", nullptr, multiget},
      {"calendar-query-data", "REPORT", "1",
       "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
       "<D:getetag/><C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
       "<C:comp-filter name=\"VEVENT\"/></C:comp-filter></C:filter></C:calendar-query>"},
  };
}

// Takes an answer as a client that keeps up would, keeping only its size.
class DiscardingStream : public AnswerStream {
 public:
  // Remembers that the answer went out as a stream, which serve needs to know when it judges the
  // result.
  bool Begin(HttpResponse&) override { return begun = true; }
  // Drops the bytes at once, so the answer itself adds nothing to the memory measured.
  bool Write(std::string_view bytes) override {
    sent += bytes.size();
    return true;
  }
  bool End() override { return true; }
  bool Gone() const override { return false; }
  bool begun = false;
  size_t sent = 0;
};

// The reports measured for memory only: one huge object named again and
// again, whose answer is a gigabyte.
std::vector<Report> memoryReports(int objects) {
  // Starts from the timed reports, so that a child started with any of these names finds it when
  // it builds the same list.
  std::vector<Report> all = reports(objects);
  std::string repeats =
      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
  // About 46 kB of hrefs in the request ask for roughly a gigabyte in return.
  for (int i = 0; i < kRepeats; ++i) repeats += "<D:href>" + kHugeObject + "</D:href>";
  repeats += "</C:calendar-multiget>";
  all.push_back({"multiget-1000-repeats", "REPORT", nullptr, repeats});
  return all;
}

// One event whose description is folded into continuation lines of a space and 74 letters, 75
// octets each, the line length iCalendar recommends as a maximum. Each turn of the loop adds 77
// bytes, so it takes about 13,600 turns to reach 1 MiB. The closing "end" gives the last started
// line some content.
std::string hugeEventText() {
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orrery Bench//Load 1.0//EN\r\nBEGIN:VEVENT\r\n"
                  "UID:huge@orrery.example\r\nDTSTAMP:20240101T120000Z\r\nDTSTART:20240102T100000Z\r\n"
                  "SUMMARY:Huge\r\nDESCRIPTION:";
  while (t.size() < (size_t{1} << 20)) t += std::string(74, 'h') + "\r\n ";
  t += "end\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return t;
}

// Calls the handler directly, with no socket and no HTTP parsing in between. The user is given
// through RequestContext and no Authorization header is set, which is why run adds the bcrypt time
// itself for its cold figure.
HttpResponse serve(DavHandler& dav, const Report& r, DiscardingStream* stream = nullptr) {
  HttpRequest msg;
  msg.method_string(r.method);
  msg.target(kCalendar);
  msg.set(http::field::content_type, "application/xml; charset=utf-8");
  if (r.depth != nullptr) msg.set("Depth", r.depth);
  msg.body() = r.body;
  HttpResponse res;
  dav.Serve(ServerRequest{msg, kCalendar, "", "127.0.0.1:1", RequestContext{"/" + kUser + "/", stream}}, res);
  // 207 Multi-Status is the expected answer to all these requests. Once a stream has begun, the
  // status left in res is not judged any more.
  if (res.result_int() != 207 && !(stream != nullptr && stream->begun)) die(std::string(r.name) + " answered " + std::to_string(res.result_int()));
  return res;
}

// Forwards to the real store and adds up the time spent in it, so that what
// is left of a report's time is the protocol layer's own.
class TimedStore : public CalendarStore {
 public:
  // Keeps a reference, so the inner store must outlive this object.
  explicit TimedStore(CalendarStore& inner) : inner_(inner) {}
  // Seconds, added up until the caller sets it back to zero; run does so before each timed report.
  double spent = 0;

  // Runs f at once, so the lambdas below may capture their arguments by reference. The result is
  // held in a variable while the clock is read, so f must return a value.
  template <class F>
  auto time(F f) -> decltype(f()) {
    const auto t0 = Clock::now();
    auto r = f();
    spent += seconds(Clock::now() - t0);
    return r;
  }

  Result<std::string> CurrentUserPrincipal(const RequestContext& ctx) override {
    return time([&] { return inner_.CurrentUserPrincipal(ctx); });
  }
  Result<std::string> CalendarHomeSetPath(const RequestContext& ctx) override {
    return time([&] { return inner_.CalendarHomeSetPath(ctx); });
  }
  Result<std::vector<CalendarInfo>> ListCalendars(const RequestContext& ctx) override {
    return time([&] { return inner_.ListCalendars(ctx); });
  }
  Result<CalendarInfo> GetCalendar(const RequestContext& ctx, std::string_view path) override {
    return time([&] { return inner_.GetCalendar(ctx, path); });
  }
  // Writes are passed on untimed here and below: the reports only read, and run loads its events
  // through the inner store.
  Status CreateCalendar(const RequestContext& ctx, const CalendarInfo& c) override {
    return inner_.CreateCalendar(ctx, c);
  }
  Result<ObjectRecord> GetCalendarObject(const RequestContext& ctx, std::string_view path,
                                         const DataRequest& req) override {
    return time([&] { return inner_.GetCalendarObject(ctx, path, req); });
  }
  // A whole batch counts as one call, however many paths it names.
  std::vector<Result<ObjectRecord>> GetCalendarObjects(const RequestContext& ctx,
                                                       const std::vector<std::string>& paths,
                                                       const DataRequest& req) override {
    return time([&] { return inner_.GetCalendarObjects(ctx, paths, req); });
  }
  // The time counted includes the visitor's, which is the protocol layer's.
  Status ForEachCalendarObject(const RequestContext& ctx, std::string_view path,
                               const CalendarQueryRequest* q,
                               const ObjectVisitor& visit) override {
    return time([&] { return inner_.ForEachCalendarObject(ctx, path, q, visit); });
  }
  Result<ObjectRecord> PutCalendarObject(const RequestContext& ctx, std::string_view path,
                                         const IcsComponent& c, const PutConditions& p) override {
    return inner_.PutCalendarObject(ctx, path, c, p);
  }
  Status DeleteCalendarObject(const RequestContext& ctx, std::string_view path,
                              const PutConditions& p) override {
    return inner_.DeleteCalendarObject(ctx, path, p);
  }

 private:
  CalendarStore& inner_;
};

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// What the database needs to hand over every object's text.
double databaseFloor(const std::string& url, size_t& textBytes) {
  // Uses a connection of its own, apart from the store's. Connecting and looking up the calendar
  // id happen before the timed part, so the floor is the bare SELECT and the receipt of its rows.
  PgConnPtr conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) die(PQerrorMessage(conn.get()));
  PgResultPtr idRes(PQexecParams(conn.get(), "SELECT id FROM calendars WHERE path = $1", 1, nullptr,
                                 std::vector<const char*>{kCalendar.c_str()}.data(), nullptr, nullptr, 0),
                    &PQclear);
  if (PQresultStatus(idRes.get()) != PGRES_TUPLES_OK || PQntuples(idRes.get()) != 1) die("no calendar id");
  // Kept as text and sent back as text, so this code need not know the column's type.
  const std::string id = PQgetvalue(idRes.get(), 0, 0);
  return timed([&] {
    const char* params[] = {id.c_str()};
    PgResultPtr res(PQexecParams(conn.get(), "SELECT data FROM calendar_objects WHERE calendar_id = $1",
                                 1, nullptr, params, nullptr, nullptr, 0),
                    &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) die(PQerrorMessage(conn.get()));
    // The query runs several times; without the reset the size would be the sum over all runs.
    textBytes = 0;
    for (int r = 0; r < PQntuples(res.get()); ++r) textBytes += static_cast<size_t>(PQgetlength(res.get(), r, 0));
  });
}

// statm counts in pages and its second number is the resident set: with 4096-byte pages, 1000
// pages give 4000 KiB.
long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak RSS of this process's own memory (getrusage would also count the
// parent's pages as they were at fork), restartable from the current RSS.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atol then passes over the blanks and stops at the
    // unit, so "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  die("no VmHWM in /proc/self/status");
}

void restartPeakRss() {
  // Writing 5 to this file makes Linux set the peak back to the current RSS. The temporary stream
  // is closed at the end of the statement, so the reset has taken place before the caller reads
  // anything.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Child mode: one report in a fresh process, its answer taken as a socket
// would take it; prints "answer rssDelta heapPeak".
int memoryChild(const std::string& url, const std::string& which, int objects) {
  auto store = openStore(url);
  // Not a report but the store's listing by itself, held in memory as a whole, to show what a
  // handler would need if it did not stream. It has no answer, so the first number is 0.
  if (which == "store-listing") {
    restartPeakRss();
    const long rss0 = rssKiB();
    const long long heap0 = liveBytes.load();
    peakBytes = heap0;
    auto list = store->ListCalendarObjects(RequestContext{"/" + kUser + "/"}, kCalendar, DataRequest{});
    if (!list) die(list.error().Message());
    // The fourth number is read while the list is still alive, so it is the heap that the returned
    // objects occupy.
    std::printf("0 %ld %lld %lld\n", (peakRssKiB() - rss0) * 1024, peakBytes.load() - heap0,
                liveBytes.load() - heap0);
    return 0;
  }
  DavHandler dav(*store, "", &executor());
  for (const Report& r : memoryReports(objects)) {
    if (which != r.name) continue;
    // The store, the handler and the report's text exist before the baseline is taken, so the
    // figures leave them out. The copy of the body that serve makes for its request is included.
    // The peak is restarted first, so that it cannot stem from the setup.
    restartPeakRss();
    const long rss0 = rssKiB();
    const long long heap0 = liveBytes.load();
    peakBytes = heap0;
    DiscardingStream stream;
    HttpResponse res = serve(dav, r, &stream);
    const long rssPeak = peakRssKiB();
    // An answer may come back in the body or through the stream, so the sum holds for both. The
    // closing 0 stands for the kept heap, which is not measured here, because memoryOf insists on
    // four numbers.
    std::printf("%zu %ld %lld 0\n", res.body().size() + stream.sent, (rssPeak - rss0) * 1024,
                peakBytes.load() - heap0);
    return 0;
  }
  // An unknown name prints nothing, which the parent reports as a failed child.
  return 1;
}

// All figures are in bytes. The RSS and heap values are growth over the child's baseline, and
// heapKept is measured for the store's listing only.
struct Memory {
  size_t answer = 0;
  long long rss = 0, heapPeak = 0, heapKept = 0;
};

// Runs this program again with --memory and reads its one line of output through a pipe. self is
// handed to execl, which does not search PATH, so it has to be a usable path to the program.
Memory memoryOf(const char* self, const std::string& url, const std::string& which, int objects) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    const std::string n = std::to_string(objects);
    // Replaces the forked image, so the child starts with a fresh heap. The call returns only on
    // failure.
    execl(self, self, "--memory", url.c_str(), which.c_str(), n.c_str(), static_cast<char*>(nullptr));
    // _exit leaves out the flushing of stdio buffers, so output the parent had not yet written is
    // not printed a second time.
    _exit(127);
  }
  // While the parent held the write end too, read would never see the end of the pipe if the child
  // died without printing.
  close(fds[1]);
  char buf[256] = {};
  // One byte stays free so that the zero-filled buffer remains a terminated string for sscanf.
  const ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  // Reaps the child. Whether it succeeded is judged by the four numbers below, not by this status.
  waitpid(pid, &status, 0);
  Memory m;
  if (got <= 0 || std::sscanf(buf, "%zu %lld %lld %lld", &m.answer, &m.rss, &m.heapPeak, &m.heapKept) != 4) {
    die("memory child failed");
  }
  return m;
}

// Loads the events, measures the database floor and one bcrypt comparison, then the store alone,
// then the reports through the handler, and last the memory of each report in a child. The order
// matters: the floor needs the loaded rows, and the ratios need the floor.
int run(const char* self, int objects) {
  if (!TestDatabase::Available()) die("set ORRERY_TEST_PG_URL to an admin URL of a PostgreSQL cluster");
  auto db = TestDatabase::Create();
  if (!db) die(db.error().Message());
  const std::string url = (*db)->url();
  auto store = openStore(url);

  const RequestContext owner{"/" + kUser + "/"};
  const auto load0 = Clock::now();
  for (int i = 0; i < objects; ++i) {
    const std::string text = eventText(i);
    StringSource src(text);
    auto tree = ReadCalendarText(src);
    if (!tree) die(tree.error().Message());
    auto put = store->PutCalendarObject(owner, objectPath(i), *tree, {});
    if (!put) die(put.error().Message());
  }
  {
    // The huge object goes into a calendar of its own, so it adds nothing to the floor or to the
    // timed reports, and the listing below still finds exactly the expected number of objects.
    const std::string text = hugeEventText();
    StringSource src(text);
    auto tree = ReadCalendarText(src);
    if (!tree) die(tree.error().Message());
    if (auto put = store->PutCalendarObject(owner, kHugeObject, *tree, {}); !put) die(put.error().Message());
  }
  std::printf("loaded %d events (and one of 1 MB) in %.1f s\n", objects, seconds(Clock::now() - load0));

  size_t textBytes = 0;
  const double floor = databaseFloor(url, textBytes);
  const double bcrypt = bench::bcryptOnce(kPassword, kRuns);
  std::printf("database floor (SELECT data ... %zu rows' text, %.1f MB): %.1f ms; bcrypt cost 10: %.1f ms\n",
              static_cast<size_t>(objects), textBytes / 1e6, floor * 1e3, bcrypt * 1e3);
  std::printf("goals (median of %d runs): warm, report within 3x of the floor; cold, report + bcrypt "
              "within 1.5x of floor + bcrypt\n",
              kRuns);

  // The store's own share, to tell its cost from the protocol layer's.
  const double listing = timed([&] {
    // The count is checked as well, since a listing that came back short would look fast.
    auto list = store->ListCalendarObjects(owner, kCalendar, DataRequest{});
    if (!list || list->size() != static_cast<size_t>(objects)) die("listing failed");
  });
  // One object after another, to be set against the single batched call for the same paths further
  // down.
  const double fetches = timed([&] {
    for (int i = 0; i < objects; ++i) {
      if (!store->GetCalendarObject(owner, objectPath(i), DataRequest{})) die("fetch failed");
    }
  });
  std::vector<std::string> allPaths;
  for (int i = 0; i < objects; ++i) allPaths.push_back(objectPath(i));
  const double batched = timed([&] {
    for (const auto& r : store->GetCalendarObjects(owner, allPaths, DataRequest{})) {
      if (!r) die("batched fetch failed");
    }
  });
  std::printf("store alone: ListCalendarObjects %.1f ms; %d x GetCalendarObject %.1f ms; "
              "GetCalendarObjects of all %.1f ms\n",
              listing * 1e3, objects, fetches * 1e3, batched * 1e3);

  // The handler sees only this wrapper, while the figures above came from the store directly.
  TimedStore timedStore(*store);
  DavHandler dav(timedStore, "", &executor());
  // For a profiler: one report again and again, then stop.
  if (const char* only = std::getenv("ORRERY_BENCH_PROFILE")) {
    for (const Report& r : reports(objects)) {
      // The string_view makes this compare characters and not pointers. A name that matches no
      // report runs nothing, and the program still ends with 0.
      if (r.name != std::string_view(only)) continue;
      const auto t0 = Clock::now();
      for (int i = 0; i < 40; ++i) {
        DiscardingStream stream;
        serve(dav, r, &stream);
      }
      std::printf("%s: 40 runs in %.1f s\n", r.name, seconds(Clock::now() - t0));
    }
    return 0;
  }
  for (const Report& r : reports(objects)) {
    size_t answer = 0;
    std::vector<std::pair<double, double>> runs;  // total, in the store
    for (int i = 0; i < kRuns; ++i) {
      // Each run's store time must stand alone, as it is paired with that run's total.
      timedStore.spent = 0;
      const auto t0 = Clock::now();
      // Taken as a socket that keeps up takes it: a large answer streams.
      DiscardingStream stream;
      answer = serve(dav, r, &stream).body().size() + stream.sent;
      runs.emplace_back(seconds(Clock::now() - t0), timedStore.spent);
    }
    // Sorts by total time and takes the middle pair, so the store time shown belongs to the same
    // run as the total.
    std::sort(runs.begin(), runs.end());
    const auto [t, inStore] = runs[runs.size() / 2];
    // With a floor of 20 ms, bcrypt at 60 ms and a report of 50 ms, warm is 50/20 = 2.5 and cold
    // is 110/80 = 1.375, both within their goals. At 70 ms they would be 3.5 and 1.625, both
    // missed.
    const double warm = t / floor, cold = (t + bcrypt) / (floor + bcrypt);
    // A multiget's fetches overlap, so its time in the store may exceed
    // the report's.
    std::printf("  %-26s %8.1f ms  answer %5.1f MB  warm %5.2fx %s  cold %5.2fx %s  (in store calls %.1f ms)\n",
                r.name, t * 1e3, answer / 1e6, warm, warm <= 3.0 ? "ok    " : "MISSED", cold,
                cold <= 1.5 ? "ok    " : "MISSED", inStore * 1e3);
  }

  std::printf("peak memory of one report in a fresh process, its answer taken as a socket takes it "
              "(goal: peak RSS within 64 MiB of idle)\n");
  const Memory listed = memoryOf(self, url, "store-listing", objects);
  std::printf("  the store's listing alone: peak RSS +%.1f MB, peak heap +%.1f MB, %.1f MB of trees kept\n",
              listed.rss / 1e6, listed.heapPeak / 1e6, listed.heapKept / 1e6);
  for (const Report& r : memoryReports(objects)) {
    // Each report gets a new process, so one report's peak cannot raise the baseline of the next.
    const Memory m = memoryOf(self, url, r.name, objects);
    const double rss = double(m.rss) / double(m.answer), heap = double(m.heapPeak) / double(m.answer);
    // The verdict looks at the RSS growth alone; the heap figure is for information. The limit of
    // 64 MiB is 67,108,864 bytes, which this line would show as 67.1 MB because it divides by a
    // million.
    std::printf("  %-26s answer %7.1f MB  peak RSS +%7.1f MB (%.2fx)  peak heap +%7.1f MB (%.2fx)  %s\n", r.name,
                m.answer / 1e6, m.rss / 1e6, rss, m.heapPeak / 1e6, heap,
                m.rss <= (64LL << 20) ? "ok" : "MISSED");
  }
  // Missed goals appear in the printed text only and do not change the exit code.
  return 0;
}

}  // namespace
}  // namespace orrery

int main(int argc, char** argv) {
  // Matches the five arguments that memoryOf passes: program, flag, database URL, report name and
  // object count.
  if (argc == 5 && std::strcmp(argv[1], "--memory") == 0) {
    // Switched on before the store is opened, so the blocks allocated from here on are counted
    // when they are made and when they are freed.
    countingHeap = true;
    return orrery::memoryChild(argv[2], argv[3], std::atoi(argv[4]));
  }
  // The same count is passed on to the memory children, whose reports must name the objects loaded
  // here.
  const int objects = argc > 1 ? std::atoi(argv[1]) : 10000;
  return orrery::run(argv[0], objects);
}
