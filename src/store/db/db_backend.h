// The calendar store on PostgreSQL.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "store/calendar_store.h"

namespace orrery {

class DBBackend;

// Builds the pool from config.Database.URL (no connection yet), creates the
// four tables and mirrors users, calendars and grants in one transaction.
// Errors: "failed to connect to postgres: %v", "failed to execute schema
// query: %v", and the mirror's messages.
Result<std::unique_ptr<DBBackend>> NewDBBackend(const RequestContext& ctx, const Config& config);

}  // namespace orrery
