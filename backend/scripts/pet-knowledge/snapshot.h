#pragma once

// Reading a database without writing to it: one connection, one read-only
// transaction with a consistent snapshot, rolled back at the end. What the
// operator's read-only commands (plan, status) see is one moment of the
// database, and they need no right beyond SELECT.

#include <functional>
#include <set>
#include <string>

#include "internal/database/database.h"
#include "internal/errors/result.h"

namespace petknowledge {

using SnapshotBody = std::function<errors::Result<>(database::Session&)>;

// ReadOnlySnapshot takes one connection from db's pool, starts a
// repeatable-read transaction with "START TRANSACTION WITH CONSISTENT
// SNAPSHOT, READ ONLY" (accepted by MariaDB and MySQL 8 alike), runs body on
// that connection and then issues ROLLBACK, whether body failed or not.
// Every statement body issues reads the same snapshot; a write fails with
// the server's read-only error.
//
// Errors: the connection's or the START TRANSACTION's error before body
// runs; body's error; the ROLLBACK's error when body succeeded.
errors::Result<> ReadOnlySnapshot(database::DB& db, const SnapshotBody& body);

// The names of the tables of the current database.
errors::Result<std::set<std::string>> ExistingTables(database::Session& session);

}  // namespace petknowledge
