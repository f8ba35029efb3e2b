#include "internal/seeding/saved_plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/database/migrate.h"
#include "internal/knowledge/files.h"
#include "internal/scriptkit/handler.h"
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
            const std::vector<std::string>& skipped, RowLocks locks, StoredRows& out)
      : session_(session),
        existing_(existing),
        skipped_(skipped.begin(), skipped.end()),
        locks_(locks),
        out_(out) {}

  // Reads the rows of table matching condition, ordered by id; returns the
  // lowest id, or 0 when there is none.
  template <class... A>
  errors::Result<uint64_t> read(const std::string& table, const std::string& condition,
                                const A&... args) {
    auto& rows = out_.Tables[table];
    if (existing_.count(table) == 0) return uint64_t{0};
    auto result =
        session_.Query("SELECT * FROM " + database::QuoteIdentifier(table) + " WHERE " + condition +
                           " ORDER BY id" + (locks_ == RowLocks::kForUpdate ? " FOR UPDATE" : ""),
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
  RowLocks locks_;
  StoredRows& out_;
};

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// What a file that is not a regular one is, in words.
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

errors::Error systemError(const std::string& what, int err) {
  return errors::Error::New(what + ": " + text::LowerFirst(std::strerror(err)));
}

// What is at path now: nothing (nullopt), or a regular file's permission
// bits; anything else is refused.
errors::Result<std::optional<mode_t>> replaceable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return systemError("look at it", errno);
  }
  if (!S_ISREG(st.st_mode))
    return errors::Error::New("not a regular file but " + kindOf(st.st_mode) +
                              "; name a regular file or a new one");
  return std::optional<mode_t>(st.st_mode & 07777);
}

// Replaces the file at path, or creates it, with text: written first to a
// temporary file in the same folder, created exclusively under a name no
// one can guess (so no link planted there is followed, and no other file is
// written through), then renamed into place. Only a regular file or nothing
// is replaced: a symbolic link, a named pipe or a device at path (say
// /dev/stdout) is refused rather than replaced or written through. A file
// replaced keeps its permissions; a new one gets those of any new file.
errors::Result<> replaceFile(const std::string& path, const std::string& text) {
  auto before = replaceable(path);
  if (!before) return before.error();
  mode_t mode = 0;
  if (*before) {
    mode = **before;
  } else {
    const mode_t mask = ::umask(0);  // one thread: read and put back
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  const std::filesystem::path target(path);
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return systemError("create a temporary file beside it", errno);
  text::File file(fd);
  auto fail = [&](errors::Error err) {
    ::unlink(temporary.c_str());
    return err;
  };
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("write " + temporary, errno));
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail(systemError("set the mode of " + temporary, errno));
  if (::fsync(fd) != 0) return fail(systemError("write " + temporary, errno));
  // Looked at again just before the rename: what took the path meanwhile
  // is refused as well.
  if (auto now = replaceable(path); !now) return fail(now.error());
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return fail(systemError("rename " + temporary + " into place", errno));
  return {};
}

// Reads a plan file as a stream of JSON events, keeping what a run
// compares and nothing of the plan's body but its share of the digest, so
// that a file costs little more memory than its own size. The digest is
// taken over every key and value but the top-level "sha256" (the digest
// itself), in file order, each token typed and length-prefixed so that no
// two documents give the same sequence.
class planReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Parses text; false with failure() set when it is not JSON or a value
  // has the wrong type.
  bool parse(const std::string& text) {
    const bool ok = nlohmann::json::sax_parse(text, this);
    if (!ok && failure_.empty()) failure_ = "not a JSON object";
    return ok && failure_.empty();
  }
  const std::string& failure() const { return failure_; }
  std::string digest() { return digest_.hex(); }

  SavedPlan plan;
  std::string format;      // "format"
  std::string fileDigest;  // "sha256": the digest the file states
  // The first required key the file lacks, if any.
  std::optional<std::string> missing() const {
    for (const char* key : {"version", "database", "tenant_id", "user_id", "error",
                            "knowledge_files.sha256", "stored_rows.sha256",
                            "stored_rows.skipped_columns", "stored_rows.tables", "schema.statements",
                            "plan", "sha256"})
      if (seen_.count(key) == 0) return std::string(key);
    for (const auto& f : plan.Knowledge.Files)
      if (f.Option.empty() || f.SHA256.empty()) return std::string("knowledge_files.files option");
    return std::nullopt;
  }

  bool null() override { return value('n', "", kNull); }
  bool boolean(bool v) override { return value('b', v ? "1" : "0", kOther); }
  bool number_integer(number_integer_t v) override {
    return value('i', std::to_string(v), kSigned);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value('i', std::to_string(v), kUnsigned, v);
  }
  bool number_float(number_float_t, const string_t& raw) override {
    return value('f', raw, kOther);
  }
  bool string(string_t& v) override { return value('s', v, kString); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open('{'); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }
  bool key(string_t& k) override {
    key_ = k;
    if (stack_.size() == 1 && k == "sha256") {
      skip_ = true;  // the digest is not part of what it digests
      return true;
    }
    add('k', k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    return fail(position <= 1 ? "not a JSON object"
                              : fmt::format("not valid JSON (at byte {})", position));
  }

 private:
  enum kind { kNull, kString, kUnsigned, kSigned, kOther };
  struct level {
    char bracket;
    std::string key;  // the key this object or array stands under ("#" in an array)
  };

  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }
  void add(char type, std::string_view bytes) {
    digest_.add(fmt::format("{}{}:", type, bytes.size()));
    digest_.add(bytes);
  }
  // The dotted path of the value about to come: the keys of the enclosing
  // objects, "#" for an array's elements.
  std::string path() const {
    std::string out;
    for (size_t i = 1; i < stack_.size(); ++i) out += (out.empty() ? "" : ".") + stack_[i].key;
    if (!stack_.empty() && stack_.back().bracket == '{')
      out += (out.empty() ? "" : ".") + key_;
    else if (!stack_.empty())
      out += out.empty() ? "#" : ".#";
    return out;
  }
  bool open(char bracket) {
    if (stack_.empty() && bracket != '{') return fail("not a JSON object");
    if (skip_) return fail("sha256 is not a text");
    add(bracket, "");
    const std::string at = stack_.empty() ? "" : path();
    note(at);
    // Only these of the known keys hold objects or arrays.
    static const std::set<std::string> kContainers = {
        "knowledge_files", "knowledge_files.files",       "knowledge_files.files.#",
        "stored_rows",     "stored_rows.skipped_columns", "stored_rows.tables",
        "schema",          "schema.statements"};
    if (stack_.size() >= 1 && !inPlanBody(at) && kKnown.count(at) > 0 && kContainers.count(at) == 0)
      return fail(at + " has the wrong type");
    if (at == "knowledge_files.files.#") plan.Knowledge.Files.emplace_back();
    if (at == "plan.summary.#" && bracket == '{')
      plan.Plan["summary"].push_back(nlohmann::ordered_json::object());
    if (at.starts_with("stored_rows.tables.") && at.find('.', 19) == std::string::npos)
      table_ = &plan.Stored.Tables[at.substr(19)];
    stack_.push_back({bracket, stack_.empty() ? "" : currentKey()});
    return true;
  }
  bool close(char bracket) {
    add(bracket, "");
    stack_.pop_back();
    return true;
  }
  std::string currentKey() const { return stack_.back().bracket == '{' ? key_ : std::string("#"); }
  // Remembers a known key as present (and nothing else: a row's path is
  // not worth keeping).
  void note(const std::string& at) {
    if (at == "plan" || kKnown.count(at) > 0) seen_.insert(at);
  }
  static bool inPlanBody(const std::string& at) { return at == "plan" || at.starts_with("plan."); }

  // The known keys outside the plan's body.
  static inline const std::set<std::string> kKnown = {"format",
                                                      "version",
                                                      "database",
                                                      "tenant_id",
                                                      "user_id",
                                                      "error",
                                                      "sha256",
                                                      "knowledge_files",
                                                      "knowledge_files.sha256",
                                                      "knowledge_files.files",
                                                      "knowledge_files.files.#",
                                                      "knowledge_files.files.#.option",
                                                      "knowledge_files.files.#.path",
                                                      "knowledge_files.files.#.sha256",
                                                      "stored_rows",
                                                      "stored_rows.sha256",
                                                      "stored_rows.skipped_columns",
                                                      "stored_rows.skipped_columns.#",
                                                      "stored_rows.tables",
                                                      "schema",
                                                      "schema.statements",
                                                      "schema.statements.#"};

  bool value(char type, const std::string& bytes, kind k, uint64_t number = 0) {
    const std::string at = path();
    if (skip_) {
      skip_ = false;
      if (k != kString) return fail("sha256 is not a text");
      fileDigest = bytes;
      note(at);
      return true;
    }
    add(type, bytes);
    if (stack_.empty()) return fail("not a JSON object");
    note(at);
    // Of the plan's body only the summary is kept: the run reports its
    // counts when it has applied the plan.
    if (at.starts_with("plan.summary.#.") && plan.Plan.contains("summary")) {
      nlohmann::ordered_json& row = plan.Plan["summary"].back();
      if (k == kString) row[at.substr(15)] = bytes;
      if (k == kUnsigned) row[at.substr(15)] = number;
    }
    if (inPlanBody(at)) return true;
    auto text = [&](std::string& out) {
      if (k != kString) return fail(at + " is not a text");
      out = bytes;
      return true;
    };
    auto id = [&](uint64_t& out) {
      // Ids are whole numbers: 1.9, -1 or "1" are not.
      if (k != kUnsigned) return fail(at + " is not a whole number");
      out = number;
      return true;
    };
    if (at == "format") return text(format);
    if (at == "version") return text(plan.Version);
    if (at == "database") return text(plan.Database);
    if (at == "tenant_id") return id(plan.TenantID);
    if (at == "user_id") return id(plan.UserID);
    if (at == "error") {
      if (k == kNull) return true;
      plan.Error.emplace();
      return text(*plan.Error);
    }
    if (at == "knowledge_files.sha256") return text(plan.Knowledge.SHA256);
    if (at == "knowledge_files.files.#.option") return text(plan.Knowledge.Files.back().Option);
    if (at == "knowledge_files.files.#.path") return text(plan.Knowledge.Files.back().Path);
    if (at == "knowledge_files.files.#.sha256") return text(plan.Knowledge.Files.back().SHA256);
    if (at == "stored_rows.sha256") return text(plan.Stored.SHA256);
    if (at == "stored_rows.skipped_columns.#") return text(plan.SkippedColumns.emplace_back());
    if (at == "schema.statements.#") return text(plan.SchemaStatements.emplace_back());
    if (at.starts_with("stored_rows.tables.") && stack_.size() == 4 && table_ != nullptr) {
      uint64_t rowID = 0;
      const auto [end, ec] = std::from_chars(key_.data(), key_.data() + key_.size(), rowID);
      if (ec != std::errc() || end != key_.data() + key_.size() || key_.empty() || rowID == 0)
        return fail(fmt::format("{}: row id {} is not a whole number", at.substr(0, at.rfind('.')),
                                nlohmann::json(key_).dump()));
      return text((*table_)[rowID]);
    }
    if (kKnown.count(at) > 0 || at.starts_with("stored_rows.tables"))
      return fail(at + " has the wrong type");
    return true;  // another key: digested, not read
  }

  sha256 digest_;
  std::vector<level> stack_;
  std::string key_;
  bool skip_ = false;
  std::map<uint64_t, std::string>* table_ = nullptr;
  std::set<std::string> seen_;
  std::string failure_;
};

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
      if (auto kept = keep(i, std::move(*bytes)); !kept) return kept.error();
    out.Files.push_back({std::string(option.name), path, digest});
    all.add(digest);
  }
  out.SHA256 = all.hex();
  return out;
}

errors::Result<StoredRows> DigestStoredRows(database::Session& session, uint64_t tenantID,
                                            uint64_t userID, const std::set<std::string>& existing,
                                            const std::vector<std::string>& skipped,
                                            RowLocks locks) {
  StoredRows out;
  rowReader rd(session, existing, skipped, locks, out);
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
    auto pkg = rd.read("script_packages", std::string(scriptkit::kPackageOfScenario), *scenario,
                       tenantID);
    if (!pkg) return pkg.error();
    package = *pkg;
    auto found =
        rd.read("sops", "tenant_id = ? AND scenario_id = ? AND name = ? AND created_by = ?",
                tenantID, *scenario, petSOP().Name, userID);
    if (!found) return found.error();
    sop = *found;
  }
  std::vector<std::string> children;
  scriptkit::ForEachPackageChild(
      [&]<class R>(std::type_identity<R>) { children.push_back(model::TableOf<R>().Name()); });
  for (const std::string& table : children) {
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
  const auto bad = [&](const std::string& what) {
    return errors::Error::New("plan file " + path + ": " + what);
  };
  auto text = text::ReadFile(path, kMaxPlanFileBytes);
  if (!text) return errors::Wrap(text.error(), "read plan file");
  planReader reader;
  if (!reader.parse(*text)) return bad(reader.failure());
  // Read, the text is no longer needed: the rows' digests take its place.
  text->clear();
  text->shrink_to_fit();
  if (reader.format != kFormat) return bad("not a saved plan of this tool");
  if (auto missing = reader.missing()) return bad("no " + *missing);
  if (reader.fileDigest != reader.digest())
    return bad(
        "its contents do not match its digest (sha256): the file was changed after it was saved");
  return std::move(reader.plan);
}

errors::Result<> WriteSavedPlan(const std::string& path, const SavedPlan& plan) {
  // The digest covers every key but its own, as a reader will find them.
  ordered doc = SavedPlanJSON(plan);
  planReader digester;
  if (!digester.parse(doc.dump(-1, ' ', false, ordered::error_handler_t::replace)))
    return errors::Error::New("write plan file " + path + ": " + digester.failure());
  doc["sha256"] = digester.digest();
  const std::string text = doc.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
  if (text.size() > kMaxPlanFileBytes)
    return errors::Error::New(
        fmt::format("write plan file {}: the plan takes {} bytes, more than "
                    "the {} a run reads",
                    path, text.size(), kMaxPlanFileBytes));
  if (auto written = replaceFile(path, text); !written)
    return errors::Wrap(written.error(), "write plan file " + path);
  return {};
}

namespace {

// "the knowledge files changed: -script-file PATH, …", the files named by
// option with the path the run read: what to look at.
std::string knowledgeFilesChanged(const KnowledgeDigest& now, const SavedPlan& plan) {
  std::vector<std::string> named;
  for (const auto& file : now.Files) {
    auto then = std::find_if(plan.Knowledge.Files.begin(), plan.Knowledge.Files.end(),
                             [&](const auto& f) { return f.Option == file.Option; });
    if (then == plan.Knowledge.Files.end() || then->SHA256 != file.SHA256)
      named.push_back("-" + file.Option + " " + file.Path);
  }
  return "the knowledge files changed" +
         (named.empty() ? std::string() : ": " + joined(named, ", "));
}

}  // namespace

errors::Result<database::SchemaPlan> CheckSavedPlanBeforeChanges(
    database::Session& session, const SavedPlan& plan, std::string_view database,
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
    return errors::Error::New(knowledgeFilesChanged(*knowledge, plan));
  return database::CheckSchemaPlan(session, plan.SchemaStatements);
}

errors::Result<> CheckSavedPlan(database::Session& session, const SavedPlan& plan,
                                std::string_view database, const knowledge::KnowledgeFiles& files,
                                std::optional<knowledge::KnowledgeContents>* read) {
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

  knowledge::KnowledgeContents contents{files, {}};
  auto knowledge =
      DigestKnowledgeFiles(files, [&](size_t option, std::string bytes) -> errors::Result<> {
        if (read != nullptr) contents.Bytes[option] = std::move(bytes);
        return {};
      });
  if (!knowledge) return knowledge.error();
  if (read != nullptr) read->emplace(std::move(contents));
  if (knowledge->SHA256 != plan.Knowledge.SHA256)
    changed.push_back(knowledgeFilesChanged(*knowledge, plan));

  if (sameOwner) {
    auto tables = session.Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    if (!tables) return tables.error();
    std::set<std::string> existing;
    for (const auto& row : tables->Values)
      if (const auto* name = std::get_if<std::string>(&row.at(0))) existing.insert(*name);
    // Locking reads: an application's change to these rows after the check
    // would otherwise be overwritten by the run without a word; now it
    // waits for the run's commit, or, committed first, is seen here.
    auto stored = DigestStoredRows(session, owner->Tenant.ID, owner->User.ID, existing,
                                   plan.SkippedColumns, RowLocks::kForUpdate);
    if (!stored) return stored.error();
    {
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
      if (!tablesChanged.empty()) {
        changed.push_back("stored rows changed: " + joined(tablesChanged, ", "));
      } else if (stored->SHA256 != plan.Stored.SHA256) {
        // Same rows, another digest: the plan's digest does not add up.
        changed.push_back("the plan's digest of the stored rows does not match its rows");
      }
    }
  }
  if (changed.empty()) return {};
  return errors::Error::New(joined(changed, "; "));
}

SeedCheck SavedPlanCheck(const SavedPlan& plan, std::string database,
                         const knowledge::KnowledgeFiles& files, bool& refused) {
  return [&plan, database = std::move(database), &files, &refused](
             database::Session& tx,
             std::optional<knowledge::KnowledgeContents>& read) -> errors::Result<> {
    auto same = CheckSavedPlan(tx, plan, database, files, &read);
    if (!same) refused = true;
    return same;
  };
}

}  // namespace seeding
