#include "store/db/pg/pg.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace orrery {

const char* PgParam::Data() const {
  if (null_) return nullptr;
  return ref_ ? ref_->c_str() : owned_.c_str();
}

bool PgParam::HasNul() const {
  if (null_) return false;
  const std::string& s = ref_ ? *ref_ : owned_;
  return s.find('\0') != std::string::npos;
}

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

std::string_view PgResult::Text(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col),
          static_cast<size_t>(PQgetlength(res_.get(), row, col))};
}

int64_t PgResult::Int(int row, int col) const {
  std::string_view t = Text(row, col);
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

int64_t PgResult::RowsAffected() const {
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
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Wraps a finished statement, or turns its failure into our error text.
Result<PgResult> pgFinish(PGconn* conn, PGresult* res) {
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
  if (!result.sqlState_.empty() && !result.message_.empty()) {
    return Error::Plain(result.severity_ + ": " + result.message_ + " (SQLSTATE " +
                        result.sqlState_ + ")");
  }
  std::string msg = PgOneLine(PQerrorMessage(conn));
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
  return pgFinish(conn, PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0));
}

}  // namespace orrery
