// A bounded pool of libpq connections, opened on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "store/db/pg/pg.h"

namespace orrery {

struct PgPoolOptions {
  size_t maxConns = 0;  // 0: max(4, processors)
  std::chrono::milliseconds maxLifetime = std::chrono::hours(1);
  std::chrono::milliseconds maxIdleTime = std::chrono::minutes(30);
  std::chrono::milliseconds healthCheckPeriod = std::chrono::minutes(1);
};

// The URL with any password replaced by "xxxxx" (URI user info, a password
// query parameter, or a password keyword).
std::string MaskURLPassword(std::string_view url);

class PgPool;

// One pooled connection, held by one caller. Move-only; going out of scope
// hands the connection back, or closes it when it is broken.
class PgLease {
 public:
  PgLease(PgLease&& other) noexcept;
  PgLease& operator=(PgLease&& other) noexcept;
  PgLease(const PgLease&) = delete;
  PgLease& operator=(const PgLease&) = delete;
  ~PgLease();

  // Runs one statement on this connection (see PgExec).
  Result<PgResult> Exec(const char* sql, std::initializer_list<PgParam> params = {});
  // Close the connection instead of handing it back (for example after a
  // failed ROLLBACK or when a session lock could not be released).
  void Discard() { discard_ = true; }
  PGconn* conn() const { return conn_.get(); }

 private:
  friend class PgPool;
  PgLease(PgPool* pool, PgConnPtr conn, std::chrono::steady_clock::time_point created);
  void release();

  PgPool* pool_;
  PgConnPtr conn_;
  std::chrono::steady_clock::time_point created_;
  bool discard_ = false;
};

// Thread-safe. Connections are opened when a caller needs one and none is
// idle, at most maxConns at once; callers wait while all are in use. A
// connection is replaced after maxLifetime of life or maxIdleTime unused; a
// background thread closes such idle ones every healthCheckPeriod. Leases
// must end before the pool is destroyed.
class PgPool {
 public:
  // Parses the URL; opens nothing. Error: "cannot parse `<masked url>`:
  // <reason>".
  static Result<std::unique_ptr<PgPool>> Create(std::string_view url, PgPoolOptions options = {});
  ~PgPool();

  // An idle connection, a new one, or the next one handed back. Connecting
  // gives up after connect_timeout (120 s unless the URL sets it). Error:
  // "failed to connect to `user=U database=D`: reason".
  Result<PgLease> Acquire();

  struct Stats {
    size_t open = 0;      // connections open or being opened
    size_t idle = 0;      // of which idle in the pool
    size_t peakOpen = 0;  // highest `open` seen
    size_t maxConns = 0;
  };
  Stats GetStats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct IdleConn {
    PgConnPtr conn;
    Clock::time_point created, lastUsed;
  };

  PgPool(std::vector<std::pair<std::string, std::string>> params, PgPoolOptions options);
  friend class PgLease;
  void giveBack(PgConnPtr conn, Clock::time_point created, bool discard);
  bool expired(const IdleConn& c, Clock::time_point now) const;
  void maintain();

  const std::vector<std::pair<std::string, std::string>> params_;
  const PgPoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable available_;
  std::condition_variable stopping_;
  std::vector<IdleConn> idle_;  // most recently used last
  size_t open_ = 0;
  size_t peakOpen_ = 0;
  bool stop_ = false;
  std::thread maintainer_;
};

}  // namespace orrery
