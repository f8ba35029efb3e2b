// The plan against a real server: after each edit a user or the knowledge
// staff make, the plan lists exactly the changes, and a seeding run then
// makes exactly those (its rows compared by natural key before and after,
// and the audit and outbox rows it adds). A plan writes nothing, needs no
// right beyond SELECT, and fails where the run fails, with the run's text.

#include "scripts/pet-knowledge/plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/database/migrate.h"
#include "internal/knowledge/test_corpus.h"
#include "internal/model/scenario.h"
#include "internal/model/table.h"
#include "internal/model/tenancy.h"
#include "internal/seeding/desired.h"
#include "internal/seeding/seed.h"
#include "internal/seeding/seeded_content.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/scratch_dir.h"
#include "internal/testsupport/tables.h"
#include "internal/testsupport/write_zip.h"
#include "scripts/pet-knowledge/snapshot.h"
#include "scripts/pet-knowledge/status.h"

namespace petknowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The workbook of the knowledge files, one row per list; the first is the
// header.
using Sheet = std::vector<std::vector<std::string>>;

const Sheet kWorkbook = {
    {"备注", "症状", "疾病", "方案", "SKU_CODE", "商品标题"},
    {"", "咳嗽", "感冒", "方案一", "SKU1", "止咳糖浆"},
    {"", "腹泻", "未知病", "方案二", "SKU9", "止泻药"},
    {"", "呕吐", "肠胃炎", "方案三", "", ""},
    {"", "呕吐", "皮炎", "方案四", "SKU4", "药膏"},
};

void writeWorkbook(const fs::path& path, const Sheet& rows) {
  std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (size_t r = 0; r < rows.size(); ++r) {
    sheet += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (rows[r][c].empty()) continue;
      sheet += std::string("<c r=\"") + static_cast<char>('A' + c) + std::to_string(r + 1) +
               "\" t=\"inlineStr\"><is><t>" + rows[r][c] + "</t></is></c>";
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  const std::string rels = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  testsupport::WriteZip(
      path.string(),
      {{"[Content_Types].xml",
        head +
            R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
            R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
            R"(<Default Extension="xml" ContentType="application/xml"/>)"
            R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
            R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
            "</Types>"},
       {"_rels/.rels", head + "<Relationships xmlns=\"" + rels +
                           "\"><Relationship Id=\"rId1\" Type=\"" + doc +
                           "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
       {"xl/workbook.xml",
        head +
            R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r=")" +
            doc + R"("><sheets><sheet name="知识" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        head + "<Relationships xmlns=\"" + rels + "\"><Relationship Id=\"rId1\" Type=\"" + doc +
            "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml", sheet}});
}

// A copy of the small knowledge files in a directory of their own, which a
// test may edit.
struct knowledgeDir {
  fs::path dir;
  knowledge::KnowledgeFiles files;

  knowledgeDir() {
    std::string pattern = ::testing::TempDir() + "plan_knowledge_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    dir = pattern;
    for (const char* name : {"script_knowledge.json", "ask_scripts.json", "confirm_scripts.json",
                             "small_categories.json", "small_ask_scripts.json", "pre_guide.json",
                             "classification.json"})
      fs::copy_file(fs::path(TESTDATA_DIR) / name, dir / name);
    writeWorkbook(dir / "knowledge.xlsx", kWorkbook);
    files = knowledge::TestCorpusFiles(dir.string());
  }
  ~knowledgeDir() { fs::remove_all(dir); }

  json read(const std::string& name) const {
    std::ifstream in(dir / name);
    return json::parse(in);
  }
  void write(const std::string& name, const json& doc) const {
    std::ofstream(dir / name) << doc.dump(2);
  }
};

// ---------------------------------------------------------------------------
// The stored rows by natural key, read with plain SQL: the test's own view
// of what a run changed, independent of the plan's reading.

struct oracleKind {
  const char* kind;
  const char* sql;  // first column "k" is the key; the others are named as the plan names them
  const char* id;   // the row's id column, for the order
};

const oracleKind kOracle[] = {
    {"scenario",
     "SELECT name k, industry, role_name, goal, trigger_text, visibility, status, input_schema,"
     " output_schema, result_schema FROM scenarios",
     "id"},
    {"field",
     "SELECT field_key k, tenant_id, scenario_id, field_name, source_path, field_type, required,"
     " options, validation, sort_order FROM scenario_fields",
     "id"},
    {"rule",
     "SELECT rule_key k, tenant_id, scenario_id, name, `condition`, actions, priority, status"
     " FROM scenario_rules",
     "id"},
    {"package",
     "SELECT name k, tenant_id, scenario_id, name, status, start_stage_key, created_by"
     " FROM script_packages",
     "id"},
    {"dimension", "SELECT dim_key k, name, sort_order FROM package_dimensions", "id"},
    {"value",
     "SELECT v.value_key k, d.dim_key dimension_id, v.name, v.initial_weight, v.sort_order"
     " FROM dimension_values v LEFT JOIN package_dimensions d ON d.id = v.dimension_id",
     "v.id"},
    {"stage",
     "SELECT s.stage_key k, s.name, s.purpose, d.dim_key primary_dimension_id, s.sort_order"
     " FROM package_stages s LEFT JOIN package_dimensions d ON d.id = s.primary_dimension_id",
     "s.id"},
    {"script",
     "SELECT sc.script_key k, st.stage_key stage_id, sc.name, sc.script_type, sc.content,"
     " v.value_key dimension_value_id, sc.show_threshold, sc.confirm_threshold,"
     " sc.collect_field_key, sc.required, sc.products, sc.sort_order FROM stage_scripts sc"
     " LEFT JOIN package_stages st ON st.id = sc.stage_id"
     " LEFT JOIN dimension_values v ON v.id = sc.dimension_value_id",
     "sc.id"},
    {"option",
     "SELECT CONCAT(sc.script_key, '/', o.option_key) k, o.label,"
     " v.value_key target_dimension_value_id, o.effect, o.effect_value, o.sort_order"
     " FROM script_options o LEFT JOIN stage_scripts sc ON sc.id = o.script_id"
     " LEFT JOIN dimension_values v ON v.id = o.target_dimension_value_id",
     "o.id"},
    {"linkage",
     "SELECT CONCAT(f.value_key, ' -> ', t.value_key) k, l.relation_type, l.contribution,"
     " l.`condition`, l.sort_order FROM dimension_linkages l"
     " JOIN dimension_values f ON f.id = l.from_dimension_value_id"
     " JOIN dimension_values t ON t.id = l.to_dimension_value_id",
     "l.id"},
    {"adapter",
     "SELECT CONCAT(a.source_field, '=', a.match_value, ' -> ', v.value_key) k, a.weight,"
     " a.sort_order FROM package_adapters a"
     " JOIN dimension_values v ON v.id = a.target_dimension_value_id",
     "a.id"},
    {"sop", "SELECT name k, description, status, start_node_key FROM sops", "id"},
    {"node",
     "SELECT node_key k, type, title, content, config, position_x, position_y FROM sop_nodes",
     "id"},
    {"edge",
     "SELECT CONCAT(source_node_key, ' -> ', target_node_key) k, `condition`, priority"
     " FROM sop_edges",
     "id"},
};

const std::set<std::string> kDocumentColumns = {"input_schema", "output_schema", "result_schema",
                                                "options",      "validation",    "condition",
                                                "actions",      "products",      "config"};

std::string valueText(const std::string& column, const model::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Documents compare as documents: MySQL rewrites their text.
    if (kDocumentColumns.count(column) > 0) return json::parse(*s).dump();
    return *s;
  }
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* n = std::get_if<uint64_t>(&v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
  return "?";
}

// kind + " " + key + "#" + occurrence → column → value text. Rows with the
// same key are told apart by their order of ids, as the run's lookups do.
using State = std::map<std::string, std::map<std::string, std::string>>;

State readState(database::Session& db) {
  State state;
  for (const oracleKind& k : kOracle) {
    auto rows = db.Query(std::string(k.sql) + " ORDER BY " + k.id);
    EXPECT_TRUE(rows) << k.kind << ": " << rows.error().Text();
    if (!rows) continue;
    std::map<std::string, int> seen;
    for (const auto& row : rows->Values) {
      const std::string key = valueText("k", row.at(0));
      auto& cells = state[std::string(k.kind) + " " + key + "#" + std::to_string(seen[key]++)];
      for (size_t i = 1; i < row.size(); ++i)
        cells[rows->Columns[i]] = valueText(rows->Columns[i], row[i]);
    }
  }
  return state;
}

std::string withoutOccurrence(const std::string& id) { return id.substr(0, id.rfind('#')); }

// What happened between two states, one line per record that changed:
// "kind key: created", "kind key: deleted", "kind key: updated a,b".
std::vector<std::string> stateChanges(const State& before, const State& after) {
  std::vector<std::string> out;
  for (const auto& [id, cells] : after) {
    auto old = before.find(id);
    if (old == before.end()) {
      out.push_back(withoutOccurrence(id) + ": created");
      continue;
    }
    std::vector<std::string> columns;
    for (const auto& [column, value] : cells)
      if (old->second.at(column) != value) columns.push_back(column);
    if (columns.empty()) continue;
    std::sort(columns.begin(), columns.end());
    std::string line = withoutOccurrence(id) + ": updated ";
    for (size_t i = 0; i < columns.size(); ++i) line += (i ? "," : "") + columns[i];
    out.push_back(line);
  }
  for (const auto& [id, cells] : before)
    if (after.count(id) == 0) out.push_back(withoutOccurrence(id) + ": deleted");
  std::sort(out.begin(), out.end());
  return out;
}

// The plan's changes in the same form.
std::vector<std::string> planChanges(const Plan& plan) {
  std::vector<std::string> out;
  for (const RecordPlan& r : plan.Records) {
    std::string line = r.Kind + " " + r.Key + ": ";
    switch (r.What) {
      case Change::kUnchanged:
        continue;
      case Change::kCreate:
        line += "created";
        break;
      case Change::kDelete:
        line += "deleted";
        break;
      case Change::kUpdate: {
        std::vector<std::string> columns;
        for (const ColumnChange& c : r.Columns) columns.push_back(c.Column);
        std::sort(columns.begin(), columns.end());
        line += "updated ";
        for (size_t i = 0; i < columns.size(); ++i) line += (i ? "," : "") + columns[i];
        break;
      }
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The audit and outbox rows with ids above the given ones, as the plan
// describes added rows: "table status action resource id payload". An id
// the plan could not know (the row is new) is written "new".
std::vector<std::string> addedRows(database::Session& db, uint64_t auditAfter, uint64_t outboxAfter,
                                   const Plan& plan) {
  std::vector<std::string> out;
  auto audit = db.Query(
      "SELECT id, action, resource, resource_id, payload FROM audit_logs WHERE id > ? ORDER BY id",
      auditAfter);
  EXPECT_TRUE(audit);
  if (!audit) return out;
  std::vector<uint64_t> auditIDs;
  auto idText = [](uint64_t planned, uint64_t actual) {
    return planned == 0 ? std::string("new") : std::to_string(actual);
  };
  auto payloadText = [&](const std::string& text) {
    json doc = json::parse(text);
    if (plan.ScenarioID == 0 && doc.contains("scenario_id")) doc["scenario_id"] = nullptr;
    return doc.dump();
  };
  for (const auto& row : audit->Values) {
    auditIDs.push_back(std::get<uint64_t>(row[0]));
    const std::string resource = std::get<std::string>(row[2]);
    const uint64_t planned = resource == "sop" ? plan.SOPID : plan.PackageID;
    out.push_back("audit_logs  " + std::get<std::string>(row[1]) + " " + resource + " " +
                  idText(planned, std::get<uint64_t>(row[3])) + " " +
                  payloadText(std::get<std::string>(row[4])));
  }
  auto outbox = db.Query(
      "SELECT status, action, resource, resource_id, payload, dedupe_key, audit_log_id"
      " FROM multitable_outbox WHERE id > ? ORDER BY id",
      outboxAfter);
  EXPECT_TRUE(outbox);
  if (!outbox) return out;
  for (const auto& row : outbox->Values) {
    const uint64_t auditID = std::get<uint64_t>(row[6]);
    EXPECT_EQ("audit:" + std::to_string(auditID), std::get<std::string>(row[5]));
    EXPECT_NE(auditIDs.end(), std::find(auditIDs.begin(), auditIDs.end(), auditID));
    out.push_back("multitable_outbox " + std::get<std::string>(row[0]) + " " +
                  std::get<std::string>(row[1]) + " " + std::get<std::string>(row[2]) + " " +
                  idText(plan.PackageID, std::get<uint64_t>(row[3])) + " " +
                  payloadText(std::get<std::string>(row[4])));
  }
  return out;
}

std::vector<std::string> plannedRows(const Plan& plan) {
  std::vector<std::string> out;
  // The run writes the package's audit row, its outbox row, then the
  // SOP's audit row; listed here as the tables are read back.
  std::vector<std::string> outbox;
  for (const AddedRow& a : plan.Added) {
    std::string line = a.Table + " " + a.Status + " " + a.Action + " " + a.Resource + " " +
                       (a.ResourceID == 0 ? "new" : std::to_string(a.ResourceID)) + " " +
                       a.Payload.dump();
    (a.Table == "audit_logs" ? out : outbox).push_back(line);
  }
  out.insert(out.end(), outbox.begin(), outbox.end());
  return out;
}

uint64_t maxID(database::Session& db, const std::string& table) {
  auto rows = db.Query("SELECT COALESCE(MAX(id), 0) FROM " + table);
  EXPECT_TRUE(rows);
  if (!rows) return 0;
  const model::Value& v = rows->Values.at(0).at(0);
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return std::stoull(*s);
  return 0;
}

// Everything a plan must leave as it was: every row, every table's
// definition and AUTO_INCREMENT counter.
std::string wholeDatabase(database::Session& db) {
  std::string out;
  auto tables = db.Query(
      "SELECT TABLE_NAME, COALESCE(AUTO_INCREMENT, 0) FROM information_schema.TABLES"
      " WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME");
  EXPECT_TRUE(tables);
  if (!tables) return out;
  for (const auto& row : tables->Values) {
    const std::string name = std::get<std::string>(row[0]);
    out += name + " auto_increment " + valueText("", row[1]) + "\n";
    auto create = db.Query("SHOW CREATE TABLE " + database::QuoteIdentifier(name));
    EXPECT_TRUE(create);
    if (create) out += std::get<std::string>(create->Values.at(0).at(1)) + "\n";
    auto rows = db.Query("SELECT * FROM " + database::QuoteIdentifier(name) + " ORDER BY id");
    EXPECT_TRUE(rows);
    if (!rows) continue;
    for (const auto& r : rows->Values) {
      out += name + ":";
      for (const auto& v : r) {
        if (const auto* t = std::get_if<model::Time>(&v)) {
          out += " " + std::to_string(t->time_since_epoch().count());
        } else {
          out += " " + valueText("", v);
        }
      }
      out += "\n";
    }
  }
  return out;
}

// The default tenant and its administrator, as the back end's set-up makes
// them.
void createOwner(database::Session& db) {
  auto owner = testsupport::CreateDefaultOwner(db);
  ASSERT_TRUE(owner) << owner.error().Text();
}

void exec(database::Session& db, const std::string& sql) {
  auto done = db.ExecRaw(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().Text();
}

class PlanTest : public testsupport::MigratedMySQLTest {
 protected:
  void SetUp() override {
    MigratedMySQLTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(testsupport::ClearTables(DB()));
  }

  Plan plan(const knowledge::KnowledgeFiles& files) {
    auto p = MakePlan(DB(), files);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : Plan{};
  }

  void seed(const knowledge::KnowledgeFiles& files) {
    auto done = seeding::seed(DB(), files);
    ASSERT_TRUE(done) << done.error().Text();
  }
};

// An edit made after a first run, the way the back end's users or the
// knowledge staff make it, and exactly what the next run then changes.
struct editCase {
  const char* name;
  std::function<void(database::Session&, const knowledgeDir&)> edit;
  std::vector<std::string> changes;
};

json& entriesOf(json& doc, const std::string& key) { return doc.at(key); }

const std::vector<editCase>& editCases() {
  static const std::vector<editCase> kCases = {
      {"nothing edited", [](database::Session&, const knowledgeDir&) {}, {}},
      {"field renamed",
       [](database::Session& db, const knowledgeDir&) {
         exec(db,
              "UPDATE scenario_fields SET field_name = '客户名' WHERE field_key = "
              "'customer_name'");
       },
       {"field customer_name: updated field_name"}},
      {"user field added",
       [](database::Session& db, const knowledgeDir&) {
         exec(db,
              "INSERT INTO scenario_fields (created_at, updated_at, tenant_id, scenario_id,"
              " field_key, field_name, source_path, field_type, required, options, validation,"
              " sort_order) SELECT NOW(3), NOW(3), tenant_id, id, 'pet_breed', '品种', '',"
              " 'text', 0, '[]', '{}', 11 FROM scenarios");
       },
       {"field pet_breed: deleted"}},
      {"second row under a field's key",
       [](database::Session& db, const knowledgeDir&) {
         // The run updates the first row of a key and keeps the second:
         // the input schema lists it where its sort order puts it.
         exec(db,
              "INSERT INTO scenario_fields (created_at, updated_at, tenant_id, scenario_id,"
              " field_key, field_name, source_path, field_type, required, options, validation,"
              " sort_order) SELECT NOW(3), NOW(3), tenant_id, scenario_id, field_key, '别名',"
              " source_path, field_type, required, options, validation, 3 FROM scenario_fields"
              " WHERE field_key = 'customer_name'");
       },
       {"scenario 宠物医生问诊问药: updated input_schema"}},
      {"rule changed",
       [](database::Session& db, const knowledgeDir&) {
         exec(db,
              "UPDATE scenario_rules SET priority = 1, `condition` = '{\"field\":\"x\"}'"
              " WHERE rule_key = 'derive-matched-skus'");
       },
       {"rule derive-matched-skus: updated condition,priority"}},
      {"user node added to the SOP",
       [](database::Session& db, const knowledgeDir&) {
         exec(db,
              "INSERT INTO sop_nodes (created_at, updated_at, tenant_id, sop_id, node_key, type,"
              " title, content, config, position_x, position_y) SELECT NOW(3), NOW(3),"
              " tenant_id, id, 'follow_up', 'stage', '回访', '', '{}', 0, 720 FROM sops");
         exec(db,
              "INSERT INTO sop_edges (created_at, updated_at, tenant_id, sop_id,"
              " source_node_key, target_node_key, `condition`, priority) SELECT NOW(3), NOW(3),"
              " tenant_id, id, 'finish', 'follow_up', '{}', 60 FROM sops");
       },
       {"edge finish -> follow_up: deleted", "node follow_up: deleted"}},
      {"script added to one file and another removed",
       [](database::Session&, const knowledgeDir& k) {
         json confirm = k.read("confirm_scripts.json");
         entriesOf(confirm, "肺炎").push_back({{"title", "护理"}, {"template", "多休息。"}});
         k.write("confirm_scripts.json", confirm);
         json pre = k.read("pre_guide.json");
         entriesOf(pre, "pre_symptom_scripts").erase(2);
         k.write("pre_guide.json", pre);
       },
       // The new disease script is numbered after the others of its kind;
       // the guide's last script goes.
       {"script disease_copy_004: created", "script symptom_guide_003: deleted"}},
      {"product's SKU code changed in the workbook",
       [](database::Session&, const knowledgeDir& k) {
         Sheet rows = kWorkbook;
         rows[4][4] = "SKU5";
         writeWorkbook(k.dir / "knowledge.xlsx", rows);
       },
       {"adapter derived.matched_skus=SKU4 -> disease_002: deleted",
        "adapter derived.matched_skus=SKU4 -> symptom_002: deleted",
        "adapter derived.matched_skus=SKU5 -> disease_002: created",
        "adapter derived.matched_skus=SKU5 -> symptom_002: created"}},
      {"combination weight changed past another",
       [](database::Session&, const knowledgeDir& k) {
         json doc = k.read("script_knowledge.json");
         doc["咳嗽"]["感冒"]["combinations"][0]["weight"] = 10;
         k.write("script_knowledge.json", doc);
       },
       // The two combinations of the disease swap places, and so their
       // contents under the numbered keys.
       {"script recommend_combination_001: updated content,name,products",
        "script recommend_combination_002: updated content,name,products"}},
      {"combination weight changed within its place",
       [](database::Session&, const knowledgeDir& k) {
         json doc = k.read("script_knowledge.json");
         doc["咳嗽"]["感冒"]["combinations"][0]["weight"] = 6;
         k.write("script_knowledge.json", doc);
       },
       {}},
  };
  return kCases;
}

TEST_F(PlanTest, EditCasesPlanExactlyWhatTheNextRunDoes) {
  for (const editCase& c : editCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    createOwner(DB());
    knowledgeDir k;
    seed(k.files);
    c.edit(DB(), k);
    if (HasFatalFailure()) return;

    const Plan p = plan(k.files);
    ASSERT_FALSE(p.Failure) << p.Failure->Text();
    EXPECT_EQ(c.changes, planChanges(p));
    EXPECT_EQ(!c.changes.empty(), p.WouldChange());

    const State before = readState(DB());
    const uint64_t audit = maxID(DB(), "audit_logs");
    const uint64_t outbox = maxID(DB(), "multitable_outbox");
    seed(k.files);
    EXPECT_EQ(planChanges(p), stateChanges(before, readState(DB())));
    EXPECT_EQ(plannedRows(p), addedRows(DB(), audit, outbox, p));

    // Afterwards there is nothing left to change.
    const Plan again = plan(k.files);
    EXPECT_EQ(std::vector<std::string>{}, planChanges(again));
    EXPECT_FALSE(again.WouldChange());
  }
}

// ---------------------------------------------------------------------------
// Every column, not chosen cases: for every owned column of every seeded
// kind, one stored row is given another valid value; the plan lists exactly
// that column of that row, the run then changes exactly that, and a plan
// after the run finds nothing to change. The cases are generated from the
// seeding library's descriptions of the kinds and the model's table
// descriptions, so a column added to a seeded table is covered without
// touching this test.

// One generated case: a column of the first stored row of a kind.
struct columnCase {
  const seeding::SeededKind* kind;
  const model::ColumnDef* column;
};

// The columns a run owns and finds its rows by. Left out, by rules read
// from the descriptions: id, created_at and updated_at (the data layer
// sets them), the kind's Fixed columns (the natural key, the columns the
// run finds the row by, and those the seeding never writes), and the
// references outside the seeded rows (tenant_id, scenario_id, created_by:
// the owner the run finds its rows by; a row moved to another owner is out
// of the run's reach, not a row the run puts back).
std::vector<columnCase> everyColumnCases() {
  std::vector<columnCase> out;
  for (const seeding::SeededKind& kind : seeding::SeededKinds()) {
    for (const std::string& name : kind.Owned()) {
      const model::ColumnDef* c = kind.Table->Find(name);
      const bool ownerKey =
          (c->kind == model::ColumnKind::kRef || c->kind == model::ColumnKind::kOptRef) &&
          kind.RefKind(name) == nullptr;
      if (ownerKey) continue;
      out.push_back({&kind, c});
    }
  }
  return out;
}

uint64_t uintOf(const model::Value& v) {
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  return 0;
}

// The single "{column}" of a kind's key format.
std::string keyColumn(const seeding::SeededKind& kind) {
  const std::string& f = kind.KeyFormat;
  return f.substr(1, f.find('}') - 1);
}

TEST_F(PlanTest, EveryOwnedColumnIsPlannedAndWrittenExactly) {
  createOwner(DB());
  knowledgeDir k;
  seed(k.files);
  const std::vector<columnCase> cases = everyColumnCases();
  std::set<std::string> kindsCovered;
  for (const columnCase& c : cases) kindsCovered.insert(c.kind->Kind);
  EXPECT_EQ(seeding::SeededKinds().size(), kindsCovered.size());

  for (const columnCase& c : cases) {
    const std::string& table = c.kind->Table->name;
    const std::string column = c.column->name;
    SCOPED_TRACE(c.kind->Kind + " " + table + "." + column);
    const std::string quoted = database::QuoteIdentifier(column);

    auto first = DB().Query("SELECT MIN(id) FROM " + database::QuoteIdentifier(table));
    ASSERT_TRUE(first) << first.error().Text();
    const uint64_t id = uintOf(first->Values.at(0).at(0));
    ASSERT_NE(0u, id);
    auto current = DB().Query(
        "SELECT " + quoted + " FROM " + database::QuoteIdentifier(table) + " WHERE id = ?", id);
    ASSERT_TRUE(current) << current.error().Text();
    const model::Value old = current->Values.at(0).at(0);

    // Another valid value of the column's kind, and how the plan shows it.
    model::Value value;
    json shown;
    switch (c.column->kind) {
      case model::ColumnKind::kText:
      case model::ColumnKind::kLongText: {
        const std::string text = std::get<std::string>(old) == "x" ? "y" : "x";
        value = text;
        shown = text;
        break;
      }
      case model::ColumnKind::kInt: {
        const int64_t n = static_cast<int64_t>(uintOf(old)) + 1;
        value = n;
        shown = n;
        break;
      }
      case model::ColumnKind::kFlag: {
        const bool b =
            uintOf(old) == 0 && !(std::holds_alternative<bool>(old) && std::get<bool>(old));
        value = b;
        shown = b;
        break;
      }
      case model::ColumnKind::kJSON:
      case model::ColumnKind::kOptJSON: {
        shown = c.column->shape == model::JSONShape::kArray ? json::array({"every column"})
                                                            : json{{"every_column", 1}};
        value = shown.dump();
        break;
      }
      case model::ColumnKind::kRef:
      case model::ColumnKind::kOptRef: {
        // Another stored row of the kind the column points at.
        const seeding::SeededKind& target = seeding::SeededKindOf(*c.kind->RefKind(column));
        auto other = DB().Query("SELECT id, " + database::QuoteIdentifier(keyColumn(target)) +
                                    " FROM " + database::QuoteIdentifier(target.Table->name) +
                                    " WHERE id <> ? ORDER BY id LIMIT 1",
                                uintOf(old));
        ASSERT_TRUE(other) << other.error().Text();
        ASSERT_FALSE(other->Values.empty());
        value = uintOf(other->Values.at(0).at(0));
        shown = std::get<std::string>(other->Values.at(0).at(1));
        break;
      }
      default:
        FAIL() << "no other value for a column of this kind";
    }
    auto changed = DB().Exec(
        "UPDATE " + database::QuoteIdentifier(table) + " SET " + quoted + " = ? WHERE id = ?",
        value, id);
    ASSERT_TRUE(changed) << changed.error().Text();

    // The plan lists exactly that column of that row, with the stored value.
    const Plan p = plan(k.files);
    ASSERT_FALSE(p.Failure) << p.Failure->Text();
    std::vector<const RecordPlan*> changes;
    for (const RecordPlan& r : p.Records)
      if (r.What != Change::kUnchanged) changes.push_back(&r);
    ASSERT_EQ(1u, changes.size()) << ::testing::PrintToString(planChanges(p));
    EXPECT_EQ(c.kind->Kind, changes[0]->Kind);
    EXPECT_EQ(id, changes[0]->ID);
    EXPECT_EQ(Change::kUpdate, changes[0]->What);
    ASSERT_EQ(1u, changes[0]->Columns.size());
    EXPECT_EQ(column, changes[0]->Columns[0].Column);
    EXPECT_EQ(shown, changes[0]->Columns[0].Old);
    EXPECT_NE(changes[0]->Columns[0].Old, changes[0]->Columns[0].New);

    // The run changes exactly that, as the test's own reading of the rows
    // sees it (a single row is told by its kind alone: its key may be the
    // column changed).
    auto withoutSingleKeys = [](std::vector<std::string> lines) {
      for (std::string& line : lines) {
        const std::string kind = line.substr(0, line.find(' '));
        if (seeding::SeededKindOf(kind).Single) line = kind + line.substr(line.find(": "));
      }
      return lines;
    };
    auto singleByKind = [](State state) {
      State out;
      for (auto& [row, cells] : state) {
        const std::string kind = row.substr(0, row.find(' '));
        const std::string key =
            seeding::SeededKindOf(kind).Single ? kind + " " + row.substr(row.rfind('#')) : row;
        out[key] = std::move(cells);
      }
      return out;
    };
    const State before = singleByKind(readState(DB()));
    seed(k.files);
    EXPECT_EQ(withoutSingleKeys(planChanges(p)),
              withoutSingleKeys(stateChanges(before, singleByKind(readState(DB())))));

    // And afterwards there is nothing left to change.
    const Plan again = plan(k.files);
    ASSERT_FALSE(again.Failure) << again.Failure->Text();
    ASSERT_EQ(std::vector<std::string>{}, planChanges(again));
  }
}

TEST_F(PlanTest, FirstRunCreatesEverythingThePlanLists) {
  createOwner(DB());
  knowledgeDir k;
  const Plan p = plan(k.files);
  ASSERT_FALSE(p.Failure) << p.Failure->Text();
  EXPECT_TRUE(p.WouldChange());
  EXPECT_EQ(0u, p.ScenarioID);
  for (const RecordPlan& r : p.Records) EXPECT_EQ(Change::kCreate, r.What) << r.Kind << r.Key;

  const State before = readState(DB());
  seed(k.files);
  EXPECT_EQ(planChanges(p), stateChanges(before, readState(DB())));
  EXPECT_EQ(plannedRows(p), addedRows(DB(), 0, 0, p));
}

// A right-after-run plan on the real knowledge files: nothing to change,
// and what every run does regardless is named.
TEST_F(PlanTest, AfterARunOnlyWhatEveryRunDoes) {
  createOwner(DB());
  knowledge::KnowledgeFiles files;
  for (const auto& option : knowledge::kKnowledgeOptions) {
    std::string path(option.defaultPath);
    files.*option.member = std::string(DOCS_DIR) + path.substr(std::string("../docs").size());
  }
  seed(files);
  const Plan p = plan(files);
  ASSERT_FALSE(p.Failure) << p.Failure->Text();
  EXPECT_FALSE(p.WouldChange());
  EXPECT_EQ(std::vector<std::string>{}, planChanges(p));

  std::vector<std::string> refreshed;
  for (const Refresh& r : p.Refreshed)
    refreshed.push_back(r.Table + "." + r.Column + " " + std::to_string(r.Rows));
  EXPECT_EQ((std::vector<std::string>{"scenarios.updated_at 1", "scenario_fields.updated_at 11",
                                      "scenario_rules.updated_at 2", "script_packages.updated_at 1",
                                      "sops.updated_at 1"}),
            refreshed);
  std::map<std::string, size_t> stored;
  for (const Renewal& r : p.Renewed) {
    EXPECT_EQ(r.Stored, r.Written) << r.Table;
    stored[r.Table] = r.Stored;
  }
  EXPECT_EQ(6u, stored["sop_nodes"]);
  EXPECT_EQ(5u, stored["sop_edges"]);
  EXPECT_EQ(7u + 2u, p.Renewed.size());  // seven package child tables, nodes, edges

  const std::string text = RenderText(p);
  EXPECT_NE(std::string::npos, text.find("\nNothing to change.\n")) << text;
  EXPECT_NE(std::string::npos, text.find("refreshes scenarios.updated_at (1 row)")) << text;
}

// The values of a change, old and new; long texts are shortened in the
// text form, around the place they differ.
TEST_F(PlanTest, ColumnValuesOldAndNew) {
  createOwner(DB());
  knowledgeDir k;
  seed(k.files);
  exec(DB(),
       "UPDATE scenarios SET goal = CONCAT(goal, '（已由运营人员在后台修改过一次）'), visibility = "
       "'public'");
  const Plan p = plan(k.files);
  ASSERT_FALSE(p.Failure);
  const RecordPlan& scenario = p.Records.front();
  ASSERT_EQ("scenario", scenario.Kind);
  ASSERT_EQ(2u, scenario.Columns.size());
  EXPECT_EQ("goal", scenario.Columns[0].Column);
  EXPECT_EQ(seeding::petScenario().Goal + "（已由运营人员在后台修改过一次）",
            scenario.Columns[0].Old);
  EXPECT_EQ(seeding::petScenario().Goal, scenario.Columns[0].New);
  EXPECT_EQ("visibility", scenario.Columns[1].Column);
  EXPECT_EQ("public", scenario.Columns[1].Old);
  EXPECT_EQ("tenant", scenario.Columns[1].New);

  const std::string text = RenderText(p);
  EXPECT_NE(std::string::npos, text.find("      visibility: \"public\" → \"tenant\"\n")) << text;
  // The old goal is cut at its start, keeping the place where it differs.
  EXPECT_NE(std::string::npos, text.find("      goal: …")) << text;
  EXPECT_NE(std::string::npos,
            text.find("用于复盘。（已由运营人员在后台修改过一次）\" → \"通过话术包"))
      << text;
  EXPECT_EQ(0u, text.find("Plan for the pet-doctor scenario of tenant \"default\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\nscenario    1 updated\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\n1 record would change.\n")) << text;

  const auto doc = RenderJSON(p);
  EXPECT_EQ(true, doc["would_change"]);
  EXPECT_EQ("updated", doc["changes"][0]["change"]);
  EXPECT_EQ(seeding::petScenario().Goal, doc["changes"][0]["columns"][0]["new"]);
}

// Where the run stops, the plan stops, with the run's own text, and
// neither the plan nor the failed run leaves a trace.
TEST_F(PlanTest, FailsWhereTheRunFails) {
  static const struct {
    const char* name;
    std::function<void(database::Session&, const knowledgeDir&)> setUp;
    const char* error;
  } kCases[] = {
      {"no default tenant", [](database::Session&, const knowledgeDir&) {},
       "find default tenant: record not found"},
      {"administrator not active",
       [](database::Session& db, const knowledgeDir&) {
         createOwner(db);
         exec(db, "UPDATE users SET status = 'disabled'");
       },
       "find administrator: record not found"},
      {"missing knowledge file",
       [](database::Session& db, const knowledgeDir& k) {
         createOwner(db);
         fs::remove(k.dir / "pre_guide.json");
       },
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    knowledgeDir k;
    c.setUp(DB(), k);
    if (HasFatalFailure()) return;
    const std::string stored = wholeDatabase(DB());
    const std::string rows = testsupport::Snapshot(DB()).value();

    const Plan p = plan(k.files);
    EXPECT_EQ(stored, wholeDatabase(DB()));
    ASSERT_TRUE(p.Failure);
    // A failed run leaves the rows as they were (its AUTO_INCREMENT
    // counters may have moved on).
    auto run = seeding::seed(DB(), k.files);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Text(), p.Failure->Text());
    EXPECT_FALSE(p.FailedReading());
    if (c.error != nullptr) {
      EXPECT_EQ(c.error, p.Failure->Text());
    }
    EXPECT_NE(std::string::npos,
              RenderText(p).find("would fail and be rolled back: " + p.Failure->Text() + "\n"));
    EXPECT_EQ(rows, testsupport::Snapshot(DB()).value());
  }
}

TEST_F(PlanTest, WritesNothingAndNeedsOnlySelect) {
  createOwner(DB());
  knowledgeDir k;
  seed(k.files);
  exec(DB(), "UPDATE scenario_fields SET field_name = '客户名' WHERE field_key = 'customer_name'");
  exec(DB(), "DELETE FROM stage_scripts WHERE script_key = 'pre_guide_001'");
  const std::string stored = wholeDatabase(DB());
  const Plan full = plan(k.files);
  EXPECT_EQ(stored, wholeDatabase(DB()));

  // The same plan through an account that may only read this database.
  const config::DatabaseConfig& cfg = Config();
  const std::string user = "plan_ro_" + std::to_string(::getpid());
  exec(DB(), "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'read-only-password'");
  exec(DB(), "GRANT SELECT ON " + database::QuoteIdentifier(cfg.Name) + ".* TO '" + user + "'@'%'");
  config::DatabaseConfig readOnly = cfg;
  readOnly.User = user;
  readOnly.Password = "read-only-password";
  {
    auto db = database::Open(readOnly, Log());
    ASSERT_TRUE(db) << db.error().Text();
    auto p = MakePlan(*db, k.files);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(RenderJSON(full), RenderJSON(*p));
    EXPECT_FALSE(db->Exec("DELETE FROM sop_edges WHERE id = 0")) << "the account may write";
  }
  exec(DB(), "DROP USER '" + user + "'@'%'");
  EXPECT_EQ(stored, wholeDatabase(DB()));
}

// Inside the snapshot a write is refused by the server, and a row another
// session commits after the snapshot began stays invisible, even to the
// first read.
TEST_F(PlanTest, SnapshotIsReadOnlyAndConsistent) {
  auto countTenants = [](database::Session& s) -> int64_t {
    auto rows = s.Query("SELECT COUNT(*) FROM tenants");
    EXPECT_TRUE(rows);
    return rows ? std::get<int64_t>(rows->Values.at(0).at(0)) : -1;
  };
  std::optional<errors::Error> refused;
  int64_t seen = -1;
  auto done = ReadOnlySnapshot(DB(), [&](database::Session& s) -> errors::Result<> {
    // Committed by another connection after the snapshot began, before
    // its first read.
    createOwner(DB());
    seen = countTenants(s);
    auto written = s.Exec("UPDATE tenants SET status = 'x' WHERE id = 0");
    if (!written) refused = written.error();
    return {};
  });
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_TRUE(refused);
  ASSERT_NE(nullptr, refused->Find(errors::Kind::kDatabase));
  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION on both servers.
  EXPECT_EQ(1792, refused->Find(errors::Kind::kDatabase)->Number()) << refused->Text();
  EXPECT_EQ(0, seen);
  EXPECT_EQ(1, countTenants(DB()));
}

// A plan made while a run holds the seeding lock says so: it shows the
// database before that run commits.
TEST_F(PlanTest, NamesARunInProgress) {
  knowledgeDir k;
  EXPECT_FALSE(plan(k.files).RunInProgress);
  auto lock = seeding::acquireSeedingLock(DB(), Config().Name, Log());
  ASSERT_TRUE(lock) << lock.error().Text();
  const Plan p = plan(k.files);
  ASSERT_TRUE(p.RunInProgress);
  EXPECT_NE(0u, *p.RunInProgress);
  EXPECT_EQ(0u, RenderText(p).find("A seeding run is in progress (connection " +
                                   std::to_string(*p.RunInProgress)));
  ASSERT_TRUE(lock->Release());
  EXPECT_FALSE(plan(k.files).RunInProgress);
}

// A database whose schema was never synchronised: the plan names the tables
// the run would create and fails where the run then fails, creating none.
TEST(PlanUnsynchronisedTest, NamesTheSchemaAndTheFailure) {
  auto cfg = testsupport::ServerConfig();
  if (!cfg) {
    if (testsupport::DatabaseRequired()) FAIL() << "no database configured";
    GTEST_SKIP() << "no database configured";
  }
  auto log = logger::New("test", "plan-test");
  ASSERT_TRUE(log);
  auto scratch = testsupport::ScratchDatabase::Create(*cfg, *log, testsupport::Migrate::kNo);
  ASSERT_TRUE(scratch) << scratch.error().Text();
  database::DB& db = (*scratch)->DB();
  knowledgeDir k;
  const std::string before = wholeDatabase(db);
  auto p = MakePlan(db, k.files);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(before, wholeDatabase(db));
  EXPECT_EQ("", before);

  EXPECT_EQ(model::AllTables().size(), p->Schema.MissingTables().size());
  EXPECT_TRUE(p->WouldChange());
  ASSERT_TRUE(p->Failure);
  EXPECT_EQ("find default tenant: record not found", p->Failure->Text());
  EXPECT_FALSE(p->FailedReading());
  ASSERT_TRUE(database::AutoMigrate(db));
  auto run = seeding::seed(db, k.files);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), p->Failure->Text());
}

// A database from before a column the reads need: the plan names the column
// the run would add and says it cannot read past it, not that the run
// fails.
TEST(PlanUnsynchronisedTest, CannotReadPastAMissingColumn) {
  auto cfg = testsupport::ServerConfig();
  if (!cfg) {
    if (testsupport::DatabaseRequired()) FAIL() << "no database configured";
    GTEST_SKIP() << "no database configured";
  }
  auto log = logger::New("test", "plan-test");
  ASSERT_TRUE(log);
  auto scratch = testsupport::ScratchDatabase::Create(*cfg, *log, testsupport::Migrate::kYes);
  ASSERT_TRUE(scratch) << scratch.error().Text();
  database::DB& db = (*scratch)->DB();
  createOwner(db);
  knowledgeDir k;
  ASSERT_TRUE(seeding::seed(db, k.files));
  exec(db, "ALTER TABLE sop_edges DROP COLUMN sop_id");

  auto p = MakePlan(db, k.files);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(std::vector<std::string>{"sop_edges.sop_id"}, p->Schema.MissingColumns());
  ASSERT_TRUE(p->Failure);
  EXPECT_TRUE(p->FailedReading());
  EXPECT_NE(std::string::npos,
            RenderText(*p).find("The plan cannot read past the schema synchronisation the run "
                                "does first: "))
      << RenderText(*p);
  EXPECT_EQ("read", RenderJSON(*p)["error_kind"]);
}

// ---------------------------------------------------------------------------
// The command as an operator runs it.

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a command is given the back end's token secret.
enum class TokenSecret { kGiven, kAbsent };

// Runs program (pet-knowledge unless given) with args, the database of cfg
// and nothing else in its environment but PATH.
outcome runCommand(const std::vector<std::string>& args, const config::DatabaseConfig& cfg,
                   TokenSecret secret = TokenSecret::kGiven,
                   const char* program = PET_KNOWLEDGE_BINARY) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envs = {
      "PATH=/usr/bin:/bin",
      "APP_DATABASE_HOST=" + cfg.Host,
      "APP_DATABASE_PORT=" + std::to_string(cfg.Port),
      "APP_DATABASE_NAME=" + cfg.Name,
      "APP_DATABASE_USER=" + cfg.User,
      "APP_DATABASE_PASSWORD=" + cfg.Password,
  };
  if (secret == TokenSecret::kGiven) envs.push_back("APP_AUTH_JWT_SECRET=0123456789abcdef");
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Scratch files of this run alone: tests run at the same time, and so may
  // two test commands on one machine.
  testsupport::ScratchDir scratch("plan_command");
  const std::string outPath = scratch.file("stdout");
  const std::string errPath = scratch.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  outcome o;
  if (spawned != 0) {
    ADD_FAILURE() << "spawn: " << spawned;
    return o;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.out = readAll(outPath);
  o.err = readAll(errPath);
  return o;
}

std::vector<std::string> fileOptions(const knowledge::KnowledgeFiles& files) {
  std::vector<std::string> args = {"-config-dir", CONFIGS_DIR};
  for (const auto& option : knowledge::kKnowledgeOptions) {
    args.push_back("-" + std::string(option.name));
    args.push_back(files.*option.member);
  }
  return args;
}

TEST_F(PlanTest, CommandExitStatusesAndFormats) {
  knowledgeDir k;
  auto plan = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"plan"};
    for (auto& a : fileOptions(k.files)) args.push_back(a);
    for (auto& a : extra) args.push_back(a);
    return runCommand(args, Config());
  };

  outcome o = plan({});
  EXPECT_EQ(1, o.status) << o.err;
  EXPECT_NE(std::string::npos,
            o.out.find("The seeding would fail and be rolled back: find default tenant: record "
                       "not found\n"))
      << o.out;

  createOwner(DB());
  o = plan({});
  EXPECT_EQ(3, o.status) << o.err;
  // The summary comes first, a line per kind, then the details.
  EXPECT_LT(o.out.find("\nscripts     "), o.out.find("\nChanges:\n")) << o.out;

  seed(k.files);
  o = plan({"-format", "json"});
  EXPECT_EQ(0, o.status) << o.err;
  json doc = json::parse(o.out);
  EXPECT_EQ(false, doc["would_change"]);
  EXPECT_EQ(json::array(), doc["changes"]);
  EXPECT_EQ(3u, doc["every_run"]["added"].size());

  exec(DB(), "UPDATE sop_nodes SET title = '问候' WHERE node_key = 'opening'");
  o = plan({"-format", "json"});
  EXPECT_EQ(3, o.status) << o.err;
  doc = json::parse(o.out);
  ASSERT_EQ(1u, doc["changes"].size()) << o.out;
  EXPECT_EQ((json{{"column", "title"}, {"old", "问候"}, {"new", "开场"}}),
            doc["changes"][0]["columns"][0]);

  // What fails before there is a plan is an object on standard output too.
  config::DatabaseConfig nowhere = Config();
  nowhere.Port = 1;
  std::vector<std::string> args = {"plan", "-format", "json"};
  for (auto& a : fileOptions(k.files)) args.push_back(a);
  o = runCommand(args, nowhere);
  EXPECT_EQ(1, o.status) << o.err;
  doc = json::parse(o.out, nullptr, false);
  EXPECT_TRUE(doc["would_change"].is_null()) << o.out;
  EXPECT_EQ("plan", doc["error_kind"]) << o.out;
  EXPECT_EQ(0u, doc.value("error", "").find("connect database: open mysql: ")) << o.out;
  EXPECT_TRUE(o.err.ends_with("\n" + doc.value("error", "") + "\n")) << o.err;

  o = plan({"-format", "yaml"});
  EXPECT_EQ(2, o.status);
  EXPECT_EQ(0u, o.err.find("invalid value \"yaml\" for flag -format: want text or json\n"))
      << o.err;
  EXPECT_EQ("", o.out);
}

// A text longer than its column: the run fails with the server's words
// alone, the plan (and the command's exit status 1) with the text's place in
// its file and the column.
TEST_F(PlanTest, FailsAtATextTooLongForItsColumn) {
  createOwner(DB());
  knowledgeDir k;
  json ask = k.read("ask_scripts.json");
  std::string title;
  for (int i = 0; i < 200; ++i) title += "长";
  ask["呕吐"][0]["title"] = title;
  k.write("ask_scripts.json", ask);

  const Plan p = plan(k.files);
  ASSERT_TRUE(p.Failure);
  EXPECT_EQ(
      "ask_scripts.json#/呕吐/0/title: the package would store 202 characters in "
      "stage_scripts.name, which holds at most 128",
      p.Failure->Text());
  auto run = seeding::seed(DB(), k.files);
  ASSERT_FALSE(run);
  EXPECT_EQ(0u, run.error().Text().find("save pet script package: ")) << run.error().Text();

  std::vector<std::string> args = {"plan"};
  for (auto& a : fileOptions(k.files)) args.push_back(a);
  const outcome o = runCommand(args, Config());
  EXPECT_EQ(1, o.status) << o.err;
  EXPECT_NE(std::string::npos,
            o.out.find("would fail and be rolled back: " + p.Failure->Text() + "\n"))
      << o.out;
}

TEST_F(PlanTest, StatusShowsWhatIsStored) {
  knowledgeDir k;
  auto status = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"status", "-config-dir", CONFIGS_DIR};
    for (auto& a : extra) args.push_back(a);
    return runCommand(args, Config());
  };
  outcome o = status({});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ(0u, o.out.find("scenario  not seeded: find default tenant: record not found\n"))
      << o.out;

  createOwner(DB());
  seed(k.files);
  seed(k.files);
  const std::string stored = wholeDatabase(DB());
  o = status({});
  EXPECT_EQ(0, o.status) << o.err;
  for (const char* line : {
           "scenario  宠物医生问诊问药 (id ",
           "fields    11: order_id 订单号, customer_name 客户称呼, ",
           "rules     2: derive-matched-symptoms 从商品标签提取症状 (priority 100, active), "
           "derive-matched-skus 按 SKU_CODE 匹配话术包 (priority 110, active)\n",
           "SOP       宠物问诊问药标准 SOP (published): 开始 → 开场 → 症状确认 → 拟诊确认 → "
           "药品推荐与注意事项 → 结束\n",
           "package   宠物问诊问药话术包 (active), last replaced ",
           " by admin\n",
           "stages    opening 开场 (1 script), symptom ",
           "audit_logs 4,",
           "multitable_outbox 2 (2 pending),",
       })
    EXPECT_NE(std::string::npos, o.out.find(line)) << line << "\n" << o.out;

  o = status({"-format", "json"});
  EXPECT_EQ(0, o.status) << o.err;
  const json doc = json::parse(o.out);
  EXPECT_EQ(6u, doc["sop"]["chain"].size());
  EXPECT_EQ(4u, doc["package"]["stages"].size());
  EXPECT_EQ(2, doc["pending_outbox"]);
  EXPECT_EQ(11, doc["rows"]["scenario_fields"]);
  EXPECT_EQ(false, doc["sop"]["broken"]);
  EXPECT_EQ(stored, wholeDatabase(DB()));

  // An edge deleted by hand breaks the chain where it was.
  exec(DB(), "DELETE FROM sop_edges WHERE source_node_key = 'symptom'");
  o = status({});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_NE(std::string::npos,
            o.out.find("SOP       宠物问诊问药标准 SOP (published): 开始 → 开场 → 症状确认\n"
                       "          broken: not reached from the start node: 拟诊确认, "
                       "药品推荐与注意事项, 结束\n"
                       "          broken: seeded edges missing: symptom -> diagnosis\n"))
      << o.out;
  const json broken = json::parse(status({"-format", "json"}).out);
  EXPECT_EQ((json{{"id", broken["sop"]["id"]},
                  {"name", "宠物问诊问药标准 SOP"},
                  {"status", "published"},
                  {"chain", {"开始", "开场", "症状确认"}},
                  {"broken", true},
                  {"unreachable", {"拟诊确认", "药品推荐与注意事项", "结束"}},
                  {"missing_edges", {"symptom -> diagnosis"}}}),
            broken["sop"]);
}

// Rows edited by hand into what the run never writes: status shows each as
// it is (NULL as NULL, a row it cannot decode as unreadable, escapes
// escaped), in both forms, and exits 0. Each case is undone before the next.
TEST_F(PlanTest, StatusShowsAnyStoredRowSafely) {
  knowledgeDir k;
  createOwner(DB());
  seed(k.files);
  // Lets a NOT NULL column of the schema hold NULL, as a hand-altered table
  // would, and puts it back afterwards.
  auto nullable = [](const std::string& table, const std::string& column, const char* type) {
    return "ALTER TABLE " + table + " MODIFY " + column + " " + type + " NULL";
  };
  auto required = [](const std::string& table, const std::string& column, const char* type) {
    return "ALTER TABLE " + table + " MODIFY " + column + " " + type + " NOT NULL";
  };
  // A title that would set the terminal's window title and clear the screen.
  const std::string kTitle = "CONCAT('开场', CHAR(27), ']0;owned', CHAR(7), CHAR(27), '[2J')";
  const struct {
    const char* name;
    std::vector<std::string> edit, undo;
    std::vector<std::string> text;  // parts of the text form
    std::function<void(const json&)> checkJSON;
  } kCases[] = {
      {"NULL stage name",
       {nullable("package_stages", "name", "varchar(128)"),
        "UPDATE package_stages SET name = NULL WHERE stage_key = 'symptom'"},
       {"UPDATE package_stages SET name = '症状确认' WHERE name IS NULL",
        required("package_stages", "name", "varchar(128)")},
       {"stages    opening 开场 (1 script), symptom NULL ("},
       [](const json& doc) { EXPECT_EQ(nullptr, doc["package"]["stages"][1]["name"]); }},
      {"NULL stage key",
       {nullable("package_stages", "stage_key", "varchar(64)"),
        "UPDATE package_stages SET stage_key = NULL WHERE stage_key = 'opening'"},
       {"UPDATE package_stages SET stage_key = 'opening' WHERE stage_key IS NULL",
        required("package_stages", "stage_key", "varchar(64)")},
       {"stages    NULL 开场 (1 script), symptom "},
       [](const json& doc) { EXPECT_EQ(nullptr, doc["package"]["stages"][0]["key"]); }},
      {"NULL node title",
       {nullable("sop_nodes", "title", "varchar(128)"),
        "UPDATE sop_nodes SET title = NULL WHERE node_key = 'opening'"},
       {"UPDATE sop_nodes SET title = '开场' WHERE title IS NULL",
        required("sop_nodes", "title", "varchar(128)")},
       {"unreadable SOP nodes: scan title: got NULL, want a text\n",
        "stages    opening 开场 (1 script), "},
       [](const json& doc) {
         EXPECT_EQ(json::array({"SOP nodes: scan title: got NULL, want a text"}),
                   doc["unreadable"]);
       }},
      {"escape sequences in stored texts",
       {"UPDATE sop_nodes SET title = " + kTitle + " WHERE node_key = 'opening'",
        "UPDATE package_stages SET name = " + kTitle + " WHERE stage_key = 'opening'",
        "UPDATE scenario_fields SET field_name = CONCAT(CHAR(27), '[31m红') WHERE field_key = "
        "'order_id'"},
       {"UPDATE sop_nodes SET title = '开场' WHERE node_key = 'opening'",
        "UPDATE package_stages SET name = '开场' WHERE stage_key = 'opening'",
        "UPDATE scenario_fields SET field_name = '订单号' WHERE field_key = 'order_id'"},
       {"开始 → 开场\\x1b]0;owned\\a\\x1b[2J → 症状确认",
        "stages    opening 开场\\x1b]0;owned\\a\\x1b[2J (1 script)",
        "fields    11: order_id \\x1b[31m红, "},
       [](const json& doc) { EXPECT_EQ("开场\x1b]0;owned\a\x1b[2J", doc["sop"]["chain"][1]); }},
      {"dangling edge",
       {"INSERT INTO sop_edges (created_at, updated_at, tenant_id, sop_id, source_node_key,"
        " target_node_key, `condition`, priority) SELECT NOW(3), NOW(3), tenant_id, id,"
        " 'opening', 'nowhere', '{}', 1 FROM sops"},
       {"DELETE FROM sop_edges WHERE target_node_key = 'nowhere'"},
       {"SOP       宠物问诊问药标准 SOP (published): 开始 → 开场 → 症状确认 → 拟诊确认 → "
        "药品推荐与注意事项 → 结束\n"},
       [](const json& doc) { EXPECT_EQ(false, doc["sop"]["broken"]); }},
      {"cycle",
       {"INSERT INTO sop_edges (created_at, updated_at, tenant_id, sop_id, source_node_key,"
        " target_node_key, `condition`, priority) SELECT NOW(3), NOW(3), tenant_id, id,"
        " 'symptom', 'start', '{}', 1 FROM sops",
        "DELETE FROM sop_edges WHERE source_node_key = 'diagnosis'"},
       {"DELETE FROM sop_edges WHERE source_node_key = 'symptom' AND target_node_key = 'start'"},
       {"SOP       宠物问诊问药标准 SOP (published): 开始 → 开场 → 症状确认 → 拟诊确认\n"
        "          broken: not reached from the start node: 药品推荐与注意事项, 结束\n"
        "          broken: seeded edges missing: diagnosis -> recommend\n"},
       [](const json& doc) { EXPECT_EQ(4u, doc["sop"]["chain"].size()); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& sql : c.edit) exec(DB(), sql);
    outcome o = runCommand({"status", "-config-dir", CONFIGS_DIR}, Config());
    EXPECT_EQ(0, o.status) << o.err;
    for (const auto& part : c.text)
      EXPECT_NE(std::string::npos, o.out.find(part)) << part << "\n" << o.out;
    EXPECT_EQ(std::string::npos, o.out.find('\x1b')) << o.out;
    o = runCommand({"status", "-config-dir", CONFIGS_DIR, "-format", "json"}, Config());
    EXPECT_EQ(0, o.status) << o.err;
    const json doc = json::parse(o.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << o.out;
    c.checkJSON(doc);
    for (const auto& sql : c.undo) exec(DB(), sql);
    // The cycle case took the seeded edge away: the next run puts it back.
    seed(k.files);
  }

  // The plan shows a stored key the run would delete escaped as well.
  exec(DB(),
       "INSERT INTO scenario_fields (created_at, updated_at, tenant_id, scenario_id, field_key,"
       " field_name, source_path, field_type, required, options, validation, sort_order)"
       " SELECT NOW(3), NOW(3), tenant_id, id, CONCAT('x', CHAR(27), '[2J'), '品种', '', 'text',"
       " 0, '[]', '{}', 11 FROM scenarios");
  const std::string text = RenderText(plan(k.files));
  EXPECT_NE(std::string::npos, text.find("  field x\\x1b[2J (id ")) << text;
  EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
}

// The changes a saved plan lists, in the form of planChanges.
std::vector<std::string> savedChanges(const json& saved) {
  std::vector<std::string> out;
  for (const json& c : saved["plan"]["changes"]) {
    std::string line = c["kind"].get<std::string>() + " " + c["key"].get<std::string>() + ": " +
                       c["change"].get<std::string>();
    if (c["change"] == "updated") {
      std::vector<std::string> columns;
      for (const json& column : c["columns"]) columns.push_back(column["column"]);
      std::sort(columns.begin(), columns.end());
      for (size_t i = 0; i < columns.size(); ++i) line += (i ? "," : " ") + columns[i];
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The schema changes a run would make, shown as the run sends them, what
// cannot be undone first; the run then sends exactly those.
TEST_F(PlanTest, ShowsTheSchemaStatementsTheRunSends) {
  knowledgeDir k;
  createOwner(DB());
  seed(k.files);
  exec(DB(),
       "CREATE TABLE knowledge_items (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "title varchar(32) NOT NULL)");
  exec(DB(), "INSERT INTO knowledge_items (title) VALUES ('a'), ('b')");
  exec(DB(), "ANALYZE TABLE knowledge_items");
  exec(DB(), "ALTER TABLE sop_runs ADD COLUMN knowledge_snapshot json NULL");
  exec(DB(), "ALTER TABLE multitable_outbox DROP INDEX idx_multitable_outbox_dedupe_key");
  // Not what the run changes: a name in another letter case, a view.
  exec(DB(), "ALTER TABLE tenants CHANGE COLUMN slug SLUG varchar(64) NOT NULL");
  exec(DB(), "CREATE VIEW knowledge_cards AS SELECT id FROM tenants");
  const std::vector<std::string> want = {
      "DROP TABLE `knowledge_items`",
      "ALTER TABLE sop_runs DROP COLUMN knowledge_snapshot",
      "CREATE UNIQUE INDEX `idx_multitable_outbox_dedupe_key` ON `multitable_outbox` "
      "(`dedupe_key`)",
  };

  std::vector<std::string> args = {"plan"};
  for (auto& a : fileOptions(k.files)) args.push_back(a);
  outcome o = runCommand(args, Config());
  EXPECT_EQ(3, o.status) << o.out << o.err;
  EXPECT_EQ(0u, o.out.find("The schema synchronisation of this run loses data:\n"
                           "  DROP TABLE `knowledge_items` (about 2 rows, "))
      << o.out;
  EXPECT_NE(std::string::npos,
            o.out.find("\n  ALTER TABLE sop_runs DROP COLUMN knowledge_snapshot (about "))
      << o.out;
  EXPECT_NE(std::string::npos,
            o.out.find("    3. " + want[2] + "\n       multitable_outbox (about "))
      << o.out;
  EXPECT_NE(std::string::npos, o.out.find("index build over about ")) << o.out;

  args.insert(args.begin() + 1, {"-format", "json"});
  o = runCommand(args, Config());
  EXPECT_EQ(3, o.status) << o.out << o.err;
  const json shownPlan = json::parse(o.out, nullptr, false);
  ASSERT_TRUE(shownPlan.is_object()) << o.out;
  const json& schema = shownPlan.at("schema");
  EXPECT_EQ(true, schema.at("loses_data"));
  std::vector<std::string> shown;
  for (const json& s : schema.at("statements")) shown.push_back(s.at("sql"));
  ASSERT_EQ(want, shown);
  const json& drop = schema.at("statements").at(0);
  EXPECT_EQ("knowledge_items", drop.at("table"));
  EXPECT_EQ(2, drop.at("rows"));
  EXPECT_EQ("drop that loses data", drop.at("effect"));
  EXPECT_EQ("index build", schema.at("statements").at(2).at("effect"));

  ASSERT_TRUE(database::AutoMigrate(DB()));
  auto after = plan(k.files);
  EXPECT_TRUE(after.Schema.UpToDate());
  EXPECT_FALSE(after.WouldChange());
  exec(DB(), "DROP VIEW knowledge_cards");
  exec(DB(), "ALTER TABLE tenants CHANGE COLUMN SLUG slug varchar(64) NOT NULL");
}

// A plan saved with plan -out and applied with seed-pet-doctor -plan: the
// run does what the plan lists when nothing changed in between, and is
// refused, writing nothing, when a knowledge file, a seeded row or a
// package row changed.
TEST_F(PlanTest, SavedPlanAppliesExactlyOrIsRefused) {
  static const struct {
    const char* name;
    std::function<void(database::Session&, const knowledgeDir&)> between;
    const char* refusal;  // nullptr: applied
  } kCases[] = {
      {"nothing changed", [](database::Session&, const knowledgeDir&) {}, nullptr},
      {"a knowledge file changed",
       [](database::Session&, const knowledgeDir& k) {
         json pre = k.read("pre_guide.json");
         pre["pre_symptom_scripts"].erase(2);
         k.write("pre_guide.json", pre);
       },
       "the knowledge files changed: -pre-guide-file "},
      {"a seeded row changed",
       [](database::Session& db, const knowledgeDir&) {
         exec(db, "UPDATE scenario_rules SET priority = 7 WHERE rule_key = 'derive-matched-skus'");
         exec(db, "DELETE FROM sop_edges WHERE source_node_key = 'symptom'");
       },
       "stored rows changed: scenario_rules 1, sop_edges 1"},
      {"a package row changed",
       [](database::Session& db, const knowledgeDir&) {
         exec(db, "UPDATE stage_scripts SET content = CONCAT(content, '!') ORDER BY id LIMIT 1");
       },
       "stored rows changed: stage_scripts 1"},
      // The schema is checked before the run changes anything: a drift
      // after the plan is refused, and nothing is dropped or created.
      {"a retired table appeared",
       [](database::Session& db, const knowledgeDir&) {
         exec(db,
              "CREATE TABLE knowledge_items (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY "
              "KEY, title varchar(32) NOT NULL)");
         exec(db, "INSERT INTO knowledge_items (title) VALUES ('a'), ('b')");
       },
       "the schema statements changed since the plan: statement 1 was nothing, now "
       "\\\"DROP TABLE `knowledge_items`\\\""},
      {"an index went missing",
       [](database::Session& db, const knowledgeDir&) {
         exec(db, "ALTER TABLE multitable_outbox DROP INDEX idx_multitable_outbox_dedupe_key");
       },
       "the schema statements changed since the plan: statement 1 was nothing, now "
       "\\\"CREATE UNIQUE INDEX `idx_multitable_outbox_dedupe_key` ON `multitable_outbox` "
       "(`dedupe_key`)\\\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The schema as the run leaves it, whatever the case before changed.
    exec(DB(), "DROP TABLE IF EXISTS knowledge_items");
    ASSERT_TRUE(database::AutoMigrate(DB()));
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    createOwner(DB());
    knowledgeDir k;
    seed(k.files);
    // Something for the plan to change.
    exec(DB(),
         "UPDATE scenario_fields SET field_name = '客户名' WHERE field_key = 'customer_name'");
    testsupport::ScratchDir scratch("saved_plan");
    const std::string file = scratch.file("plan.json");
    std::vector<std::string> args = {"plan", "-out", file};
    for (auto& a : fileOptions(k.files)) args.push_back(a);
    outcome o = runCommand(args, Config());
    ASSERT_EQ(3, o.status) << o.out << o.err;
    EXPECT_TRUE(o.out.ends_with("\nsaved the plan to " + file +
                                "; apply it with: seed-pet-doctor -plan " + file + "\n"))
        << o.out;
    const json saved = json::parse(readAll(file));
    EXPECT_EQ(std::vector<std::string>{"field customer_name: updated field_name"},
              savedChanges(saved));
    EXPECT_EQ(Config().Name, saved["database"]);
    EXPECT_EQ(11u, saved["stored_rows"]["tables"]["scenario_fields"].size());

    c.between(DB(), k);
    const State before = readState(DB());
    const std::string stored = wholeDatabase(DB());
    std::vector<std::string> apply = {"-plan", file};
    for (auto& a : fileOptions(k.files)) apply.push_back(a);
    o = runCommand(apply, Config(), TokenSecret::kGiven, SEED_BINARY);
    if (c.refusal != nullptr) {
      EXPECT_EQ(1, o.status) << o.out << o.err;
      EXPECT_NE(std::string::npos, o.out.find("apply saved plan")) << o.out;
      // Each refusal starts so; a changed file is named with its path.
      EXPECT_NE(std::string::npos, o.out.find(std::string("\"error\": \"") + c.refusal)) << o.out;
      EXPECT_EQ(std::string::npos, o.out.find("seed pet doctor scenario")) << o.out;
      EXPECT_EQ(stored, wholeDatabase(DB()));
      continue;
    }
    EXPECT_EQ(0, o.status) << o.out << o.err;
    // The ready line says what the run changed, in the plan's words.
    EXPECT_NE(std::string::npos, o.out.find("\"changes\": \"field 1 updated\"")) << o.out;
    EXPECT_EQ(savedChanges(saved), stateChanges(before, readState(DB())));
    EXPECT_FALSE(plan(k.files).WouldChange());
    // Applied, the same plan is refused: the rows it read have changed.
    o = runCommand(apply, Config(), TokenSecret::kGiven, SEED_BINARY);
    EXPECT_EQ(1, o.status) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.out.find("stored rows changed: scenario"));
  }

  // The schema as the run leaves it, for the tests after this one.
  exec(DB(), "DROP TABLE IF EXISTS knowledge_items");
  ASSERT_TRUE(database::AutoMigrate(DB()));

  // A file that is not a saved plan ends the run before it connects.
  testsupport::ScratchDir scratch("saved_plan_bad");
  const std::string bad = scratch.file("bad.json");
  std::ofstream(bad) << "{}";
  outcome o = runCommand({"-config-dir", CONFIGS_DIR, "-plan", bad}, Config(), TokenSecret::kGiven,
                         SEED_BINARY);
  EXPECT_EQ(1, o.status) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("plan file " + bad + ": not a saved plan of this tool"))
      << o.out;
}

// The operators' commands with an account that may only read the database
// and without the back end's token secret: the least an operator needs to
// look before a run.
TEST_F(PlanTest, CommandsNeedOnlySelect) {
  knowledgeDir k;
  createOwner(DB());
  seed(k.files);
  const config::DatabaseConfig& cfg = Config();
  const std::string user = "plan_cmd_ro_" + std::to_string(::getpid());
  exec(DB(), "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'read-only-password'");
  exec(DB(), "GRANT SELECT ON " + database::QuoteIdentifier(cfg.Name) + ".* TO '" + user + "'@'%'");
  config::DatabaseConfig readOnly = cfg;
  readOnly.User = user;
  readOnly.Password = "read-only-password";
  const std::string stored = wholeDatabase(DB());

  std::vector<std::string> plan = {"plan", "-format", "json"};
  for (auto& a : fileOptions(k.files)) plan.push_back(a);
  outcome o = runCommand(plan, readOnly, TokenSecret::kAbsent);
  EXPECT_EQ(0, o.status) << o.out << o.err;
  EXPECT_EQ(false, json::parse(o.out, nullptr, false).value("would_change", true)) << o.out;
  o = runCommand({"status", "-config-dir", CONFIGS_DIR}, readOnly, TokenSecret::kAbsent);
  EXPECT_EQ(0, o.status) << o.out << o.err;
  EXPECT_EQ(0u, o.out.find("scenario  宠物医生问诊问药 (id ")) << o.out;

  exec(DB(), "DROP USER '" + user + "'@'%'");
  EXPECT_EQ(stored, wholeDatabase(DB()));
}

}  // namespace
}  // namespace petknowledge
