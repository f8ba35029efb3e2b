// A COMMIT that goes unanswered: the run looks for the row only its
// transaction wrote before it says what was kept.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "internal/database/database_testing.h"
#include "internal/database/migrate.h"
#include "internal/knowledge/test_corpus.h"
#include "internal/logger/logger.h"
#include "internal/seeding/seed.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/own_server.h"
#include "internal/testsupport/tables.h"

namespace seeding {
namespace {

namespace testing = database::testing;

knowledge::KnowledgeFiles corpus() { return knowledge::TestCorpusFiles(TESTDATA_DIR "/builder"); }

class PendingCommitTest : public testsupport::MigratedMySQLTest {
 protected:
  void SetUp() override {
    MigratedMySQLTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    ASSERT_TRUE(testsupport::CreateDefaultOwner(DB()));
    ASSERT_TRUE(seed(DB(), corpus()));
  }

  std::string snapshot() {
    auto s = testsupport::Snapshot(DB());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : "";
  }

  int64_t auditRows() {
    auto rows = DB().Query("SELECT COUNT(*) FROM audit_logs");
    EXPECT_TRUE(rows);
    return rows ? std::get<int64_t>(rows->Values.at(0).at(0)) : -1;
  }
};

// The run's COMMIT fails with a lost connection: sent and committed with
// its answer lost, never sent, or sent with the look afterwards failing
// too. The run never guesses: it finds the audit row, finds it missing, or
// says it cannot tell.
TEST_F(PendingCommitTest, LostCommitIsLookedFor) {
  enum class Want { kCommitted, kNotCommitted, kUnknown };
  static const struct {
    const char* name;
    testing::Answer answer;
    uint64_t failAfter;  // fail the n-th statement from COMMIT on (1: COMMIT itself)
    Want want;
  } kCases[] = {
      {"committed, answer lost", testing::Answer::kLose, 0, Want::kCommitted},
      {"never sent", testing::Answer::kKeep, 1, Want::kNotCommitted},
      {"answer lost, the look fails", testing::Answer::kLose, 2, Want::kUnknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = snapshot();
    const int64_t audits = auditRows();
    testing::OnStatement(DB(), "COMMIT", [&] {
      if (c.failAfter > 0) testing::FailStatement(DB(), c.failAfter);
      return c.answer;
    });
    std::optional<PendingCommit> pending;
    auto done = seed(DB(), corpus(), {}, &pending);
    ASSERT_FALSE(done);
    ASSERT_NE(nullptr, done.error().Find(errors::Kind::kDatabase));
    EXPECT_EQ(2013, done.error().Find(errors::Kind::kDatabase)->Number()) << done.error().Text();
    ASSERT_TRUE(pending) << "a lost COMMIT must be looked into";
    auto outcome = LookForCommit(DB(), *pending, std::chrono::seconds(4));
    switch (c.want) {
      case Want::kCommitted:
        ASSERT_TRUE(outcome) << outcome.error().Text();
        EXPECT_EQ(CommitOutcome::kCommitted, *outcome);
        EXPECT_EQ(audits + 2, auditRows()) << "the run's rows are there";
        break;
      case Want::kNotCommitted:
        ASSERT_TRUE(outcome) << outcome.error().Text();
        EXPECT_EQ(CommitOutcome::kNotCommitted, *outcome);
        EXPECT_EQ(before, snapshot());
        break;
      case Want::kUnknown:
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().Text().starts_with("injected failure at statement "))
            << outcome.error().Text();
        break;
    }
  }
  // A failure before COMMIT leaves nothing to look for.
  testing::FailStatement(DB(), 3);
  std::optional<PendingCommit> pending;
  ASSERT_FALSE(seed(DB(), corpus(), {}, &pending));
  EXPECT_FALSE(pending);
}

// The server stops (SIGSTOP) just as COMMIT goes out, and resumes after
// the run gave up waiting: while it is stopped the outcome cannot be told,
// and once it answers the run's rows are found, committed.
TEST(StoppedServerCommitTest, OutcomeIsUnknownUntilTheServerAnswers) {
  std::string why;
  auto server = testsupport::OwnServer::Start(TOOLS_DIR, why);
  if (!server) {
    if (testsupport::DatabaseRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto log = logger::New("test", "seed-test");
  ASSERT_TRUE(log);
  config::DatabaseConfig cfg = server->cfg;
  cfg.ReadTimeout = std::chrono::seconds(2);
  cfg.WriteTimeout = std::chrono::seconds(2);
  cfg.WaitTimeout = std::chrono::minutes(5);
  auto db = database::Open(cfg, *log);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE(database::AutoMigrate(*db));
  ASSERT_TRUE(testsupport::CreateDefaultOwner(*db));
  ASSERT_TRUE(seed(*db, corpus()));

  testing::OnStatement(*db, "COMMIT", [&] {
    ::kill(server->pid, SIGSTOP);
    return testing::Answer::kKeep;
  });
  std::optional<PendingCommit> pending;
  auto done = seed(*db, corpus(), {}, &pending);
  ASSERT_FALSE(done);
  EXPECT_NE(std::string::npos, done.error().Text().find("Lost connection to server"))
      << done.error().Text();
  ASSERT_TRUE(pending);
  auto outcome = LookForCommit(*db, *pending, std::chrono::seconds(4));
  EXPECT_FALSE(outcome) << "told an outcome while the server was stopped";

  ASSERT_EQ(0, ::kill(server->pid, SIGCONT));
  outcome = LookForCommit(*db, *pending, std::chrono::seconds(20));
  ASSERT_TRUE(outcome) << outcome.error().Text();
  EXPECT_EQ(CommitOutcome::kCommitted, *outcome);
  auto audits = db->Query("SELECT COUNT(*) FROM audit_logs");
  ASSERT_TRUE(audits);
  EXPECT_EQ(model::Value(int64_t{4}), audits->Values.at(0).at(0));
}

}  // namespace
}  // namespace seeding
