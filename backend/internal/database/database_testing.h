#pragma once

// Fault injection for tests of code built on the data layer: makes one
// chosen statement fail as if the connection had been lost, so a test can
// show what a run does when the database fails at any step.

#include <cstdint>

namespace database {
class DB;
}

namespace database::testing {

// FailStatement makes the n-th statement (1-based, counted from this call)
// sent through db or any Tx or Conn taken from it fail, counted as
// Stats::Statements counts (BEGIN, SAVEPOINT, ROLLBACK TO, COMMIT and
// ExecRaw included). That statement is not sent; it fails with an
// errors::Error of kind kDatabase, the given number (by default 2013, a
// connection lost during the statement) and the message "injected failure
// at statement N" (N as counted by Stats::Statements), and is logged as
// "query failed" like a real failure. A failed COMMIT closes its
// connection, so the server rolls the transaction back. It fires once;
// n == 0 turns a pending failure off.
void FailStatement(DB& db, uint64_t n, int number = 2013);

}  // namespace database::testing
