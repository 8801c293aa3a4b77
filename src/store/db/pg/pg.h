// Thin owners for libpq handles and statement execution. Statements are fixed
// texts with $n parameters, sent in text format.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery {

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One statement parameter in text form. A std::string argument is referred
// to, not copied, so it must outlive the call (temporaries in the call's
// argument list do).
class PgParam {
 public:
  PgParam(const std::string& text) : ref_(&text) {}
  PgParam(std::string_view text) : owned_(text) {}
  PgParam(const char* text) : owned_(text) {}
  PgParam(int64_t number) : owned_(std::to_string(number)) {}
  PgParam(std::nullptr_t) : null_(true) {}

  // Null for SQL NULL.
  const char* Data() const;
  bool HasNul() const;

 private:
  const std::string* ref_ = nullptr;
  std::string owned_;
  bool null_ = false;
};

// A text[] literal holding the given elements, for "= ANY($n::text[])".
std::string PgTextArray(const std::vector<std::string>& elements);

// A finished statement. A failed one keeps the server's severity, primary
// message and SQLSTATE (all empty for client-side failures).
class PgResult {
 public:
  PgResult() : res_(nullptr, &PQclear) {}
  explicit PgResult(PgResultPtr res);

  int Rows() const;
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  // The column as a decimal integer; 0 when it is not one.
  int64_t Int(int row, int col) const;
  // The count at the end of the completion report ("DELETE 1" -> 1).
  int64_t RowsAffected() const;

  const std::string& severity() const { return severity_; }
  const std::string& message() const { return message_; }
  const std::string& sqlState() const { return sqlState_; }

 private:
  PgResultPtr res_;
  std::string severity_, message_, sqlState_;
  friend Result<PgResult> pgFinish(PGconn* conn, PGresult* res);
};

// Runs one statement. A server error reads "SEVERITY: message (SQLSTATE
// xxxxx)"; a client-side failure (lost connection) reads libpq's message.
Result<PgResult> PgExec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params = {});

// How a bounded statement ended.
struct PgWaitOutcome {
  bool cancelled = false;  // a cancel was sent at the deadline
  bool broken = false;     // the connection is unusable afterwards
};

// PgExec that waits for the result only until the deadline: then the
// statement is cancelled and the answer awaited for grace more; when that
// passes too, the connection is left broken.
Result<PgResult> PgExecUntil(PGconn* conn, const char* sql, std::initializer_list<PgParam> params,
                             std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds grace, PgWaitOutcome& outcome);

// Takes the rows of a statement one at a time, as they arrive.
using PgRowSink = std::function<void(PgResult&& row)>;

// PgExecUntil in libpq's single-row mode: each row goes to sink as soon as
// it has arrived (a result of one row), and the statement's own result
// comes back, holding no rows. Rows handed over before a failure were
// real, but the statement as a whole failed.
Result<PgResult> PgExecRowsUntil(PGconn* conn, const char* sql,
                                 std::initializer_list<PgParam> params, const PgRowSink& sink,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::chrono::milliseconds grace, PgWaitOutcome& outcome);

// libpq's multi-line message as one line: white space runs become one blank.
std::string PgOneLine(std::string_view message);

}  // namespace orrery
