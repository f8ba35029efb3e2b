#pragma once

// Whole-database helpers for tests that seed and compare: emptying every
// table of the schema, and the content of every table as one text.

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

}  // namespace testsupport
