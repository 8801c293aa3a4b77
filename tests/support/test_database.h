// A fresh, uniquely named PostgreSQL database for one test, on the cluster
// named by ORRERY_TEST_PG_URL (an admin URL, for example
// "postgres://postgres@127.0.0.1:5432/postgres?sslmode=disable"). Fixtures
// normally derive from PgTest (support/pg_test.h), which makes one per test
// and skips the test when the variable is unset.
//
// The database is dropped (connections to it forced closed) when the object
// is destroyed. Safe to use from several test processes at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery {

class TestDatabase {
 public:
  // Whether ORRERY_TEST_PG_URL is set (pg tests skip themselves otherwise).
  static bool Available();
  // The admin URL from ORRERY_TEST_PG_URL ("" when unset).
  static std::string AdminURL();
  // Creates the database. Fails when the variable is unset or the cluster
  // refuses.
  static Result<std::unique_ptr<TestDatabase>> Create();

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();

  // Connection URL of the new database: the admin URL with its database
  // name replaced.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // Runs one statement (no parameters) on the new database over a short-lived
  // connection and gives its rows as text (NULL as ""). Errors carry the
  // server's message.
  Result<std::vector<std::vector<std::string>>> Query(std::string_view sql) const;
  // Runs one statement on the cluster's admin database (for example
  // pg_terminate_backend calls).
  Result<std::vector<std::vector<std::string>>> AdminQuery(std::string_view sql) const;

 private:
  TestDatabase(std::string name, std::string url) : name_(std::move(name)), url_(std::move(url)) {}
  std::string name_;
  std::string url_;
};

// The URL with its database name replaced (URI form "postgres://.../db?..."
// or key=value form).
std::string ReplaceDatabaseInURL(std::string_view url, std::string_view database);

}  // namespace orrery
