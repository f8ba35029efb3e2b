#pragma once

// Fault injection for tests of code built on the data layer: makes one
// chosen statement fail as if the connection had been lost, or loses the
// answer to one, so a test can show what a run does when the database
// fails at any step.

#include <cstdint>
#include <functional>
#include <string>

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

// What becomes of the statement OnStatement's hook was called for.
enum class Answer {
  kKeep,  // sent as usual, its answer read as usual
  kLose,  // sent and run by the server, its answer then lost: it fails
          // with 2013 "injected loss of the answer to <sql>" and its
          // connection is closed, as when the connection breaks while the
          // server runs it
};

// OnStatement calls hook just before the next statement whose text is
// exactly sql ("COMMIT") is sent through db or any Tx or Conn taken from
// it, and treats the statement as the hook answers. The hook may stop the
// server (SIGSTOP) to have the statement sent to a server that does not
// answer. It fires once; an empty hook turns a pending one off.
void OnStatement(DB& db, std::string sql, std::function<Answer()> hook);

}  // namespace database::testing
