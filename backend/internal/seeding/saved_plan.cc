#include "internal/seeding/saved_plan.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "internal/database/migrate.h"
#include "internal/knowledge/files.h"
#include "internal/seeding/desired.h"
#include "internal/seeding/seed.h"
#include "internal/seeding/seeded_content.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace seeding {
namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* kFormat = "seed-pet-doctor plan 1";

// Incremental SHA-256.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, deleter> ctx_;
};

// One value as the digest sees it; the kinds never mix, so "NULL" the text
// and NULL differ.
std::string valueText(const model::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "n";
  if (const auto* s = std::get_if<std::string>(&v)) return "s" + *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return "i" + std::to_string(*n);
  if (const auto* n = std::get_if<uint64_t>(&v)) return "u" + std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "b1" : "b0";
  if (const auto* t = std::get_if<model::Time>(&v))
    return "t" + std::to_string(t->time_since_epoch().count());
  return "?";
}

uint64_t idOf(const model::Value& v) {
  if (const auto* n = std::get_if<uint64_t>(&v)) return *n;
  if (const auto* n = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*n);
  return 0;
}

// The tables of the seeded kinds, in the order a run writes them.
const std::vector<std::string>& seededTables() {
  static const std::vector<std::string> kTables = [] {
    std::vector<std::string> out;
    for (const SeededKind& kind : SeededKinds()) out.push_back(kind.Table->name);
    return out;
  }();
  return kTables;
}

class rowReader {
 public:
  rowReader(database::Session& session, const std::set<std::string>& existing,
            const std::vector<std::string>& skipped, StoredRows& out)
      : session_(session),
        existing_(existing),
        skipped_(skipped.begin(), skipped.end()),
        out_(out) {}

  // Reads the rows of table matching condition, ordered by id; returns the
  // lowest id, or 0 when there is none.
  template <class... A>
  errors::Result<uint64_t> read(const std::string& table, const std::string& condition,
                                const A&... args) {
    auto& rows = out_.Tables[table];
    if (existing_.count(table) == 0) return uint64_t{0};
    auto result = session_.Query("SELECT * FROM " + database::QuoteIdentifier(table) + " WHERE " +
                                     condition + " ORDER BY id",
                                 args...);
    if (!result) return result.error();
    uint64_t first = 0;
    for (const auto& row : result->Values) {
      sha256 h;
      uint64_t id = 0;
      for (size_t i = 0; i < row.size() && i < result->Columns.size(); ++i) {
        const std::string& column = result->Columns[i];
        if (column == "id") id = idOf(row[i]);
        if (skipped_.count(table + "." + column) > 0) continue;
        const std::string text = valueText(row[i]);
        h.add(column);
        h.add(std::string(1, '\0'));
        h.add(std::to_string(text.size()));
        h.add(std::string(1, '\0'));
        h.add(text);
      }
      rows[id] = h.hex().substr(0, 16);
      if (first == 0) first = id;
    }
    return first;
  }

 private:
  database::Session& session_;
  const std::set<std::string>& existing_;
  std::set<std::string> skipped_;
  StoredRows& out_;
};

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

errors::Result<KnowledgeDigest> DigestKnowledgeFiles(const knowledge::KnowledgeFiles& files,
                                                     const KeepKnowledgeFile& keep) {
  KnowledgeDigest out;
  sha256 all;
  for (size_t i = 0; i < knowledge::kKnowledgeOptions.size(); ++i) {
    const knowledge::KnowledgeOption& option = knowledge::kKnowledgeOptions[i];
    const std::string& path = files.*option.member;
    // Read as the readers read it: a regular file within their size limit,
    // so a named pipe or an endless device cannot hold the transaction open.
    auto bytes = text::ReadFile(path, knowledge::kMaxFileBytes);
    if (!bytes) return bytes.error();
    sha256 file;
    file.add(*bytes);
    const std::string digest = file.hex();
    if (keep)
      if (auto kept = keep(i, *bytes); !kept) return kept.error();
    out.Files.push_back({std::string(option.name), path, digest});
    all.add(digest);
  }
  out.SHA256 = all.hex();
  return out;
}

errors::Result<StoredRows> DigestStoredRows(database::Session& session, uint64_t tenantID,
                                            uint64_t userID, const std::set<std::string>& existing,
                                            const std::vector<std::string>& skipped) {
  StoredRows out;
  rowReader rd(session, existing, skipped, out);
  auto scenario = rd.read("scenarios", "tenant_id = ? AND name = ? AND created_by = ?", tenantID,
                          petScenario().Name, userID);
  if (!scenario) return scenario.error();
  uint64_t package = 0;
  uint64_t sop = 0;
  if (*scenario != 0) {
    // The run looks fields and rules up by scenario alone.
    for (const char* table : {"scenario_fields", "scenario_rules"}) {
      auto done = rd.read(table, "scenario_id = ?", *scenario);
      if (!done) return done.error();
    }
    auto pkg = rd.read("script_packages", "scenario_id = ? AND tenant_id = ?", *scenario, tenantID);
    if (!pkg) return pkg.error();
    package = *pkg;
    auto found =
        rd.read("sops", "tenant_id = ? AND scenario_id = ? AND name = ? AND created_by = ?",
                tenantID, *scenario, petSOP().Name, userID);
    if (!found) return found.error();
    sop = *found;
  }
  for (const char* table :
       {"package_dimensions", "dimension_values", "package_stages", "stage_scripts",
        "script_options", "dimension_linkages", "package_adapters"}) {
    if (package == 0) {
      out.Tables[table];
      continue;
    }
    auto done = rd.read(table, "tenant_id = ? AND package_id = ?", tenantID, package);
    if (!done) return done.error();
  }
  for (const char* table : {"sop_nodes", "sop_edges"}) {
    if (sop == 0) {
      out.Tables[table];
      continue;
    }
    auto done = rd.read(table, "sop_id = ? AND tenant_id = ?", sop, tenantID);
    if (!done) return done.error();
  }
  for (const std::string& table : seededTables()) out.Tables[table];

  sha256 all;
  for (const std::string& table : seededTables()) {
    for (const auto& [id, digest] : out.Tables[table])
      all.add(fmt::format("{}\t{}\t{}\n", table, id, digest));
  }
  out.SHA256 = all.hex();
  return out;
}

nlohmann::ordered_json SavedPlanJSON(const SavedPlan& plan) {
  ordered out = ordered::object();
  out["format"] = kFormat;
  out["version"] = plan.Version;
  out["database"] = plan.Database;
  out["tenant_id"] = plan.TenantID;
  out["user_id"] = plan.UserID;
  out["error"] = plan.Error ? ordered(*plan.Error) : ordered(nullptr);
  ordered files = ordered::array();
  for (const auto& f : plan.Knowledge.Files)
    files.push_back({{"option", f.Option}, {"path", f.Path}, {"sha256", f.SHA256}});
  out["knowledge_files"] = {{"sha256", plan.Knowledge.SHA256}, {"files", std::move(files)}};
  out["schema"] = {{"statements", plan.SchemaStatements}};
  ordered tables = ordered::object();
  for (const std::string& table : seededTables()) {
    ordered rows = ordered::object();
    auto it = plan.Stored.Tables.find(table);
    if (it != plan.Stored.Tables.end())
      for (const auto& [id, digest] : it->second) rows[std::to_string(id)] = digest;
    tables[table] = std::move(rows);
  }
  out["stored_rows"] = {{"sha256", plan.Stored.SHA256},
                        {"skipped_columns", plan.SkippedColumns},
                        {"tables", std::move(tables)}};
  out["plan"] = plan.Plan;
  return out;
}

errors::Result<SavedPlan> ReadSavedPlan(const std::string& path) {
  // A plan names every stored row it read; a real one is far below this.
  auto text = text::ReadFile(path, knowledge::kMaxFileBytes);
  if (!text) return errors::Wrap(text.error(), "read plan file");
  const auto bad = [&](const std::string& what) {
    return errors::Error::New("plan file " + path + ": " + what);
  };
  ordered doc = ordered::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  if (doc.value("format", "") != kFormat) return bad("not a saved plan of this tool");
  SavedPlan plan;
  try {
    plan.Version = doc.at("version").get<std::string>();
    plan.Database = doc.at("database").get<std::string>();
    plan.TenantID = doc.at("tenant_id").get<uint64_t>();
    plan.UserID = doc.at("user_id").get<uint64_t>();
    if (!doc.at("error").is_null()) plan.Error = doc.at("error").get<std::string>();
    const ordered& files = doc.at("knowledge_files");
    plan.Knowledge.SHA256 = files.at("sha256").get<std::string>();
    for (const ordered& f : files.at("files"))
      plan.Knowledge.Files.push_back({f.at("option").get<std::string>(),
                                      f.at("path").get<std::string>(),
                                      f.at("sha256").get<std::string>()});
    plan.SchemaStatements = doc.at("schema").at("statements").get<std::vector<std::string>>();
    const ordered& stored = doc.at("stored_rows");
    plan.Stored.SHA256 = stored.at("sha256").get<std::string>();
    plan.SkippedColumns = stored.at("skipped_columns").get<std::vector<std::string>>();
    for (const auto& [table, rows] : stored.at("tables").items()) {
      auto& out = plan.Stored.Tables[table];
      for (const auto& [id, digest] : rows.items())
        out[std::stoull(id)] = digest.get<std::string>();
    }
    plan.Plan = doc.at("plan");
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  return plan;
}

errors::Result<> WriteSavedPlan(const std::string& path, const SavedPlan& plan) {
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  const std::string text =
      SavedPlanJSON(plan).dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return errors::Error::New("write plan file " + path + ": cannot write " + temporary);
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return errors::Error::New("write plan file " + path + ": cannot rename " + temporary);
  }
  return {};
}

errors::Result<> CheckSavedPlanBeforeChanges(database::Session& session, const SavedPlan& plan,
                                             std::string_view database,
                                             const knowledge::KnowledgeFiles& files) {
  if (plan.Error) return errors::Error::New("the plan records a failure: " + *plan.Error);
  if (plan.Database != database)
    return errors::Error::New(
        fmt::format("the plan was made for database {}", nlohmann::json(plan.Database).dump()));
  if (plan.Version != version::Text())
    return errors::Error::New("the plan was made by version " + plan.Version);
  auto owner = seedOwner(session);
  if (!owner) return owner.error();
  if (owner->Tenant.ID != plan.TenantID || owner->User.ID != plan.UserID)
    return errors::Error::New("the default tenant or its administrator changed");
  auto knowledge = DigestKnowledgeFiles(files);
  if (!knowledge) return knowledge.error();
  if (knowledge->SHA256 != plan.Knowledge.SHA256)
    return errors::Error::New("the knowledge files changed");
  return database::CheckSchemaPlan(session, plan.SchemaStatements);
}

errors::Result<> CheckSavedPlan(database::Session& session, const SavedPlan& plan,
                                std::string_view database, const knowledge::KnowledgeFiles& files,
                                std::optional<KnowledgeSnapshot>* read) {
  if (plan.Error) return errors::Error::New("the plan records a failure: " + *plan.Error);
  std::vector<std::string> changed;
  if (plan.Database != database)
    changed.push_back(
        fmt::format("the plan was made for database {}", nlohmann::json(plan.Database).dump()));
  if (plan.Version != version::Text())
    changed.push_back("the plan was made by version " + plan.Version);

  auto owner = seedOwner(session);
  if (!owner) return owner.error();
  const bool sameOwner = owner->Tenant.ID == plan.TenantID && owner->User.ID == plan.UserID;
  if (!sameOwner) changed.push_back("the default tenant or its administrator changed");

  std::string knowledgeDigest;
  if (read != nullptr) {
    auto snapshot = KnowledgeSnapshot::Read(files);
    if (!snapshot) return snapshot.error();
    knowledgeDigest = snapshot->Digest().SHA256;
    read->emplace(std::move(*snapshot));
  } else {
    auto knowledge = DigestKnowledgeFiles(files);
    if (!knowledge) return knowledge.error();
    knowledgeDigest = knowledge->SHA256;
  }
  if (knowledgeDigest != plan.Knowledge.SHA256) changed.push_back("the knowledge files changed");

  if (sameOwner) {
    auto tables = session.Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    if (!tables) return tables.error();
    std::set<std::string> existing;
    for (const auto& row : tables->Values)
      if (const auto* name = std::get_if<std::string>(&row.at(0))) existing.insert(*name);
    auto stored =
        DigestStoredRows(session, owner->Tenant.ID, owner->User.ID, existing, plan.SkippedColumns);
    if (!stored) return stored.error();
    if (stored->SHA256 != plan.Stored.SHA256) {
      std::vector<std::string> tablesChanged;
      for (const std::string& table : seededTables()) {
        const auto& now = stored->Tables[table];
        static const std::map<uint64_t, std::string> kNone;
        auto it = plan.Stored.Tables.find(table);
        const auto& then = it != plan.Stored.Tables.end() ? it->second : kNone;
        size_t n = 0;
        for (const auto& [id, digest] : now) {
          auto old = then.find(id);
          if (old == then.end() || old->second != digest) ++n;
        }
        for (const auto& [id, digest] : then)
          if (now.count(id) == 0) ++n;
        if (n > 0) tablesChanged.push_back(fmt::format("{} {}", table, n));
      }
      changed.push_back("stored rows changed: " + joined(tablesChanged, ", "));
    }
  }
  if (changed.empty()) return {};
  return errors::Error::New(joined(changed, "; "));
}

}  // namespace seeding
