/*
 * Runs parameterised statements over a libpq connection and turns their results or failures into
 * Result values. PgExec blocks until the server answers, while execUntil sends and waits without
 * blocking, asks for a cancel at the deadline and then allows a grace period. Both paths end in
 * pgFinish, which takes ownership of the result and builds the error text. For the timed calls,
 * PgWaitOutcome tells the caller whether a cancel was requested and whether the connection must be
 * given up.
 */
#include "store/db/pg/pg.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>

namespace orrery {

// The pointer is borrowed from the parameter or the string it refers to, so both must outlive the
// call that sends it. A null pointer is how libpq is told SQL NULL.
const char* PgParam::Data() const {
  if (null_) return nullptr;
  return ref_ ? ref_->c_str() : owned_.c_str();
}

bool PgParam::HasNul() const {
  if (null_) return false;
  const std::string& s = ref_ ? *ref_ : owned_;
  return s.find('\0') != std::string::npos;
}

// Builds a PostgreSQL array literal. Quoting each element keeps commas, braces, empty strings and
// the word NULL as plain text; the elements a and b"c become {"a","b\"c"}.
std::string PgTextArray(const std::vector<std::string>& elements) {
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : elements[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

PgResult::PgResult(PgResultPtr res) : res_(std::move(res)) {}

int PgResult::Rows() const { return res_ ? PQntuples(res_.get()) : 0; }

bool PgResult::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

// The view points into the result and is valid only while that lives. SQL NULL also reads as empty
// text, so IsNull is needed to tell them apart.
std::string_view PgResult::Text(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col),
          static_cast<size_t>(PQgetlength(res_.get(), row, col))};
}

// Never throws: empty, non-numeric or out-of-range text leaves 0, and parsing stops at the first
// non-digit, so "12ab" gives 12.
int64_t PgResult::Int(int row, int col) const {
  std::string_view t = Text(row, col);
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

int64_t PgResult::RowsAffected() const {
  // libpq gives an empty string for commands that carry no row count, which then parses as 0.
  const char* n = res_ ? PQcmdTuples(res_.get()) : "";
  int64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::string PgOneLine(std::string_view message) {
  std::string out;
  bool blank = false;
  for (char c : message) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once a later character arrives, so leading and trailing
    // blanks vanish: "a \n b\n" becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Wraps a finished statement, or turns its failure into our error text.
Result<PgResult> pgFinish(PGconn* conn, PGresult* res) {
  // Ownership is taken before anything else, so the failure paths free the result too.
  PgResult result(PgResultPtr(res, &PQclear));
  ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return result;

  auto field = [&](int code) -> std::string {
    const char* v = res ? PQresultErrorField(res, code) : nullptr;
    return v ? v : "";
  };
  result.severity_ = field(PG_DIAG_SEVERITY);
  result.message_ = field(PG_DIAG_MESSAGE_PRIMARY);
  result.sqlState_ = field(PG_DIAG_SQLSTATE);
  // Errors sent by the server carry both fields. Failures raised inside libpq, such as a lost
  // connection, lack the SQLSTATE and fall back to the connection's own message.
  if (!result.sqlState_.empty() && !result.message_.empty()) {
    return Error::Plain(result.severity_ + ": " + result.message_ + " (SQLSTATE " +
                        result.sqlState_ + ")");
  }
  std::string msg = PgOneLine(PQerrorMessage(conn));
  // Reached when libpq recorded no error, for example after an empty query, whose status is
  // neither of the two accepted above.
  if (msg.empty()) msg = "unexpected result status " + std::string(PQresStatus(st));
  return Error::Plain(msg);
}

namespace {

// Text-format parameters end at the first NUL; sending the rest cut off
// would silently change what the statement means.
Error nulInParameter() { return Error::Plain("invalid byte sequence for encoding \"UTF8\": 0x00"); }

}  // namespace

Result<PgResult> PgExec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgParam& p : params) {
    if (p.HasNul()) return nulInParameter();
    values.push_back(p.Data());
  }
  // No parameter types are passed, so the server infers them; the final 0 asks for text results,
  // which Int and Text rely on.
  return pgFinish(conn, PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0));
}

namespace {

// Waits until the socket is readable: 1, or 0 at `until`, or -1 on failure.
int waitReadable(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    // The cast above rounds down, so one millisecond is added to keep poll from waking just short
    // of the deadline. Longer waits are cut into 60-second slices, which also keeps the value
    // within int.
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// PQcancel connects to the server afresh and blocks while doing so; a server
// that has gone away must not hold the caller past its grace.
void sendCancel(PGconn* conn) {
  // The cancel object holds its own copy of the connection details, so the detached thread never
  // touches `conn`, which may be closed meanwhile. The thread frees the object.
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  std::thread([cancel] {
    char err[256];
    PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
  }).detach();
}

}  // namespace

namespace {

// Works in three stages: queue the statement, flush it to the socket, then collect results.
// `outcome.broken` means the connection can't be reused; `outcome.cancelled` means a cancel was
// requested, not that it took effect.
Result<PgResult> execUntil(PGconn* conn, const char* sql, std::initializer_list<PgParam> params,
                           const PgRowSink* sink, std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds grace, PgWaitOutcome& outcome) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgParam& p : params) {
    if (p.HasNul()) return nulInParameter();
    values.push_back(p.Data());
  }
  auto clientError = [&]() {
    outcome.broken = true;
    return Error::Plain(PgOneLine(PQerrorMessage(conn)));
  };
  // Sent without blocking, so that a server that stops reading cannot hold
  // us past the deadline either.
  if (PQsetnonblocking(conn, 1) != 0) return clientError();
  // Puts the connection back into blocking mode on every return below, as PgExec expects of it.
  struct Blocking {
    PGconn* conn;
    ~Blocking() { PQsetnonblocking(conn, 0); }
  } restore{conn};
  if (PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) != 1) {
    return clientError();
  }
  // libpq accepts this only right after the send, before any result is fetched.
  if (sink != nullptr && PQsetSingleRowMode(conn) != 1) return clientError();
  // PQflush returns 0 when everything is sent, 1 when data remains and -1 on failure.
  for (int left; (left = PQflush(conn)) != 0;) {
    if (left < 0) return clientError();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (ms.count() <= 0) {
      // Half a message is never run: the outcome is known, the connection lost.
      outcome.broken = true;
      return Error::Status(503, "database statement not sent by the request deadline");
    }
    pollfd p{PQsocket(conn), POLLOUT | POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(ms.count() + 1, 60'000)));
    if (n < 0 && errno != EINTR) return clientError();
    // The server may answer (an error) before taking all of it.
    if (n > 0 && (p.revents & POLLIN) && PQconsumeInput(conn) != 1) return clientError();
  }
  // Starts as the deadline and is moved once, when the cancel goes out. With a grace of 2 s, a
  // cancel sent at 10 s gives up at 12 s.
  auto until = deadline;
  PGresult* first = nullptr;
  for (;;) {
    while (PQisBusy(conn)) {
      int ready = waitReadable(PQsocket(conn), until);
      if (ready < 0) {
        PQclear(first);
        return clientError();
      }
      if (ready == 0) {
        if (outcome.cancelled) {
          // The server did not confirm in time: nothing more is known.
          PQclear(first);
          outcome.broken = true;
          return Error::Plain("no answer from the database after cancelling the statement");
        }
        outcome.cancelled = true;
        sendCancel(conn);
        until = std::chrono::steady_clock::now() + grace;
        // Waiting goes on because the server still owes an answer: usually a cancellation error,
        // but a normal result if the statement finished first.
        continue;
      }
      if (PQconsumeInput(conn) != 1) {
        PQclear(first);
        return clientError();
      }
    }
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    // In single-row mode each row arrives as its own result and goes straight to the sink. The
    // closing result has no rows and is kept as `first`.
    if (sink != nullptr && PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
      (*sink)(PgResult(PgResultPtr(res, &PQclear)));
      continue;
    }
    // Results are read until null even though just the first is kept, since libpq refuses a new
    // statement until the previous one is drained.
    if (first == nullptr) {
      first = res;
    } else {
      PQclear(res);
    }
  }
  if (PQstatus(conn) != CONNECTION_OK) outcome.broken = true;
  return pgFinish(conn, first);
}

}  // namespace

Result<PgResult> PgExecUntil(PGconn* conn, const char* sql, std::initializer_list<PgParam> params,
                             std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds grace, PgWaitOutcome& outcome) {
  return execUntil(conn, sql, params, nullptr, deadline, grace, outcome);
}

// The returned result carries the final status and no rows. An error can follow rows already
// handed to the sink, so the caller must treat those as provisional until this succeeds.
Result<PgResult> PgExecRowsUntil(PGconn* conn, const char* sql,
                                 std::initializer_list<PgParam> params, const PgRowSink& sink,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::chrono::milliseconds grace, PgWaitOutcome& outcome) {
  return execUntil(conn, sql, params, &sink, deadline, grace, outcome);
}

}  // namespace orrery
