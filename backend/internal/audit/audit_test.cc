/*
 * Tests the pair lookup on its own and RecordTx against a migrated MySQL database. The lookup runs
 * from a table of pairs without a database, while the RecordTx tests start from cleared tables,
 * write through a transaction or directly through DB(), and then read the result back. They cover
 * a queued pair, pairs that are only audited, a payload that cannot be serialised, and a failure
 * of the second insert.
 */
#include "internal/audit/audit.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/audit/audit_internal.h"
#include "internal/model/tenancy.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/tables.h"

namespace audit {
namespace {

// The rows that differ only in letter case or a blank pin the byte-for-byte comparison, and those
// with an empty action guard against a match with an unused slot.
TEST(IsProjectedTest, ExactPairsOnly) {
  static const struct {
    const char* resource;
    const char* action;
    bool projected;
  } kCases[] = {
      {"scenario", "create", true},
      {"scenario", "update", true},
      {"scenario", "archive", true},
      {"scenario", "delete", false},
      {"scenario_field", "delete", true},
      {"scenario_field", "replace", false},
      {"scenario_rule", "replace", true},
      {"scenario_rule", "archive", true},
      {"script_package", "replace", true},
      {"script_package", "create", true},
      {"sop", "publish", true},
      {"sop", "save_graph", true},
      {"sop", "seed", false},
      {"sop_run", "feedback", true},
      {"sop_run", "publish", false},
      {"Scenario", "create", false},
      {"scenario", "Create", false},
      {"scenario ", "create", false},
      {"scenario", " create", false},
      {"", "", false},
      {"scenario", "", false},
      {"audit_log", "create", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.projected, isProjected(c.resource, c.action))
        << "(" << c.resource << ", " << c.action << ")";
}

class RecordTxTest : public testsupport::MigratedMySQLTest {
 protected:
  void SetUp() override {
    MigratedMySQLTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before DB() is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(testsupport::ClearTables(DB()));
  }

  // Only the two ids reach the rows; RoleCode is set although RecordTx does not read it.
  auth::Principal principal() const {
    auth::Principal p;
    p.UserID = 7;
    p.TenantID = 3;
    p.RoleCode = "ignored";
    return p;
  }
};

TEST_F(RecordTxTest, ProjectedPairWritesAuditAndPendingOutboxRow) {
  auto tx = DB().Begin();
  ASSERT_TRUE(tx);
  // The keys are given out of order so that the payload check below can see them sorted.
  ASSERT_TRUE(
      RecordTx(*tx, principal(), "replace", "script_package", 42,
               nlohmann::json{{"scenario_id", 9}, {"b", "x"}, {"a", nlohmann::json::array()}}));
  ASSERT_TRUE(tx->Commit());

  auto logs = database::Find<model::AuditLog>(DB(), "tenant_id = ?", 3);
  ASSERT_TRUE(logs);
  ASSERT_EQ(1u, logs->size());
  const auto& log = logs->front();
  EXPECT_EQ(7u, log.UserID);
  EXPECT_EQ("replace", log.Action);
  EXPECT_EQ("script_package", log.Resource);
  EXPECT_EQ(42u, log.ResourceID);

  // The time comparison runs in the database, so row[10] is 1 when available_at is not earlier
  // than the audit row's creation time.
  auto out = DB().Query(
      "SELECT tenant_id, audit_log_id, resource, resource_id, action, payload, dedupe_key, status,"
      " attempts, last_error, available_at >= ? FROM multitable_outbox",
      *log.CreatedAt);
  ASSERT_TRUE(out);
  ASSERT_EQ(1u, out->Values.size());
  const auto& row = out->Values[0];
  EXPECT_EQ(model::Value(uint64_t{3}), row[0]);
  EXPECT_EQ(model::Value(log.ID), row[1]);
  EXPECT_EQ(model::Value(std::string("script_package")), row[2]);
  EXPECT_EQ(model::Value(uint64_t{42}), row[3]);
  EXPECT_EQ(model::Value(std::string("replace")), row[4]);
  EXPECT_EQ(model::Value(std::string("audit:" + std::to_string(log.ID))), row[6]);
  EXPECT_EQ(model::Value(std::string("pending")), row[7]);
  EXPECT_EQ(model::Value(int64_t{0}), row[8]);
  EXPECT_EQ(model::Value(std::string("")), row[9]);
  EXPECT_EQ(model::Value(int64_t{1}), row[10]);

  // One serialisation, compact with sorted keys, in both rows.
  auto payloads = DB().Query(
      "SELECT l.payload, o.payload FROM audit_logs l JOIN multitable_outbox o"
      " ON o.audit_log_id = l.id");
  ASSERT_TRUE(payloads);
  ASSERT_EQ(1u, payloads->Values.size());
  EXPECT_EQ(model::Value(std::string(R"({"a":[],"b":"x","scenario_id":9})")),
            payloads->Values[0][0]);
  EXPECT_EQ(payloads->Values[0][0], payloads->Values[0][1]);
}

TEST_F(RecordTxTest, PairsOutsideTheTableAreAuditedOnly) {
  static const struct {
    const char* resource;
    const char* action;
  } kCases[] = {{"sop", "seed"},
                {"scenario", "delete"},
                {"scenario_field", "replace"},
                {"Scenario", "create"}};
  for (const auto& c : kCases) {
    // Each call goes straight to DB() with no Begin, so the counts below see its row without a
    // Commit.
    ASSERT_TRUE(RecordTx(DB(), principal(), c.action, c.resource, 1, nlohmann::json::object()));
  }
  auto counts = DB().Query(
      "SELECT (SELECT COUNT(*) FROM audit_logs), (SELECT COUNT(*) FROM multitable_outbox),"
      " (SELECT COUNT(*) FROM audit_logs WHERE payload = '{}')");
  ASSERT_TRUE(counts);
  EXPECT_EQ(model::Value(int64_t{4}), counts->Values[0][0]);
  EXPECT_EQ(model::Value(int64_t{0}), counts->Values[0][1]);
  EXPECT_EQ(model::Value(int64_t{4}), counts->Values[0][2]);
}

TEST_F(RecordTxTest, UnserialisablePayloadWritesNothing) {
  // The bytes ff fe are not valid UTF-8, so dump throws before the first insert.
  auto done = RecordTx(DB(), principal(), "replace", "script_package", 1,
                       nlohmann::json{{"name", "\xff\xfe"}});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Text().starts_with("serialize audit payload: ")) << done.error().Text();
  // SetUp emptied the tables, so an empty snapshot means that neither insert left a row.
  auto snapshot = testsupport::Snapshot(DB());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ("", *snapshot);
}

TEST_F(RecordTxTest, FailedOutboxInsertLeavesNoAuditRowAfterRollback) {
  // Learn the id the next audit row will get (a rolled-back insert still
  // consumes its id), and take its dedupe key first.
  uint64_t next = 0;
  {
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    // The pair sop/seed is not queued, so this trial writes an audit row and no outbox row.
    ASSERT_TRUE(RecordTx(*tx, principal(), "seed", "sop", 1, nlohmann::json::object()));
    auto id = tx->Query("SELECT MAX(id) FROM audit_logs");
    ASSERT_TRUE(id);
    // If the trial row got id 5, next is 6 and the key taken below is "audit:6"; this holds only
    // while nothing else inserts audit rows.
    next = std::get<uint64_t>(id->Values[0][0]) + 1;
    ASSERT_TRUE(tx->Rollback());
  }
  // Tenant 99 differs from the principal's 3, so the clash expected below comes from the key,
  // across tenants.
  model::MultiTableOutbox taken;
  taken.TenantID = 99;
  taken.Resource = "scenario";
  taken.Action = "create";
  taken.DedupeKey = "audit:" + std::to_string(next);
  taken.Status = "pending";
  taken.AvailableAt = database::Now();
  ASSERT_TRUE(database::Create(DB(), taken));
  auto before = testsupport::Snapshot(DB());
  ASSERT_TRUE(before);

  auto tx = DB().Begin();
  ASSERT_TRUE(tx);
  // The audit insert succeeds and gets the id next; the outbox insert then fails on the taken key,
  // leaving the audit row uncommitted in tx.
  auto done = RecordTx(*tx, principal(), "replace", "script_package", 5, nlohmann::json::object());
  ASSERT_FALSE(done);
  EXPECT_EQ(database::kErrDuplicateEntry, done.error().Find(errors::Kind::kDatabase)->Number())
      << done.error().Text();
  ASSERT_TRUE(tx->Rollback());

  auto after = testsupport::Snapshot(DB());
  ASSERT_TRUE(after);
  // The first snapshot already held the blocking row, so equality means the rollback removed the
  // audit row and left that row alone.
  EXPECT_EQ(*before, *after);
}

}  // namespace
}  // namespace audit
