// Comparative load generator: loads the same generated calendar into each
// CalDAV server given, measures GET throughput, report latency, PUT throughput
// and process memory, and prints one table per calendar size. All traffic goes
// to the loopback addresses given; every phase is bounded in requests and time.
//
//   caldav_compare --sizes 1000,10000 --threads 15 --pgbench URL --summary FILE
//     --target name=orrery,port=8081,user=bench,calendar=/bench/calendars/cal/,pid=123,pg=URL
//     --target name=orrery-cold,port=8083,...,pg=URL,cold=1,shared=1
//     --target name=radicale,port=8082,user=bench,calendar=/bench/cal/,pid=456,mkcalendar=1,peer=1
//
// The first target that is neither cold nor a peer is the one the goals are
// for with remembered credentials; a cold=1 target serves without them (its
// PUTs run at twice the concurrency); shared=1 means an earlier target stored
// the objects already, so its PUTs only replace some for a while; peer=1
// marks another server to compare with. pg= is the target's database: the
// report floor, and with pg_stat_statements the statements per request.
// --pgbench names a database set up with "pgbench -i" on the same
// PostgreSQL: its point-select rate is the database's limit for GETs.
//
// The password comes from BENCH_PASSWORD, its bcrypt hash from BENCH_HASH
// (to time one comparison the way the servers do).
#include <crypt.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "events.h"
#include "http_client.h"
#include "summary.h"

namespace orrery::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A phase that runs past its limit means a server hangs; the run ends rather
// than waiting for ever.
class Watchdog {
 public:
  // The thread is detached and keeps using this object until the process ends, so a Watchdog must
  // never be destroyed. watchdog() sees to that by leaking the one instance.
  Watchdog() : thread_([this] { run(); }) { thread_.detach(); }
  // There is one deadline at a time: arming again replaces the phase name and the limit. This fits
  // the program because the guarded phases run one after another from the main thread.
  void Arm(std::string phase, double seconds) {
    std::lock_guard lock(mu_);
    phase_ = std::move(phase);
    deadline_ = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    armed_ = true;
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }

 private:
  void run() {
    for (;;) {
      // The sleep comes before the lock is taken, so Arm and Disarm wait at most for the short
      // check below. A missed deadline is noticed up to about 200 ms late.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(mu_);
      if (armed_ && Clock::now() > deadline_) {
        std::fprintf(stderr, "caldav_compare: %s did not finish in time, giving up\n",
                     phase_.c_str());
        std::fflush(stderr);
        // _Exit skips destructors and exit handlers, so workers stuck in a request cannot hold up
        // the end of the process. It need not flush stdio either, which is why stderr is flushed
        // by hand just before.
        std::_Exit(3);
      }
    }
  }
  std::mutex mu_;
  std::string phase_;
  Clock::time_point deadline_;
  bool armed_ = false;
  // Declared last because members are initialised in this order: the mutex, the deadline and
  // armed_ must exist before the constructor starts the thread that reads them.
  std::thread thread_;
};

// Created on first use and never deleted, because the detached thread refers to it for as long as
// the process runs.
Watchdog& watchdog() {
  static Watchdog* w = new Watchdog;
  return *w;
}

struct Target {
  // Also the key under which run() stores this target's Figures, so two targets of the same name
  // would share one set of results.
  std::string name;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user;
  std::string calendar;  // collection path, ending in "/"
  // 0 means unknown; the memory and CPU readings of this target are then skipped.
  int pid = 0;
  std::string pg;        // database URL, for the database floor
  bool mkcalendar = false;
  // The collection's folder, for servers that keep one file per object: what
  // PUTs cannot load within their time budget is written there directly.
  std::string storage;
  bool cold = false;    // serves without remembered credentials
  bool shared = false;  // the objects are stored already by an earlier target
  bool peer = false;    // another server, to compare with
};

// What runLoad measured in one phase. Only successful requests have an entry in ms; failed ones
// are counted in errors, and just the first message is kept for the printed notes.
struct Latencies {
  std::vector<double> ms;
  int errors = 0;
  std::string firstError;
  double seconds = 0;
  int issued = 0;  // requests sent: the first `issued` of the phase
  // Successful requests per second of wall time: 1600 answers in 8 s give 200, however many other
  // requests failed.
  double Rate() const { return seconds > 0 ? ms.size() / seconds : 0; }
  // Nearest-rank percentile. With 250 samples, p99 gives 247.5 + 0.999999, cut to rank 248, so
  // ms[247] is returned. Adding just under 1 rounds up without moving a whole rank on by one.
  // Sorting happens in place, so the order in which requests finished is lost after the first
  // call.
  double Percentile(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    size_t rank = static_cast<size_t>(p / 100.0 * ms.size() + 0.999999);
    rank = std::clamp<size_t>(rank, 1, ms.size());
    return ms[rank - 1];
  }
};

struct ReportFigure {
  double ms = 0;          // median of the repetitions
  size_t bytes = 0;       // answer size
  int responses = 0;      // hrefs in the answer
  // Empty when all rounds succeeded. After a failure ms may still hold a median of the rounds
  // timed until then, so look at this field before judging the time.
  std::string error;
};

struct Figures {
  // The GET phases run with 1, N and 2N clients, where N is Options::threads.
  Latencies put, get1, getN, get2N;
  int putThreads = 0;
  ReportFigure propfind, multiget, query;
  double bcryptNow = 0;  // parallel comparisons per second around GET c=N
  double getNCores = 0;  // server CPU seconds per second during GET c=N
  long rssBeforeReportsKb = 0, peakDuringReportsKb = 0, peakLifeKb = 0;
  long putPeakKb = -1, getPeakKb = -1;  // peak resident size in that phase
  // Database statements per request (pg_stat_statements), -1 when unknown.
  double queriesPerPut = -1, queriesPerGet = -1;
  std::vector<StatementCount> getStatements, putStatements;
};

std::string password() {
  const char* p = std::getenv("BENCH_PASSWORD");
  return p ? p : "";
}

// Mean time of one bcrypt comparison, in seconds, through the same libcrypt
// the server links.
double timeBcrypt(const std::string& hash, const std::string& pw, int rounds) {
  // crypt_data is a large structure, so it is kept on the heap and reused for all rounds.
  auto data = std::make_unique<crypt_data>();
  auto once = [&] {
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
    // crypt_r reads the salt and the cost out of the stored hash, so the right password reproduces
    // that hash exactly. Any difference means the two environment variables do not belong together
    // and the timing would be meaningless.
    if (out == nullptr || hash != out) {
      std::fprintf(stderr, "caldav_compare: BENCH_HASH does not match BENCH_PASSWORD\n");
      std::exit(2);
    }
  };
  // An untimed first round checks the password and touches the memory before the clock starts.
  once();
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) once();
  return secondsSince(start) / rounds;
}

// Comparisons per second that `threads` threads manage right now: the
// ceiling as this machine, with whatever else runs on it, really gives it.
double parallelBcryptRate(const std::string& hash, const std::string& pw, int threads,
                          double seconds) {
  std::atomic<int> done{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      // Each thread needs its own crypt_data, since crypt_r keeps its working state and its result
      // there.
      auto data = std::make_unique<crypt_data>();
      while (Clock::now() < deadline) {
        std::memset(data.get(), 0, sizeof(crypt_data));
        // The result is not compared here; run() calls timeBcrypt first, which ends the program if
        // hash and password do not match.
        crypt_r(pw.c_str(), hash.c_str(), data.get());
        done.fetch_add(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  // Comparisons begun before the deadline still finish and are counted, so the divisor is the time
  // really taken, not the time asked for. 600 comparisons in 2.05 s give about 293 per second.
  return done.load() / secondsSince(start);
}

// Reads one number from /proc/PID/status. For "VmHWM" a line such as "VmHWM:    1536 kB" yields
// 1536, so memory fields come back in kB. The result is -1 when the process is gone or has no such
// field, which mb() prints as "n/a".
long statusField(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    // Requiring the colon right after the name keeps a field from matching a longer one that
    // begins the same way.
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::atol(line.c_str() + len + 1);
    }
  }
  return -1;
}

// User plus system CPU time of the process so far, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold parentheses as well, so the search is for the last one; the fields after it
  // can be counted by blanks.
  size_t end = stat.rfind(')');  // the command name may hold blanks
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s. The figure covers the
  // whole life of the process, so callers take the difference of two readings.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Writing 5 to clear_refs resets the peak resident size, so the peak of a
// single phase can be read afterwards.
bool resetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // Without the flush the digit would still sit in the stream's buffer, and the state returned
  // below would not show whether the kernel accepted it.
  out.flush();
  return static_cast<bool>(out);
}

// Runs one phase: the workers draw request numbers from a shared counter until maxRequests numbers
// are taken or the time is up. request(client, n, rng) sends request n and returns an empty string
// on success or a message on failure. A failure does not stop the worker. Each worker collects its
// own Latencies and merges them once at its end.
template <class Fn>
Latencies runLoad(const Target& t, int threads, int maxRequests, double maxSeconds, Fn request) {
  Latencies total;
  std::mutex mu;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(maxSeconds * 1000));
  std::vector<std::thread> pool;
  const std::string auth = BasicAuthorization(t.user, password());
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      // One client per worker, made inside the thread, so no two threads share one.
      HttpClient client(t.host, t.port, auth);
      Latencies mine;
      // Fixed seeds give worker w the same random sequence in every phase and for every target, so
      // the servers are asked for objects in comparable patterns.
      std::mt19937 rng(1000 + w);
      for (;;) {
        // The deadline is checked before a request number is taken, so the
        // numbers taken are exactly those sent.
        if (Clock::now() >= deadline) break;
        // The shared counter hands each number to exactly one worker, so a PUT phase sends no
        // object twice.
        int n = next.fetch_add(1);
        if (n >= maxRequests) break;
        auto begin = Clock::now();
        std::string error = request(client, n, rng);
        // Taken right after request() returns, so it also includes the checks which that callback
        // makes on the answer.
        double ms = secondsSince(begin) * 1000;
        if (error.empty()) {
          mine.ms.push_back(ms);
        } else if (mine.errors++ == 0) {
          mine.firstError = error;
        }
      }
      // The lock is taken once per worker, after its last request, so merging does not disturb
      // that worker's own timings.
      std::lock_guard lock(mu);
      total.ms.insert(total.ms.end(), mine.ms.begin(), mine.ms.end());
      // This has to come before the errors are added up: total.errors == 0 is what tells that no
      // message has been kept yet.
      if (total.errors == 0 && mine.errors > 0) total.firstError = mine.firstError;
      total.errors += mine.errors;
    });
  }
  for (auto& th : pool) th.join();
  total.seconds = secondsSince(start);
  // Each worker that finds the work used up has still raised the counter once. With 100 requests
  // and 15 workers it can end at 115, and min() brings it back to 100. If the deadline ended the
  // phase first, the counter is already the number sent.
  total.issued = std::min(next.load(), maxRequests);
  return total;
}

// Returns an empty string if the status is one of those accepted, which runLoad and timeReport
// take as success. Status 0 stands for a request without an HTTP status, so the client's own error
// text is passed on instead.
std::string checkStatus(const Answer& a, std::initializer_list<int> ok) {
  if (a.status == 0) return a.error;
  for (int s : ok) {
    if (a.status == s) return {};
  }
  return "status " + std::to_string(a.status) + ": " + a.body.substr(0, 200);
}

// Stores objects from..to-1 and returns the figures of those sent over HTTP. Files written
// directly at the end are not part of the latencies or the rate.
Latencies putObjects(const Target& t, int from, int to, int threads, double budgetSeconds) {
  watchdog().Arm(t.name + " PUT", 1800);
  // The time budget counts only where leftover objects are provided for: written into the storage
  // folder, or stored earlier by another target. In other cases every object has to go over HTTP,
  // so the budget is made practically endless and the watchdog's 1800 s is the limit.
  const double budget = t.storage.empty() && !t.shared ? 1e9 : budgetSeconds;
  auto result = runLoad(t, threads, to - from, budget, [&](HttpClient& c, int n, std::mt19937&) {
    // Request numbers start at 0 in each phase; with from = 1000, request 0 stores event 1000.
    const int index = from + n;
    Answer a = c.Send("PUT", t.calendar + EventName(index), MakeEvent(index),
                      {{"Content-Type", "text/calendar; charset=utf-8"}});
    // 201 answers a new object, 200 or 204 a replaced one, which is what a shared target gives for
    // objects stored before.
    return checkStatus(a, {200, 201, 204});
  });
  watchdog().Disarm();
  // Numbers are handed out without gaps, so the rest is one range. With from = 1000, to = 10000
  // and 2500 issued, events 3500 to 9999 remain. Later phases read the whole range and count on
  // its being there.
  if (from + result.issued < to && !t.shared) {
    std::fprintf(stderr, "[%s] PUT budget spent after %d objects; writing %d..%d into %s\n",
                 t.name.c_str(), result.issued, from + result.issued, to - 1, t.storage.c_str());
    for (int i = from + result.issued; i < to; ++i) {
      std::ofstream out(t.storage + "/" + EventName(i), std::ios::binary);
      out << MakeEvent(i);
      if (!out) {
        std::fprintf(stderr, "caldav_compare: cannot write into %s\n", t.storage.c_str());
        std::exit(2);
      }
    }
  }
  return result;
}

// Fetches random objects out of 0..objects-1, all of which must be stored by now, since any status
// but 200 counts as an error. Normally the time ends the phase; the cap of 100000 requests can end
// it sooner on a fast server.
Latencies getObjects(const Target& t, int objects, int threads, double seconds) {
  // The 120 s on top leave room for requests that were begun just before the deadline.
  watchdog().Arm(t.name + " GET", seconds + 120);
  auto result = runLoad(t, threads, 100000, seconds, [&](HttpClient& c, int, std::mt19937& rng) {
    // objects must be above zero because it is the divisor. The cast keeps the remainder unsigned,
    // so the index is never negative.
    const int index = static_cast<int>(rng() % static_cast<unsigned>(objects));
    Answer a = c.Send("GET", t.calendar + EventName(index));
    std::string error = checkStatus(a, {200});
    // A 200 with some other body, such as an error page, would otherwise count as a fast success.
    if (error.empty() && a.body.find("BEGIN:VCALENDAR") == std::string::npos) {
      error = "GET answer without calendar data";
    }
    return error;
  });
  watchdog().Disarm();
  return result;
}

// Counts answers without parsing XML. "href>" occurs in both <D:href> and </D:href>, whatever the
// namespace prefix, so 1000 responses give 2000 hits and a result of 1000.
int countHrefs(const std::string& body) {
  int count = 0;
  for (size_t at = body.find("href>"); at != std::string::npos; at = body.find("href>", at + 5)) {
    ++count;
  }
  return count / 2;
}

// Sends the same request reps + 1 times over one client, one after another, and reports the median
// time. The size and the number of responses are those of the last answer examined. The first
// failure ends the series, the untimed round included.
ReportFigure timeReport(const Target& t, const std::string& method, const std::string& body,
                        const std::string& depth, int reps, int expectedResponses) {
  watchdog().Arm(t.name + " " + method, 900);
  HttpClient client(t.host, t.port, BasicAuthorization(t.user, password()));
  ReportFigure fig;
  std::vector<double> ms;
  // One untimed round first: servers that cache parsed objects get to fill
  // their cache, and the connection is open.
  for (int i = -1; i < reps; ++i) {
    auto begin = Clock::now();
    Answer a = client.Send(method, t.calendar, body,
                           {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}});
    // The clock is read before the answer is checked, so searching a body of many megabytes for
    // hrefs does not count as server time.
    if (i >= 0) ms.push_back(secondsSince(begin) * 1000);
    std::string error = checkStatus(a, {207});
    if (!error.empty()) {
      fig.error = error;
      break;
    }
    fig.bytes = a.body.size();
    fig.responses = countHrefs(a.body);
    // More responses than expected are fine: a PROPFIND of depth 1 lists the collection itself
    // besides its objects. Fewer mean that the answer is incomplete, and its time would flatter
    // the server.
    if (fig.responses < expectedResponses) {
      fig.error = "only " + std::to_string(fig.responses) + " responses";
      break;
    }
  }
  watchdog().Disarm();
  std::sort(ms.begin(), ms.end());
  // For an even number of values this is the upper of the two middle ones: with 4 repetitions
  // ms[2], the third smallest.
  fig.ms = ms.empty() ? 0 : ms[ms.size() / 2];
  return fig;
}

// Asks for no calendar data, so this measures the listing itself and not the transfer of the
// objects.
constexpr const char* kPropfind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getetag/></D:prop></D:propfind>";

// Names every object by its path, so the request body grows with the calendar as well as the
// answer. It is built once before timeReport starts, outside the timed part.
std::string multigetBody(const Target& t, int objects) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
  for (int i = 0; i < objects; ++i) body += "<D:href>" + t.calendar + EventName(i) + "</D:href>";
  body += "</C:calendar-multiget>";
  return body;
}

// The filter has no time range, so it selects by component type alone and asks for the data of
// whatever matches.
constexpr const char* kQuery =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
    "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
    "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"/>"
    "</C:comp-filter></C:filter></C:calendar-query>";

// The time PostgreSQL takes to hand over the rows a listing needs, over an
// open connection: the floor under any listing the server can answer.
double dbFloorMs(const Target& t, int reps, size_t& bytes) {
  // The unique_ptr closes the connection on each return path. libpq wants PQfinish even after a
  // failed connect, which this covers too.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(t.pg.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "caldav_compare: database: %s", PQerrorMessage(conn.get()));
    return -1;
  }
  const char* params[1] = {t.calendar.c_str()};
  std::unique_ptr<PGresult, decltype(&PQclear)> id(
      PQexecParams(conn.get(), "SELECT id FROM calendars WHERE path = $1", 1, nullptr, params,
                   nullptr, nullptr, 0),
      &PQclear);
  // Exactly one row is required, because the id found here selects the objects to be timed.
  // Returning -1 makes run() leave out the floor and the goals built on it.
  if (PQresultStatus(id.get()) != PGRES_TUPLES_OK || PQntuples(id.get()) != 1) {
    std::fprintf(stderr, "caldav_compare: calendar %s not in the database\n", t.calendar.c_str());
    return -1;
  }
  // Copied into a string of its own, because the pointer from PQgetvalue belongs to the result
  // object.
  std::string calendarId = PQgetvalue(id.get(), 0, 0);
  const char* idParam[1] = {calendarId.c_str()};
  std::vector<double> ms;
  for (int i = 0; i < reps + 1; ++i) {
    auto begin = Clock::now();
    std::unique_ptr<PGresult, decltype(&PQclear)> rows(
        PQexecParams(conn.get(), "SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1",
                     1, nullptr, idParam, nullptr, nullptr, 0),
        &PQclear);
    // PQexecParams returns once the whole result has arrived, so this covers the query and the
    // transfer of all rows.
    double took = secondsSince(begin) * 1000;
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "caldav_compare: database: %s", PQerrorMessage(conn.get()));
      return -1;
    }
    // Set back in every round, so the caller gets the size of one fetch and not the sum of all.
    // Column 1 is data; path and etag are not counted.
    bytes = 0;
    for (int r = 0; r < PQntuples(rows.get()); ++r) bytes += PQgetlength(rows.get(), r, 1);
    if (i > 0) ms.push_back(took);  // the first run warms the cache
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void mkcalendar(const Target& t) {
  HttpClient client(t.host, t.port, BasicAuthorization(t.user, password()));
  Answer a = client.Send("MKCALENDAR", t.calendar);
  // 405 and 409 are accepted besides 201, so that a calendar left by an earlier run does not stop
  // this one. Whatever else is wrong shows up in the PUT phase.
  if (a.status != 201 && a.status != 405 && a.status != 409) {
    std::fprintf(stderr, "caldav_compare: MKCALENDAR %s on %s: %d %s %s\n", t.calendar.c_str(),
                 t.name.c_str(), a.status, a.error.c_str(), a.body.substr(0, 200).c_str());
    std::exit(2);
  }
}

// ---- table ----

std::string fmt(const char* f, double v) {
  // The format must take exactly one double, and a literal percent sign is written as %%. Text
  // beyond 63 characters is cut off.
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Takes kB and prints MB of 1024 kB, so 1536 becomes "1.5 MB". Negative values stand for a reading
// that was not possible.
std::string mb(long kb) { return kb < 0 ? "n/a" : fmt("%.1f MB", kb / 1024.0); }

void row(const std::string& label, const std::vector<std::string>& cells, const std::string& goal) {
  std::printf("  %-30s", label.c_str());
  for (const auto& c : cells) std::printf(" %16s", c.c_str());
  std::printf("  %s\n", goal.c_str());
}

std::string errorNote(const Latencies& l) {
  return l.errors ? " [" + std::to_string(l.errors) + " errors: " + l.firstError.substr(0, 80) + "]"
                  : "";
}

struct Options {
  // Has to be in ascending order, since run() adds only the missing objects from one size to the
  // next; main sorts what the user gives.
  std::vector<int> sizes{1000, 10000};
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  double getSeconds = 8;
  double putSeconds = 90;
  int preloaded = 0;            // objects 0..preloaded-1 are stored already
  std::string phases = "put,get,reports";
  // A plain substring test, so the order in the list does not matter: the phases run as put, get,
  // reports in any case.
  bool Runs(const char* phase) const { return phases.find(phase) != std::string::npos; }
  int reportReps = 5;
  double sharedPutSeconds = 15;
  std::string pgbench;  // database prepared with "pgbench -i"
  std::string summary;  // file for the final table
  std::vector<Target> targets;
};

Target parseTarget(const std::string& text) {
  Target t;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Splitting at the first '=' lets a value hold further ones, as a database URL with parameters
    // does. A comma always ends the item, so no value can contain one.
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "name") t.name = value;
    else if (key == "host") t.host = value;
    else if (key == "port") t.port = std::atoi(value.c_str());
    else if (key == "user") t.user = value;
    else if (key == "calendar") t.calendar = value;
    else if (key == "pid") t.pid = std::atoi(value.c_str());
    else if (key == "pg") t.pg = value;
    else if (key == "mkcalendar") t.mkcalendar = value == "1";
    else if (key == "storage") t.storage = value;
    else if (key == "cold") t.cold = value == "1";
    else if (key == "shared") t.shared = value == "1";
    else if (key == "peer") t.peer = value == "1";
  }
  // These four have no usable default. Items without '=' and unknown keys are passed over
  // silently, so a misspelt required key shows up here.
  if (t.name.empty() || t.port == 0 || t.user.empty() || t.calendar.empty()) {
    std::fprintf(stderr, "caldav_compare: incomplete --target %s\n", text.c_str());
    std::exit(2);
  }
  return t;
}

// The rows of one calendar size for the final table, with the goals: the
// first target neither cold nor peer for remembered credentials, every cold
// target for credentials checked each time.
void addSummary(SummaryTable& table, const Options& opt, int size, std::map<std::string, Figures>& figs,
                double ceiling, double pgbenchTps, double floorMs, double bcryptMs) {
  const Target* warm = nullptr;
  std::vector<const Target*> cold, peers;
  for (const auto& t : opt.targets) {
    // peer is tested before cold, so a target with both marks is compared with but has no goals of
    // its own.
    if (t.peer) peers.push_back(&t);
    else if (t.cold) cold.push_back(&t);
    else if (warm == nullptr) warm = &t;
  }
  auto verdict = [](bool ok) { return std::string(ok ? "ok" : "MISSED"); };
  // Makes one cell per target in the order of the command line, the same order in which run()
  // passed the column names to the table.
  auto cells = [&](auto text) {
    std::vector<std::string> out;
    for (const auto& t : opt.targets) out.push_back(text(figs[t.name]));
    return out;
  };
  // Adds the peak memory to a cell, as in "4500, 38.2 MB", and leaves the cell alone when the peak
  // is unknown.
  auto withPeak = [](const std::string& v, long kb) { return kb < 0 ? v : v + ", " + mb(kb); };
  auto join = [](std::vector<std::string> parts) {
    std::string out;
    for (auto& p : parts) {
      if (p.empty()) continue;
      out += (out.empty() ? "" : "; ") + p;
    }
    return out;
  };
  double getQueries = warm != nullptr ? figs[warm->name].queriesPerGet : -1;

  table.Note("");
  // The ceiling goals are measured against: the bcrypt comparisons per
  // second all cores gave around the GET phases of this size (the mean of
  // every measurement), which on a shared machine can be far below cores /
  // one comparison.
  double measured = 0;
  int measurements = 0;
  for (const auto& t : opt.targets) {
    // Targets without a GET phase have 0 here and are left out of the mean.
    if (figs[t.name].bcryptNow > 0) measured += figs[t.name].bcryptNow, ++measurements;
  }
  if (measurements > 0) measured /= measurements;
  // One value for all targets. Without any measurement, as when the get phase is not run, it falls
  // back to the nominal ceiling.
  auto ceilingOf = [&](const Target*) { return measured > 0 ? measured : ceiling; };
  std::string limits = std::to_string(size) + " events. bcrypt " + fmt("%.1f ms: nominal ceiling ", bcryptMs) +
                       std::to_string(opt.threads) + fmt(" cores / bcrypt = %.0f req/s", ceiling);
  if (measured > 0) {
    limits += fmt("; measured ceiling %.0f req/s", measured) + " (bcrypt/s on all cores around the GETs:";
    for (const auto& t : opt.targets) {
      if (figs[t.name].bcryptNow > 0) limits += " " + t.name + fmt(" %.0f", figs[t.name].bcryptNow);
    }
    limits += ")";
  }
  if (pgbenchTps > 0) limits += fmt("; pgbench -S %.0f/s", pgbenchTps);
  if (floorMs >= 0) limits += fmt("; report floor (fetch of the rows) %.1f ms", floorMs);
  table.Note(limits);

  // The database bounds GETs at its select rate divided by the statements each GET costs: 30000
  // selects/s at 2 statements allow 15000 GETs/s. Left blank when either number is missing or
  // zero.
  const std::string getLimit =
      pgbenchTps > 0 && getQueries > 0
          ? fmt("db %.0f/s", pgbenchTps / getQueries) + fmt(" (pgbench / %.2f stmts)", getQueries)
          : "";
  table.Row("GET c=1 req/s", cells([](Figures& f) { return fmt("%.0f", f.get1.Rate()); }), "", "");
  {
    std::string goal;
    if (warm != nullptr) {
      // With 15 cores and 50 ms per comparison the nominal ceiling is 300 req/s, so the 15x goal
      // would ask for 4500 if the measured ceiling were the same. The verdict uses the measured
      // one; the nominal ratio is printed for information.
      const double r = figs[warm->name].getN.Rate(), c = ceilingOf(warm);
      goal = warm->name + fmt(" %.1fx ceiling", r / c) + fmt(" (%.1fx nominal)", r / ceiling) +
             " (>= 15x " + verdict(r >= 15 * c) + ")";
      for (const Target* p : peers) {
        const double pr = figs[p->name].getN.Rate();
        // A peer with no successful GET is left out, which also avoids dividing by zero.
        if (pr > 0) {
          goal += fmt(", %.1fx ", r / pr) + p->name + " (>= 20x " + verdict(r >= 20 * pr) + ")";
        }
      }
    }
    table.Row("GET c=" + std::to_string(opt.threads) + " req/s",
              cells([&](Figures& f) { return withPeak(fmt("%.0f", f.getN.Rate()), f.getPeakKb); }),
              join({warm != nullptr ? fmt("bcrypt %.0f/s", ceilingOf(warm)) : "", getLimit}), goal);
  }
  {
    std::vector<std::string> goals;
    for (const Target* c : cold) {
      // Cold targets are judged at twice the concurrency. They spend one comparison per request,
      // so the ceiling is the most they can reach and the goal is a share of it, not a multiple.
      const double r = figs[c->name].get2N.Rate(), cl = ceilingOf(c);
      goals.push_back(c->name + fmt(" %.0f%% of ceiling", 100 * r / cl) +
                      fmt(" (%.0f%% nominal)", 100 * r / ceiling) + " (>= 90% " + verdict(r >= 0.9 * cl) + ")");
    }
    table.Row("GET c=" + std::to_string(2 * opt.threads) + " req/s",
              cells([](Figures& f) { return fmt("%.0f", f.get2N.Rate()); }),
              cold.empty() ? "" : fmt("bcrypt %.0f/s", ceilingOf(cold[0])), join(goals));
  }
  {
    std::vector<std::string> goals;
    // No PUTs ran for this size if the objects were there already or the phase was switched off;
    // then there is nothing to judge.
    if (warm != nullptr && figs[warm->name].put.Rate() > 0) {
      const double r = figs[warm->name].put.Rate(), c = ceilingOf(warm);
      goals.push_back(warm->name + fmt(" %.1fx ceiling", r / c) + fmt(" (%.1fx nominal)", r / ceiling) +
                      " (>= 5x " + verdict(r >= 5 * c) + ")");
    }
    for (const Target* c : cold) {
      const double r = figs[c->name].put.Rate(), cl = ceilingOf(c);
      if (r <= 0) continue;
      goals.push_back(c->name + fmt(" %.0f%% of ceiling", 100 * r / cl) +
                      fmt(" (%.0f%% nominal)", 100 * r / ceiling) + " (>= 90% " + verdict(r >= 0.9 * cl) + ")");
    }
    table.Row("PUT req/s (c)", cells([&](Figures& f) {
                return f.put.ms.empty() ? std::string("-")
                                        : withPeak(fmt("%.0f", f.put.Rate()) + " (" +
                                                       std::to_string(f.putThreads) + ")",
                                                   f.putPeakKb);
              }),
              "", join(goals));
  }
  table.Row("statements per GET / PUT", cells([](Figures& f) {
              auto q = [](double v) { return v < 0 ? std::string("-") : fmt("%.2f", v); };
              return q(f.queriesPerGet) + " / " + q(f.queriesPerPut);
            }),
            "", "");
  // The member pointer picks which of the three reports to show, so one lambda serves all three
  // rows.
  auto report = [&](const char* label, ReportFigure Figures::*which) {
    std::vector<std::string> goals;
    if (floorMs >= 0 && warm != nullptr) {
      const ReportFigure& r = figs[warm->name].*which;
      goals.push_back(warm->name + fmt(" %.1fx floor", r.ms / floorMs) + " (<= 3x " +
                      verdict(r.error.empty() && r.ms <= 3 * floorMs) + ")");
    }
    for (const Target* c : cold) {
      if (floorMs < 0) break;
      const ReportFigure& r = figs[c->name].*which;
      // A cold target also pays for one comparison per request, so that is added to its floor.
      // With a 20 ms floor and 50 ms for bcrypt the base is 70 ms and the limit of 1.5x is 105 ms.
      const double floorCold = floorMs + bcryptMs;
      goals.push_back(c->name + fmt(" %.2fx floor+bcrypt", r.ms / floorCold) + " (<= 1.5x " +
                      verdict(r.error.empty() && r.ms <= 1.5 * floorCold) + ")");
    }
    table.Row(label, cells([&](Figures& f) {
                const ReportFigure& r = f.*which;
                if (!r.error.empty()) return std::string("failed");
                return fmt("%.1f", r.ms);
              }),
              floorMs >= 0 ? fmt("floor %.1f ms", floorMs) : "", join(goals));
  };
  report("PROPFIND depth 1 ms", &Figures::propfind);
  report("calendar-multiget (all) ms", &Figures::multiget);
  report("calendar-query with data ms", &Figures::query);
  {
    std::string goal;
    // Judged from 10000 events on; smaller calendars show the figures without a goal. Growth is
    // the peak during the reports minus the resident size just before them, both in kB, so 64 *
    // 1024 is 64 MiB.
    if (warm != nullptr && size >= 10000) {
      const Figures& f = figs[warm->name];
      const long growth = f.peakDuringReportsKb - f.rssBeforeReportsKb;
      goal = warm->name + " +" + mb(growth) + " over idle (<= 64 MiB " + verdict(growth <= 64 * 1024) + ")";
    }
    table.Row("peak RSS in reports", cells([](Figures& f) {
                return mb(f.peakDuringReportsKb) + " (idle " + mb(f.rssBeforeReportsKb) + ")";
              }),
              "", goal);
  }
}

// Goes through the sizes in ascending order. For each size every target in turn gets its PUT, GET
// and report phases, so two servers are not loaded at the same time by this program. Then the
// detailed table is printed and the rows for the final summary are added. Returns 2 for missing
// settings and 0 otherwise, even when goals are missed.
int run(const Options& opt) {
  const char* hash = std::getenv("BENCH_HASH");
  if (hash == nullptr || password().empty() || opt.targets.empty()) {
    std::fprintf(stderr, "caldav_compare: needs BENCH_PASSWORD, BENCH_HASH and a --target\n");
    return 2;
  }
  const double bcrypt = timeBcrypt(hash, password(), 20);
  // The nominal ceiling for servers that check the password on each request: 15 threads at 0.05 s
  // per comparison give 300 req/s.
  const double ceiling = opt.threads / bcrypt;
  std::fprintf(stderr, "bcrypt comparison: %.1f ms; ceiling %.0f req/s on %d cores\n",
               bcrypt * 1000, ceiling, opt.threads);

  for (const auto& t : opt.targets) {
    if (t.mkcalendar) mkcalendar(t);
  }

  SummaryTable summary([&] {
    std::vector<std::string> names;
    for (const auto& t : opt.targets) names.push_back(t.name);
    return names;
  }());
  // Objects 0..loaded-1 are taken to be in every target. With sizes 1000 and 10000, the second
  // round stores just 1000..9999.
  int loaded = opt.preloaded;
  for (int size : opt.sizes) {
    std::map<std::string, Figures> figs;
    // Stays -1 until a target with a database gives a figure. One floor per size is then used for
    // all targets.
    double floorMs = -1;
    size_t floorBytes = 0;
    double pgbenchTps = -1;
    std::string pgbenchError;
    // Large calendars get fewer repetitions to save time, but at least 3 so that the median means
    // something: the default 5 becomes max(3, 2) = 3.
    const int reps = size >= 5000 ? std::max(3, opt.reportReps / 2) : opt.reportReps;
    for (const auto& t : opt.targets) {
      Figures& f = figs[t.name];
      StatementStats stats(t.pg);
      // Statements per request over the phase just run.
      auto perRequest = [&](const Latencies& l, std::vector<StatementCount>& keep) {
        // Counts from the last Reset, so it has to be read right after the phase in question,
        // before other requests reach the database.
        keep = stats.Since();
        long calls = 0;
        for (const auto& c : keep) calls += c.calls;
        // Failed requests count as well, since they may have run statements too: 2000 calls over
        // 990 successes and 10 errors give 2.00.
        const int requests = static_cast<int>(l.ms.size()) + l.errors;
        return stats.Available() && requests > 0 ? static_cast<double>(calls) / requests : -1.0;
      };
      if (opt.Runs("put") && loaded < size) {
        f.putThreads = t.cold ? 2 * opt.threads : opt.threads;
        std::fprintf(stderr, "[%s] PUT %d..%d at concurrency %d\n", t.name.c_str(), loaded, size - 1,
                     f.putThreads);
        // Each phase begins with a reset of the kernel's peak, so the VmHWM read at its end
        // belongs to that phase and not to an earlier, larger one.
        if (t.pid > 0) resetPeak(t.pid);
        stats.Reset();
        f.put = putObjects(t, loaded, size, f.putThreads,
                           t.shared ? opt.sharedPutSeconds : opt.putSeconds);
        f.queriesPerPut = perRequest(f.put, f.putStatements);
        if (t.pid > 0) f.putPeakKb = statusField(t.pid, "VmHWM");
      }
      if (opt.Runs("get")) {
        if (t.pid > 0) resetPeak(t.pid);
        std::fprintf(stderr, "[%s] GET at concurrency 1, %d and %d\n", t.name.c_str(), opt.threads,
                     2 * opt.threads);
        f.get1 = getObjects(t, size, 1, opt.getSeconds / 2);
        // Measured on both sides of the phase: the load of other programs on
        // a shared machine drifts.
        const double before = parallelBcryptRate(hash, password(), opt.threads, 2);
        // The database's own rate is measured once per size, not once per target. Checking the
        // error text as well keeps a failed attempt from being repeated for each further target.
        if (!opt.pgbench.empty() && pgbenchTps < 0 && pgbenchError.empty()) {
          pgbenchTps = PgbenchSelectRate(opt.pgbench, opt.threads, 4, pgbenchError);
          if (!pgbenchError.empty()) std::fprintf(stderr, "%s\n", pgbenchError.c_str());
        }
        // Read after the bcrypt and pgbench measurements, directly before the load, so the
        // difference covers little else.
        const double cpuBefore = t.pid > 0 ? cpuSeconds(t.pid) : 0;
        stats.Reset();
        f.getN = getObjects(t, size, opt.threads, opt.getSeconds);
        // Must come before the 2N phase below, whose statements would otherwise be counted against
        // the requests of this one.
        f.queriesPerGet = perRequest(f.getN, f.getStatements);
        // CPU seconds per second of wall time is the number of busy cores: 80 CPU seconds in an 8
        // s phase are 10 cores.
        if (t.pid > 0) f.getNCores = (cpuSeconds(t.pid) - cpuBefore) / f.getN.seconds;
        // With twice as many clients as cores, a request's database round
        // trips no longer leave a core idle: the server's own limit shows.
        f.get2N = getObjects(t, size, 2 * opt.threads, opt.getSeconds / 2);
        f.bcryptNow = (before + parallelBcryptRate(hash, password(), opt.threads, 2)) / 2;
        if (t.pid > 0) f.getPeakKb = statusField(t.pid, "VmHWM");
      }
      if (!opt.Runs("reports")) continue;
      if (t.pid > 0) {
        // The reset on the next line wipes the kernel's own lifetime peak, so the highest value so
        // far is saved first. The phase peaks are included because the earlier resets wiped those
        // as well.
        f.peakLifeKb = std::max({f.putPeakKb, f.getPeakKb, statusField(t.pid, "VmHWM")});
        resetPeak(t.pid);
        // The resident size before the first report, the base from which growth during the reports
        // is reckoned.
        f.rssBeforeReportsKb = statusField(t.pid, "VmRSS");
      }
      std::fprintf(stderr, "[%s] PROPFIND, calendar-multiget, calendar-query\n", t.name.c_str());
      // Each report must bring back at least size responses, or it is marked as failed.
      f.propfind = timeReport(t, "PROPFIND", kPropfind, "1", reps, size);
      f.multiget = timeReport(t, "REPORT", multigetBody(t, size), "1", reps, size);
      f.query = timeReport(t, "REPORT", kQuery, "1", reps, size);
      if (t.pid > 0) {
        f.peakDuringReportsKb = statusField(t.pid, "VmHWM");
        f.peakLifeKb = std::max(f.peakLifeKb, f.peakDuringReportsKb);
      }
      if (!t.pg.empty() && floorMs < 0) floorMs = dbFloorMs(t, reps, floorBytes);
    }
    // Raised only after all targets had their turn; doing it inside the loop would make every
    // target but the first skip its PUTs.
    loaded = std::max(loaded, size);

    // ---- print ----
    std::printf("\n== %d events ==\n", size);
    std::printf("  bcrypt cost 10: %.1f ms per comparison; ceiling %d cores / %.1f ms = %.0f req/s\n",
                bcrypt * 1000, opt.threads, bcrypt * 1000, ceiling);
    if (floorMs >= 0) {
      std::printf("  database floor (SELECT path, data, etag of %d rows, %.1f MB): %.1f ms;"
                  " report goal 2 x (floor + bcrypt) = %.1f ms\n",
                  size, floorBytes / 1048576.0, floorMs, 2 * (floorMs + bcrypt * 1000));
    }
    std::vector<std::string> names;
    for (const auto& t : opt.targets) names.push_back(t.name);
    row("", names, "goal (first column)");

    auto cells = [&](auto get) {
      std::vector<std::string> out;
      for (const auto& t : opt.targets) out.push_back(get(figs[t.name]));
      return out;
    };
    // Whether the first target is ahead of every peer on this figure.
    auto ahead = [&](auto value, bool higherIsBetter) {
      bool peers = false;
      for (const auto& t : opt.targets) peers = peers || t.peer;
      if (opt.targets.size() < 2 || !peers) return std::string();
      double mine = value(figs[opt.targets[0].name]);
      for (size_t i = 1; i < opt.targets.size(); ++i) {
        if (!opt.targets[i].peer) continue;
        double other = value(figs[opt.targets[i].name]);
        if (higherIsBetter ? mine <= other : mine >= other) return std::string("behind peer");
      }
      return std::string("ahead of peer");
    };
    auto verdict = [](bool ok) { return std::string(ok ? "ok" : "MISSED"); };
    auto join = [](const std::string& a, const std::string& b) {
      // If either part is empty, a + b is simply the other one, so no stray comma appears.
      return a.empty() || b.empty() ? a + b : a + ", " + b;
    };

    std::string notes;
    for (const auto& t : opt.targets) {
      Figures& f = figs[t.name];
      notes += errorNote(f.put) + errorNote(f.get1) + errorNote(f.getN) + errorNote(f.get2N);
      for (auto* r : {&f.propfind, &f.multiget, &f.query}) {
        if (!r->error.empty()) notes += " [" + t.name + ": " + r->error.substr(0, 100) + "]";
      }
    }

    row("GET c=1 req/s", cells([](Figures& f) { return fmt("%.1f", f.get1.Rate()); }),
        ahead([](Figures& f) { return f.get1.Rate(); }, true));
    row("GET c=1 p50 / p99 ms", cells([](Figures& f) {
          return fmt("%.1f", f.get1.Percentile(50)) + " / " + fmt("%.1f", f.get1.Percentile(99));
        }),
        ahead([](Figures& f) { return f.get1.Percentile(50); }, false));
    {
      const double mine = figs[opt.targets[0].name].getN.Rate();
      row("GET c=" + std::to_string(opt.threads) + " req/s",
          cells([&](Figures& f) {
            return fmt("%.1f", f.getN.Rate()) + fmt(" (%.0f%%)", 100 * f.getN.Rate() / ceiling);
          }),
          join(fmt("%.1fx ceiling", mine / ceiling),
               ahead([](Figures& f) { return f.getN.Rate(); }, true)));
    }
    // Sets the GET rate against what the cores managed around that phase, while the row above uses
    // the nominal ceiling. The two shares differ when other programs use the machine.
    row("  bcrypt/s on all cores now", cells([](Figures& f) {
          return fmt("%.0f", f.bcryptNow) +
                 fmt(" (%.0f%%)", f.bcryptNow > 0 ? 100 * f.getN.Rate() / f.bcryptNow : 0.0);
        }),
        "measured around the GET phase; (GET rate as a share of it)");
    row("  server CPU, cores busy", cells([](Figures& f) { return fmt("%.1f", f.getNCores); }),
        "during GET c=N (user + system time of the server process)");
    row("GET c=" + std::to_string(2 * opt.threads) + " req/s", cells([&](Figures& f) {
          return fmt("%.1f", f.get2N.Rate()) + fmt(" (%.0f%%)", 100 * f.get2N.Rate() / ceiling);
        }),
        ahead([](Figures& f) { return f.get2N.Rate(); }, true));
    row("GET c=" + std::to_string(opt.threads) + " p50 / p99 ms", cells([](Figures& f) {
          return fmt("%.1f", f.getN.Percentile(50)) + " / " + fmt("%.1f", f.getN.Percentile(99));
        }),
        ahead([](Figures& f) { return f.getN.Percentile(50); }, false));
    // Twice the sum of the row fetch and one comparison: 20 ms and 50 ms give 140 ms. -1 marks
    // that there is no floor and so no goal to print.
    const double goalMs = floorMs >= 0 ? 2 * (floorMs + bcrypt * 1000) : -1;
    auto reportRow = [&](const char* label, ReportFigure Figures::*which) {
      const ReportFigure& first = figs[opt.targets[0].name].*which;
      std::string goal = goalMs >= 0 ? fmt("<= %.1f ms: ", goalMs) +
                                           verdict(first.error.empty() && first.ms <= goalMs)
                                     : "";
      // A failed report counts as infinitely slow.
      std::string cmp = ahead(
          [&](Figures& f) { return (f.*which).error.empty() ? (f.*which).ms : 1e300; }, false);
      row(label, cells([&](Figures& f) {
            return (f.*which).error.empty() ? fmt("%.1f", (f.*which).ms) : std::string("failed");
          }),
          join(goal, cmp));
    };
    reportRow("PROPFIND depth 1 ms", &Figures::propfind);
    reportRow("calendar-multiget (all) ms", &Figures::multiget);
    reportRow("calendar-query with data ms", &Figures::query);
    row("  largest answer", cells([](Figures& f) {
          return fmt("%.1f MB", std::max(f.multiget.bytes, f.query.bytes) / 1048576.0);
        }),
        "");
    row("PUT req/s (objects, c)",
        cells([](Figures& f) {
          return fmt("%.1f", f.put.Rate()) + " (" + std::to_string(f.put.ms.size()) + ", " +
                 std::to_string(f.putThreads) + ")";
        }),
        ahead([](Figures& f) { return f.put.Rate(); }, true));
    row("statements per GET / PUT", cells([](Figures& f) {
          auto q = [](double v) { return v < 0 ? std::string("-") : fmt("%.2f", v); };
          return q(f.queriesPerGet) + " / " + q(f.queriesPerPut);
        }),
        "pg_stat_statements calls per request");
    if (pgbenchTps > 0) {
      std::printf("  pgbench -S, %d clients: %.0f selects/s\n", opt.threads, pgbenchTps);
    }
    row("peak RSS in PUT / GET", cells([](Figures& f) {
          return mb(f.putPeakKb) + " / " + mb(f.getPeakKb);
        }),
        "");
    row("peak RSS, whole life", cells([](Figures& f) { return mb(f.peakLifeKb); }),
        ahead([](Figures& f) { return static_cast<double>(f.peakLifeKb); }, false));
    row("RSS before reports", cells([](Figures& f) { return mb(f.rssBeforeReportsKb); }), "");
    {
      Figures& f = figs[opt.targets[0].name];
      // The limit follows the larger of the two answers that carry calendar data. For a 10 MB
      // answer the peak must stay under 30 MB.
      const double answerKb = std::max(f.multiget.bytes, f.query.bytes) / 1024.0;
      std::string goal =
          size >= 10000 ? fmt("< 3 x answer = %.1f MB: ", 3 * answerKb / 1024) +
                              verdict(f.peakDuringReportsKb < 3 * answerKb)
                        : std::string("(goal set for 10,000 objects)");
      row("peak RSS during reports", cells([](Figures& g) { return mb(g.peakDuringReportsKb); }),
          join(goal, ahead([](Figures& g) { return static_cast<double>(g.peakDuringReportsKb); },
                           false)));
      row("  growth during reports", cells([](Figures& g) {
            return mb(g.peakDuringReportsKb - g.rssBeforeReportsKb);
          }),
          "");
    }
    if (!notes.empty()) std::printf("  errors:%s\n", notes.c_str());
    for (const auto& t : opt.targets) {
      Figures& f = figs[t.name];
      // The pointer comparison below tells which list is being printed and picks the label for it.
      for (auto* list : {&f.getStatements, &f.putStatements}) {
        if (list->empty()) continue;
        std::printf("  %s statements during %s:\n", t.name.c_str(),
                    list == &f.getStatements ? "GET c=N" : "PUT");
        for (const auto& st : *list) {
          std::printf("    %8ld calls %8.1f ms  %s\n", st.calls, st.ms, st.query.substr(0, 110).c_str());
        }
      }
    }
    // The watchdog ends the process without flushing stdout, so a finished table is pushed out
    // before the next size can hang.
    std::fflush(stdout);
    addSummary(summary, opt, size, figs, ceiling, pgbenchTps, floorMs, bcrypt * 1000);
  }
  const std::string table = summary.Render();
  std::printf("\n== summary ==\n%s", table.c_str());
  if (!opt.summary.empty()) {
    std::ofstream out(opt.summary);
    out << "Orrery benchmark summary (scripts/bench.sh); " << opt.threads << " load threads\n"
        << "Cells: rate or time, then the server's peak resident memory in that phase.\n\n"
        << table;
    if (!out) std::fprintf(stderr, "caldav_compare: cannot write %s\n", opt.summary.c_str());
  }
  // Missed goals appear as text in the tables and do not change the exit status.
  return 0;
}

}  // namespace
}  // namespace orrery::bench

// Reads the options in order and hands them to run(). The order of the --target options matters:
// the detailed table states its goals for the first one.
int main(int argc, char** argv) {
  using namespace orrery::bench;
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Fetches the argument after the current option and moves i past it, so the loop does not take
    // the value for an option. Call it once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "caldav_compare: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--sizes") {
      // A given list replaces the default sizes instead of adding to them.
      opt.sizes.clear();
      std::stringstream in(value());
      std::string item;
      while (std::getline(in, item, ',')) opt.sizes.push_back(std::atoi(item.c_str()));
      // Loading is cumulative, so a smaller size after a larger one would be measured on a
      // calendar that holds more objects than its label says.
      std::sort(opt.sizes.begin(), opt.sizes.end());
    } else if (arg == "--threads") {
      opt.threads = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--get-seconds") {
      opt.getSeconds = std::atof(value().c_str());
    } else if (arg == "--put-seconds") {
      opt.putSeconds = std::atof(value().c_str());
    } else if (arg == "--preloaded") {
      opt.preloaded = std::atoi(value().c_str());
    } else if (arg == "--phases") {
      opt.phases = value();
    } else if (arg == "--reps") {
      opt.reportReps = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--pgbench") {
      opt.pgbench = value();
    } else if (arg == "--summary") {
      opt.summary = value();
    } else if (arg == "--shared-put-seconds") {
      opt.sharedPutSeconds = std::atof(value().c_str());
    } else if (arg == "--target") {
      opt.targets.push_back(parseTarget(value()));
    } else if (arg == "--print-event") {
      // For a look at the generated data: caldav_compare --print-event 7
      std::fputs(MakeEvent(std::atoi(value().c_str())).c_str(), stdout);
      // Ends here without contacting a server; options and targets read before it are dropped.
      return 0;
    } else {
      std::fprintf(stderr, "caldav_compare: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  return run(opt);
}
