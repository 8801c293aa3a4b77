// Figures taken from the PostgreSQL the servers under test use: statement
// counts per phase and the point-select rate the database itself manages.
#pragma once

#include <string>
#include <vector>

namespace orrery::bench {

struct StatementCount {
  std::string query;
  long calls = 0;
  double ms = 0;  // execution time inside the database, all calls
};

// pg_stat_statements of one database (the extension must be loaded and
// created there). Without it every call is a no-op and Since() is empty.
class StatementStats {
 public:
  explicit StatementStats(std::string url);
  bool Available() const { return available_; }
  void Reset();
  // What ran in this database since Reset, most calls first; the
  // benchmark's own statistics queries left out.
  std::vector<StatementCount> Since();

 private:
  std::string url_;
  bool available_ = false;
};

// Transactions per second of "pgbench -S" (one primary-key SELECT each, the
// extended protocol as the servers use it) with `clients` clients for
// `seconds`. The database must have been set up with "pgbench -i". -1 and
// the reason in error when pgbench fails.
double PgbenchSelectRate(const std::string& url, int clients, double seconds, std::string& error);

}  // namespace orrery::bench
