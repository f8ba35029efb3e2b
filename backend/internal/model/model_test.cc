/*
 * Checks the table descriptions of the records and the mapping between records, database values
 * and JSON. The first tests walk AllTables and compare names, columns and indexes with the naming
 * convention and with a few full listings. The column tests send values through each column's Get
 * and Set, the two directions between a record and a database row, including absent and unfit
 * values. The last tests cover the JSON form, with its hidden fields and local times. The helpers
 * render and boundValues turn a schema or a record into text so that a whole table can be compared
 * at once.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>

#include "internal/model/models.h"
#include "internal/testsupport/env_guard.h"

namespace model {
namespace {

// The naming convention for tables: words of the record name in lower case
// joined by "_", "s" appended. A run of capitals is one word; when lower case
// letters follow it, its last capital starts the next word.
std::string pluralSnake(const std::string& record) {
  // For "SOPRunEvent", O and P get no separator, as neither neighbour is in lower case. R gets one
  // because "u" follows it, and E because "n" precedes it. The result is "sop_run_events".
  std::string out;
  for (size_t i = 0; i < record.size(); ++i) {
    // The casts to unsigned char are needed because the character functions are undefined for
    // negative values other than EOF.
    char c = record[i];
    bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && i > 0) {
      bool prevLower = std::islower(static_cast<unsigned char>(record[i - 1])) != 0;
      bool nextLower =
          i + 1 < record.size() && std::islower(static_cast<unsigned char>(record[i + 1])) != 0;
      if (prevLower || nextLower) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out + "s";
}

TEST(TablesTest, NamingRulesHoldForEveryTable) {
  // The count, the order of the records and the naming rules are all fixed here, so adding or
  // moving a table means changing this test too.
  const auto& all = AllTables();
  ASSERT_EQ(27u, all.size());
  std::vector<std::string> records;
  std::set<std::string> names;
  for (const Schema* t : all) {
    SCOPED_TRACE(t->name);
    records.push_back(t->record);
    EXPECT_TRUE(names.insert(t->name).second) << "duplicate table";
    // Two tables break the convention, which would give "sop_feedbacks" and "multi_table_outboxs".
    if (t->record == "SOPFeedback") {
      EXPECT_EQ("sop_feedback", t->name);
    } else if (t->record == "MultiTableOutbox") {
      EXPECT_EQ("multitable_outbox", t->name);
    } else {
      EXPECT_EQ(pluralSnake(t->record), t->name);
    }
    // A fatal check, since the lines below index the first three columns. Four is the least
    // because a table needs at least one column beyond those of Base.
    ASSERT_GE(t->columns.size(), 4u);
    EXPECT_EQ("id bigint unsigned AUTO_INCREMENT NOT NULL",
              t->columns[0].name + " " + t->columns[0].Definition());
    EXPECT_EQ("created_at datetime(3) NULL", t->columns[1].name + " " + t->columns[1].Definition());
    EXPECT_EQ("updated_at datetime(3) NULL", t->columns[2].name + " " + t->columns[2].Definition());
    // A tenant and a user do not belong to one tenant; each other table must carry the tenant_id
    // column.
    bool tenantScoped = t->record != "Tenant" && t->record != "User";
    EXPECT_EQ(tenantScoped, t->Find("tenant_id") != nullptr);

    std::set<std::string> columns;
    for (const auto& c : t->columns) {
      EXPECT_TRUE(columns.insert(c.name).second) << "duplicate column " << c.name;
      // Digits fail this check as well: a column name consists of lower case letters and
      // underscores.
      for (char ch : c.name)
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(ch)) || ch == '_') << c.name;
      if (c.index == Index::kNone) {
        EXPECT_EQ("", c.indexName) << c.name;
      } else {
        // The full form is expected here, so no table may need the shortened form. A column name
        // that makes it longer than 64 characters fails this test, even though IndexName could cut
        // it.
        EXPECT_EQ("idx_" + t->name + "_" + c.name, c.indexName);
        EXPECT_LE(c.indexName.size(), 64u);
      }
    }
  }
  EXPECT_EQ((std::vector<std::string>{"Tenant",
                                      "User",
                                      "Role",
                                      "TenantMember",
                                      "Scenario",
                                      "ScenarioField",
                                      "ScenarioRule",
                                      "SOP",
                                      "SOPNode",
                                      "SOPEdge",
                                      "ScriptPackage",
                                      "PackageDimension",
                                      "DimensionValue",
                                      "PackageStage",
                                      "StageScript",
                                      "ScriptOption",
                                      "DimensionLinkage",
                                      "PackageAdapter",
                                      "RunDimension",
                                      "ScriptFeedback",
                                      "SOPRun",
                                      "SOPRunEvent",
                                      "PublicRunSession",
                                      "SOPFeedback",
                                      "AuditLog",
                                      "MultiTableOutbox",
                                      "RefreshToken"}),
            records);
}

TEST(TablesTest, IndexNamesOver64CharactersAreCutWithDigest) {
  // 64 characters exactly stays as it is.
  std::string at64 = "idx_" + std::string(30, 't') + "_" + std::string(29, 'c');
  ASSERT_EQ(64u, at64.size());
  EXPECT_EQ(at64, IndexName(std::string(30, 't'), std::string(29, 'c')));
  // 75 characters: the first 56, then 8 hex digits of SHA-1 of the full name.
  std::string cut = IndexName(std::string(40, 'a'), std::string(30, 'b'));
  EXPECT_EQ("idx_" + std::string(40, 'a') + "_" + std::string(11, 'b') + "45312afc", cut);
  EXPECT_EQ(64u, cut.size());
}

// Gives one line per column in schema order, with the index name in brackets; a column without an
// index gets no brackets.
std::string render(const Schema& t) {
  std::string out;
  for (const auto& c : t.columns) {
    out += c.name + " " + c.Definition();
    if (c.index == Index::kPlain) out += " [" + c.indexName + "]";
    if (c.index == Index::kUnique) out += " [unique " + c.indexName + "]";
    out += "\n";
  }
  return out;
}

TEST(TablesTest, RepresentativeColumnLists) {
  // The unique index on audit_log_id still allows many rows without an audit log, because MySQL
  // does not treat NULLs as duplicates. dedupe_key is NOT NULL, so there each row needs its own
  // value.
  EXPECT_EQ(
      "id bigint unsigned AUTO_INCREMENT NOT NULL\n"
      "created_at datetime(3) NULL\n"
      "updated_at datetime(3) NULL\n"
      "tenant_id bigint unsigned NOT NULL [idx_multitable_outbox_tenant_id]\n"
      "audit_log_id bigint unsigned NULL [unique idx_multitable_outbox_audit_log_id]\n"
      "resource varchar(64) NOT NULL [idx_multitable_outbox_resource]\n"
      "resource_id bigint unsigned NOT NULL [idx_multitable_outbox_resource_id]\n"
      "action varchar(64) NOT NULL\n"
      "payload json NOT NULL\n"
      "dedupe_key varchar(191) NOT NULL [unique idx_multitable_outbox_dedupe_key]\n"
      "status varchar(24) NOT NULL [idx_multitable_outbox_status]\n"
      "attempts bigint NOT NULL\n"
      "available_at datetime(3) NOT NULL [idx_multitable_outbox_available_at]\n"
      "last_error text NOT NULL\n",
      render(TableOf<MultiTableOutbox>().schema()));
  // The record declares an UpdatedAt of its own besides the one in Base, yet updated_at must be
  // listed once, in its usual third place.
  EXPECT_EQ(
      "id bigint unsigned AUTO_INCREMENT NOT NULL\n"
      "created_at datetime(3) NULL\n"
      "updated_at datetime(3) NULL\n"
      "tenant_id bigint unsigned NOT NULL [idx_run_dimensions_tenant_id]\n"
      "run_id bigint unsigned NOT NULL [idx_run_dimensions_run_id]\n"
      "package_id bigint unsigned NOT NULL [idx_run_dimensions_package_id]\n"
      "dimension_id bigint unsigned NOT NULL [idx_run_dimensions_dimension_id]\n"
      "value_key varchar(64) NOT NULL\n"
      "weight bigint NOT NULL\n",
      render(TableOf<RunDimension>().schema()));
  // dimension_value_id is the one nullable column after the three common ones, so a script can
  // exist without being tied to a dimension value.
  EXPECT_EQ(
      "id bigint unsigned AUTO_INCREMENT NOT NULL\n"
      "created_at datetime(3) NULL\n"
      "updated_at datetime(3) NULL\n"
      "tenant_id bigint unsigned NOT NULL [idx_stage_scripts_tenant_id]\n"
      "package_id bigint unsigned NOT NULL [idx_stage_scripts_package_id]\n"
      "stage_id bigint unsigned NOT NULL [idx_stage_scripts_stage_id]\n"
      "script_key varchar(64) NOT NULL\n"
      "name varchar(128) NOT NULL\n"
      "script_type varchar(32) NOT NULL\n"
      "content text NOT NULL\n"
      "dimension_value_id bigint unsigned NULL [idx_stage_scripts_dimension_value_id]\n"
      "show_threshold bigint NOT NULL\n"
      "confirm_threshold bigint NOT NULL\n"
      "collect_field_key varchar(64) NOT NULL\n"
      "required boolean NOT NULL\n"
      "products json NOT NULL\n"
      "sort_order bigint NOT NULL\n",
      render(TableOf<StageScript>().schema()));
  // final_result is the only document here that may be NULL. The other documents are NOT NULL and
  // rely on Get to supply an empty document when the record has none.
  EXPECT_EQ(
      "id bigint unsigned AUTO_INCREMENT NOT NULL\n"
      "created_at datetime(3) NULL\n"
      "updated_at datetime(3) NULL\n"
      "tenant_id bigint unsigned NOT NULL [idx_sop_runs_tenant_id]\n"
      "sop_id bigint unsigned NOT NULL [idx_sop_runs_sop_id]\n"
      "operator_id bigint unsigned NOT NULL [idx_sop_runs_operator_id]\n"
      "external_ref varchar(191) NOT NULL [idx_sop_runs_external_ref]\n"
      "current_node_key varchar(64) NOT NULL\n"
      "status varchar(24) NOT NULL\n"
      "answers json NOT NULL\n"
      "input json NOT NULL\n"
      "derived json NOT NULL\n"
      "outputs json NOT NULL\n"
      "script_state json NOT NULL\n"
      "result varchar(64) NOT NULL\n"
      "final_result json NULL\n"
      "started_at datetime(3) NULL\n"
      "completed_at datetime(3) NULL\n",
      render(TableOf<SOPRun>().schema()));
}

// The values a record binds for each column, as text: NULL, integers, flags,
// texts and documents in quotes, times as milliseconds.
// The column of that name; the table description must have it.
template <class R>
const Column<R>& col(const char* name) {
  const Column<R>* c = TableOf<R>().Find(name);
  // The function returns a reference, so a missing column cannot be reported with an ASSERT macro,
  // which needs a function returning void. Stopping here also avoids reading through a null
  // pointer.
  if (c == nullptr) std::abort();
  return *c;
}

// Goes through Get, so the text shows what would be sent to the database rather than what the
// record holds. Signed and unsigned integers are separate kinds of Value and print alike, and
// documents arrive as text. Each pair ends with a space, the last one too, which the expected
// texts must include.
template <class R>
std::string boundValues(const R& r) {
  std::string out;
  for (const auto& c : TableOf<R>().Columns()) {
    Value v = c.Get(r);
    out += c.Name() + "=";
    if (std::holds_alternative<std::monostate>(v)) out += "NULL";
    if (auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
    if (auto* u = std::get_if<uint64_t>(&v)) out += std::to_string(*u);
    if (auto* b = std::get_if<bool>(&v)) out += *b ? "true" : "false";
    if (auto* s = std::get_if<std::string>(&v)) out += "'" + *s + "'";
    // The raw count since the epoch, in the unit of Time; the expectations below show that to be
    // milliseconds.
    if (auto* t = std::get_if<Time>(&v)) out += std::to_string(t->time_since_epoch().count());
    out += " ";
  }
  return out;
}

TEST(ColumnTest, AbsentValuesAreWrittenPerColumnKind) {
  // Absent documents of NOT NULL columns become "[]" or "{}", never NULL;
  // absent optional references, times and nullable documents become NULL.
  StageScript s;
  s.TenantID = 3;
  s.Required = true;
  s.ShowThreshold = -2;
  // An id or number that was never set is written as 0 and a text as '', not as NULL; only the
  // optional reference and the optional times become NULL.
  EXPECT_EQ(
      "id=0 created_at=NULL updated_at=NULL tenant_id=3 package_id=0 stage_id=0 "
      "script_key='' name='' script_type='' content='' dimension_value_id=NULL "
      "show_threshold=-2 confirm_threshold=0 collect_field_key='' required=true "
      "products='[]' sort_order=0 ",
      boundValues(s));

  SOPRun run;
  // The keys are given as b, a but come out as a, b, because nlohmann::json keeps object keys
  // sorted. The inner {1, 2} becomes an array, since its first element is not a string.
  run.Answers = {{"b", 1}, {"a", {1, 2}}};
  run.StartedAt = Time(std::chrono::milliseconds(1715000000123));
  std::string v = boundValues(run);
  EXPECT_NE(std::string::npos, v.find("answers='{\"a\":[1,2],\"b\":1}' input='{}'")) << v;
  EXPECT_NE(std::string::npos,
            v.find("final_result=NULL started_at=1715000000123 completed_at=NULL"))
      << v;

  ScenarioField f;
  // Which empty document is written depends on the column, not on the value: both fields are
  // equally unset here.
  EXPECT_NE(std::string::npos, boundValues(f).find("options='[]' validation='{}'"));
}

TEST(ColumnTest, RowValuesRoundTripIntoRecords) {
  SOPRun in;
  in.ID = 7;
  in.CreatedAt = Time(std::chrono::milliseconds(1000));
  in.TenantID = 2;
  in.ExternalRef = "外部-1";
  in.Input = {{"pet", "猫"}};
  in.FinalResult = {{"ok", true}};
  in.CompletedAt = Time(std::chrono::milliseconds(5005));

  SOPRun out;
  // Answers is absent in the source record, so its column binds "{}". Old content in the target
  // makes sure that Set replaces a value instead of merging into it or skipping it.
  out.Answers = {{"stale", 1}};
  for (const auto& c : TableOf<SOPRun>().Columns()) {
    // Set reports a value it cannot take through its result, so the result has to be checked for
    // each column.
    auto done = c.Set(out, c.Get(in));
    ASSERT_TRUE(done) << done.error().Text();
  }
  // Comparing the bound text covers each column of the table at once, but it cannot tell an unset
  // document from an empty one, since both bind as "{}". The next line checks that difference.
  EXPECT_EQ(boundValues(in), boundValues(out));
  EXPECT_EQ(nlohmann::json::object(), out.Answers);  // "{}" read back is an empty object

  // The server hands booleans back as tinyint and unsigned ids as either
  // integer kind.
  StageScript s;
  ASSERT_TRUE(col<StageScript>("required").Set(s, Value(int64_t{1})));
  EXPECT_TRUE(s.Required);
  ASSERT_TRUE(col<StageScript>("stage_id").Set(s, Value(int64_t{9})));
  EXPECT_EQ(9u, s.StageID);
  // A value is set first, so the check proves that NULL clears it and not merely that it was never
  // there.
  s.DimensionValueID = 4;
  ASSERT_TRUE(col<StageScript>("dimension_value_id").Set(s, Value()));
  EXPECT_FALSE(s.DimensionValueID.has_value());
}

TEST(ColumnTest, UnfitRowValuesAreErrors) {
  StageScript s;
  // A NULL is refused where the field has no way to hold it, and a number where it does not fit:
  // -1 for an unsigned id, and 2^63, one more than the largest signed 64-bit integer, for a signed
  // column. The error names the column and what was found.
  static const struct {
    const char* column;
    Value value;
    const char* error;
  } kCases[] = {
      {"stage_id", Value(), "scan stage_id: got NULL, want an unsigned integer"},
      {"stage_id", Value(int64_t{-1}), "scan stage_id: -1 is out of range"},
      {"sort_order", Value(uint64_t{1} << 63),
       "scan sort_order: 9223372036854775808 is out of range"},
      {"name", Value(int64_t{1}), "scan name: got an integer, want a text"},
      {"created_at", Value(std::string("x")), "scan created_at: got a text, want a time"},
      {"required", Value(), "scan required: got NULL, want a flag"},
  };
  for (const auto& c : kCases) {
    auto done = col<StageScript>(c.column).Set(s, c.value);
    ASSERT_FALSE(done) << c.column;
    EXPECT_EQ(c.error, done.error().Text());
  }
  // Kept apart from the table above because the end of this message comes from the JSON parser.
  // Only the beginning is fixed, and rfind with position 0 tests for just that.
  auto bad = col<StageScript>("products").Set(s, Value(std::string("[1,")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(0u, bad.error().Text().rfind("scan products: invalid json: ", 0)) << bad.error().Text();
}

TEST(JSONFormTest, KeysSecretsAndDocuments) {
  User u;
  u.Username = "admin";
  u.PasswordHash = "secret-hash";
  nlohmann::json j = TableOf<User>().ToJSON(u);
  // The password hash was set and must not appear. Keys come out sorted, so the expected text does
  // not follow the column order.
  EXPECT_EQ(
      R"({"created_at":null,"display_name":"","id":0,"status":"","updated_at":null,"username":"admin"})",
      j.dump());

  RefreshToken rt;
  rt.TokenHash = "h";
  PublicRunSession ps;
  ps.TokenHash = "h";
  // Both hashes were filled in above, so their absence shows that the column is left out even when
  // it has a value.
  EXPECT_FALSE(TableOf<RefreshToken>().ToJSON(rt).contains("token_hash"));
  EXPECT_FALSE(TableOf<PublicRunSession>().ToJSON(ps).contains("token_hash"));

  // Outbox fields appear under their field names; Base's under column names.
  MultiTableOutbox o;
  o.Payload = {{"k", "v"}};
  nlohmann::json oj = TableOf<MultiTableOutbox>().ToJSON(o);
  // Sorting is by byte, which puts the capitalised keys before those of Base. AvailableAt is not
  // optional, so an unset one appears as the epoch; its text depends on the local zone and is
  // therefore built with FormatTime. AuditLogID is optional and becomes null.
  EXPECT_EQ(
      R"({"Action":"","Attempts":0,"AuditLogID":null,"AvailableAt":")" + FormatTime(Time{}) +
          R"(","DedupeKey":"","LastError":"","Payload":{"k":"v"},"Resource":"","ResourceID":0,"Status":"","TenantID":0,"created_at":null,"id":0,"updated_at":null})",
      oj.dump());

  // RunDimension's own UpdatedAt is the one behind its single updated_at.
  RunDimension rd;
  // This names the record's own field, which hides the one in Base. Zero milliseconds is a real
  // time and must not be taken for an absent one.
  rd.UpdatedAt = Time(std::chrono::milliseconds(0));
  nlohmann::json rj = TableOf<RunDimension>().ToJSON(rd);
  EXPECT_EQ(FormatTime(Time(std::chrono::milliseconds(0))), rj["updated_at"]);
  // Comparing addresses proves that UpdatedAtOf refers to this very field; equal values could also
  // come from the hidden one in Base.
  EXPECT_EQ(&rd.UpdatedAt, &TableOf<RunDimension>().UpdatedAtOf(rd));
}

TEST(JSONFormTest, TimesAreLocalRFC3339) {
  // Pin the zone so the text is predictable.
  testsupport::EnvGuard env;
  env.SetZone("Asia/Shanghai");
  // Trailing zeros of the fraction are dropped, so .120 becomes .12 and a whole second has no
  // fraction at all. The offset has a colon, unlike in the log lines.
  EXPECT_EQ("2024-05-06T15:08:09.12+08:00",
            FormatTime(Time(std::chrono::milliseconds(1714979289120))));
  EXPECT_EQ("2024-05-06T15:08:09+08:00",
            FormatTime(Time(std::chrono::milliseconds(1714979289000))));
  // The guard can change the zone again within one test, and FormatTime must follow at once. UTC
  // is written as "Z", and the leading zeros of .001 stay.
  env.SetZone("UTC");
  EXPECT_EQ("2024-05-06T07:08:09.001Z", FormatTime(Time(std::chrono::milliseconds(1714979289001))));
}

}  // namespace
}  // namespace model
