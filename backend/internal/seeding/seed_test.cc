// The seeding transaction in process, against the test server: the owner
// lookup, first and repeated runs, what happens to rows users edited or
// added, all-or-nothing at every single statement, the texts of the
// knowledge files, and the seeding lock.

#include "internal/seeding/seed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "internal/database/database_testing.h"
#include "internal/knowledge/test_corpus.h"
#include "internal/model/package.h"
#include "internal/model/scenario.h"
#include "internal/model/tenancy.h"
#include "internal/seeding/seed_internal.h"
#include "internal/knowledge/scenario_fields.h"
#include "internal/seeding/seeded_content.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/tables.h"

namespace seeding {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The small knowledge corpus of the package builder's tests.
knowledge::KnowledgeFiles corpus(const std::string& dir = TESTDATA_DIR "/builder") {
  // The default directory is the checked-in corpus, which the tests only read. A test that changes
  // knowledge files copies the directory first and passes its copy here.
  return knowledge::TestCorpusFiles(dir);
}

// Tenants, roles, users and memberships as the back end's own set-up makes
// them.
class backEnd {
 public:
  // Keeps a reference only, so the session must outlive this object. The id caches start empty and
  // are not read from the database: after the tables are cleared a new backEnd is needed, since
  // the old one would hand out ids of deleted rows.
  explicit backEnd(database::Session& db) : db_(db) {}

  // Creates the tenant on the first request for its slug and answers later ones from the cache, so
  // that members and roles asking for the same slug share one row.
  uint64_t tenant(const std::string& slug) {
    if (auto it = tenants_.find(slug); it != tenants_.end()) return it->second;
    model::Tenant t;
    t.Name = slug + " tenant";
    t.Slug = slug;
    t.Status = "active";
    EXPECT_TRUE(database::Create(db_, t));
    // Relies on Create having written the new row's id into t.
    return tenants_[slug] = t.ID;
  }

  // A role belongs to one tenant, so the cache key joins both parts: "default/admin" and
  // "acme/admin" are two rows. The tenant is created on the way if it is not there yet.
  uint64_t role(const std::string& slug, const std::string& code) {
    const std::string key = slug + "/" + code;
    if (auto it = roles_.find(key); it != roles_.end()) return it->second;
    model::Role r;
    r.TenantID = tenant(slug);
    r.Name = code == "admin" ? "管理员" : "运营";
    r.Code = code;
    r.Permissions = json::array({"*"});
    EXPECT_TRUE(database::Create(db_, r));
    return roles_[key] = r.ID;
  }

  // A user with the given id (0: the next free one) who is a member of the
  // tenant of memberSlug with the role code of roleSlug's tenant.
  uint64_t member(uint64_t id, const std::string& userStatus, const std::string& memberSlug,
                  const std::string& roleCode, const std::string& roleSlug,
                  const std::string& memberStatus) {
    // With id 0 the database assigns one and Create writes it back into u, which is why the
    // membership below uses u.ID and not the parameter.
    model::User u;
    u.ID = id;
    // The counter keeps names apart when several members are made with id 0: the three of
    // standard() become "user1-0", "user2-0" and "user3-0".
    u.Username = "user" + std::to_string(++users_) + "-" + std::to_string(id);
    u.PasswordHash = "$2a$10$abcdefghijklmnopqrstuv";
    u.DisplayName = "用户";
    u.Status = userStatus;
    EXPECT_TRUE(database::Create(db_, u));
    model::TenantMember m;
    // The membership's tenant and the role's tenant are looked up separately, so a caller can
    // build a member of one tenant holding a role row of another, as one case of OwnerLookup does.
    m.TenantID = tenant(memberSlug);
    m.UserID = u.ID;
    m.RoleID = role(roleSlug, roleCode);
    m.Status = memberStatus;
    EXPECT_TRUE(database::Create(db_, m));
    return u.ID;
  }

  // The usual set-up: the default tenant with its active administrator and
  // an operator, and a second tenant with an administrator of its own.
  uint64_t standard() {
    // Only this user qualifies as owner. The two after it are near misses: the operator is in the
    // right tenant with the wrong role code, the other administrator has the right code in the
    // wrong tenant.
    const uint64_t admin = member(0, "active", "default", "admin", "default", "active");
    member(0, "active", "default", "operator", "default", "active");
    member(0, "active", "acme", "admin", "acme", "active");
    return admin;
  }

 private:
  database::Session& db_;
  std::map<std::string, uint64_t> tenants_;
  std::map<std::string, uint64_t> roles_;
  int users_ = 0;
};

// Every case with each table's rows in multi-row INSERTs (the default) and
// with one row per statement.
class SeedTest : public testsupport::MigratedMySQLTest,
                 public ::testing::WithParamInterface<int64_t> {
 protected:
  // The base may skip the test, and then the database is not touched. Otherwise each test starts
  // from empty tables, so ids and counts in its expectations are not disturbed by an earlier
  // test's rows.
  void SetUp() override {
    MigratedMySQLTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    DB().SetRowsPerStatement(GetParam());
  }
  // Sets the rows per statement back to 0, the default, so that the one-row setting does not
  // outlast the test on this DB object.
  void TearDown() override {
    if (!IsSkipped()) DB().SetRowsPerStatement(0);
  }

  // The rows of a query, one line each, values joined by "|".
  std::string rows(database::SQL sql, const std::vector<model::Value>& args = {}) {
    // The argument count is known only at run time, so the values are wrapped into a vector and
    // handed to the internal query entry instead of the variadic Query.
    std::vector<database::Arg> bound;
    for (const auto& a : args) bound.push_back(database::Arg{a});
    auto r = database::internal::Access::query(DB(), sql, bound);
    // A failed query marks the test as failed and yields an empty string. The test goes on, so the
    // server's error is printed next to the comparison that then fails too.
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
    std::string out;
    for (const auto& row : r->Values) {
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += "|";
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              // NULL is spelled out while an empty string adds nothing between its bars, so the
              // two stay distinguishable in expectations: "active|||[]" means two empty strings,
              // not two NULLs.
              if constexpr (std::is_same_v<T, std::monostate>)
                out += "NULL";
              else if constexpr (std::is_same_v<T, std::string>)
                out += x;
              else if constexpr (std::is_same_v<T, model::Time>)
                out += std::to_string(x.time_since_epoch().count());
              else
                out += std::to_string(x);
            },
            row[i]);
      }
      // Each row ends in a newline, the last one included. Counting newlines therefore counts
      // rows, and a result without rows is the empty string.
      out += "\n";
    }
    return out;
  }

  // The table contents as one text. Tests take it before and after a run that must fail and
  // compare the two, which shows that nothing of the run was kept.
  std::string snapshot() {
    auto s = testsupport::Snapshot(DB());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : "";
  }
};

TEST_P(SeedTest, OwnerLookup) {
  // The members are in the order of backEnd::member's parameters, to which they are passed one by
  // one.
  struct memberSpec {
    uint64_t userID;
    const char* userStatus;
    const char* memberTenant;
    const char* roleCode;
    const char* roleTenant;
    const char* memberStatus;
  };
  // Several cases differ from a plain administrator in a single property, which pins down what the
  // lookup considers. In the lowest-id case user 7 is inserted before user 3, so picking the first
  // membership instead of the lowest user id would give the wrong answer.
  static const struct {
    const char* what;
    bool defaultTenant;
    std::vector<memberSpec> members;
    const char* want;  // "user N" or the error
  } kCases[] = {
      {"no default tenant",
       false,
       {{3, "active", "acme", "admin", "acme", "active"}},
       "find default tenant: record not found"},
      {"no members", true, {}, "find administrator: record not found"},
      {"lowest user id among administrators",
       true,
       {{7, "active", "default", "admin", "default", "active"},
        {3, "active", "default", "admin", "default", "active"}},
       "user 3"},
      {"inactive user skipped although the membership is active",
       true,
       {{3, "disabled", "default", "admin", "default", "active"},
        {7, "active", "default", "admin", "default", "active"}},
       "user 7"},
      {"inactive membership of an active user accepted",
       true,
       {{3, "active", "default", "admin", "default", "disabled"}},
       "user 3"},
      {"administrator of another tenant only",
       true,
       {{3, "active", "acme", "admin", "acme", "active"},
        {7, "active", "default", "operator", "default", "active"}},
       "find administrator: record not found"},
      {"the role's own tenant is not looked at",
       true,
       {{3, "active", "default", "admin", "acme", "active"}},
       "user 3"},
  };
  for (const auto& c : kCases) {
    // The cases insert users under fixed ids such as 3 and 7, so the rows of the case before have
    // to be gone first.
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    backEnd b(DB());
    // Needed for the case without members. In the other cases that set the flag, a member of the
    // default tenant would create it anyway.
    if (c.defaultTenant) b.tenant("default");
    for (const auto& m : c.members)
      b.member(m.userID, m.userStatus, m.memberTenant, m.roleCode, m.roleTenant, m.memberStatus);

    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    auto got = seedOwner(*tx);
    // The lookup only reads, so rolling back loses nothing. It ends the transaction before the
    // next case clears the tables, which could otherwise wait for it.
    ASSERT_TRUE(tx->Rollback());
    // Success and failure are turned into one text, so a single comparison covers both and a wrong
    // outcome shows what was returned instead.
    const std::string text = got ? "user " + std::to_string(got->User.ID) : got.error().Text();
    EXPECT_EQ(c.want, text) << c.what;
    if (got) {
      EXPECT_EQ("default", got->Tenant.Slug) << c.what;
    }
  }
}

TEST_P(SeedTest, MissingOwnerFailsFirstAndWritesNothing) {
  backEnd b(DB());
  // The member call creates only the "acme" tenant, so the database is not empty but has no
  // default tenant. The error must arrive as seedOwner words it, without a prefix from seed.
  b.member(0, "active", "acme", "admin", "acme", "active");
  const std::string before = snapshot();
  auto done = seed(DB(), corpus());
  ASSERT_FALSE(done);
  EXPECT_EQ("find default tenant: record not found", done.error().Text());
  EXPECT_EQ(before, snapshot());
}

TEST_P(SeedTest, FirstRunWritesTheWholeScenario) {
  backEnd b(DB());
  const uint64_t admin = b.standard();
  const uint64_t tenant = b.tenant("default");
  ASSERT_TRUE(seed(DB(), corpus()));

  // The key columns stay empty on creation and allowed_origins is an empty JSON list.
  // UserEditsAreResetAndForeignRowsUntouched relies on the same three columns being left alone by
  // later runs.
  EXPECT_EQ(std::to_string(tenant) + "|宠物医生问诊问药|" + std::to_string(admin) +
                "|宠物医疗|宠物医生、助理、客服|tenant|active|||[]\n",
            rows("SELECT tenant_id, name, created_by, industry, role_name, visibility, status,"
                 " scenario_key, public_key, allowed_origins FROM scenarios"));
  // The two columns are joined by the bar after the first sentence; the adjacent literals are one
  // string.
  EXPECT_EQ(
      "通过话术包和维度权重驱动问诊：确认宠物基本信息与主要症状，联动拟诊疾病方向，推荐方案、"
      "商品与注意事项，并全程记录话术反馈用于复盘。|"
      "宠物主人通过门店、电话或在线渠道咨询症状、用药或护理商品时进入本场景。\n",
      rows("SELECT goal, trigger_text FROM scenarios"));

  // The order counts from 0, so a field's sort_order is also its index in the input schema checked
  // below. Three fields have no source path and show an empty column there.
  EXPECT_EQ(
      "0|order_id|订单号|order.id|text|0|[]|{}\n"
      "1|customer_name|客户称呼|customer.name|text|0|[]|{}\n"
      "2|product_ids|订单商品 ID|order.items[*].product_id|array|0|[]|{}\n"
      "3|product_names|订单商品名称|order.items[*].product_name|array|0|[]|{}\n"
      "4|product_images|订单商品图片|order.items[*].image_url|array|0|[]|{}\n"
      "5|input_symptom_tags|商品症状标签|order.items[*].symptom_tags[*]|array|0|[]|{}\n"
      "6|pet_name|宠物名称|pet.name|text|0|[]|{\"max_length\":50}\n"
      "7|pet_type|宠物种类|pet.species|select|0|[\"犬\",\"猫\",\"其他\"]|{}\n"
      "8|pet_age|宠物年龄||text|0|[]|{\"max_length\":30}\n"
      "9|pet_weight|宠物体重（kg）||number|0|[]|{\"max\":200,\"min\":0.1}\n"
      "10|pet_sex|宠物性别||select|0|[\"公\",\"母\",\"未知\"]|{}\n",
      rows("SELECT sort_order, field_key, field_name, source_path, field_type, required, options,"
           " validation FROM scenario_fields WHERE tenant_id = ? ORDER BY sort_order",
           {tenant}));

  // The tables were empty before the run, so the tenant alone identifies the scenario. Where
  // another user has a scenario too, the creator must be part of the condition.
  auto scenario = database::First<model::Scenario>(DB(), "tenant_id = ?", tenant);
  ASSERT_TRUE(scenario);
  const json& fields = scenario->InputSchema.at("fields");
  ASSERT_EQ(11u, fields.size());
  // Comparing parsed documents ignores the order of keys, so this checks the content only; the
  // stored text is checked further down. Index 7 is pet_type because its sort_order is 7.
  EXPECT_EQ(json::parse(R"({"key":"pet_type","name":"宠物种类","options":["犬","猫","其他"],
                            "required":false,"source_path":"pet.species","type":"select",
                            "validation":{}})"),
            fields[7]);
  // A field without a source path keeps the key with an empty string instead of leaving it out.
  EXPECT_EQ(json::parse(R"({"key":"pet_age","name":"宠物年龄","options":[],"required":false,
                            "source_path":"","type":"text","validation":{"max_length":30}})"),
            fields[8]);
  // Sorted keys, compact.
  EXPECT_TRUE(rows("SELECT input_schema FROM scenarios")
                  .starts_with(R"({"fields":[{"key":"order_id","name":"订单号","options":[],)"
                               R"("required":false,"source_path":"order.id","type":"text",)"
                               R"("validation":{}},)"));

  // Rule documents keep the order they are written in.
  EXPECT_EQ(
      "derive-matched-symptoms|从商品标签提取症状|100|active|"
      R"({"field":"input.input_symptom_tags","operator":"exists"}|)"
      R"([{"operation":"set","field":"matched_symptoms","value_from":"input.input_symptom_tags"}])"
      "\n"
      "derive-matched-skus|按 SKU_CODE 匹配话术包|110|active|"
      R"({"field":"input.product_ids","operator":"exists"}|)"
      R"([{"operation":"set","field":"matched_skus","value_from":"input.product_ids"}])"
      "\n",
      rows("SELECT rule_key, name, priority, status, `condition`, actions FROM scenario_rules"
           " ORDER BY id"));
  // Unlike the rule documents above, these have sorted keys: in recommended_products "items"
  // stands before "key", whereas a rule's action has "operation" before "field".
  EXPECT_EQ(
      R"({"fields":[{"key":"matched_symptoms","name":"命中症状","source":"derived",)"
      R"("source_field":"matched_symptoms","type":"array"},{"key":"product_names",)"
      R"("name":"订单商品","source":"input","source_field":"product_names","type":"array"}]}|)"
      R"({"fields":[{"items":{"fields":[{"key":"product_id","name":"商品 ID","required":true,)"
      R"("type":"string"},{"key":"product_name","name":"商品名称","required":true,)"
      R"("type":"string"},{"key":"quantity","name":"推荐数量","type":"integer"}],)"
      R"("type":"object"},"key":"recommended_products","name":"成功推荐商品","type":"array"},)"
      R"({"key":"result_note","name":"结果备注","type":"text"}]})"
      "\n",
      rows("SELECT output_schema, result_schema FROM scenarios"));

  EXPECT_EQ("宠物问诊问药标准 SOP|published|start|" + std::to_string(admin) +
                "|以话术包和维度权重驱动：开场补充宠物档案，症状确认逐题问答与勾选，拟诊确认联动"
                "疾病方向，最后按疾病权重推荐方案、商品与注意事项。\n",
            rows("SELECT name, status, start_node_key, created_by, description FROM sops"));
  // Ordering by id gives the order of insertion, which is also the order of the flow. The vertical
  // position grows by 120 per node, from 0 for start to 600 for finish, the sixth.
  EXPECT_EQ(
      "start|start|开始|0|0|"
      R"({"presentation":{"image_field_keys":["product_images"],)"
      R"("item_field_keys":["product_images","product_names","product_ids"],)"
      R"("summary_field_keys":["order_id","customer_name","pet_name","pet_type"]},)"
      R"("seed_key":"pet-doctor-scriptkit"})"
      "\n"
      "opening|stage|开场|0|120|"
      R"({"field_keys":["pet_name","pet_type","pet_age","pet_weight","pet_sex"],)"
      R"("required_field_keys":["pet_name","pet_type"],"stage_key":"opening"})"
      "\n"
      "symptom|stage|症状确认|0|240|{\"stage_key\":\"symptom\"}\n"
      "diagnosis|stage|拟诊确认|0|360|{\"stage_key\":\"diagnosis\"}\n"
      "recommend|stage|药品推荐与注意事项|0|480|{\"stage_key\":\"recommend\"}\n"
      "finish|finish|结束|0|600|{}\n",
      rows("SELECT node_key, type, title, position_x, position_y, config FROM sop_nodes"
           " ORDER BY id"));
  // Five edges link the six nodes into one chain without branches: each edge starts where the one
  // before ended, the conditions are empty and the priorities rise in tens.
  EXPECT_EQ(
      "start|opening|{}|10\nopening|symptom|{}|20\nsymptom|diagnosis|{}|30\n"
      "diagnosis|recommend|{}|40\nrecommend|finish|{}|50\n",
      rows("SELECT source_node_key, target_node_key, `condition`, priority FROM sop_edges"
           " ORDER BY id"));

  // The package's stages are the ones the SOP nodes name.
  EXPECT_EQ("宠物问诊问药话术包|active|opening|" + std::to_string(admin) + "\n",
            rows("SELECT name, status, start_stage_key, created_by FROM script_packages"));
  EXPECT_EQ("opening\nsymptom\ndiagnosis\nrecommend\n",
            rows("SELECT stage_key FROM package_stages ORDER BY sort_order"));

  // Ids follow the order of writing, so this also checks the order of the steps: the package is
  // stored before the SOP is rebuilt. Each step writes one audit row.
  EXPECT_EQ("replace|script_package|{\"scenario_id\":" + std::to_string(scenario->ID) +
                "}\nseed|sop|{\"engine\":\"scriptkit\",\"scenario\":\"宠物医生问诊问药\"}\n",
            rows("SELECT action, resource, payload FROM audit_logs ORDER BY id"));
  // Storing the package also queues one outbox row, still pending with no attempts. It is written
  // in the same transaction, and the SOP queues none.
  EXPECT_EQ("script_package|replace|pending|0\n",
            rows("SELECT resource, action, status, attempts FROM multitable_outbox"));
}

TEST_P(SeedTest, SecondRunKeepsIdentitiesAndReplacesChildren) {
  backEnd b(DB());
  b.standard();
  ASSERT_TRUE(seed(DB(), corpus()));
  // An id together with its created_at shows that a row was updated in place. A row deleted and
  // inserted again would change at least its id.
  const std::string kept =
      "SELECT 'scenario', id, created_at FROM scenarios UNION ALL"
      " SELECT 'field', id, created_at FROM scenario_fields UNION ALL"
      " SELECT 'rule', id, created_at FROM scenario_rules UNION ALL"
      " SELECT 'sop', id, created_at FROM sops UNION ALL"
      " SELECT 'package', id, created_at FROM script_packages";
  const std::string keptBefore = rows(kept);
  // The graph is handled the other way round from the rows above: its nodes and edges are deleted
  // and inserted anew, so only their ids are collected, to be checked for having changed.
  const std::string nodes =
      "SELECT 'node', id FROM sop_nodes UNION ALL SELECT 'edge', id FROM sop_edges";
  const std::string nodesBefore = rows(nodes);
  const std::string children =
      "SELECT 'script', id FROM stage_scripts UNION ALL SELECT 'option', id FROM script_options";
  const std::string childrenBefore = rows(children);
  // No ids or times here, so the text must be equal after both runs even for the rows that were
  // replaced. Each SELECT picks five columns because UNION ALL needs equal counts.
  const std::string content =
      "SELECT field_key, field_name, options, validation, sort_order FROM scenario_fields"
      " UNION ALL SELECT rule_key, name, `condition`, actions, priority FROM scenario_rules"
      " UNION ALL SELECT node_key, title, config, content, position_y FROM sop_nodes"
      " UNION ALL SELECT script_key, name, content, products, sort_order FROM stage_scripts";
  const std::string contentBefore = rows(content);

  ASSERT_TRUE(seed(DB(), corpus()));
  EXPECT_EQ(keptBefore, rows(kept));
  EXPECT_EQ(contentBefore, rows(content));
  // Six nodes and five edges. Without this check the loop below could pass on an empty list.
  EXPECT_EQ(6u + 5u, std::count(nodesBefore.begin(), nodesBefore.end(), '\n'));
  const std::string nodesAfter = rows(nodes);
  const std::string childrenAfter = rows(children);
  // New ids for the graph and the package children: no id line survives.
  for (const auto& [before, after] :
       {std::pair(nodesBefore, nodesAfter), std::pair(childrenBefore, childrenAfter)}) {
    // Each old line is searched for with a newline on both sides, so that "node|1" is not found
    // inside "node|12". The newline put before the new text gives its first line such a boundary
    // too.
    std::istringstream in(before);
    for (std::string id; std::getline(in, id);)
      EXPECT_EQ(std::string::npos, ("\n" + after).find("\n" + id + "\n")) << id;
  }
  // Scenario, SOP and package stay single, while the logs grow: two runs with two audit rows each
  // make 4, of which 2 are for the SOP, and each run adds one pending outbox row.
  EXPECT_EQ("1|1|1|4|2|2\n",
            rows("SELECT (SELECT COUNT(*) FROM scenarios), (SELECT COUNT(*) FROM sops),"
                 " (SELECT COUNT(*) FROM script_packages), (SELECT COUNT(*) FROM audit_logs),"
                 " (SELECT COUNT(*) FROM audit_logs WHERE resource = 'sop'),"
                 " (SELECT COUNT(*) FROM multitable_outbox WHERE status = 'pending')"));
}

TEST_P(SeedTest, UserEditsAreResetAndForeignRowsUntouched) {
  backEnd b(DB());
  const uint64_t admin = b.standard();
  const uint64_t tenant = b.tenant("default");
  const uint64_t acme = b.tenant("acme");
  // An operator of the default tenant, so that the owner of the seeding stays the administrator of
  // standard() while another user owns a scenario of the same name.
  const uint64_t other = b.member(0, "active", "default", "operator", "default", "active");

  // The same scenario name made by another user of the tenant, and the
  // other tenant's own scenario of that name: neither is the seeded one.
  model::Scenario foreign;
  foreign.TenantID = tenant;
  foreign.Name = "宠物医生问诊问药";
  foreign.CreatedBy = other;
  foreign.Goal = "someone else's";
  ASSERT_TRUE(database::Create(DB(), foreign));
  model::Scenario acmeScenario = foreign;
  // The copy carries the id of the row just created. It is set to 0 so that the insert gets an id
  // of its own instead of colliding with the first row's primary key.
  acmeScenario.ID = 0;
  acmeScenario.TenantID = acme;
  // The first decoy differs from the seeded scenario in its creator, this one in its tenant. A
  // lookup that dropped either condition would take over one of them.
  acmeScenario.CreatedBy = admin;
  ASSERT_TRUE(database::Create(DB(), acmeScenario));

  ASSERT_TRUE(seed(DB(), corpus()));
  // The default tenant now has two scenarios, so the creator has to be part of the condition to
  // reach the seeded one.
  auto scenario =
      database::First<model::Scenario>(DB(), "tenant_id = ? AND created_by = ?", tenant, admin);
  ASSERT_TRUE(scenario);
  const uint64_t sid = scenario->ID;
  auto sop = database::First<model::SOP>(DB(), "scenario_id = ?", sid);
  ASSERT_TRUE(sop);

  // Edits a user could make, and rows of others.
  const std::vector<std::string> edits = {
      "UPDATE scenario_fields SET field_name = '我的订单', sort_order = 99 WHERE field_key = "
      "'order_id'",
      "UPDATE scenario_rules SET priority = 5, status = 'paused' WHERE rule_key = "
      "'derive-matched-skus'",
      "UPDATE scenarios SET scenario_key = 'pets', public_key = 'pk-1', allowed_origins = "
      "'[\"https://shop.example\"]', industry = '宠物', status = 'archived' WHERE id = " +
          std::to_string(sid),
      "UPDATE sops SET status = 'offline', start_node_key = 'opening' WHERE id = " +
          std::to_string(sop->ID),
  };
  for (const auto& e : edits) ASSERT_TRUE(DB().ExecRaw(e)) << e;
  // Adds a field to the seeded scenario, for the given tenant. Sort order 20 places it behind the
  // seeded fields, which use 0 to 10. The ASSERT inside leaves only the lambda, not the test.
  auto addField = [&](uint64_t t, const std::string& key) {
    model::ScenarioField f;
    f.TenantID = t;
    f.ScenarioID = sid;
    f.FieldKey = key;
    f.FieldName = "自定义";
    f.FieldType = "text";
    f.SortOrder = 20;
    ASSERT_TRUE(database::Create(DB(), f));
  };
  addField(tenant, "custom");    // deleted
  addField(acme, "custom");      // another tenant's row: kept
  addField(tenant, "pet_name");  // a second pet_name: kept as it is
  model::ScenarioRule mine;
  mine.TenantID = tenant;
  mine.ScenarioID = sid;
  mine.RuleKey = "mine";
  mine.Name = "我的规则";
  mine.Priority = 1;
  mine.Status = "active";
  ASSERT_TRUE(database::Create(DB(), mine));
  // The twin has a higher id than the seeded row of the same key. The step finds the first row by
  // ascending id, so it updates the seeded one and leaves the twin at priority 1.
  model::ScenarioRule twin = mine;  // a second row of a seeded key
  twin.ID = 0;
  twin.RuleKey = "derive-matched-symptoms";
  ASSERT_TRUE(database::Create(DB(), twin));
  // A node in the seeded SOP, which must vanish when the graph is replaced. Its copy further down
  // has the same key but belongs to another SOP and must stay, so the delete has to go by SOP and
  // not by key.
  model::SOPNode added;
  added.TenantID = tenant;
  added.SOPID = sop->ID;
  added.NodeKey = "extra";
  added.Type = "stage";
  added.Title = "加的";
  ASSERT_TRUE(database::Create(DB(), added));
  // Same tenant, scenario and creator as the seeded SOP; only the name tells them apart.
  model::SOP otherSOP;
  otherSOP.TenantID = tenant;
  otherSOP.ScenarioID = sid;
  otherSOP.Name = "另一个 SOP";
  otherSOP.CreatedBy = admin;
  ASSERT_TRUE(database::Create(DB(), otherSOP));
  model::SOPNode otherNode = added;
  otherNode.ID = 0;
  otherNode.SOPID = otherSOP.ID;
  ASSERT_TRUE(database::Create(DB(), otherNode));

  // The rows a run must not write. updated_at is among the columns so that a rewrite with equal
  // values shows as well, if it stamps the time. In the field part AND binds tighter than OR: rows
  // of other tenants, or the second pet_name.
  const std::string untouched =
      "SELECT 'scenario', id, name, goal, updated_at FROM scenarios WHERE id <> ? UNION ALL"
      " SELECT 'field', id, field_key, field_name, updated_at FROM scenario_fields"
      "  WHERE tenant_id <> ? OR field_key = 'pet_name' AND sort_order = 20 UNION ALL"
      " SELECT 'rule', id, rule_key, priority, updated_at FROM scenario_rules"
      "  WHERE id IN (?, ?) UNION ALL"
      " SELECT 'sop', id, name, status, updated_at FROM sops WHERE id = ? UNION ALL"
      " SELECT 'node', id, node_key, sop_id, updated_at FROM sop_nodes WHERE sop_id = ?";
  // In the order of the question marks; the other SOP's id appears twice, once for the SOP and
  // once for its node.
  const std::vector<model::Value> untouchedArgs = {sid,     tenant,      mine.ID,
                                                   twin.ID, otherSOP.ID, otherSOP.ID};
  const std::string untouchedBefore = rows(untouched, untouchedArgs);
  // Two scenarios, two fields, two rules, one SOP and one node make 8. This confirms that the
  // query catches the intended rows before its result is used as a reference.
  ASSERT_EQ(8u, std::count(untouchedBefore.begin(), untouchedBefore.end(), '\n'))
      << untouchedBefore;

  ASSERT_TRUE(seed(DB(), corpus()));

  EXPECT_EQ(untouchedBefore, rows(untouched, untouchedArgs));
  EXPECT_EQ("订单号|0\n", rows("SELECT field_name, sort_order FROM scenario_fields"
                               " WHERE field_key = 'order_id'"));
  // Limited to the default tenant: the other tenant's field of the same key still exists and is
  // covered by the comparison above.
  EXPECT_EQ("0\n", rows("SELECT COUNT(*) FROM scenario_fields WHERE tenant_id = ? AND"
                        " field_key = 'custom'",
                        {tenant}));
  // Both pet_name rows appear in the input schema, by sort_order then id.
  auto reread = database::First<model::Scenario>(DB(), "id = ?", sid);
  ASSERT_TRUE(reread);
  const json& fields = reread->InputSchema.at("fields");
  // The eleven seeded fields and the second pet_name, which comes last at index 11 because of its
  // sort order 20. The other tenant's "custom" field is on the same scenario id but is not
  // included.
  ASSERT_EQ(12u, fields.size());
  EXPECT_EQ("pet_name", fields[11]["key"]);
  EXPECT_EQ("自定义", fields[11]["name"]);
  EXPECT_EQ("110|active\n", rows("SELECT priority, status FROM scenario_rules WHERE rule_key ="
                                 " 'derive-matched-skus'"));
  // Descriptive columns are rewritten; keys and origins stay.
  EXPECT_EQ("pets|pk-1|[\"https://shop.example\"]|宠物医疗|active\n",
            rows("SELECT scenario_key, public_key, allowed_origins, industry, status FROM scenarios"
                 " WHERE id = ?",
                 {sid}));
  EXPECT_EQ("published|start\n",
            rows("SELECT status, start_node_key FROM sops WHERE id = ?", {sop->ID}));
  EXPECT_EQ("0\n", rows("SELECT COUNT(*) FROM sop_nodes WHERE node_key = 'extra' AND sop_id = ?",
                        {sop->ID}));
  // The seeded scenario and the other user's. A third would mean that the second run had failed to
  // find its own.
  EXPECT_EQ("2\n", rows("SELECT COUNT(*) FROM scenarios WHERE tenant_id = ?", {tenant}));
}

TEST_P(SeedTest, AllOrNothingAtEveryStatement) {
  // From a database with only the back end's set-up, and from one seeded
  // before, whose graph and package children the run deletes first.
  for (const bool seeded : {false, true}) {
    const char* start = seeded ? "seeded" : "fresh";
    // Brings the database back to the starting state of this round. A new backEnd is made each
    // time because clearing the tables makes remembered ids worthless.
    auto reset = [&] {
      ASSERT_TRUE(testsupport::ClearTables(DB()));
      backEnd(DB()).standard();
      if (seeded) {
        ASSERT_TRUE(seed(DB(), corpus()));
      }
    };
    // Count the statements of a successful run from that state.
    reset();
    // The counter only grows, so the number of statements of one run is the difference of two
    // readings. It is measured separately for both starting states, since a repeated run sends
    // other statements than a first one.
    const uint64_t s0 = DB().GetStats().Statements;
    ASSERT_TRUE(seed(DB(), corpus()));
    const uint64_t count = DB().GetStats().Statements - s0;
    // Guards against a count so small that the loop would prove little.
    ASSERT_GT(count, 30u);

    reset();
    std::string before = snapshot();
    for (uint64_t k = 1; k <= count; ++k) {
      // Read before the failure is armed: FailStatement counts k from here, whereas the injected
      // error names the statement by its running total, so base + k is expected in the text.
      const uint64_t base = DB().GetStats().Statements;
      database::testing::FailStatement(DB(), k);
      auto done = seed(DB(), corpus());
      // Disarmed at once, so that a failure not yet used up cannot hit the statements of the
      // snapshot or of the next reset.
      database::testing::FailStatement(DB(), 0);
      if (done && !seeded) {
        // The one statement whose failure is not an error: a failed lookup
        // of the scenario's old package means there is none to replace.
        // On an empty database that is true, and the run succeeds.
        const std::string log = LogText();
        // The log also holds the failures of earlier rounds, so the search goes backwards to the
        // latest one. The line is then cut from there to its end, to look for the table name in
        // that entry alone.
        const size_t failed = log.rfind("\"msg\":\"query failed\"");
        ASSERT_NE(std::string::npos, failed) << start << " " << k;
        const std::string line = log.substr(failed, log.find('\n', failed) - failed);
        EXPECT_NE(std::string::npos, line.find("FROM `script_packages`")) << line;
        // This run committed its rows, so the starting state is restored, and the reference
        // snapshot is taken again because the recreated rows need not equal the old ones.
        reset();
        before = snapshot();
        continue;
      }
      ASSERT_FALSE(done) << start << ": statement " << k << " of " << count;
      // Either the injected failure itself, or, when it hit the lookup of
      // the old package, the unique index refusing a second package.
      const std::string text = done.error().Text();
      // From the seeded state a failed package lookup is taken as "no package yet". The insert
      // that follows then meets the old package under the same scenario_id, and the unique index
      // ends the run.
      EXPECT_TRUE(text.find("injected failure at statement " + std::to_string(base + k)) !=
                      std::string::npos ||
                  (text.starts_with("save pet script package: Duplicate entry") &&
                   text.ends_with("for key 'idx_script_packages_scenario_id'")))
          << start << " " << k << ": " << text;
      // An ASSERT, because the next round starts from this same state: once something has been
      // left behind, later comparisons would mean nothing.
      ASSERT_EQ(before, snapshot()) << start << ": statement " << k << ": " << done.error().Text();
    }
    // Nothing is left behind that would stop the next run.
    ASSERT_TRUE(seed(DB(), corpus())) << start;
  }
}

// Knowledge files with quotes, backslashes, backticks, emoji and names as
// long as their columns reach the database unchanged; one character more
// and the run is refused and rolled back.
TEST_P(SeedTest, KnowledgeTextsAreStoredByteForByte) {
  backEnd b(DB());
  b.standard();
  // The process id keeps test processes running at the same time, such as the two parameter
  // settings, out of each other's files.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("seed_texts_" + std::to_string(::getpid()));
  // Remains of an aborted run with the same process id are removed first, because copying onto
  // existing files is an error. The copy takes only the files directly in the directory.
  fs::remove_all(dir);
  fs::copy(TESTDATA_DIR "/builder", dir);
  // One character of four bytes in UTF-8, which a three-byte character set could not store.
  const std::string emoji = "\xF0\x9F\x90\xB6";
  // After C++ unescaping this holds one single and one double backslash. The quotes and the
  // semicolon would end a literal if the text were put into a statement unescaped.
  const std::string tricky =
      "it's \"quoted\" \\ back\\\\slash `tick` '; DROP TABLE users; -- {{input.pet_name}} " + emoji;
  // The ask script's name is the symptom's name (咳嗽, 2 characters) and its
  // title: 126 characters make the 128 the column holds.
  std::string title;
  // 125 emoji and one quote are 126 characters. With the two of the symptom the name has 128
  // characters but 507 bytes, so the test also shows that the limit counts characters.
  for (int i = 0; i < 125; ++i) title += emoji;
  title += "'";
  // Rewrites the script in the copied corpus. The file is read completely before it is opened for
  // writing, which empties it. Since it is read anew each time, a second call changes nothing but
  // the title.
  auto writeAsk = [&](const std::string& t) {
    json ask = json::parse(std::ifstream(dir / "ask_scripts.json"));
    ask["咳嗽"][0]["title"] = t;
    ask["咳嗽"][0]["template"] = tricky;
    std::ofstream(dir / "ask_scripts.json") << ask.dump(2);
  };
  writeAsk(title);
  json knowledge = json::parse(std::ifstream(dir / "script_knowledge.json"));
  // This text ends up inside a JSON column, so it passes through JSON escaping as well as through
  // the statement.
  knowledge["咳嗽"]["感冒"]["combinations"][0]["products"][0]["product_name"] = tricky;
  std::ofstream(dir / "script_knowledge.json") << knowledge.dump(2);

  ASSERT_TRUE(seed(DB(), corpus(dir.string())));
  auto script = database::First<model::StageScript>(DB(), "name = ?", "咳嗽" + title);
  ASSERT_TRUE(script) << script.error().Text();
  EXPECT_EQ("咳嗽" + title, script->Name);
  EXPECT_EQ(tricky, script->Content);
  // Which script carries the product is not fixed here, so the scripts with a non-empty product
  // list are searched for the name.
  auto scripts = database::Find<model::StageScript>(DB(), "products <> '[]'");
  ASSERT_TRUE(scripts);
  bool found = false;
  for (const auto& s : *scripts)
    for (const auto& p : s.Products) found = found || p.at("product_name") == tricky;
  EXPECT_TRUE(found);

  // Taken after the successful run, so the refused one must leave that run's complete content in
  // place, including the package children it deletes before inserting new ones.
  const std::string before = snapshot();
  // One more character makes 129, one over the column's length.
  writeAsk(title + "x");
  auto done = seed(DB(), corpus(dir.string()));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Text().starts_with("save pet script package: ")) << done.error().Text();
  // 1406 is the server's "data too long" error, raised in strict mode instead of cutting the text.
  // Find reaches it through the wrapping of the package step.
  EXPECT_EQ(1406, done.error().Find(errors::Kind::kDatabase)->Number()) << done.error().Text();
  EXPECT_EQ(before, snapshot());
  fs::remove_all(dir);
}

// The scenario's fields and derived values are the ones the package's
// scripts may name: one list, so that a field added to the scenario is no
// "unknown placeholder" to the checker.
TEST(SeededContentTest, FieldsAreTheOnesScriptsName) {
  std::vector<std::string> keys;
  for (const fieldDefinition& f : petFieldDefinitions()) keys.push_back(f.Key);
  EXPECT_EQ(std::vector<std::string>(knowledge::fields::kInput.begin(),
                                     knowledge::fields::kInput.end()),
            keys);
  std::vector<std::string> derived;
  // The derived name is the target field of the rule's first action, for example matched_symptoms
  // for the first rule.
  for (const ruleDefinition& r : petRules()) derived.push_back(r.Actions[0]["field"]);
  EXPECT_EQ(std::vector<std::string>(knowledge::fields::kDerived.begin(),
                                     knowledge::fields::kDerived.end()),
            derived);
}

TEST(SeedingLockNameTest, FitsSixtyFourCharacters) {
  // The prefix has 16 characters, so 48 is the longest database name that fits whole (16 + 48 =
  // 64) and 49 the shortest that must be shortened. The short form is at most 16 + 31 + 1 + 16 =
  // 64.
  const std::string long48(48, 'd');
  const std::string long49(49, 'd');
  static const struct {
    std::string db;
    std::string want;  // empty: only the length and prefix are checked
  } kCases[] = {
      {"seed_pet_doctor", "seed-pet-doctor:seed_pet_doctor"},
      {long48, "seed-pet-doctor:" + long48},
      {long49, ""},
      {std::string(200, 'x'), ""},
      // 30 bytes, then a 3-byte character across the cut at 31.
      {std::string(30, 'a') + "数据库" + std::string(30, 'b'), ""},
  };
  for (const auto& c : kCases) {
    const std::string name = seedingLockName(c.db);
    // size() counts bytes, of which there are at least as many as characters, so this is the
    // stricter form of the limit.
    EXPECT_LE(name.size(), 64u) << c.db;
    EXPECT_TRUE(name.starts_with("seed-pet-doctor:")) << name;
    EXPECT_EQ(name, nlohmann::json(name).get<std::string>());
    // dump() throws on invalid UTF-8, so it serves as the check that shortening did not split a
    // character. In the last case the cut has to fall back to 30 bytes, giving a name of 63.
    EXPECT_NO_THROW((void)nlohmann::json(name).dump()) << "not UTF-8: " << name;
    if (!c.want.empty()) {
      EXPECT_EQ(c.want, name);
    }
  }
  // Long names that share their beginning still get different locks.
  EXPECT_NE(seedingLockName(std::string(60, 'a') + "1"),
            seedingLockName(std::string(60, 'a') + "2"));
  // A name must not depend on the call: two processes can exclude each other only if both compute
  // the same one.
  EXPECT_EQ(seedingLockName(long49), seedingLockName(long49));
}

// The lock writes no rows: one setting is enough.
class SeedLockTest : public testsupport::MigratedMySQLTest {};

TEST_F(SeedLockTest, SecondLockWaitsThenGivesUpNamingTheHolder) {
  const std::string db = Config().Name;
  // The lock sits on a connection of its own. That matters for the second attempt, since a session
  // that already holds a named lock is granted it again at once.
  auto first = acquireSeedingLock(DB(), db, Log());
  ASSERT_TRUE(first) << first.error().Text();
  // Asks the server itself for the holder, so the id in the error and in the log is checked
  // against an independent source. The answer is NULL when the lock is free.
  auto holder = DB().Query("SELECT IS_USED_LOCK(?)", seedingLockName(db));
  ASSERT_TRUE(holder);
  const model::Value& id = holder->Values.at(0).at(0);
  ASSERT_FALSE(std::holds_alternative<std::monostate>(id));
  // The id may come back as a signed or an unsigned integer, depending on the column type
  // reported, so both are accepted.
  const std::string holderID = std::holds_alternative<int64_t>(id)
                                   ? std::to_string(std::get<int64_t>(id))
                                   : std::to_string(std::get<uint64_t>(id));

  // Longer than one kSeedingLockStep of a second but no multiple of it, so the attempt goes
  // through a full step and a shorter remainder before it gives up.
  auto second = acquireSeedingLock(DB(), db, Log(), std::chrono::milliseconds(1500));
  ASSERT_FALSE(second);
  // The waited time varies, so only its form is fixed: seconds with one decimal. regex_match
  // requires the whole text to fit, without anything before or after.
  const std::regex want("seeding lock \"" + seedingLockName(db) + "\" is held by connection " +
                        holderID + "; waited [0-9]+\\.[0-9]s");
  EXPECT_TRUE(std::regex_match(second.error().Text(), want)) << second.error().Text();
  const std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("\"msg\":\"waiting for seeding lock\"")) << log;
  EXPECT_NE(std::string::npos, log.find("\"holder\":\"" + holderID + "\"")) << log;

  // Once the holder lets go, the same short timeout is enough, which shows that neither the
  // release nor the failed attempt left the lock taken.
  ASSERT_TRUE(first->Release());
  auto third = acquireSeedingLock(DB(), db, Log(), std::chrono::milliseconds(1500));
  ASSERT_TRUE(third) << third.error().Text();
  ASSERT_TRUE(third->Release());
}

// Runs each SeedTest case twice and names the variants "Default" for 0 and "OneRow" for 1, so a
// failing setting can be read from the test's name.
INSTANTIATE_TEST_SUITE_P(RowsPerStatement, SeedTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int64_t>& param) {
                           return param.param == 1 ? std::string("OneRow") : std::string("Default");
                         });

}  // namespace
}  // namespace seeding
