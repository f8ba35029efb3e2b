// A transaction the server has already rolled back (here by a real deadlock)
// must not let later statements through: they would run on their own and
// commit at once.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "internal/database/database.h"
#include "internal/testsupport/mysql_fixture.h"

namespace database {
namespace {

using namespace std::chrono_literals;

class TxEndedTest : public testsupport::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = DB().ExecRaw(
        "DROP TABLE IF EXISTS dl; CREATE TABLE dl (id int PRIMARY KEY, v int NOT NULL);"
        " INSERT INTO dl VALUES (1, 0), (2, 0)");
    ASSERT_TRUE(made) << made.error().Text();
  }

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

TEST_F(TxEndedTest, AfterADeadlockOnlyRollbackIsSent) {
  const std::string kRefused =
      "the server already ended the transaction; only ROLLBACK may follow: Deadlock found when "
      "trying to get lock; try restarting transaction";
  struct Case {
    const char* what;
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
    std::this_thread::sleep_for(200ms);
    auto other = b->Exec("UPDATE dl SET v = v + 20 WHERE id = 1");
    auto first = waiting.get();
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
    ASSERT_TRUE(loser.Rollback() || std::string(c.what) == "commit") << c.what;
    ASSERT_TRUE(winner.Commit()) << c.what;
    // Only the winner's two updates; nothing the loser sent afterwards.
    EXPECT_EQ(&winner == &*a ? "1=10 2=10 " : "1=20 2=20 ", contents()) << c.what;
  }
}

TEST_F(TxEndedTest, OneServerIsNoClusterNode) {
  EXPECT_FALSE(DB().IsClusterNode());
  // No causal-read setting was made: the server's default stays.
  auto rows = DB().Query("SHOW SESSION VARIABLES LIKE 'wsrep_on'");
  ASSERT_TRUE(rows) << rows.error().Text();
  if (!rows->Values.empty()) EXPECT_EQ("OFF", std::get<std::string>(rows->Values[0][1]));
}

}  // namespace
}  // namespace database
