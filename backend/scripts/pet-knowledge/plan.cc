/*
 * Works out what a seeding run would change and renders the result twice, as text for a terminal
 * and as JSON for tools. MakePlan opens one read-only snapshot and fills a Plan in order: the
 * schema statements first, then the holder of the seeding lock, then the records, then the stored
 * digests when asked for. The table names found by the schema step feed the later ones, so that
 * order matters. A run that would fail is still a plan, with the error kept in Failure. RenderText
 * and RenderJSON read the finished Plan and touch no database; both take their kinds from Kinds()
 * and their words from ChangeWord().
 */
#include "scripts/pet-knowledge/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "internal/model/table.h"
#include "internal/seeding/desired.h"
#include "internal/seeding/seed.h"
#include "internal/text/text.h"
#include "scripts/pet-knowledge/snapshot.h"

namespace petknowledge {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Texts longer than this many characters are shortened in the text form.
constexpr size_t kShownCharacters = 72;

// Byte offsets of the characters of s.
std::vector<size_t> characterStarts(const std::string& s) {
  std::vector<size_t> starts;
  // In UTF-8 a continuation byte has the bits 10xxxxxx, so every other byte begins a character.
  // "a症" is four bytes and gives the offsets 0 and 1.
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// A window of s of at most kShownCharacters characters starting some
// characters before character `from`, with "…" where text was cut.
std::string window(const std::string& s, size_t from) {
  const std::vector<size_t> starts = characterStarts(s);
  // This return also protects the subtraction below, which is unsigned and would wrap for a text
  // shorter than the window.
  if (starts.size() <= kShownCharacters) return s;
  size_t first = from > 16 ? from - 16 : 0;
  // Pulls the window back so that it is full even when the difference is near the end. With 100
  // characters and from = 95, first goes from 79 to 28 and the window runs to the last character.
  first = std::min(first, starts.size() - kShownCharacters);
  const size_t last = first + kShownCharacters;  // exclusive
  std::string out = first > 0 ? "…" : "";
  // The window is counted in characters but substr takes bytes; cutting at a character's start
  // offset never splits one.
  const size_t end = last < starts.size() ? starts[last] : s.size();
  out += s.substr(starts[first], end - starts[first]);
  if (last < starts.size()) out += "…";
  return out;
}

// A stored NULL is printed bare and a text in quotes, so the text "NULL" can be told from a
// missing value. Other values are dumped on one line, with invalid UTF-8 replaced, because the
// library's default handler would throw on it.
std::string shown(const json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return text::Quote(v.get<std::string>());
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Old and new value, each shortened around the first place they differ.
std::string shownChange(const json& oldValue, const json& newValue) {
  const std::string a = shown(oldValue);
  const std::string b = shown(newValue);
  // Counts equal bytes, not characters, so it may stop inside a character: 症 and 疾 share their
  // first byte.
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // Turns the byte count into a character index for window(). A character whose first byte matched
  // is counted as common although it differs, which puts the index one too far; the 16 characters
  // of lead-in keep it in view.
  auto chars = [](const std::string& s, size_t bytes) {
    size_t n = 0;
    for (size_t i = 0; i < bytes && i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
  };
  // Each side is cut on its own, so a short value is shown whole beside a shortened long one.
  return window(a, chars(a, common)) + " → " + window(b, chars(b, common));
}

// The name of a kind's summary line. at() throws for a kind missing from the map, so a kind added
// to the seeding library needs an entry here before a plan holding its records can be rendered.
std::string label(const KindInfo& k) {
  static const std::map<std::string, std::string> kLabels = {
      {"scenario", "scenario"}, {"field", "fields"},         {"rule", "rules"},
      {"package", "package"},   {"dimension", "dimensions"}, {"value", "values"},
      {"stage", "stages"},      {"script", "scripts"},       {"option", "options"},
      {"linkage", "linkages"},  {"adapter", "adapters"},     {"sop", "SOP"},
      {"node", "SOP nodes"},    {"edge", "SOP edges"},
  };
  return kLabels.at(k.Kind);
}

// "about 2 rows, 16.0 KiB" from the catalogue's estimate; "new" for a table
// the run creates.
std::string tableSize(const SchemaPlan& schema, const std::string& table) {
  auto size = schema.Tables.find(table);
  if (size == schema.Tables.end()) return "new";
  // Floating point keeps the decimal: 1536 bytes become "1.5 KiB", where integer division would
  // give 1.
  const double bytes = static_cast<double>(size->second.Bytes);
  std::string shownBytes = bytes < 1024          ? fmt::format("{} bytes", size->second.Bytes)
                           : bytes < 1024 * 1024 ? fmt::format("{:.1f} KiB", bytes / 1024)
                           : bytes < 1024.0 * 1024 * 1024
                               ? fmt::format("{:.1f} MiB", bytes / 1024 / 1024)
                               : fmt::format("{:.1f} GiB", bytes / 1024 / 1024 / 1024);
  return fmt::format("about {} {}, {}", size->second.Rows, size->second.Rows == 1 ? "row" : "rows",
                     shownBytes);
}

// What a statement does to a live database, in words.
std::string effectText(const SchemaPlan& schema, const database::SchemaStatement& s) {
  auto size = schema.Tables.find(s.Table);
  // A table missing from the catalogue's list counts as having no rows.
  const uint64_t rows = size == schema.Tables.end() ? 0 : size->second.Rows;
  switch (s.Effect) {
    case database::SchemaEffect::kDataUpdate:
      return fmt::format("data update over about {} rows{}{}", rows,
                         s.ChunkBy.empty() ? "" : ", in short transactions by id range",
                         s.Values.empty() ? "" : " (the first ? is the time of the run)");
    case database::SchemaEffect::kCheck:
      return "check: the run stops here while rows have no sop_id";
    case database::SchemaEffect::kIndexBuild:
      return fmt::format("index build over about {} rows, writes go on", rows);
    case database::SchemaEffect::kRebuild:
      return fmt::format("table rebuild of about {} rows", rows);
    case database::SchemaEffect::kDataLoss:
      // With ChunkBy set, the rows go in batches rather than in one statement, so the effect is
      // worded differently.
      if (!s.ChunkBy.empty())
        return fmt::format("drop that loses data: rows deleted, in short transactions by id range");
      return std::string(database::EffectWord(s.Effect));
    default:
      return std::string(database::EffectWord(s.Effect));
  }
}

// Id 0 stands for a row that does not exist yet and gets its id from the run.
std::string idText(uint64_t id) { return id == 0 ? "new" : std::to_string(id); }

// The connection holding the seeding lock of the current database, if any.
errors::Result<std::optional<uint64_t>> seedingLockHolder(database::Session& session) {
  auto name = session.Query("SELECT DATABASE()");
  if (!name) return name.error();
  // DATABASE() is NULL when the session has no current database. The value is then no string, and
  // no holder is reported.
  const auto* database = std::get_if<std::string>(&name->Values.at(0).at(0));
  if (database == nullptr) return std::optional<uint64_t>{};
  return seeding::SeedingLockHolder(session, *database);
}

}  // namespace

// Looks at the schema and the records alone. A plan with a Failure may therefore answer false,
// since records after the failure are not planned; callers must check Failure as well, as
// RenderText does before it asks this.
bool Plan::WouldChange() const {
  if (!Schema.UpToDate()) return true;
  return std::any_of(Records.begin(), Records.end(),
                     [](const RecordPlan& r) { return r.What != Change::kUnchanged; });
}

// All three conditions are needed. "record not found" for the default tenant on an unsynchronised
// database is a failure of the run itself, and a database error on an up-to-date schema cannot be
// blamed on the synchronisation.
bool Plan::FailedReading() const {
  return Failure && !Schema.UpToDate() && Failure->Find(errors::Kind::kDatabase) != nullptr;
}

// Built once, on first use. The entries borrow the character data of the seeding library's
// strings, which must outlive this list; the loop takes each kind by reference because pointers
// into a copy would dangle.
const std::vector<KindInfo>& Kinds() {
  static const std::vector<KindInfo> kKinds = [] {
    std::vector<KindInfo> out;
    for (const seeding::SeededKind& k : seeding::SeededKinds())
      out.push_back({k.Kind.c_str(), k.Table->name.c_str()});
    return out;
  }();
  return kKinds;
}

// The switch has no default, so a compiler that checks enum switches can point out a Change
// without a word. The empty text after it is reached only by a value outside the enum.
std::string ChangeWord(Change what) {
  switch (what) {
    case Change::kCreate:
      return "created";
    case Change::kUpdate:
      return "updated";
    case Change::kUnchanged:
      return "unchanged";
    case Change::kDelete:
      return "deleted";
  }
  return "";
}

// Errors take two ways out. What PlanRun reports is stored in Failure and the call still succeeds;
// an error from the snapshot, the schema planning, the lock query or the digests fails the whole
// call.
errors::Result<Plan> MakePlan(database::DB& db, const knowledge::KnowledgeFiles& files,
                              StoredDigests digests) {
  Plan plan;
  auto done = ReadOnlySnapshot(db, [&](database::Session& session) -> errors::Result<> {
    // The statements the run's synchronisation would send, worked out by
    // the code that sends them, and the tables it found.
    auto schema = database::PlanSchema(session);
    if (!schema) return schema.error();
    plan.Schema = std::move(*schema);
    // Passed on so that the later reads know which tables exist and can treat the others as empty.
    const std::set<std::string> tables = plan.Schema.TableNames();
    auto holder = seedingLockHolder(session);
    if (!holder) return holder.error();
    plan.RunInProgress = *holder;
    // Does not return on failure: what was planned up to that point stays in the plan, and the
    // digests may still be read.
    if (auto planned = seeding::PlanRun(session, tables, files, plan); !planned)
      plan.Failure = planned.error();
    // A tenant id of 0 means the owner was not found, so there are no rows to look for. A later
    // failure, such as an unreadable knowledge file, does not prevent this read.
    if (digests == StoredDigests::kRead && plan.TenantID != 0) {
      auto stored = seeding::DigestStoredRows(session, plan.TenantID, plan.UserID, tables,
                                              plan.Schema.MissingColumns());
      if (!stored) return errors::Wrap(stored.error(), "read the stored rows' digests");
      plan.Stored = std::move(*stored);
    }
    return {};
  });
  if (!done) return done.error();
  return plan;
}

// Builds the summary and the details separately, since the number of changed records is known only
// after the details are walked but is needed for the closing sentence.
std::string RenderText(const Plan& plan) {
  std::string out;
  // What cannot be undone comes before anything else.
  if (plan.Schema.LosesData()) {
    out += "The schema synchronisation of this run loses data:\n";
    for (const database::SchemaStatement& s : plan.Schema.Statements)
      if (s.Effect == database::SchemaEffect::kDataLoss)
        out += fmt::format("  {} ({})\n", s.SQL, tableSize(plan.Schema, s.Table));
    out += "\n";
  }
  if (plan.TenantID != 0) {
    out += fmt::format(
        "Plan for the pet-doctor scenario of tenant \"default\" (id {}), acting as {} (user id "
        "{})\n\n",
        plan.TenantID, text::Quote(plan.Username), plan.UserID);
  }
  if (plan.RunInProgress) {
    out += fmt::format(
        "A seeding run is in progress (connection {} holds the seeding lock): this plan shows "
        "the database before that run commits.\n\n",
        *plan.RunInProgress);
  }
  // Names are padded to this width so that the values line up: "scenario" is followed by four
  // spaces.
  constexpr int kWidth = 12;
  if (plan.Schema.UpToDate()) {
    out += fmt::format("{:<{}}up to date\n", "schema", kWidth);
  } else {
    const size_t n = plan.Schema.Statements.size();
    out += fmt::format("{:<{}}synchronised first: {} {}, {} tables to create, {} columns to add\n",
                       "schema", kWidth, n, n == 1 ? "statement" : "statements",
                       plan.Schema.MissingTables().size(), plan.Schema.MissingColumns().size());
  }
  for (const KindInfo& k : Kinds()) {
    // Indexed by the numeric value of Change, which must stay within 0 to 3; a fifth enumerator
    // would write past the array.
    std::array<size_t, 4> counts{};
    for (const RecordPlan& r : plan.Records)
      if (r.Kind == k.Kind) ++counts[static_cast<size_t>(r.What)];
    std::vector<std::string> parts;
    for (Change what : {Change::kCreate, Change::kUpdate, Change::kUnchanged, Change::kDelete}) {
      const size_t n = counts[static_cast<size_t>(what)];
      if (n > 0) parts.push_back(fmt::format("{} {}", n, ChangeWord(what)));
    }
    // A kind without records gets no line, which happens when the plan stopped before reaching it.
    if (parts.empty()) continue;
    out += fmt::format("{:<{}}{}\n", label(k), kWidth, fmt::join(parts, ", "));
  }

  std::string details;
  if (!plan.Schema.UpToDate()) {
    details += "  schema statements, in the order the run sends them:\n";
    size_t i = 0;
    for (const database::SchemaStatement& s : plan.Schema.Statements) {
      details += fmt::format("    {}. {}\n", ++i, s.SQL);
      details += fmt::format("       {} ({}): {}\n", s.Table, tableSize(plan.Schema, s.Table),
                             effectText(plan.Schema, s));
    }
  }
  // Counts records only. If just the schema differs, the text ends with "0 records would change,
  // after the schema is synchronised."
  size_t changes = 0;
  for (const RecordPlan& r : plan.Records) {
    if (r.What == Change::kUnchanged) continue;
    ++changes;
    // A key read from a stored row (a row the run deletes) may hold any
    // bytes a hand edit gave it.
    details += fmt::format("  {} {}", r.Kind, text::EscapeNonPrintable(r.Key));
    if (r.ID != 0) details += fmt::format(" (id {})", r.ID);
    details += ": " + ChangeWord(r.What) + "\n";
    // Columns are listed for updates alone; for a created or deleted record the line above says
    // enough.
    if (r.What != Change::kUpdate) continue;
    for (const ColumnChange& c : r.Columns)
      details += fmt::format("      {}: {}\n", c.Column, shownChange(c.Old, c.New));
  }
  if (!details.empty()) out += "\nChanges:\n" + details;

  if (!plan.Refreshed.empty() || !plan.Renewed.empty() || !plan.Added.empty()) {
    out += "\nEvery run, not counted as a change:\n";
    if (!plan.Refreshed.empty()) {
      std::vector<std::string> parts;
      for (const Refresh& r : plan.Refreshed)
        parts.push_back(
            fmt::format("{}.{} ({} {})", r.Table, r.Column, r.Rows, r.Rows == 1 ? "row" : "rows"));
      out += fmt::format("  refreshes {}\n", fmt::join(parts, ", "));
    }
    if (!plan.Renewed.empty()) {
      std::vector<std::string> parts;
      for (const Renewal& r : plan.Renewed)
        parts.push_back(fmt::format("{} {} → {}", r.Table, r.Stored, r.Written));
      out += fmt::format("  deletes and writes anew, with new ids: {}\n", fmt::join(parts, ", "));
    }
    for (const AddedRow& a : plan.Added) {
      out += fmt::format("  adds to {}: {}{} {} {} {}\n", a.Table,
                         a.Status.empty() ? "" : a.Status + " ", a.Action, a.Resource,
                         idText(a.ResourceID), a.Payload.dump());
    }
  }

  out += "\n";
  // Must be tested before the plain Failure, because FailedReading() implies one and the next
  // branch would wrongly announce that the run fails.
  if (plan.FailedReading()) {
    out += "The plan cannot read past the schema synchronisation the run does first: " +
           text::EscapeNonPrintable(plan.Failure->Text()) + "\n";
  } else if (plan.Failure) {
    out += "The seeding would fail and be rolled back: " +
           text::EscapeNonPrintable(plan.Failure->Text()) + "\n";
  } else if (plan.WouldChange()) {
    out += fmt::format("{} {} would change{}.\n", changes, changes == 1 ? "record" : "records",
                       plan.Schema.UpToDate() ? "" : ", after the schema is synchronised");
  } else {
    out += "Nothing to change.\n";
  }
  return out;
}

// The same plan with nothing shortened. Ids that do not exist yet, sizes of unknown tables and an
// absent error are null, so a tool need not interpret 0 or an empty text.
nlohmann::ordered_json RenderJSON(const Plan& plan) {
  ordered out = ordered::object();
  out["would_change"] = plan.WouldChange();
  out["error"] = plan.Failure ? ordered(plan.Failure->Text()) : ordered(nullptr);
  // "run": where the run would stop; "read": what the plan could not read
  // before the schema is synchronised.
  out["error_kind"] = !plan.Failure          ? ordered(nullptr)
                      : plan.FailedReading() ? ordered("read")
                                             : ordered("run");
  ordered statements = ordered::array();
  for (const database::SchemaStatement& s : plan.Schema.Statements) {
    auto size = plan.Schema.Tables.find(s.Table);
    // A table not in the catalogue's list gets null for rows and bytes, which keeps it apart from
    // an existing table with 0 rows.
    const bool known = size != plan.Schema.Tables.end();
    statements.push_back(
        {{"sql", s.SQL},
         {"table", s.Table},
         {"rows", known ? ordered(size->second.Rows) : ordered(nullptr)},
         {"bytes", known ? ordered(size->second.Bytes) : ordered(nullptr)},
         {"effect", std::string(database::EffectWord(s.Effect))},
         {"binds_run_time", !s.Values.empty()},
         {"chunked_by", s.ChunkBy.empty() ? ordered(nullptr) : ordered(s.ChunkBy)}});
  }
  out["schema"] = {{"up_to_date", plan.Schema.UpToDate()},
                   {"loses_data", plan.Schema.LosesData()},
                   {"statements", std::move(statements)},
                   {"missing_tables", plan.Schema.MissingTables()},
                   {"missing_columns", plan.Schema.MissingColumns()}};
  out["run_in_progress"] = plan.RunInProgress ? ordered(*plan.RunInProgress) : ordered(nullptr);
  // The owner's ids are written as they are, so 0 here means that the owner was not found.
  out["tenant_id"] = plan.TenantID;
  out["user_id"] = plan.UserID;
  out["username"] = plan.Username;
  auto optionalID = [](uint64_t id) { return id == 0 ? ordered(nullptr) : ordered(id); };
  out["scenario_id"] = optionalID(plan.ScenarioID);
  out["package_id"] = optionalID(plan.PackageID);
  out["sop_id"] = optionalID(plan.SOPID);

  ordered summary = ordered::array();
  // Unlike the text form, lists every kind, with zeros where there are no records, so the array
  // has the same entries for each plan.
  for (const KindInfo& k : Kinds()) {
    std::array<size_t, 4> counts{};
    for (const RecordPlan& r : plan.Records)
      if (r.Kind == k.Kind) ++counts[static_cast<size_t>(r.What)];
    // The fixed indexes tie this to the order of Change: create, update, unchanged, delete.
    // Reordering the enum would silently swap these counts.
    summary.push_back({{"kind", k.Kind},
                       {"table", k.Table},
                       {"created", counts[0]},
                       {"updated", counts[1]},
                       {"unchanged", counts[2]},
                       {"deleted", counts[3]}});
  }
  out["summary"] = std::move(summary);

  ordered changes = ordered::array();
  for (const RecordPlan& r : plan.Records) {
    if (r.What == Change::kUnchanged) continue;
    ordered columns = ordered::array();
    // Filled for whatever columns the record carries, not just for updates as in the text form.
    for (const ColumnChange& c : r.Columns)
      columns.push_back({{"column", c.Column}, {"old", c.Old}, {"new", c.New}});
    changes.push_back({{"kind", r.Kind},
                       {"key", r.Key},
                       {"id", optionalID(r.ID)},
                       {"change", ChangeWord(r.What)},
                       {"columns", std::move(columns)}});
  }
  out["changes"] = std::move(changes);

  ordered every = ordered::object();
  // Each list is set to an empty array first, so the key is present as [] even when there is
  // nothing to add.
  every["refreshed"] = ordered::array();
  for (const Refresh& r : plan.Refreshed)
    every["refreshed"].push_back({{"table", r.Table}, {"column", r.Column}, {"rows", r.Rows}});
  every["renewed"] = ordered::array();
  for (const Renewal& r : plan.Renewed)
    every["renewed"].push_back({{"table", r.Table}, {"stored", r.Stored}, {"written", r.Written}});
  every["added"] = ordered::array();
  for (const AddedRow& a : plan.Added) {
    ordered row = {{"table", a.Table},
                   {"action", a.Action},
                   {"resource", a.Resource},
                   {"resource_id", optionalID(a.ResourceID)},
                   {"payload", a.Payload}};
    // Present only when the row has a status, and last in the object because ordered_json keeps
    // the order of insertion.
    if (!a.Status.empty()) row["status"] = a.Status;
    every["added"].push_back(std::move(row));
  }
  out["every_run"] = std::move(every);
  return out;
}

}  // namespace petknowledge
