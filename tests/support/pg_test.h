// Fixture base for tests against a real PostgreSQL: each test gets a fresh
// database in db_, or is skipped when no cluster is configured.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "support/test_database.h"

namespace orrery {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDatabase::Available()) GTEST_SKIP() << "ORRERY_TEST_PG_URL not set";
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(db).value();
  }

  // For fixtures that extend SetUp: false when the test was skipped or the
  // database could not be made.
  bool Ready() const { return db_ != nullptr; }

  std::unique_ptr<TestDatabase> db_;
};

}  // namespace orrery
