// Saved plans: how the file is written and read back, and the check a run
// given one makes inside its transaction.

#include "internal/seeding/saved_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/knowledge/test_corpus.h"
#include "internal/seeding/seed.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/scratch_dir.h"
#include "internal/testsupport/tables.h"
#include "internal/version/version.h"

namespace seeding {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

SavedPlan smallPlan() {
  SavedPlan plan;
  plan.Version = "1.0.0";
  plan.Database = "app";
  plan.TenantID = 1;
  plan.UserID = 2;
  plan.Plan = nlohmann::ordered_json::object();
  return plan;
}

// The plan file replaces a regular file or nothing, through a temporary
// file no one can plant a link for; whatever else stands at the path is
// refused and left as it was, and so is the file a link points at.
TEST(WriteSavedPlanTest, ReplacesOnlyARegularFileOrNothing) {
  testsupport::ScratchDir scratch("write_plan");
  const std::string dir = scratch.path();
  const std::string victim = scratch.file("victim");
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0600);
  // Links at every name the temporary file could once be given.
  const std::string out = scratch.file("plan.json");
  fs::create_symlink(victim, out + ".tmp" + std::to_string(::getpid()));
  const std::string fifo = scratch.file("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string link = scratch.file("link");
  fs::create_symlink(victim, link);
  const std::string stdoutLink = scratch.file("stdout");
  fs::create_symlink("/dev/stdout", stdoutLink);
  fs::create_directory(scratch.file("dir"));
  const std::string existing = scratch.file("existing.json");
  std::ofstream(existing) << "old";
  ::chmod(existing.c_str(), 0640);

  static const struct {
    const char* name;
    const char* refusal;  // after "write plan file <path>: "; nullptr: written
  } kCases[] = {
      {"plan.json", nullptr},
      {"existing.json", nullptr},
      {"fifo", "not a regular file but a named pipe; name a regular file or a new one"},
      {"link", "not a regular file but a symbolic link; name a regular file or a new one"},
      {"stdout", "not a regular file but a symbolic link; name a regular file or a new one"},
      {"dir", "not a regular file but a directory; name a regular file or a new one"},
      {"missing/plan.json", "create a temporary file beside it: no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.file(c.name);
    auto written = WriteSavedPlan(path, smallPlan());
    if (c.refusal == nullptr) {
      ASSERT_TRUE(written) << written.error().Text();
      auto read = ReadSavedPlan(path);
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(smallPlan().Database, read->Database);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ("write plan file " + path + ": " + c.refusal, written.error().Text());
    }
  }
  EXPECT_EQ("keep", readAll(victim));
  struct stat st {};
  ASSERT_EQ(0, ::stat(existing.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777) << "a replaced file keeps its permissions";
  ASSERT_EQ(0, ::lstat(out.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // No temporary file is left behind.
  EXPECT_EQ(
      (std::vector<std::string>{"dir", "existing.json", "fifo", "link", "plan.json",
                                "plan.json.tmp" + std::to_string(::getpid()), "stdout", "victim"}),
      entriesOf(dir));
}

// A saved plan is read back as saved or not at all: an edit anywhere (the
// reviewed body included), a value of the wrong kind, a file past the size
// a plan can have.
TEST(ReadSavedPlanTest, RefusesWhatWasNotSaved) {
  testsupport::ScratchDir scratch("read_plan");
  const std::string path = scratch.file("plan.json");
  SavedPlan plan = smallPlan();
  plan.Stored.Tables["scenarios"] = {{7, "0123456789abcdef"}};
  plan.Plan = {{"changes", {{{"kind", "field"}, {"key", "customer_name"}}}}};
  ASSERT_TRUE(WriteSavedPlan(path, plan));
  const std::string saved = readAll(path);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = saved;
    const size_t at = out.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  const std::string digestMismatch =
      "its contents do not match its digest (sha256): the file was changed after it was saved";
  const struct {
    const char* name;
    std::string text;
    std::string error;  // after "plan file <path>: "; empty: read
  } kCases[] = {
      {"as saved", saved, ""},
      {"the body edited", replaced("\"customer_name\"", "\"pet_name\""), digestMismatch},
      {"a row digest edited", replaced("0123456789abcdef", "0123456789abcde0"), digestMismatch},
      {"a key added", replaced("\"plan\": {", "\"plan\": {\"note\": 1, "), digestMismatch},
      {"the digest removed", replaced(",\n  \"sha256\"", ",\n  \"sha-256\""), "no sha256"},
      {"a fractional tenant", replaced("\"tenant_id\": 1", "\"tenant_id\": 1.9"),
       "tenant_id is not a whole number"},
      {"a negative user", replaced("\"user_id\": 2", "\"user_id\": -2"),
       "user_id is not a whole number"},
      {"a row id that is no number", replaced("\"7\":", "\"seven\":"),
       "stored_rows.tables.scenarios: row id \"seven\" is not a whole number"},
      {"a row id with a sign", replaced("\"7\":", "\"+7\":"),
       "stored_rows.tables.scenarios: row id \"+7\" is not a whole number"},
      {"a file list that is no list", replaced("\"files\": []", "\"files\": 3"),
       "knowledge_files.files has the wrong type"},
      {"not JSON", saved.substr(0, saved.size() / 2),
       "not valid JSON (at byte " + std::to_string(saved.size() / 2 + 1) + ")"},
      {"a list", "[]", "not a JSON object"},
      {"another file", "{\"format\": \"x\"}", "not a saved plan of this tool"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    auto read = ReadSavedPlan(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ((std::map<uint64_t, std::string>{{7, "0123456789abcdef"}}),
                read->Stored.Tables["scenarios"]);
      EXPECT_EQ(1u, read->TenantID);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ("plan file " + path + ": " + c.error, read.error().Text());
  }

  // Past the limit, however valid: refused before it is read.
  std::string padded = saved;
  padded.resize(kMaxPlanFileBytes + 1, ' ');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << padded;
  auto read = ReadSavedPlan(path);
  ASSERT_FALSE(read);
  EXPECT_EQ("read plan file: read " + path + ": larger than the limit of 67108864 bytes (" +
                std::to_string(padded.size()) + " bytes)",
            read.error().Text());
}

// Reading a plan keeps of its body only the summary, however large the
// body: a file near the size limit costs the reader its summary, not its
// size (the body's digest is checked as it streams past).
TEST(ReadSavedPlanTest, KeepsOnlyTheSummaryOfALargeBody) {
  testsupport::ScratchDir scratch("read_large_plan");
  const std::string path = scratch.file("plan.json");
  SavedPlan plan = smallPlan();
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  const std::string content(400, 'x');
  for (int i = 0; i < 10000; ++i)
    changes.push_back({{"kind", "script"}, {"key", "s" + std::to_string(i)}, {"content", content}});
  plan.Plan = {{"changes", std::move(changes)},
               {"summary", {{{"kind", "script"}, {"created", 10000}}}}};
  ASSERT_TRUE(WriteSavedPlan(path, plan));
  ASSERT_GT(std::filesystem::file_size(path), uint64_t{4} << 20);
  auto read = ReadSavedPlan(path);
  ASSERT_TRUE(read) << read.error().Text();
  const nlohmann::ordered_json kept = {{"summary", {{{"kind", "script"}, {"created", 10000}}}}};
  EXPECT_EQ(kept, read->Plan);
}

// A seeded scenario of the small test corpus, and a saved plan made of it.
class SavedPlanCheckTest : public testsupport::MigratedMySQLTest {
 protected:
  void SetUp() override {
    MigratedMySQLTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    ASSERT_TRUE(testsupport::CreateDefaultOwner(DB()));
    ASSERT_TRUE(seed(DB(), files_));
  }

  // The plan a run started now would apply.
  SavedPlan planOfNow() {
    SavedPlan plan = smallPlan();
    plan.Version = version::Text();
    plan.Database = Config().Name;
    auto owner = seedOwner(DB());
    EXPECT_TRUE(owner);
    if (!owner) return plan;
    plan.TenantID = owner->Tenant.ID;
    plan.UserID = owner->User.ID;
    auto knowledge = DigestKnowledgeFiles(files_);
    EXPECT_TRUE(knowledge);
    if (knowledge) plan.Knowledge = *knowledge;
    auto stored = DigestStoredRows(DB(), plan.TenantID, plan.UserID, existingTables(), {});
    EXPECT_TRUE(stored);
    if (stored) plan.Stored = *stored;
    return plan;
  }

  std::set<std::string> existingTables() {
    auto rows = DB().Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    if (rows)
      for (const auto& r : rows->Values) out.insert(std::get<std::string>(r.at(0)));
    return out;
  }

  const knowledge::KnowledgeFiles files_ = knowledge::TestCorpusFiles(TESTDATA_DIR "/builder");
};

// What an application does to the seeded rows while a run works.
const struct {
  const char* name;
  const char* statement;
  const char* refusal;  // the check's error when it was committed before the check
} kApplicationEdits[] = {
    {"edit a field",
     "UPDATE scenario_fields SET field_name = 'EDITED-BY-APP' WHERE field_key = 'customer_name'",
     "stored rows changed: scenario_fields 1"},
    {"remove an edge", "DELETE FROM sop_edges ORDER BY id LIMIT 1",
     "stored rows changed: sop_edges 1"},
    {"edit a script", "UPDATE stage_scripts SET content = CONCAT(content, '!') ORDER BY id LIMIT 1",
     "stored rows changed: stage_scripts 1"},
};

// Committed before the check, an application's edit is seen; made after
// it, it waits for the run's transaction (here until the application's
// lock wait runs out), so the run never overwrites it unseen.
TEST_F(SavedPlanCheckTest, ApplicationEditsAreSeenOrWait) {
  for (const auto& c : kApplicationEdits) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    ASSERT_TRUE(testsupport::CreateDefaultOwner(DB()));
    ASSERT_TRUE(seed(DB(), files_));
    const SavedPlan plan = planOfNow();

    auto app = DB().Acquire();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->ExecRaw("SET SESSION innodb_lock_wait_timeout = 1"));
    {
      auto run = DB().Begin();
      ASSERT_TRUE(run);
      auto checked = CheckSavedPlan(*run, plan, Config().Name, files_);
      ASSERT_TRUE(checked) << checked.error().Text();
      auto edit = app->ExecRaw(c.statement);
      ASSERT_FALSE(edit) << "the edit did not wait for the run";
      ASSERT_NE(nullptr, edit.error().Find(errors::Kind::kDatabase)) << edit.error().Text();
      EXPECT_EQ(database::kErrLockWaitTimeout, edit.error().Find(errors::Kind::kDatabase)->Number())
          << edit.error().Text();
      ASSERT_TRUE(run->Rollback());
    }
    ASSERT_TRUE(app->ExecRaw(c.statement));
    auto run = DB().Begin();
    ASSERT_TRUE(run);
    auto checked = CheckSavedPlan(*run, plan, Config().Name, files_);
    ASSERT_FALSE(checked);
    EXPECT_EQ(c.refusal, checked.error().Text());
  }
}

// What a stale plan's refusal names: the knowledge files that changed, by
// option and path, and the tables whose rows changed, never an empty list.
TEST_F(SavedPlanCheckTest, NamesWhatChanged) {
  static const struct {
    const char* name;
    std::function<void(SavedPlan&)> edit;
    std::string error;
  } kCases[] = {
      {"one file",
       [](SavedPlan& p) {
         p.Knowledge.Files.at(6).SHA256 = std::string(64, '0');
         p.Knowledge.SHA256 = std::string(64, '1');
       },
       "the knowledge files changed: -pre-guide-file " TESTDATA_DIR "/builder/pre_guide.json"},
      {"a row",
       [](SavedPlan& p) {
         p.Stored.Tables["sop_edges"].begin()->second = "0000000000000000";
         p.Stored.SHA256 = std::string(64, '1');
       },
       "stored rows changed: sop_edges 1"},
      {"the rows' digest alone", [](SavedPlan& p) { p.Stored.SHA256 = std::string(64, '1'); },
       "the plan's digest of the stored rows does not match its rows"},
  };
  const SavedPlan fresh = planOfNow();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SavedPlan plan = fresh;
    c.edit(plan);
    auto run = DB().Begin();
    ASSERT_TRUE(run);
    auto checked = CheckSavedPlan(*run, plan, Config().Name, files_);
    ASSERT_FALSE(checked);
    EXPECT_EQ(c.error, checked.error().Text());
  }
}

}  // namespace
}  // namespace seeding
