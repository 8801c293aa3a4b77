// A bounded pool of libpq connections, opened on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/db/pg/pg.h"

namespace orrery {

struct PgPoolOptions {
  size_t maxConns = 0;  // 0: max(4, processors)
  std::chrono::milliseconds maxLifetime = std::chrono::hours(1);
  std::chrono::milliseconds maxIdleTime = std::chrono::minutes(1);
  // Idle connections kept open past maxIdleTime, so that a quiet instance
  // answers its next request without connecting first.
  size_t minIdle = 2;
  std::chrono::milliseconds healthCheckPeriod = std::chrono::seconds(15);
  // How long a caller waits for a connection while all are in use.
  std::chrono::milliseconds acquireTimeout = std::chrono::seconds(5);
  // After the server refused a connection for lack of slots, the pool stops
  // opening new ones for this long and callers wait for pooled ones.
  std::chrono::milliseconds slotsBackoff = std::chrono::seconds(10);
  // How long a cancelled statement may take to end before its connection is
  // given up: well inside the time the front leaves for writing the answer.
  std::chrono::milliseconds cancelGrace = std::chrono::seconds(1);
};

// Writes may hold only part of the pool: when commits stall (a synchronous
// standby gone) reads still find connections.
enum class PgUse { Read, Write };

// SQLSTATE of a server out of connection slots.
inline constexpr std::string_view kTooManyConnections = "53300";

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

  // Runs one statement on this connection (see PgExec). With a deadline, a
  // statement still running then is cancelled: the answer is a 503 error,
  // and the connection is kept only if the server confirmed the cancel in
  // time. A cancelled write gives that error even if the server finished it.
  Result<PgResult> Exec(const char* sql, std::initializer_list<PgParam> params = {});
  // Exec for a read whose rows are taken one at a time as they arrive (see
  // PgExecRowsUntil), under the same deadline.
  Result<PgResult> ExecRows(const char* sql, std::initializer_list<PgParam> params,
                            const PgRowSink& sink);
  // Close the connection instead of handing it back (for example after a
  // failed ROLLBACK or when a session lock could not be released).
  void Discard() { discard_ = true; }
  PGconn* conn() const { return conn_.get(); }
  // A statement of this lease was cancelled at the deadline; for a write its
  // outcome is unknown.
  bool cancelled() const { return cancelled_; }

 private:
  friend class PgPool;
  PgLease(PgPool* pool, PgConnPtr conn, std::chrono::steady_clock::time_point created,
          PgUse use, std::optional<std::chrono::steady_clock::time_point> deadline);
  void release();
  Result<PgResult> execUntil(const char* sql, std::initializer_list<PgParam> params,
                             const PgRowSink* sink);

  PgPool* pool_;
  PgConnPtr conn_;
  std::chrono::steady_clock::time_point created_;
  PgUse use_ = PgUse::Read;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool discard_ = false;
  bool cancelled_ = false;
};


// Thread-safe. Connections are opened when a caller needs one and none is
// idle, at most maxConns at once; callers wait while all are in use, for at
// most acquireTimeout. Writes leave at least a quarter of the pool (at least
// one connection, when there are two or more) to reads. A connection is replaced
// after maxLifetime of life; one unused for maxIdleTime is closed unless
// it is one of the last minIdle. A background thread does both every
// healthCheckPeriod. Leases must end before the pool is destroyed.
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
  // The same within the context's deadline and acquireTimeout; past either
  // the error is a 503. The lease's statements are bounded by the deadline.
  Result<PgLease> Acquire(const RequestContext& ctx, PgUse use = PgUse::Read);

  struct Stats {
    size_t open = 0;      // connections open or being opened
    size_t idle = 0;      // of which idle in the pool
    size_t peakOpen = 0;  // highest `open` seen
    size_t maxConns = 0;
    size_t writers = 0;   // leases for writes held now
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
  Result<PgLease> acquire(PgUse use, std::optional<Clock::time_point> deadline, bool bounded);
  // Opens one connection; slotsRefused is set when the server had no slot.
  Result<PgConnPtr> connect(std::optional<Clock::time_point> deadline, bool& slotsRefused);
  void giveBack(PgConnPtr conn, Clock::time_point created, bool discard, PgUse use);
  bool tooOld(const IdleConn& c, Clock::time_point now) const;
  void maintain();
  size_t writerLimit() const;

  const std::vector<std::pair<std::string, std::string>> params_;
  const PgPoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable available_;
  std::condition_variable stopping_;
  std::vector<IdleConn> idle_;  // most recently used last
  size_t open_ = 0;
  size_t peakOpen_ = 0;
  size_t writers_ = 0;
  Clock::time_point noGrowthUntil_{};
  bool slotsLogged_ = false;  // once per shortage, until a connect succeeds
  bool stop_ = false;
  std::thread maintainer_;
};

}  // namespace orrery
