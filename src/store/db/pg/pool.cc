/*
 * Lends libpq connections to callers, within a ceiling for the whole pool and a lower one for
 * writers. Create turns the URL into libpq keywords; acquire reuses an idle connection, opens one
 * through connect, or sleeps on available_ until something changes. The PgLease it returns runs
 * statements, notes whether the connection is still usable, and hands it to giveBack when it ends.
 * The counters and idle_ are shared between callers and the maintain thread under mu_, which is
 * let go while a connection is being opened.
 */
#include "store/db/pg/pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/log.h"

namespace orrery {
namespace {

constexpr std::string_view kMask = "xxxxx";

// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Masks the value after every "password=" up to the end of that value.
void maskPasswordKeyword(std::string& s, char valueEnd) {
  size_t pos = 0;
  // The bare word is searched for, so keywords that end in it, such as sslpassword, are masked as
  // well.
  while ((pos = s.find("password", pos)) != std::string::npos) {
    size_t i = pos + 8;
    while (i < s.size() && s[i] == ' ') ++i;
    // The word without "=" is no keyword here, for instance part of a host name; the search goes
    // on behind it.
    if (i >= s.size() || s[i] != '=') {
      pos = i;
      continue;
    }
    ++i;
    while (valueEnd == ' ' && i < s.size() && s[i] == ' ') ++i;
    size_t end = i;
    // Only the keyword form knows quoting. In "password='a b' host=h" the value runs to the
    // closing quote, giving "password=xxxxx host=h"; a backslash takes the next character with it,
    // so \' does not end the value.
    if (valueEnd == ' ' && end < s.size() && s[end] == '\'') {
      ++end;
      while (end < s.size() && s[end] != '\'') end += (s[end] == '\\') ? 2 : 1;
      // Takes in the closing quote. The clamp covers a missing quote or a trailing backslash,
      // where end may already lie past the text.
      end = std::min(end + 1, s.size());
    } else {
      while (end < s.size() && s[end] != valueEnd) ++end;
    }
    s.replace(i, end - i, kMask);
    // Continues behind the mask, since the text has changed length and the old end no longer fits.
    pos = i + kMask.size();
  }
}

// The password text as written in the URL, or "".
std::string uriPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The user info ends at the last "@" before the query: a password holding
  // a stray "/" or "@" must still be found.
  size_t at = rest.rfind('@', rest.find('?'));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userinfo.substr(colon + 1));
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty text is found at every position, so the loop would insert without end.
  if (what.empty()) return;
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
}

// Turns %XX into its byte and leaves a malformed or cut-off escape as it stands: "a%40b" gives
// "a@b", "50%" stays "50%".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must have been consumed; "%4x" stops after one and is copied literally.
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Accepts libpq's comma list, one port per host. An empty entry is allowed, as in "5432,,5433",
// because libpq then uses its default port; anything else must be a whole number from 1 to 65535.
bool validPortList(std::string_view ports) {
  while (true) {
    size_t comma = ports.find(',');
    std::string_view p = ports.substr(0, comma);
    if (!p.empty()) {
      int v = 0;
      auto r = std::from_chars(p.data(), p.data() + p.size(), v);
      if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v < 1 || v > 65535) return false;
    }
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

// An idle connection whose server side has gone (terminated backend, server
// restart) has a readable socket: the farewell message or EOF. Reading it
// here keeps a dead connection from failing the caller's statement.
bool stillAlive(PGconn* conn) {
  // This status is only what libpq last noticed, so a connection the server has since closed still
  // passes here; the socket check below finds that out.
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  if (p.fd < 0) return false;
  // A zero timeout makes this a look, not a wait, which matters because acquire calls it with the
  // pool locked.
  int n = poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0) return false;
  // The farewell and the end of the stream may come in separate reads.
  for (int i = 0; i < 4 && n > 0; ++i) {
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    // Consuming input is what makes libpq notice the end of the stream. A live connection may also
    // have harmless input waiting, such as a notice; it is drained and the socket looked at again.
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) return false;
    p.revents = 0;
    n = poll(&p, 1, 0);
  }
  // A socket still readable after four rounds counts as dead; dropping a good connection costs
  // only a reconnect.
  return n == 0 && PQstatus(conn) == CONNECTION_OK;
}

// Server notices ("relation already exists, skipping") are not ours to print.
void ignoreNotice(void*, const char*) {}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  std::string s(url);
  if (startsWith(s, "postgres://") || startsWith(s, "postgresql://")) {
    std::string pw = uriPassword(s);
    if (!pw.empty()) {
      size_t start = s.find("://") + 3;
      size_t colon = s.find(':', start);
      s.replace(colon + 1, pw.size(), kMask);
    }
    // Looked up after the replacement above, which may have shifted the query. Only the query is
    // searched for the keyword, so a database name containing the word stays readable.
    size_t q = s.find('?');
    if (q != std::string::npos) {
      std::string query = s.substr(q);
      maskPasswordKeyword(query, '&');
      s = s.substr(0, q) + query;
    }
    return s;
  }
  // Without a URI scheme the text is taken as libpq's "key=value key=value" form, where blanks
  // separate the settings.
  maskPasswordKeyword(s, ' ');
  return s;
}

PgLease::PgLease(PgPool* pool, PgConnPtr conn, std::chrono::steady_clock::time_point created,
                 PgUse use, std::optional<std::chrono::steady_clock::time_point> deadline)
    : pool_(pool), conn_(std::move(conn)), created_(created), use_(use), deadline_(deadline) {}

PgLease::PgLease(PgLease&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      created_(other.created_),
      use_(other.use_),
      deadline_(other.deadline_),
      discard_(other.discard_),
      cancelled_(other.cancelled_) {
  // The null pool marks the source as empty, so its destructor gives nothing back and the
  // connection is counted once.
  other.pool_ = nullptr;
}

PgLease& PgLease::operator=(PgLease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first; overwriting conn_ would close it without the
    // pool's counters being told.
    release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    use_ = other.use_;
    deadline_ = other.deadline_;
    discard_ = other.discard_;
    cancelled_ = other.cancelled_;
    other.pool_ = nullptr;
  }
  return *this;
}

PgLease::~PgLease() { release(); }

// Can be called repeatedly: once pool_ is null there is nothing left to hand back.
void PgLease::release() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_), created_, discard_, use_);
  pool_ = nullptr;
}

Result<PgResult> PgLease::Exec(const char* sql, std::initializer_list<PgParam> params) {
  // Only a lease without a request deadline blocks in plain PgExec; there is no point at which to
  // cancel.
  if (!deadline_) {
    auto r = PgExec(conn_.get(), sql, params);
    if (!r && PQstatus(conn_.get()) != CONNECTION_OK) discard_ = true;
    return r;
  }
  return execUntil(sql, params, nullptr);
}

Result<PgResult> PgLease::ExecRows(const char* sql, std::initializer_list<PgParam> params,
                                   const PgRowSink& sink) {
  return execUntil(sql, params, &sink);
}

Result<PgResult> PgLease::execUntil(const char* sql, std::initializer_list<PgParam> params,
                                    const PgRowSink* sink) {
  // Without a request deadline, one far enough away never to be met.
  const auto deadline =
      deadline_.value_or(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
  // Not sent at all is a known outcome, unlike one cancelled in flight.
  if (std::chrono::steady_clock::now() >= deadline) {
    // Leaves cancelled_ unset, so a caller with a write can tell that this statement did not run.
    return Error::Status(503, "request deadline passed before the database statement");
  }
  PgWaitOutcome outcome;
  const auto grace = pool_->options_.cancelGrace;
  // Both calls report through outcome, so the handling below is the same for whole results and for
  // single rows.
  auto r = sink != nullptr
               ? PgExecRowsUntil(conn_.get(), sql, params, *sink, deadline, grace, outcome)
               : PgExecUntil(conn_.get(), sql, params, deadline, grace, outcome);
  if (outcome.broken) discard_ = true;
  if (outcome.cancelled) {
    // Stays set for the life of the lease, even when the read below still returns its result.
    cancelled_ = true;
    // A read that finished after all is still a good answer.
    if (r && use_ == PgUse::Read) return r;
    // A write gets this error even if r holds a success, so the caller must treat its effect as
    // unknown.
    return Error::Status(503, "database statement cancelled at the request deadline");
  }
  return r;
}

Result<std::unique_ptr<PgPool>> PgPool::Create(std::string_view url, PgPoolOptions options) {
  std::string text(url);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  auto fail = [&](std::string reason) -> Error {
    // libpq may quote a piece of the URL in its reason; keep the password
    // out of it too.
    std::string pw = uriPassword(url);
    // The reason may hold the password as written or decoded, for example "p%40s" or "p@s", so
    // both forms are replaced.
    replaceAll(reason, pw, kMask);
    replaceAll(reason, percentDecode(pw), kMask);
    return Error::Plain("cannot parse `" + MaskURLPassword(url) + "`: " + reason);
  };
  if (opts == nullptr) {
    std::string reason = err ? PgOneLine(err) : "out of memory";
    // libpq allocated the message, so it must be released with libpq's own function, after it has
    // been copied.
    if (err) PQfreemem(err);
    return fail(reason);
  }
  std::vector<std::pair<std::string, std::string>> params;
  bool hasTimeout = false;
  std::string badPort;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Settings the URL leaves out are null here. They are not passed on, so libpq still fills them
    // from the environment or its defaults when connecting.
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "connect_timeout") hasTimeout = true;
    if (key == "port" && !validPortList(o->val)) badPort = o->val;
    params.emplace_back(key, o->val);
  }
  // The keys and values, a bad port included, have been copied by now, so every path below can
  // return without freeing anything.
  PQconninfoFree(opts);
  if (!badPort.empty()) return fail("invalid port \"" + badPort + "\"");
  if (!hasTimeout) params.emplace_back("connect_timeout", "120");
  if (options.maxConns == 0) {
    // hardware_concurrency may return 0 when the number is unknown; the lower bound of 4 covers
    // that.
    options.maxConns = std::max<size_t>(4, std::thread::hardware_concurrency());
  }
  return std::unique_ptr<PgPool>(new PgPool(std::move(params), options));
}

PgPool::PgPool(std::vector<std::pair<std::string, std::string>> params, PgPoolOptions options)
    : params_(std::move(params)), options_(options) {
  // Started in the body, when all other members are constructed, because maintain() uses the mutex
  // and the idle list straight away.
  maintainer_ = std::thread([this] { maintain(); });
}

PgPool::~PgPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that the maintainer cannot miss it between testing stop_ and going to
    // sleep. The join must come before the members it uses are destroyed.
    stop_ = true;
  }
  stopping_.notify_all();
  maintainer_.join();
}

bool PgPool::tooOld(const IdleConn& c, Clock::time_point now) const {
  // Counts from the opening of the connection, so steady use does not prolong its life.
  return now - c.created >= options_.maxLifetime;
}

size_t PgPool::writerLimit() const {
  const size_t n = options_.maxConns;
  // A pool of one cannot reserve anything for reads, or writes would never get a connection.
  // Otherwise 2 gives 1, 4 gives 3 and 16 gives 12.
  if (n < 2) return n;
  return n - std::max<size_t>(1, n / 4);
}

void PgPool::maintain() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // An early or spurious wake-up only means an early sweep, as every condition is tested afresh.
    stopping_.wait_for(lock, options_.healthCheckPeriod);
    if (stop_) break;
    std::vector<IdleConn> doomed;
    auto now = Clock::now();
    // Least recently used first.
    for (auto it = idle_.begin(); it != idle_.end();) {
      // The size is read again after each removal: with five stale connections and minIdle 2, the
      // first three go and the last two stay. The lifetime limit below does not spare those two.
      bool idleTooLong = now - it->lastUsed >= options_.maxIdleTime &&
                         idle_.size() > options_.minIdle;
      if (tooOld(*it, now) || idleTooLong) {
        doomed.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    // A lower open_ makes room to grow, which a waiting caller may use.
    if (!doomed.empty()) available_.notify_all();
    lock.unlock();
    doomed.clear();  // closes them without holding the lock
    lock.lock();
  }
}

namespace {

// Takes the SQLSTATE out of a verbose connection failure ("FATAL:  53300:
// sorry...") and drops the source location, leaving libpq's usual wording.
std::string plainConnectMessage(std::string text, std::string& sqlState) {
  // "FATAL:  53300: sorry" puts "53300" into sqlState and leaves "FATAL:  sorry". The five
  // characters must be digits or capitals followed by ": ", so ordinary message text is not cut.
  for (std::string_view severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    for (size_t pos = 0; (pos = text.find(severity, pos)) != std::string::npos;) {
      size_t code = pos + severity.size();
      bool isCode = code + 7 <= text.size() && text.compare(code + 5, 2, ": ") == 0;
      for (size_t i = code; isCode && i < code + 5; ++i) {
        isCode = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'Z');
      }
      if (isCode) {
        // With several hosts the text can hold several failures. The first code is kept unless a
        // later one reports missing slots, since that one decides whether the pool backs off.
        if (sqlState.empty() || text.compare(code, 5, kTooManyConnections) == 0) {
          sqlState = text.substr(code, 5);
        }
        text.erase(code, 7);
      }
      pos = code;
    }
  }
  for (size_t pos = 0; (pos = text.find("LOCATION:", pos)) != std::string::npos;) {
    // Only a line that begins with the word is the source location; inside a message it is left
    // alone.
    if (pos > 0 && text[pos - 1] != '\n') {
      pos += 9;
      continue;
    }
    size_t end = text.find('\n', pos);
    text.erase(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
  }
  return PgOneLine(text);
}

// Without a deadline, libpq's own wait (connect_timeout per host) is used and
// only the English texts tell a lack of slots.
bool slotsMessage(std::string_view text) {
  return text.find("too many clients already") != std::string_view::npos ||
         text.find("too many connections for") != std::string_view::npos ||
         text.find("remaining connection slots are reserved") != std::string_view::npos;
}

}  // namespace

Result<PgConnPtr> PgPool::connect(std::optional<Clock::time_point> deadline, bool& slotsRefused) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params_) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq reads both arrays up to a null keyword. The pointers refer to params_, which is const
  // and outlives the call.
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PgConnPtr conn(nullptr, &PQfinish);
  std::string reason, sqlState;
  bool timedOut = false;
  if (!deadline) {
    conn.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (conn && PQstatus(conn.get()) != CONNECTION_OK) {
      reason = PgOneLine(PQerrorMessage(conn.get()));
      if (slotsMessage(reason)) sqlState = kTooManyConnections;
    }
  } else {
    conn.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    if (conn && PQstatus(conn.get()) != CONNECTION_BAD) {
      // Verbose messages carry the SQLSTATE, which tells a lack of slots whatever language the
      // server writes in. It must be set before the failure text is built.
      PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
      // libpq asks that the first round wait as if PQconnectPoll had just returned "writing".
      PostgresPollingStatusType st = PGRES_POLLING_WRITING;
      while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          timedOut = true;
          break;
        }
        // The socket is asked for in every round because libpq may switch to another one, for
        // instance for the next host.
        pollfd p{PQsocket(conn.get()),
                 static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // The extra millisecond makes up for rounding down, so the last fraction is slept through
        // instead of spun through. The cap keeps the value within int; after a timeout the loop
        // checks the clock again.
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
        if (n < 0 && errno != EINTR) break;
        if (n == 0) continue;
        st = PQconnectPoll(conn.get());
      }
      if (st != PGRES_POLLING_OK && !timedOut) {
        reason = plainConnectMessage(PQerrorMessage(conn.get()), sqlState);
      }
      // Statements later run on this connection, and their messages should have the usual form.
      PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
    } else if (conn) {
      reason = PgOneLine(PQerrorMessage(conn.get()));
    }
  }
  if (conn && PQstatus(conn.get()) == CONNECTION_OK && !timedOut) {
    PQsetNoticeProcessor(conn.get(), &ignoreNotice, nullptr);
    return conn;
  }
  if (timedOut) {
    return Error::Status(503, "no database connection within the request deadline");
  }
  // Not reached on a timeout, so a slow server does not stop the pool from growing.
  slotsRefused = sqlState == kTooManyConnections;
  std::string user = conn && PQuser(conn.get()) ? PQuser(conn.get()) : "";
  std::string db = conn && PQdb(conn.get()) ? PQdb(conn.get()) : "";
  if (!conn) reason = "out of memory";
  return Error::Plain("failed to connect to `user=" + user + " database=" + db + "`: " + reason);
}

// Waits without limit for a free connection, and reports a refusal for lack of slots at once
// instead of waiting for a pooled connection.
Result<PgLease> PgPool::Acquire() { return acquire(PgUse::Read, std::nullopt, false); }

Result<PgLease> PgPool::Acquire(const RequestContext& ctx, PgUse use) {
  return acquire(use, ctx.deadline, true);
}

Result<PgLease> PgPool::acquire(PgUse use, std::optional<Clock::time_point> deadline,
                                bool bounded) {
  std::optional<Clock::time_point> limit = deadline;
  if (bounded) {
    auto t = Clock::now() + options_.acquireTimeout;
    // The earlier of the two applies: with 2 s left to the deadline and an acquireTimeout of 5 s,
    // the caller waits 2 s.
    if (!limit || t < *limit) limit = t;
  }
  const bool write = use == PgUse::Write;
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<IdleConn> doomed;
  for (;;) {
    const bool room = !write || writers_ < writerLimit();
    const auto now = Clock::now();
    // With nothing open there is nothing to wait for, so a connect is tried even during the
    // back-off.
    const bool growing = now >= noGrowthUntil_ || open_ == 0;
    if (room) {
      while (!idle_.empty()) {
        // Taking the most recently used one lets the surplus at the front grow stale, where
        // maintain() closes it.
        IdleConn c = std::move(idle_.back());
        idle_.pop_back();
        if (tooOld(c, Clock::now()) || !stillAlive(c.conn.get())) {
          // Collected here and closed after unlocking, so that closing does not hold up other
          // callers.
          doomed.push_back(std::move(c));
          --open_;
          continue;
        }
        if (write) ++writers_;
        lock.unlock();
        doomed.clear();
        return PgLease(this, std::move(c.conn), c.created, use, deadline);
      }
      if (open_ < options_.maxConns && growing) {
        // The place is taken before unlocking; otherwise callers connecting at the same time could
        // together exceed maxConns.
        ++open_;
        if (write) ++writers_;
        peakOpen_ = std::max(peakOpen_, open_);
        lock.unlock();
        doomed.clear();
        bool slotsRefused = false;
        auto conn = connect(deadline, slotsRefused);
        if (conn) {
          {
            std::lock_guard<std::mutex> g(mu_);
            slotsLogged_ = false;
          }
          return PgLease(this, std::move(conn).value(), Clock::now(), use, deadline);
        }
        lock.lock();
        // Undoes the reservation and wakes the others, since one of them may now use the place.
        --open_;
        if (write) --writers_;
        available_.notify_all();
        // Other failures, such as a wrong password, would not be cured by waiting for a pooled
        // connection.
        if (!slotsRefused || !bounded) return conn.error();
        noGrowthUntil_ = Clock::now() + options_.slotsBackoff;
        if (!slotsLogged_) {
          slotsLogged_ = true;
          LogLine("database: no free connection slots on the server (" + conn.error().Message() +
                  "); the pool keeps its " + std::to_string(open_) +
                  " connections and does not grow for a while");
        }
        // Nothing will be handed back to wait for.
        if (open_ == 0) {
          return Error::Status(503, "database has no free connection slots");
        }
        // Starts over under the lock: a connection may have come back during the attempt, and
        // growing is now false, so this caller waits with the rest.
        continue;
      }
    }
    // Tested only after looking for a connection, so a late caller still gets one that is idle.
    if (limit && Clock::now() >= *limit) {
      return Error::Status(503, "no database connection free in time");
    }
    auto wake = limit;
    // Nothing sends a notification when the back-off ends, so the sleep must not run past it.
    if (!growing && (!wake || noGrowthUntil_ < *wake)) wake = noGrowthUntil_;
    if (wake) {
      available_.wait_until(lock, *wake);
    } else {
      available_.wait(lock);
    }
  }
}

void PgPool::giveBack(PgConnPtr conn, Clock::time_point created, bool discard, PgUse use) {
  // A connection left inside a transaction or in a broken state must not
  // reach the next caller.
  bool keep = !discard && PQstatus(conn.get()) == CONNECTION_OK &&
              PQtransactionStatus(conn.get()) == PQTRANS_IDLE &&
              PQpipelineStatus(conn.get()) == PQ_PIPELINE_OFF;
  // Closed before taking the lock but still counted in open_, so no replacement is opened while
  // the old connection still occupies its server slot.
  if (!keep) conn.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (use == PgUse::Write) --writers_;
    if (keep) {
      // Appending under the lock keeps idle_ ordered by last use, which acquire and maintain()
      // both rely on.
      idle_.push_back(IdleConn{std::move(conn), created, Clock::now()});
    } else {
      --open_;
    }
  }
  // Readers and writers wait on one condition with different needs.
  available_.notify_all();
}

PgPool::Stats PgPool::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  // All figures are read under one lock so that they fit together; their order must follow the
  // fields of Stats.
  return Stats{open_, idle_.size(), peakOpen_, options_.maxConns, writers_};
}

}  // namespace orrery
