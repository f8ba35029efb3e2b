/*
 * Runs SavePackage against a migrated MySQL database and checks what is stored afterwards. The
 * tests save packages built by largePackage and smallPackage, sometimes spoiled in one place, and
 * read the result back through render, which replaces ids by keys so that two saves of the same
 * input compare equal. childIDs, count and whole-database snapshots cover what render cannot show,
 * such as new ids, leftover rows and audit entries. The fixture empties the tables before a test
 * and sets the number of rows per INSERT from the test parameter, so each case runs in both ways
 * of writing.
 */
#include "internal/scriptkit/handler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/model/package.h"
#include "internal/model/tenancy.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/tables.h"

namespace scriptkit {
namespace {

// The three ids differ from each other, and so do the neighbours the tests derive from them
// (tenant 4, user 8, scenarios 12 and 13), so a value passed in the wrong place shows in the
// rendered text or finds no row.
constexpr uint64_t kTenant = 3;
constexpr uint64_t kUser = 7;
constexpr uint64_t kScenario = 11;

// Sets only the four texts. The remaining members keep their defaults, which render shows as a
// NULL value key, thresholds 0 0, an empty collect field, required 0 and products [].
ScriptInput script(std::string key, std::string name, std::string type, std::string content) {
  ScriptInput s;
  s.ScriptKey = std::move(key);
  s.Name = std::move(name);
  s.ScriptType = std::move(type);
  s.Content = std::move(content);
  return s;
}

// Two dimensions, two stages; a script tied to no value, one with two
// products, one with an empty product list; an option without a target.
PackageInput largePackage() {
  PackageInput p;
  p.Name = "测试话术包";
  p.StartStageKey = "opening";
  // The initializers are positional. For a value they are key, name, initial weight and sort
  // order, so cough starts with weight 10 at position 0; reordering the input structs' members
  // would change the meaning here.
  p.Dimensions = {
      {"symptom", "症状", 0, {{"cough", "咳嗽", 10, 0}, {"fever", "发热", 0, 1}}},
      {"disease", "疾病", 1, {{"cold", "感冒", 0, 0}}},
  };
  ScriptInput hello = script("hello", "开场", "info", "您好 {{input.pet_name}}");
  ScriptInput ask = script("ask_cough", "问咳嗽", "confirm", "咳嗽吗？");
  ask.DimensionValueKey = "cough";
  ask.ShowThreshold = 5;
  ask.ConfirmThreshold = 3;
  ask.Required = true;
  // An empty list, while hello has none at all; both must be stored as [].
  ask.Products = std::vector<ProductInput>{};
  // The empty target key of "no" must become NULL, not a reference to some value.
  ask.Options = {{"yes", "是", "cough", "add", 5, 0}, {"no", "否", "", "zero", 0, 1}};
  ScriptInput recommend = script("rec_cold", "推荐", "message", "建议用药");
  recommend.DimensionValueKey = "cold";
  // SKU-2 comes before SKU-1, so a save that sorted the products would fail the comparison.
  recommend.Products = std::vector<ProductInput>{{"SKU-2", "止咳糖浆"}, {"SKU-1", "退热贴"}};
  p.Stages = {
      {"opening", "开场", "问候", "symptom", 0, {hello, ask}},
      {"recommend", "推荐", "推荐方案", "disease", 1, {recommend}},
  };
  p.Linkages = {{"cough", "cold", "contributes_to", 4, 0}};
  p.Adapters = {{"input.input_symptom_tags", "咳嗽", "cough", 8, 0}};
  return p;
}

// One row in each of four child tables and none among options, linkages and adapters. Saved over
// largePackage, it makes a leftover row in any child table visible as a wrong count.
PackageInput smallPackage() {
  PackageInput p;
  p.Name = "小话术包";
  p.StartStageKey = "only";
  p.Dimensions = {{"d", "维度", 0, {{"v", "值", 1, 0}}}};
  p.Stages = {{"only", "唯一", "", "d", 0, {script("s", "话术", "info", "")}}};
  return p;
}

// Every case with each table's rows in multi-row INSERTs (the default) and
// with one row per statement.
class SavePackageTest : public testsupport::MigratedMySQLTest,
                        public ::testing::WithParamInterface<int64_t> {
 protected:
  void SetUp() override {
    MigratedMySQLTest::SetUp();
    // The base SetUp can skip the test; the steps below and TearDown then leave the database
    // alone.
    if (IsSkipped()) return;
    // Several tests count rows over whole tables, which works only when they start out empty.
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    DB().SetRowsPerStatement(GetParam());
  }
  void TearDown() override {
    // 0 is the default, so the one-row setting does not outlast its test.
    if (!IsSkipped()) DB().SetRowsPerStatement(0);
  }

  // The stored package of a scenario by keys instead of ids, one line per
  // row, in the order the rows were written.
  std::string render(uint64_t tenantID, uint64_t scenarioID) {
    std::string out;
    // Runs one query and appends its rows. The tenant is bound first and the scenario second, so a
    // query must have its two placeholders in that order. A failed query is reported and adds no
    // lines.
    auto q = [&](const std::string& sql) {
      auto rows = DB().Query(sql, tenantID, scenarioID);
      EXPECT_TRUE(rows) << rows.error().Text();
      if (!rows) return;
      for (const auto& row : rows->Values) {
        for (const auto& v : row) {
          if (std::holds_alternative<std::monostate>(v))
            out += "NULL";
          else if (const auto* s = std::get_if<std::string>(&v))
            out += *s;
          else if (const auto* i = std::get_if<int64_t>(&v))
            out += std::to_string(*i);
          else if (const auto* u = std::get_if<uint64_t>(&v))
            out += std::to_string(*u);
          // A space follows each value, the last one included, so a line ends in " \n" and an
          // empty text shows as two spaces in a row.
          out += " ";
        }
        out += "\n";
      }
    };
    // The shared tail of the child queries, which must therefore alias the child table as x.
    // Ordering by x.id gives the order of insertion.
    const std::string pkg =
        " JOIN script_packages p ON p.id = x.package_id WHERE p.tenant_id = ? AND p.scenario_id = ?"
        " ORDER BY x.id";
    q("SELECT 'package', name, status, start_stage_key, created_by FROM script_packages"
      " WHERE tenant_id = ? AND scenario_id = ?");
    q("SELECT 'dim', x.dim_key, x.name, x.sort_order FROM package_dimensions x" + pkg);
    // A plain JOIN is used for a reference that must be set: a row holding a wrong id drops out or
    // shows another key, and the comparison fails either way.
    q("SELECT 'value', d.dim_key, x.value_key, x.name, x.initial_weight, x.sort_order"
      " FROM dimension_values x JOIN package_dimensions d ON d.id = x.dimension_id" +
      pkg);
    q("SELECT 'stage', x.stage_key, x.name, x.purpose, d.dim_key, x.sort_order"
      " FROM package_stages x JOIN package_dimensions d ON d.id = x.primary_dimension_id" +
      pkg);
    // The value is optional for a script, as is an option's target below, so it takes a LEFT JOIN;
    // a plain one would drop the rows whose reference is NULL.
    q("SELECT 'script', s.stage_key, x.script_key, x.name, x.script_type, x.content, v.value_key,"
      " x.show_threshold, x.confirm_threshold, x.collect_field_key, x.required, x.products,"
      " x.sort_order FROM stage_scripts x JOIN package_stages s ON s.id = x.stage_id"
      " LEFT JOIN dimension_values v ON v.id = x.dimension_value_id" +
      pkg);
    q("SELECT 'option', s.script_key, x.option_key, x.label, v.value_key, x.effect,"
      " x.effect_value, x.sort_order FROM script_options x"
      " JOIN stage_scripts s ON s.id = x.script_id"
      " LEFT JOIN dimension_values v ON v.id = x.target_dimension_value_id" +
      pkg);
    // condition is a reserved word in MySQL and needs the backticks.
    q("SELECT 'linkage', f.value_key, t.value_key, x.relation_type, x.contribution, x.`condition`,"
      " x.sort_order FROM dimension_linkages x"
      " JOIN dimension_values f ON f.id = x.from_dimension_value_id"
      " JOIN dimension_values t ON t.id = x.to_dimension_value_id" +
      pkg);
    q("SELECT 'adapter', x.source_field, x.match_value, v.value_key, x.weight, x.sort_order"
      " FROM package_adapters x JOIN dimension_values v ON v.id = x.target_dimension_value_id" +
      pkg);
    return out;
  }

  // Ids of every child row of every package.
  std::set<std::string> childIDs() {
    std::set<std::string> ids;
    for (const char* t :
         {"package_dimensions", "dimension_values", "package_stages", "stage_scripts",
          "script_options", "dimension_linkages", "package_adapters"}) {
      auto rows = DB().Query(std::string("SELECT id FROM ") + t);
      EXPECT_TRUE(rows);
      // Ids are counted per table, so the table name goes in front: row 1 of two tables would
      // otherwise be a single entry of the set.
      for (const auto& r : rows->Values) ids.insert(t + std::to_string(std::get<uint64_t>(r[0])));
    }
    return ids;
  }

  // The first column of the first row, which must be a signed integer as COUNT(*) gives. A failed
  // query yields -1, which no real count equals.
  int64_t count(const std::string& sql) {
    auto rows = DB().Query(sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? std::get<int64_t>(rows->Values.at(0).at(0)) : -1;
  }
};

// What render returns for largePackage saved by user 7. The double space before the required flag
// in the script lines is the empty collect_field_key: hello reads NULL (no value), 0 0
// (thresholds), empty, 0 (required), [] (products), 0 (sort order).
const char* const kLargeRendered =
    "package 测试话术包 active opening 7 \n"
    "dim symptom 症状 0 \n"
    "dim disease 疾病 1 \n"
    "value symptom cough 咳嗽 10 0 \n"
    "value symptom fever 发热 0 1 \n"
    "value disease cold 感冒 0 0 \n"
    "stage opening 开场 问候 symptom 0 \n"
    "stage recommend 推荐 推荐方案 disease 1 \n"
    "script opening hello 开场 info 您好 {{input.pet_name}} NULL 0 0  0 [] 0 \n"
    "script opening ask_cough 问咳嗽 confirm 咳嗽吗？ cough 5 3  1 [] 0 \n"
    "script recommend rec_cold 推荐 message 建议用药 cold 0 0  0 "
    R"([{"sku_code":"SKU-2","product_name":"止咳糖浆"},{"sku_code":"SKU-1","product_name":"退热贴"}])"
    " 0 \n"
    "option ask_cough yes 是 cough add 5 0 \n"
    "option ask_cough no 否 NULL zero 0 1 \n"
    "linkage cough cold contributes_to 4 {} 0 \n"
    "adapter input.input_symptom_tags 咳嗽 cough 8 0 \n";

TEST_P(SavePackageTest, FirstSaveThenReplacementKeepsOnlyThePackageRow) {
  // Outside a transaction the save is its own transaction.
  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario, largePackage()));
  EXPECT_EQ(kLargeRendered, render(kTenant, kScenario));
  auto first = database::First<model::ScriptPackage>(DB(), "scenario_id = ?", kScenario);
  ASSERT_TRUE(first);
  const auto firstChildren = childIDs();

  auto tx = DB().Begin();
  ASSERT_TRUE(tx);
  // A different user saves the same input inside an open transaction, so the package's created_by
  // is the only difference to expect in the rendered text.
  ASSERT_TRUE(SavePackage(*tx, kTenant, kUser + 1, kScenario, largePackage()));
  ASSERT_TRUE(tx->Commit());

  auto second = database::First<model::ScriptPackage>(DB(), "scenario_id = ?", kScenario);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->ID, second->ID);
  EXPECT_EQ(first->CreatedAt, second->CreatedAt);
  // Not strictly greater, because both saves may fall on the same stored time.
  EXPECT_GE(*second->UpdatedAt, *first->UpdatedAt);
  EXPECT_EQ(kUser + 1, second->CreatedBy);
  std::string expected = kLargeRendered;
  // The first " 7 \n" ends the package line, where created_by stands. Its four characters become "
  // 8 \n", since kUser + 1 is 8.
  expected.replace(expected.find(" 7 \n"), 4, " 8 \n");
  EXPECT_EQ(expected, render(kTenant, kScenario));
  // Every child row is new.
  const auto secondChildren = childIDs();
  EXPECT_EQ(firstChildren.size(), secondChildren.size());
  // The sizes being equal, no shared id means that each row was deleted and inserted again rather
  // than updated.
  for (const auto& id : secondChildren) EXPECT_EQ(0u, firstChildren.count(id)) << id;

  // One audit row and one pending outbox row per save.
  auto audits = database::Find<model::AuditLog>(DB(), "resource = ?", "script_package");
  ASSERT_TRUE(audits);
  ASSERT_EQ(2u, audits->size());
  for (const auto& a : *audits) {
    EXPECT_EQ(kTenant, a.TenantID);
    EXPECT_EQ("replace", a.Action);
    EXPECT_EQ(first->ID, a.ResourceID);
    EXPECT_EQ(nlohmann::json({{"scenario_id", kScenario}}), a.Payload);
  }
  EXPECT_EQ(kUser, (*audits)[0].UserID);
  EXPECT_EQ(kUser + 1, (*audits)[1].UserID);
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM multitable_outbox WHERE status = 'pending'"));
}

TEST_P(SavePackageTest, SmallerOverLargerLeavesNothingBehindAndOthersUntouched) {
  // Another tenant's package of another scenario, and another scenario of
  // the same tenant.
  ASSERT_TRUE(SavePackage(DB(), kTenant + 1, kUser, kScenario + 1, largePackage()));
  // These packages use the same keys as the one replaced below, so a delete or an id lookup that
  // missed the tenant or the package would damage them. Their scenarios differ from kScenario
  // because a scenario can have only one package row, whatever the tenant.
  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario + 2, largePackage()));
  const std::string otherTenant = render(kTenant + 1, kScenario + 1);
  const std::string otherScenario = render(kTenant, kScenario + 2);

  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario, largePackage()));
  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario, smallPackage()));
  EXPECT_EQ(
      "package 小话术包 active only 7 \n"
      "dim d 维度 0 \n"
      "value d v 值 1 0 \n"
      "stage only 唯一  d 0 \n"
      "script only s 话术 info  NULL 0 0  0 [] 0 \n",
      render(kTenant, kScenario));
  auto pkg = database::First<model::ScriptPackage>(DB(), "scenario_id = ?", kScenario);
  ASSERT_TRUE(pkg);
  // Counted by package_id instead of rendered: an option whose script is gone would fall out of
  // render's JOIN and go unnoticed here.
  for (const char* t : {"package_dimensions", "dimension_values", "package_stages", "stage_scripts",
                        "script_options", "dimension_linkages", "package_adapters"}) {
    auto rows =
        DB().Query(std::string("SELECT COUNT(*) FROM ") + t + " WHERE package_id = ?", pkg->ID);
    ASSERT_TRUE(rows);
    const int64_t n = std::get<int64_t>(rows->Values[0][0]);
    const std::string table = t;
    // The four tables smallPackage fills with one row; the other three must be empty.
    const bool oneRow = table == "package_dimensions" || table == "dimension_values" ||
                        table == "package_stages" || table == "stage_scripts";
    EXPECT_EQ(oneRow ? 1 : 0, n) << t;
  }
  EXPECT_EQ(otherTenant, render(kTenant + 1, kScenario + 1));
  EXPECT_EQ(otherScenario, render(kTenant, kScenario + 2));
}

TEST_P(SavePackageTest, InvalidInputIsRefusedBeforeAnyStatement) {
  // A package is stored first, so that a delete issued ahead of the validation would change the
  // snapshot.
  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario, largePackage()));
  auto before = testsupport::Snapshot(DB());
  ASSERT_TRUE(before);

  PackageInput bad = largePackage();
  // Names a dimension that does not exist, in the second stage; the expected message carries that
  // stage's key, recommend.
  bad.Stages[1].PrimaryDimensionKey = "nowhere";
  auto done = SavePackage(DB(), kTenant, kUser, kScenario, bad);
  ASSERT_FALSE(done);
  EXPECT_EQ("阶段 recommend 的主维度不存在", done.error().Text());

  auto after = testsupport::Snapshot(DB());
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
}

TEST_P(SavePackageTest, FailureHalfwayRollsBackToTheSavepointOnly) {
  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario, largePackage()));
  const std::string stored = render(kTenant, kScenario);

  // Each case exceeds a column by one character (129 over 128, 65 over 64, 192 over 191) and fails
  // at a different depth: among the values, the options and the adapters, the last child table.
  // The old children are already deleted by then. The inputs must pass ValidatePackageInput, or no
  // database error would be found. 1406 is MySQL's error for data too long for a column.
  static const struct {
    const char* what;
    void (*spoil)(PackageInput&);
    int number;  // the server's error
  } kCases[] = {
      // The last value: dimensions and earlier values are written first.
      {"value name over 128 characters",
       [](PackageInput& p) { p.Dimensions[1].Values[0].Name = std::string(129, 'n'); }, 1406},
      {"option key over 64 characters",
       [](PackageInput& p) {
         // The "no" option of ask_cough, the last option written, so the scripts and the first
         // option precede the failure.
         auto& o = p.Stages[0].Scripts[1].Options[1];
         o.OptionKey = "k" + std::string(64, 'x');
       },
       1406},
      {"adapter match value over 191 characters",
       [](PackageInput& p) { p.Adapters[0].MatchValue = std::string(192, 'm'); }, 1406},
  };
  for (const auto& c : kCases) {
    PackageInput spoiled = largePackage();
    c.spoil(spoiled);
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    model::Tenant marker;
    marker.Name = "marker";
    // The index of the case makes the slug: m-0, m-1, m-2. The markers are committed and slugs are
    // unique, so a fixed one would fail in the second round.
    marker.Slug = std::string("m-") + std::to_string(&c - kCases);
    ASSERT_TRUE(database::Create(*tx, marker));

    auto done = SavePackage(*tx, kTenant, kUser, kScenario, spoiled);
    ASSERT_FALSE(done) << c.what;
    // Looks for the database error within the returned one, since the server's number is read from
    // there.
    const errors::Error* db = done.error().Find(errors::Kind::kDatabase);
    ASSERT_NE(nullptr, db) << done.error().Text();
    EXPECT_EQ(c.number, db->Number()) << c.what << ": " << done.error().Text();

    // The enclosing transaction goes on: the marker is there and the old
    // package is whole again.
    auto seen = database::First<model::Tenant>(*tx, "slug = ?", marker.Slug);
    EXPECT_TRUE(seen) << c.what;
    ASSERT_TRUE(tx->Commit()) << c.what;
    // Compared after the commit: the deletes made inside the failed save must not have been
    // committed with the marker.
    EXPECT_EQ(stored, render(kTenant, kScenario)) << c.what;
  }
  // Only the first save left an audit row; the three failed ones added none.
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM audit_logs"));
}

TEST_P(SavePackageTest, PackageOfTheScenarioUnderAnotherTenantIsADuplicate) {
  ASSERT_TRUE(SavePackage(DB(), kTenant + 1, kUser, kScenario, largePackage()));
  // The lookup is bound to the tenant and finds nothing for kTenant, so the save tries to insert a
  // package row and meets the other tenant's row for the same scenario.
  auto done = SavePackage(DB(), kTenant, kUser, kScenario, smallPackage());
  ASSERT_FALSE(done);
  ASSERT_NE(nullptr, done.error().Find(errors::Kind::kDatabase));
  EXPECT_EQ(database::kErrDuplicateEntry, done.error().Find(errors::Kind::kDatabase)->Number());
  // No package row exists for kTenant, so there is not a single line to render.
  EXPECT_EQ("", render(kTenant, kScenario));
}

// A package row the lookup cannot read is the lookup's error, before any
// write: never taken for no package (which would try to insert a second
// one).
TEST_P(SavePackageTest, UnreadablePackageRowIsAnErrorNotNoPackage) {
  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario, largePackage()));
  // The column must accept NULL before a NULL can be put there. Reading the row then fails,
  // because Name is a plain text and cannot hold NULL.
  for (const char* sql : {"ALTER TABLE script_packages MODIFY name varchar(128) NULL",
                          "UPDATE script_packages SET name = NULL"})
    ASSERT_TRUE(DB().ExecRaw(sql)) << sql;
  auto before = testsupport::Snapshot(DB());
  ASSERT_TRUE(before);
  auto done = SavePackage(DB(), kTenant, kUser, kScenario, smallPackage());
  auto after = testsupport::Snapshot(DB());
  // The table is repaired before the checks on done and after, because a failed ASSERT leaves the
  // test at once and later tests would meet the altered column. The NULL has to be replaced first,
  // or the column could not go back to NOT NULL.
  ASSERT_TRUE(DB().ExecRaw("UPDATE script_packages SET name = 'x'"));
  ASSERT_TRUE(DB().ExecRaw("ALTER TABLE script_packages MODIFY name varchar(128) NOT NULL"));
  ASSERT_FALSE(done);
  EXPECT_EQ("scan name: got NULL, want a text", done.error().Text());
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
}

TEST_P(SavePackageTest, TextsAreStoredByteForByte) {
  // Quotes, backslashes, backticks, SQL that must stay text, 4-byte
  // characters, and names exactly as long as their columns (128 characters
  // of 4 bytes each; keys of 64).
  const std::string emoji = "\xF0\x9F\x90\xB6";  // dog face
  std::string longName;
  // 128 characters make 512 bytes. MySQL measures varchar(128) in characters, so the name just
  // fits.
  for (int i = 0; i < 128; ++i) longName += emoji;
  const std::string tricky = "it's \"quoted\" \\ back\\\\slash `tick` '; DROP TABLE x; -- " + emoji;
  const std::string longKey = "k" + std::string(63, 'x');

  PackageInput p = largePackage();
  p.Name = longName;
  p.Dimensions[0].Name = tricky;
  // The value cough gets a key of exactly 64 characters. The input refers to values by key, so the
  // script, option, linkage and adapter that named cough must be changed along with it.
  p.Dimensions[0].Values[0].ValueKey = longKey;
  p.Stages[0].Scripts[1].DimensionValueKey = longKey;
  p.Stages[0].Scripts[1].Options[0].TargetDimensionValueKey = longKey;
  p.Linkages[0].FromDimensionValueKey = longKey;
  p.Adapters[0].TargetDimensionValueKey = longKey;
  p.Stages[0].Scripts[0].Content = tricky + "\n{{input.pet_name}}";
  p.Stages[1].Scripts[0].Products->at(0).ProductName = tricky;
  ASSERT_TRUE(SavePackage(DB(), kTenant, kUser, kScenario, p));

  auto pkg = database::First<model::ScriptPackage>(DB(), "scenario_id = ?", kScenario);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(longName, pkg->Name);
  auto dim = database::First<model::PackageDimension>(DB(), "package_id = ? AND dim_key = ?",
                                                      pkg->ID, "symptom");
  ASSERT_TRUE(dim);
  EXPECT_EQ(tricky, dim->Name);
  // The first row by id is the first value written, which is the renamed one.
  auto value = database::First<model::DimensionValue>(DB(), "package_id = ?", pkg->ID);
  ASSERT_TRUE(value);
  EXPECT_EQ(longKey, value->ValueKey);
  auto script = database::First<model::StageScript>(DB(), "script_key = ?", "hello");
  ASSERT_TRUE(script);
  EXPECT_EQ(tricky + "\n{{input.pet_name}}", script->Content);
  auto products = DB().Query("SELECT products FROM stage_scripts WHERE script_key = ?", "rec_cold");
  ASSERT_TRUE(products);
  // The stored text has the quotes and backslashes escaped as JSON, so it is parsed before the
  // comparison.
  EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(products->Values[0][0]))[0]["product_name"],
            tricky);

  // 129 characters, one too many. Here the package row itself fails to be updated, after its
  // children were deleted, and the old name must still be there.
  p.Name = longName + "x";
  auto done = SavePackage(DB(), kTenant, kUser, kScenario, p);
  ASSERT_FALSE(done);
  EXPECT_EQ(1406, done.error().Find(errors::Kind::kDatabase)->Number()) << done.error().Text();
  auto kept = database::First<model::ScriptPackage>(DB(), "scenario_id = ?", kScenario);
  ASSERT_TRUE(kept);
  EXPECT_EQ(longName, kept->Name);
}

// 0 keeps the default multi-row INSERTs and 1 writes one row per statement. The function names the
// two runs Default and OneRow in place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(RowsPerStatement, SavePackageTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int64_t>& param) {
                           return param.param == 1 ? std::string("OneRow") : std::string("Default");
                         });

}  // namespace
}  // namespace scriptkit
