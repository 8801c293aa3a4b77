/*
 * Creates, queries and drops throwaway databases through libpq. Create issues its statement over
 * the admin URL and returns an object holding the new name and a URL that points to it; Query uses
 * that URL, while AdminQuery and the destructor go back to the admin one. Every statement opens
 * and closes its own connection, so session state such as SET or temporary tables does not carry
 * over between calls.
 */
#include "support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

namespace orrery {
namespace {

Result<std::vector<std::vector<std::string>>> runOnce(const std::string& url,
                                                      std::string_view sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is needed even
    // after a failed connect.
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    return Error::Plain("connect: " + msg);
  }
  // Without this, libpq prints server notices to standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  std::string text(sql);
  PGresult* res = PQexec(conn, text.c_str());
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    return Error::Plain(msg);
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(res); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(res); ++j) {
      row.emplace_back(PQgetvalue(res, i, j), static_cast<size_t>(PQgetlength(res, i, j)));
    }
    rows.push_back(std::move(row));
  }
  PQclear(res);
  PQfinish(conn);
  return rows;
}

}  // namespace

bool TestDatabase::Available() { return !AdminURL().empty(); }

std::string TestDatabase::AdminURL() {
  const char* v = std::getenv("ORRERY_TEST_PG_URL");
  return v ? v : "";
}

std::string ReplaceDatabaseInURL(std::string_view url, std::string_view database) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // key=value form: a later keyword wins.
    return std::string(url) + " dbname=" + std::string(database);
  }
  // Starting after "://" keeps its slashes from being taken for the start of the path.
  size_t authorityEnd = url.find_first_of("/?", scheme + 3);
  if (authorityEnd == std::string_view::npos) {
    return std::string(url) + "/" + std::string(database);
  }
  if (url[authorityEnd] == '?') {
    return std::string(url.substr(0, authorityEnd)) + "/" + std::string(database) +
           std::string(url.substr(authorityEnd));
  }
  size_t pathEnd = url.find('?', authorityEnd);
  std::string out(url.substr(0, authorityEnd + 1));
  out += database;
  if (pathEnd != std::string_view::npos) out += url.substr(pathEnd);
  return out;
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  std::string admin = AdminURL();
  if (admin.empty()) return Error::Plain("ORRERY_TEST_PG_URL is not set");
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates parallel test processes and the counter separates calls within one.
  // The name has only lowercase letters, digits and underscores, so it can stand unquoted in SQL.
  std::string name = "orrery_test_" + std::to_string(getpid()) + "_" +
                     std::to_string(counter++) + "_" + std::to_string(rd() % 1000000);
  auto r = runOnce(admin, "CREATE DATABASE " + name);
  if (!r) return r.error().Wrap("create test database");
  return std::unique_ptr<TestDatabase>(new TestDatabase(name, ReplaceDatabaseInURL(admin, name)));
}

// The drop runs over the admin URL because PostgreSQL refuses to drop the database a session is
// connected to.
TestDatabase::~TestDatabase() {
  // Ignoring errors on purpose: a leftover database only costs disk space.
  (void)runOnce(AdminURL(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

Result<std::vector<std::vector<std::string>>> TestDatabase::Query(std::string_view sql) const {
  return runOnce(url_, sql);
}

Result<std::vector<std::vector<std::string>>> TestDatabase::AdminQuery(
    std::string_view sql) const {
  return runOnce(AdminURL(), sql);
}

}  // namespace orrery
