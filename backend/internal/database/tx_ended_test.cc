// A transaction the server has already rolled back (here by a real deadlock)
// must not let later statements through: they would run on their own and
// commit at once.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "internal/database/database.h"
#include "internal/database/database_internal.h"
#include "internal/database/database_testing.h"
#include "internal/testsupport/mysql_fixture.h"

namespace database {
namespace {

using namespace std::chrono_literals;

// Recreates the two-row table dl with both values at zero, which the expected strings below count
// on. contents() reads through DB() and not through a Tx, so the tests compare what was committed,
// not what an open transaction sees.
class TxEndedTest : public testsupport::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skip or fatal failure there has
    // to be checked before DB() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Dropping first makes SetUp repeatable: the looping tests call it again to get back to "1=0
    // 2=0 ".
    auto made = DB().ExecRaw(
        "DROP TABLE IF EXISTS dl; CREATE TABLE dl (id int PRIMARY KEY, v int NOT NULL);"
        " INSERT INTO dl VALUES (1, 0), (2, 0)");
    ASSERT_TRUE(made) << made.error().Text();
  }

  // Rows come out in id order as "id=v " with a trailing space. A failed query yields its error
  // text, so it shows up as a mismatch in the caller's comparison.
  static std::string contents() {
    auto rows = DB().Query("SELECT id, v FROM dl ORDER BY id");
    if (!rows) return rows.error().Text();
    std::string out;
    for (const auto& r : rows->Values)
      out += std::to_string(std::get<int64_t>(r[0])) + "=" +
             std::to_string(std::get<int64_t>(r[1])) + " ";
    return out;
  }
};

// Two transactions lock one row apiece and then ask for the other's. Whichever loses is handed to
// the case's next step, which has to be refused with the deadlock's own text at the end.
TEST_F(TxEndedTest, AfterADeadlockOnlyRollbackIsSent) {
  const std::string kRefused =
      "the server already ended the transaction; only ROLLBACK may follow: Deadlock found when "
      "trying to get lock; try restarting transaction";
  struct Case {
    const char* what;
    // Only the nested case sets bodyRan. If it stays false there, the refusal came before the
    // callback was entered.
    std::function<errors::Result<>(Tx&, bool& bodyRan)> next;
  };
  const std::vector<Case> kCases = {
      {"a statement",
       [](Tx& tx, bool&) -> errors::Result<> {
         auto r = tx.Exec("INSERT INTO dl VALUES (3, 3)");
         if (!r) return r.error();
         return {};
       }},
      {"a nested transaction (SAVEPOINT)",
       [](Tx& tx, bool& bodyRan) {
         return Transaction(tx, [&](Tx& inner) -> errors::Result<> {
           bodyRan = true;
           auto r = inner.Exec("INSERT INTO dl VALUES (3, 3)");
           if (!r) return r.error();
           return {};
         });
       }},
      {"commit", [](Tx& tx, bool&) { return tx.Commit(); }},
  };
  for (const Case& c : kCases) {
    // gtest runs SetUp once per test, not per loop pass, so the rows are reset here. The previous
    // pass must have ended its transactions by now, since DROP TABLE waits for open ones that used
    // the table.
    SetUp();
    auto a = DB().Begin();
    auto b = DB().Begin();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Exec("UPDATE dl SET v = v + 10 WHERE id = 1"));
    ASSERT_TRUE(b->Exec("UPDATE dl SET v = v + 20 WHERE id = 2"));
    // a waits for b's row; b then asks for a's row: one of them is chosen
    // as the deadlock's victim and rolled back whole by the server.
    auto waiting = std::async(std::launch::async,
                              [&] { return a->Exec("UPDATE dl SET v = v + 10 WHERE id = 2"); });
    // Gives a's statement time to block on row 2, so that b's request for row 1 normally closes
    // the cycle. The update runs on its own thread because it cannot return until the deadlock is
    // resolved.
    std::this_thread::sleep_for(200ms);
    auto other = b->Exec("UPDATE dl SET v = v + 20 WHERE id = 1");
    auto first = waiting.get();
    // Exactly one of the two updates must fail. Which one is the server's choice, so loser and
    // winner are worked out from the results.
    ASSERT_NE(bool(first), bool(other)) << c.what;
    Tx& loser = first ? *b : *a;
    Tx& winner = first ? *a : *b;
    const errors::Error& lost = first ? other.error() : first.error();
    EXPECT_EQ(kErrDeadlock, lost.Number()) << c.what;

    bool bodyRan = false;
    auto refused = c.next(loser, bodyRan);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(kRefused, refused.error().Text()) << c.what;
    EXPECT_FALSE(bodyRan) << c.what;
    // Rollback is called in every case, as it stands left of the ||, but after a refused Commit it
    // is allowed to fail.
    ASSERT_TRUE(loser.Rollback() || std::string(c.what) == "commit") << c.what;
    // If a wins, both rows go from 0 to 10; if b wins, both go to 20. An INSERT that slipped
    // through would add "3=3 ".
    ASSERT_TRUE(winner.Commit()) << c.what;
    // Only the winner's two updates; nothing the loser sent afterwards.
    EXPECT_EQ(&winner == &*a ? "1=10 2=10 " : "1=20 2=20 ", contents()) << c.what;
  }
}

// Runs error numbers through endedByServer. 1205 is listed under both settings because its answer
// depends on the flag: false without it, true with it.
TEST(EndedByServerTest, ErrorsAfterWhichTheTransactionIsGone) {
  static const struct {
    int number;
    bool rollbackOnTimeout;
    bool ended;
  } kCases[] = {
      {1213, false, true},  {1205, false, false}, {1205, true, true},   {1047, false, true},
      {1180, false, true},  {1927, false, true},  {1053, false, true},  {4031, false, true},
      {2006, false, true},  {2013, false, true},  {2027, false, true},  {1062, false, false},
      {1305, false, false}, {1317, true, false},  {1146, false, false},
  };
  for (const auto& c : kCases) {
    // The wrapper is a kGeneric link with number 0, so the right answer needs a search down the
    // chain for the database error.
    auto err = errors::Wrap(errors::Error::Of(errors::Kind::kDatabase, "x", c.number), "step");
    EXPECT_EQ(c.ended, internal::endedByServer(err, c.rollbackOnTimeout))
        << c.number << (c.rollbackOnTimeout ? " with" : " without")
        << " innodb_rollback_on_timeout";
  }
  // An error with no database link says nothing about the server's transaction, even with the flag
  // on.
  EXPECT_FALSE(internal::endedByServer(errors::Error::New("stop"), true));
}

// When ROLLBACK TO SAVEPOINT fails, the nested body's writes may still be in
// the transaction: the transaction must not commit any more.
TEST_F(TxEndedTest, FailedRollbackToSavepointEndsTheTransaction) {
  // The table above has 2013 ending a transaction by itself and 1305 not. After a failed ROLLBACK
  // TO, both must.
  for (const int number : {2013, 1305}) {
    SetUp();
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("UPDATE dl SET v = 1 WHERE id = 1"));
    // SAVEPOINT, the body's INSERT, then ROLLBACK TO fails.
    const uint64_t rollbackTo = DB().GetStats().Statements + 3;
    // The count starts here: SAVEPOINT is 1, the INSERT 2, ROLLBACK TO 3. With 7 statements run
    // before, rollbackTo is 10 and the message names statement 10.
    testing::FailStatement(DB(), 3, number);
    auto nested = Transaction(*tx, [](Tx& inner) -> errors::Result<> {
      if (auto r = inner.Exec("INSERT INTO dl VALUES (3, 3)"); !r) return r.error();
      return errors::Error::New("stop");
    });
    testing::FailStatement(DB(), 0);
    const std::string failed =
        "roll back to savepoint: injected failure at statement " + std::to_string(rollbackTo);
    ASSERT_FALSE(nested) << number;
    // The body's own error comes first and the rollback failure follows it, as errors::Also joins
    // them.
    EXPECT_EQ("stop; then " + failed, nested.error().Text()) << number;

    const std::string refused =
        "the server already ended the transaction; only ROLLBACK may follow: " + failed;
    auto more = tx->Exec("INSERT INTO dl VALUES (4, 4)");
    ASSERT_FALSE(more) << number;
    EXPECT_EQ(refused, more.error().Text()) << number;
    auto commit = tx->Commit();
    ASSERT_FALSE(commit) << number;
    EXPECT_EQ(refused, commit.error().Text()) << number;
    // Row 1 is back at 0 as well, so the UPDATE made before the savepoint went with the rest.
    EXPECT_EQ("1=0 2=0 ", contents()) << number;
    // The test never calls Rollback, so a count of zero means the refused Commit left no
    // connection in use.
    EXPECT_EQ(0, DB().GetStats().InUse) << number;
  }
}

// Without innodb_rollback_on_timeout (the servers' default) a lock wait
// timeout undoes only its statement: the savepoint is rolled back to and
// the transaction goes on.
TEST_F(TxEndedTest, LockWaitTimeoutUndoesOnlyTheStatement) {
  auto holder = DB().Begin();
  ASSERT_TRUE(holder);
  // Keeps row 2 locked, so the nested body's UPDATE of it has to time out.
  ASSERT_TRUE(holder->Exec("UPDATE dl SET v = 9 WHERE id = 2"));
  auto tx = DB().Begin();
  ASSERT_TRUE(tx);
  // Shortens the wait to one second, on tx's own session only.
  ASSERT_TRUE(tx->ExecRaw("SET SESSION innodb_lock_wait_timeout = 1"));
  ASSERT_TRUE(tx->Exec("UPDATE dl SET v = 1 WHERE id = 1"));
  auto nested = Transaction(*tx, [](Tx& inner) -> errors::Result<> {
    // This INSERT succeeds before the timeout. Its absence from the final contents shows that the
    // savepoint was rolled back to, not just the failed UPDATE undone.
    if (auto r = inner.Exec("INSERT INTO dl VALUES (3, 3)"); !r) return r.error();
    auto r = inner.Exec("UPDATE dl SET v = 2 WHERE id = 2");
    if (!r) return r.error();
    return {};
  });
  ASSERT_FALSE(nested);
  ASSERT_NE(nullptr, nested.error().Find(errors::Kind::kDatabase));
  EXPECT_EQ(kErrLockWaitTimeout, nested.error().Find(errors::Kind::kDatabase)->Number());
  ASSERT_TRUE(holder->Rollback());
  // A session setting outlives the transaction, so it is put back while tx still has the
  // connection.
  ASSERT_TRUE(tx->ExecRaw("SET SESSION innodb_lock_wait_timeout = DEFAULT"));
  ASSERT_TRUE(tx->Commit());
  // Row 1 keeps the update made before the savepoint; row 2 is 0 because holder's 9 was rolled
  // back.
  EXPECT_EQ("1=1 2=0 ", contents());
}

TEST_F(TxEndedTest, OneServerIsNoClusterNode) {
  EXPECT_FALSE(DB().IsClusterNode());
  // No causal-read setting was made: the server's default stays.
  auto rows = DB().Query("SHOW SESSION VARIABLES LIKE 'wsrep_on'");
  ASSERT_TRUE(rows) << rows.error().Text();
  // A server without this variable returns no rows, and then there is nothing to compare.
  if (!rows->Values.empty()) {
    EXPECT_EQ("OFF", std::get<std::string>(rows->Values[0][1]));
  }
}

}  // namespace
}  // namespace database
