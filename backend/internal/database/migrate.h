#pragma once

// Schema synchronisation: brings a database, empty or left behind by an
// older version of the back end, to the current 27 tables.

#include "internal/errors/result.h"

namespace logger { class Logger; }

namespace database {

class DB;

// AutoMigrate removes what older versions left behind (foreign keys, retired
// tables and columns, the per-version SOP layout) and creates or completes
// every table of the current schema. It runs outside any transaction.
errors::Result<> AutoMigrate(DB& db);

}  // namespace database
