// The pool against a real server: bound, reuse, broken connections, error
// texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/db/pg/pool.h"
#include "support/pg_test.h"

namespace orrery {
namespace {

// Each test builds its own pool with the limits it needs, so the counters it reads from GetStats
// start with that pool. Server-side facts come through db_->AdminQuery, which does not take a
// lease from the pool under test.
class PoolTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (!Ready()) return;
  }

  // The caller owns the pool. Success here says nothing about the server being reachable: Create
  // also succeeds for a database that does not exist, and the failure shows up in Acquire.
  std::unique_ptr<PgPool> makePool(PgPoolOptions options = {}) {
    auto pool = PgPool::Create(db_->url(), options);
    EXPECT_TRUE(pool) << pool.error().Message();
    return std::move(pool).value();
  }

  // Server-side count of sessions on the test database.
  int serverSessions() {
    // A failed query gives -1, a count no session total can have, so the polling loops below that
    // wait for 0 or 1 cannot take a failure for their target.
    auto rows = db_->AdminQuery("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                db_->name() + "'");
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? std::stoi((*rows)[0][0]) : -1;
  }

};

TEST_F(PoolTest, ServerErrorText) {
  auto pool = makePool();
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease) << lease.error().Message();
  auto r = lease->Exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  // The text is the severity, the server's primary message and the SQLSTATE in brackets; 42P01 is
  // PostgreSQL's code for an undefined table.
  EXPECT_EQ(r.error().Message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // The connection is still good after a statement error.
  auto ok = lease->Exec("SELECT $1::int + 1", {int64_t{41}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Int(0, 0), 42);
  // The explicit length 3 keeps the zero byte inside the string. PostgreSQL text cannot hold one,
  // so the call has to fail rather than send a value cut short to "a".
  EXPECT_FALSE(lease->Exec("SELECT $1", {std::string("a\0b", 3)}));
}

TEST_F(PoolTest, WrongDatabaseIsAConnectionFailure) {
  auto pool = PgPool::Create(ReplaceDatabaseInURL(db_->url(), "no_such_db"));
  // Creating the pool does not connect, so a wrong database name only surfaces on the first
  // Acquire.
  ASSERT_TRUE(pool);
  auto lease = (*pool)->Acquire();
  ASSERT_FALSE(lease);
  // The message carries the database the pool tried to reach, followed by the server's own reason,
  // which the next check looks for.
  EXPECT_NE(lease.error().Message().find("database=no_such_db`: "), std::string::npos)
      << lease.error().Message();
  EXPECT_NE(lease.error().Message().find("does not exist"), std::string::npos);
}

TEST_F(PoolTest, ConcurrentCallersNeverExceedTheBound) {
  PgPoolOptions options;
  options.maxConns = 3;
  auto pool = makePool(options);
  std::atomic<int> failures{0};
  std::atomic<int> maxSeen{0};
  std::vector<std::thread> threads;
  // Twelve threads with five rounds each make 60 acquisitions compete for three connections, so
  // callers have to wait for one another.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto lease = pool->Acquire();
        // Failures are counted and checked after the join, since a fatal assertion inside the
        // lambda would only leave the lambda and not the test.
        if (!lease) {
          ++failures;
          continue;
        }
        // The server does the counting, independently of the pool's own numbers. The asking
        // session is included, and the backend_type condition leaves out workers such as
        // autovacuum that may be on the same database.
        auto r = lease->Exec("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                             "current_database() AND backend_type = 'client backend'");
        if (!r) {
          ++failures;
          continue;
        }
        int n = static_cast<int>(r->Int(0, 0));
        int prev = maxSeen.load();
        // Raises the maximum without a lock. A failed exchange reloads prev: with n = 3 and prev =
        // 1, if another thread stores 2 first, prev becomes 2 and the exchange is tried again. The
        // loop ends as soon as the stored value is at least n.
        while (n > prev && !maxSeen.compare_exchange_weak(prev, n)) {
        }
        // The lease is still held during the sleep, which makes the threads overlap and pushes the
        // pool up to its bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(maxSeen, 3);
  // Exactly 3 shows that the pool did grow to its bound; a pool that used a single connection
  // would also pass the check above. Idle 3 shows that all of them came back and were kept.
  EXPECT_EQ(pool->GetStats().peakOpen, 3u);
  EXPECT_EQ(pool->GetStats().idle, 3u);
}

TEST_F(PoolTest, TerminatedConnectionsAreNotHandedOutAgain) {
  PgPoolOptions options;
  options.maxConns = 4;
  auto pool = makePool(options);
  {
    // Open four connections and hand them all back idle.
    std::vector<PgLease> leases;
    // The leases are kept in the vector until four exist. Dropping each one at once would let the
    // next Acquire reuse the same connection, and only one would ever be opened.
    for (int i = 0; i < 4; ++i) {
      auto lease = pool->Acquire();
      ASSERT_TRUE(lease) << lease.error().Message();
      leases.push_back(std::move(lease).value());
    }
  }
  ASSERT_EQ(pool->GetStats().idle, 4u);
  auto killed = db_->AdminQuery(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_->name() +
      "' AND pid <> pg_backend_pid()");
  ASSERT_TRUE(killed) << killed.error().Message();
  // One row comes back for each session signalled, so this confirms that the four pooled sessions
  // were the ones hit.
  ASSERT_EQ(killed->size(), 4u);
  // pg_terminate_backend only sends a signal; the pause gives the backends time to exit and close
  // their sockets.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  int failed = 0;
  for (int i = 0; i < 8; ++i) {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease) << lease.error().Message();
    if (!lease->Exec("SELECT 1")) ++failed;
  }
  // With four dead connections idle, a pool that handed them out blindly would fail four of the
  // eight rounds. One failure is tolerated, but after it the other dead connections must not reach
  // a caller.
  EXPECT_LE(failed, 1);
  EXPECT_LE(pool->GetStats().open, 4u);
}

TEST_F(PoolTest, ConnectionLostMidStatementIsDiscarded) {
  PgPoolOptions options;
  // With room for one connection, a broken one that still counted as open would leave the last
  // Acquire nothing to get.
  options.maxConns = 1;
  auto pool = makePool(options);
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease);
    auto pid = lease->Exec("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid);
    // The kill has to come from another thread because this one blocks in pg_sleep. The 300 ms
    // delay lets that statement start first.
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)db_->AdminQuery("SELECT pg_terminate_backend(" + std::string(pid->Text(0, 0)) + ")");
    });
    auto r = lease->Exec("SELECT pg_sleep(10)");
    // Joined before the assertion: a fatal assertion returns from the test, and destroying a
    // thread that is still joinable ends the process.
    killer.join();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Message().empty());
  }
  // Handing the lease back must drop the broken connection and free its place, not put it among
  // the idle ones.
  EXPECT_EQ(pool->GetStats().open, 0u);
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(lease->Exec("SELECT 1"));
}

TEST_F(PoolTest, OldAndIdleConnectionsAreReplaced) {
  PgPoolOptions options;
  options.maxConns = 2;
  options.maxLifetime = std::chrono::milliseconds(300);
  // One hour rules out idleness as the cause, so only the 300 ms lifetime can close the connection
  // here.
  options.maxIdleTime = std::chrono::hours(1);
  options.healthCheckPeriod = std::chrono::milliseconds(100);
  auto pool = makePool(options);
  std::string firstPid;
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease);
    // The pid is copied into a string within this statement, because the result it is read from is
    // a temporary that ends with it.
    firstPid = lease->Exec("SELECT pg_backend_pid()")->Text(0, 0);
  }
  EXPECT_EQ(pool->GetStats().idle, 1u);
  // The lifetime runs out after about 300 ms, which leaves time for several 100 ms checks before
  // the pool is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The background check closed it without anyone asking.
  EXPECT_EQ(pool->GetStats().open, 0u);
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease);
  EXPECT_NE(std::string(lease->Exec("SELECT pg_backend_pid()")->Text(0, 0)), firstPid);
}

TEST_F(PoolTest, TransactionLeftOpenIsNotReused) {
  auto pool = makePool();
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->Exec("BEGIN"));
  }
  // A connection inside a transaction would carry its state to the next caller, so the pool closes
  // it when the lease ends.
  EXPECT_EQ(pool->GetStats().open, 0u);
  int sessions = -1;
  // The server process may outlive the client's close for a moment, so the count is polled for up
  // to 50 times 50 ms, about 2.5 s. Starting from -1 makes the first query happen.
  for (int i = 0; i < 50 && sessions != 0; ++i) {
    sessions = serverSessions();
    if (sessions != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sessions, 0);
}

// The deadline is a fixed point in time taken when this is called, so anything done before the
// context is used already eats into it.
RequestContext dueIn(std::chrono::milliseconds ms) {
  RequestContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + ms;
  return ctx;
}

// Gives 0 for an error without a status, which lets tests tell a 503 for running out of time from
// a plain server or connection error.
int statusOf(const Error& e) {
  const StatusError* s = e.FindStatus();
  return s ? s->code : 0;
}

TEST_F(PoolTest, WaitingForAConnectionIsBounded) {
  using namespace std::chrono_literals;
  PgPoolOptions options;
  options.maxConns = 1;
  options.acquireTimeout = 300ms;
  auto pool = makePool(options);
  auto held = pool->Acquire();
  ASSERT_TRUE(held);
  // The pool's own bound, and a request deadline that comes first.
  for (auto [ctx, most] : {std::pair{RequestContext{}, 2000ms}, std::pair{dueIn(100ms), 250ms}}) {
    auto start = std::chrono::steady_clock::now();
    auto lease = pool->Acquire(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(lease);
    EXPECT_EQ(statusOf(lease.error()), 503) << lease.error().Message();
    EXPECT_LT(took, most);
  }
  // A connection handed back in time is taken.
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    // Assigning an error destroys the lease inside held, and that hands the connection back. It
    // happens after 100 ms, inside the 300 ms the waiting Acquire allows.
    held = Error::Plain("given back");
  });
  auto lease = pool->Acquire(RequestContext{});
  giver.join();
  EXPECT_TRUE(lease) << lease.error().Message();
}

// Rows one at a time, as they arrive; a failure after some of them still
// fails the statement, and a deadline holds as for a whole result.
TEST_F(PoolTest, RowsTakenAsTheyArrive) {
  using namespace std::chrono_literals;
  auto pool = makePool();
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "with a deadline" : "without");
    // Both passes must give the same rows and error texts; the 5 s deadline is there to be carried
    // along, not to run out.
    auto lease = bounded ? pool->Acquire(dueIn(5s)) : pool->Acquire();
    ASSERT_TRUE(lease) << lease.error().Message();
    std::vector<std::string> rows;
    const PgRowSink sink = [&](PgResult&& row) {
      EXPECT_EQ(row.Rows(), 1);
      rows.emplace_back(row.Text(0, 0));
    };
    auto all = lease->ExecRows("SELECT i::text FROM generate_series(1, $1::integer) i", {int64_t{3}}, sink);
    ASSERT_TRUE(all) << all.error().Message();
    // The rows went to the sink one by one, so the final result reports success but holds none.
    EXPECT_EQ(all->Rows(), 0);
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3"}));

    rows.clear();
    // The integer divisions give 10 / 2 = 5 and 10 / 1 = 10, then i = 3 divides by zero. The sink
    // has already taken two rows by then, so a caller must not treat rows received as proof of
    // success.
    auto failed = lease->ExecRows("SELECT (10 / (3 - i))::text FROM generate_series(1, 5) i", {}, sink);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "ERROR: division by zero (SQLSTATE 22012)");
    EXPECT_EQ(rows, (std::vector<std::string>{"5", "10"}));
    // The connection serves the next statement.
    auto next = lease->Exec("SELECT 1");
    ASSERT_TRUE(next) << next.error().Message();
  }
  auto lease = pool->Acquire(dueIn(300ms));
  ASSERT_TRUE(lease);
  const auto start = std::chrono::steady_clock::now();
  // The second branch sleeps for 20 s, so only the 300 ms deadline can end the statement within
  // the 3 s allowed.
  auto slow = lease->ExecRows("SELECT 1 UNION ALL SELECT 2 FROM pg_sleep(20)", {}, [](PgResult&&) {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(statusOf(slow.error()), 503) << slow.error().Message();
}

TEST_F(PoolTest, StatementPastTheDeadlineIsCancelledAndTheConnectionKept) {
  using namespace std::chrono_literals;
  PgPoolOptions options;
  // With a single connection, the pid comparison at the end shows whether it survived the
  // cancelled statement.
  options.maxConns = 1;
  auto pool = makePool(options);
  std::string pid;
  {
    auto lease = pool->Acquire(dueIn(300ms));
    ASSERT_TRUE(lease);
    pid = lease->Exec("SELECT pg_backend_pid()")->Text(0, 0);
    auto start = std::chrono::steady_clock::now();
    auto r = lease->Exec("SELECT pg_sleep(20)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(statusOf(r.error()), 503) << r.error().Message();
    EXPECT_TRUE(lease->cancelled());
    // Past the deadline nothing more is sent.
    auto late = lease->Exec("SELECT 1");
    ASSERT_FALSE(late);
    EXPECT_EQ(statusOf(late.error()), 503);
  }
  // Cancelling stops the statement but not the session, so the connection returns to the idle set
  // instead of being closed.
  EXPECT_EQ(pool->GetStats().idle, 1u);
  auto again = pool->Acquire(dueIn(5s));
  ASSERT_TRUE(again);
  auto r = again->Exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(r->Text(0, 0)), pid);
  // The cancelled mark belongs to one lease and must not follow the connection to its next user.
  EXPECT_FALSE(again->cancelled());
}

TEST_F(PoolTest, WritesLeaveConnectionsForReads) {
  using namespace std::chrono_literals;
  PgPoolOptions options;
  options.maxConns = 4;
  options.acquireTimeout = 200ms;
  auto pool = makePool(options);
  std::vector<PgLease> writers;
  for (int i = 0; i < 3; ++i) {
    auto w = pool->Acquire(RequestContext{}, PgUse::Write);
    ASSERT_TRUE(w) << w.error().Message();
    writers.push_back(std::move(w).value());
  }
  // Three of four connections are with writers. The fourth write is refused although the pool
  // could still open one, which keeps a place for reads.
  auto fourth = pool->Acquire(RequestContext{}, PgUse::Write);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(statusOf(fourth.error()), 503);
  auto reader = pool->Acquire(RequestContext{});
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_TRUE(reader->Exec("SELECT 1"));
  EXPECT_EQ(pool->GetStats().writers, 3u);
  // Destroying one writer's lease lowers the writer count from 3 to 2, so another write fits even
  // while the reader keeps its connection.
  writers.pop_back();
  EXPECT_TRUE(pool->Acquire(RequestContext{}, PgUse::Write));
}

TEST_F(PoolTest, ServerOutOfSlotsMakesCallersWaitForPooledConnections) {
  using namespace std::chrono_literals;
  const std::string role = db_->name() + "_few";
  ASSERT_TRUE(db_->AdminQuery("CREATE ROLE \"" + role + "\" LOGIN CONNECTION LIMIT 2"));
  std::string url = db_->url();
  size_t at = url.find('@');
  // Keeps the scheme, puts the role in place of the user and password, and keeps the rest from the
  // at sign on. The URL must have a user part, or find returns npos and substr throws.
  url = url.substr(0, url.find("://") + 3) + role + url.substr(at);
  PgPoolOptions options;
  // Six is above the role's limit of two, so the server refuses before the pool reaches its own
  // bound.
  options.maxConns = 6;
  options.acquireTimeout = 3s;
  // Longer than the waits in this test, so the pool is still backing off while the six threads
  // run.
  options.slotsBackoff = 10s;
  auto made = PgPool::Create(url, options);
  ASSERT_TRUE(made);
  // A reference to the pointer inside made, not a second owner; it must not be used once made is
  // reassigned at the end.
  auto& pool = *made;
  {
    std::vector<PgLease> held;
    for (int i = 0; i < 2; ++i) {
      auto lease = pool->Acquire(dueIn(5s));
      ASSERT_TRUE(lease) << lease.error().Message();
      held.push_back(std::move(lease).value());
    }
    std::thread giver([&] {
      std::this_thread::sleep_for(300ms);
      held.pop_back();
    });
    // Refused by the server (53300), then served by the one handed back.
    auto third = pool->Acquire(dueIn(5s));
    // The giver changes held, so it has to finish before the vector goes out of scope, and before
    // an assertion could return early.
    giver.join();
    ASSERT_TRUE(third) << third.error().Message();
    EXPECT_TRUE(third->Exec("SELECT 1"));
  }
  // While backing off the pool does not try to grow: the two it has serve.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Thirty statements of 10 ms over two connections need roughly 150 ms, far less than the 5 s
  // each caller may wait.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto lease = pool->Acquire(dueIn(5s));
        if (!lease || !lease->Exec("SELECT pg_sleep(0.01)")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pool->GetStats().open, 2u);
  // Replacing the value with an error destroys the pool before its role is dropped.
  made = Error::Plain("closed");
  (void)db_->AdminQuery("DROP ROLE \"" + role + "\"");
}

TEST_F(PoolTest, IdleConnectionsAreTrimmedToTheMinimum) {
  using namespace std::chrono_literals;
  PgPoolOptions options;
  options.maxConns = 4;
  options.maxIdleTime = 200ms;
  options.minIdle = 1;
  options.healthCheckPeriod = 50ms;
  auto pool = makePool(options);
  {
    std::vector<PgLease> leases;
    // All four leases live until the block ends, which forces four separate connections; they then
    // turn idle together.
    for (int i = 0; i < 4; ++i) leases.push_back(std::move(pool->Acquire()).value());
  }
  EXPECT_EQ(pool->GetStats().idle, 4u);
  std::this_thread::sleep_for(700ms);
  // All four are idle for longer than 200 ms, yet minIdle keeps one of them open.
  EXPECT_EQ(pool->GetStats().open, 1u);
  EXPECT_EQ(pool->GetStats().idle, 1u);
  int sessions = -1;
  for (int i = 0; i < 50 && sessions != 1; ++i) {
    sessions = serverSessions();
    if (sessions != 1) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sessions, 1);
}

TEST_F(PoolTest, ConnectionFailureReadsTheSameWithADeadline) {
  auto pool = PgPool::Create(ReplaceDatabaseInURL(db_->url(), "no_such_db"));
  ASSERT_TRUE(pool);
  auto plain = (*pool)->Acquire();
  auto bounded = (*pool)->Acquire(dueIn(std::chrono::seconds(5)));
  ASSERT_FALSE(plain);
  ASSERT_FALSE(bounded);
  // A deadline must not change how a failed connection is reported: the text is the same, and the
  // missing status shows it is not passed off as a 503 timeout.
  EXPECT_EQ(bounded.error().Message(), plain.error().Message());
  EXPECT_EQ(statusOf(bounded.error()), 0);
}

}  // namespace
}  // namespace orrery
