#pragma once

// Whole-database helpers for tests that seed and compare: emptying every
// table of the schema, the content of every table as one text, and the
// default tenant with its administrator that seeding expects.

#include <cstdint>
#include <string>

#include "internal/database/database.h"
#include "internal/errors/result.h"

namespace testsupport {

// Deletes every row of every table of the current schema.
errors::Result<> ClearTables(database::Session& db);

// Every row of every table of the current schema, ordered by table and id,
// one line per row: "table: v1 | v2 | ..." with NULL for SQL NULL and times
// at millisecond precision. Two snapshots are equal exactly when no row was
// added, removed or changed.
errors::Result<std::string> Snapshot(database::Session& db);

// The ids CreateDefaultOwner made.
struct DefaultOwner {
  uint64_t TenantID = 0;
  uint64_t UserID = 0;
};

// Creates what the back end's own set-up makes before anyone seeds: the
// tenant with slug "default", its role "admin", an active user "admin"
// (who cannot log in) and the active membership joining them.
errors::Result<DefaultOwner> CreateDefaultOwner(database::Session& db);

}  // namespace testsupport
