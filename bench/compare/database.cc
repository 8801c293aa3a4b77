/*
 * Measures the database's side of a benchmark: statement statistics read through libpq, and a
 * reference rate from a pgbench child process. The statistics object probes pg_stat_statements
 * once on construction and keeps the outcome, which its later calls check first. Each call opens
 * and closes its own connection, so no session stays open between calls. Reset() before a phase
 * and Since() after it bracket that phase's counts.
 */
#include "database.h"

#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

extern char** environ;

namespace orrery::bench {
namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Res = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Gives null unless the login succeeded. PQconnectdb can hand back an object for a failed login
// too, and c frees that one on return.
Conn connect(const std::string& url) {
  Conn c(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) return Conn(nullptr, &PQfinish);
  return c;
}

}  // namespace

StatementStats::StatementStats(std::string url) : url_(std::move(url)) {
  if (url_.empty()) return;
  Conn c = connect(url_);
  if (!c) return;
  // The count is not used; what matters is whether the view can be read at all.
  Res r(PQexec(c.get(), "SELECT count(*) FROM pg_stat_statements"), &PQclear);
  available_ = PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

void StatementStats::Reset() {
  if (!available_) return;
  Conn c = connect(url_);
  if (!c) return;
  // Without arguments this discards the statistics of all databases on the server, not just this
  // one.
  Res r(PQexec(c.get(), "SELECT pg_stat_statements_reset()"), &PQclear);
}

std::vector<StatementCount> StatementStats::Since() {
  std::vector<StatementCount> out;
  if (!available_) return out;
  Conn c = connect(url_);
  if (!c) return out;
  Res r(PQexec(c.get(),
               "SELECT query, calls, total_exec_time FROM pg_stat_statements "
               "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
               "AND query NOT LIKE '%pg_stat_statements%' ORDER BY calls DESC, query"),
        &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out.push_back({PQgetvalue(r.get(), i, 0), std::atol(PQgetvalue(r.get(), i, 1)),
                   std::atof(PQgetvalue(r.get(), i, 2))});
  }
  return out;
}

double PgbenchSelectRate(const std::string& url, int clients, double seconds, std::string& error) {
  int out[2];
  if (pipe(out) != 0) {
    error = "pipe failed";
    return -1;
  }
  const std::string c = std::to_string(clients);
  // Whole seconds, at least one: 2.5 becomes 3 and 0.2 becomes 1.
  const std::string t = std::to_string(std::max(1, static_cast<int>(seconds + 0.5)));
  std::vector<std::string> args{"pgbench", "-n", "-S", "-M", "extended", "-c", c, "-j", c, "-T", t, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "pgbench", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, the read loop below would never see end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    error = "cannot run pgbench";
    return -1;
  }
  std::string text;
  char buf[4096];
  // Read to the end before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = text.find("tps = ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    error = "pgbench: " + text.substr(0, 300);
    return -1;
  }
  return std::atof(text.c_str() + at + 6);
}

}  // namespace orrery::bench
