#pragma once

// What a seeding run would change, worked out without writing anything. The
// plan reads what is stored for the pet-doctor scenario of the default
// tenant and compares it, record by record, with the values the seeding run
// writes: the seeded content of seeded_content.h and the script package that
// the package builder makes from the knowledge files. Records are matched by
// the keys the run uses (field key, rule key, node key, script key...), so a
// plan lists exactly the rows the run would create, update or delete.
//
// Some things every run does whatever is stored: it refreshes the updated_at
// column of the rows it keeps, writes every package child and every SOP node
// and edge as a new row with a new id, and adds its audit and outbox rows.
// A plan shows those apart; they do not count as changes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/knowledge/files.h"
#include "internal/seeding/saved_plan.h"

namespace petknowledge {

// What a run does to one record.
enum class Change { kCreate, kUpdate, kUnchanged, kDelete };

// One column a run writes: the stored value (null for a created row) and the
// value the run writes (null for a deleted row). Reference columns inside
// the package and the SOP show the key of the row they point to, not its id.
struct ColumnChange {
  std::string Column;
  nlohmann::json Old;
  nlohmann::json New;
};

// One record and what a run does to it. Kind is one of "scenario", "field",
// "rule", "package", "dimension", "value", "stage", "script", "option",
// "linkage", "adapter", "sop", "node", "edge"; Key is its natural key
// ("script_key/option_key" for an option, "from -> to" for a linkage and an
// edge, "source_field=match_value -> value_key" for an adapter).
struct RecordPlan {
  std::string Kind;
  std::string Key;
  uint64_t ID = 0;  // the stored row's id; 0 for a row the run creates
  Change What = Change::kUnchanged;
  // kUpdate: the columns whose value changes; kCreate: every column the
  // run writes (Old null); kDelete: every column with its stored value (New
  // null); kUnchanged: none.
  std::vector<ColumnChange> Columns;
};

// A row a run adds to audit_logs or multitable_outbox.
struct AddedRow {
  std::string Table;  // "audit_logs" or "multitable_outbox"
  std::string Action;
  std::string Resource;
  uint64_t ResourceID = 0;  // 0 when the record is created by the same run
  nlohmann::json Payload;
  std::string Status;  // the outbox row's status, empty for an audit row
};

// A column a run rewrites on rows it keeps, whatever their values.
struct Refresh {
  std::string Table;
  std::string Column;
  size_t Rows = 0;
};

// Rows a run deletes and writes again with new ids.
struct Renewal {
  std::string Table;
  size_t Stored = 0;   // rows deleted
  size_t Written = 0;  // rows inserted
};

// How the stored schema differs from the current one, in what a run's
// schema synchronisation would add. Older layouts it would convert are not
// described beyond the tables and columns they lack.
struct SchemaPlan {
  std::vector<std::string> MissingTables;
  std::vector<std::string> MissingColumns;  // "table.column" of existing tables
  bool UpToDate() const { return MissingTables.empty() && MissingColumns.empty(); }
};

struct Plan {
  SchemaPlan Schema;
  // The error the run would stop with, in the run's own words ("find
  // default tenant: record not found"); the records after it are not
  // planned.
  std::optional<errors::Error> Failure;

  // The connection id of a seeding run that holds the seeding lock of this
  // database while the plan reads; the plan then shows the database as it
  // was before that run commits.
  std::optional<uint64_t> RunInProgress;

  uint64_t TenantID = 0;
  uint64_t UserID = 0;
  std::string Username;
  uint64_t ScenarioID = 0;  // 0 when the run creates the scenario
  uint64_t PackageID = 0;   // 0 when the run creates the package
  uint64_t SOPID = 0;       // 0 when the run creates the SOP

  std::vector<RecordPlan> Records;  // in the order the run writes them
  std::vector<Refresh> Refreshed;
  std::vector<Renewal> Renewed;
  std::vector<AddedRow> Added;

  // The digests of the stored rows the plan read, when asked for and the
  // owner was found (see seeding::DigestStoredRows).
  std::optional<seeding::StoredRows> Stored;

  // True when the schema is not up to date or a record would be created,
  // updated or deleted. What every run does is not counted.
  bool WouldChange() const;

  // True when the Failure is a database error on a database whose schema
  // is not up to date: the plan could not read what the run would see once
  // the schema is synchronised (a column a condition names is missing),
  // rather than the run failing.
  bool FailedReading() const;
};

// The kinds of record, in the order a plan lists them, with the table each
// lives in.
struct KindInfo {
  const char* Kind;
  const char* Table;
};
const std::vector<KindInfo>& Kinds();

// MakePlan plans a run of the seeding with the knowledge files of files
// against db. It reads inside one read-only snapshot and writes nothing.
// Tables the schema synchronisation would create count as empty.
//
// Where the run would fail, the plan says so in Failure with the run's own
// error text, in the run's order: owner lookup first, then the knowledge
// files (the reader's error), then the package validation ("save pet script
// package: <message>"). A database error while reading is a Failure as
// well. The result is an error only when no snapshot could be taken.
//
// With StoredDigests::kRead the plan also reads, in the same snapshot, the
// digests of the stored rows a run would find (Plan::Stored), for a saved
// plan; an error reading them is the result's error.
enum class StoredDigests { kSkip, kRead };
errors::Result<Plan> MakePlan(database::DB& db, const knowledge::KnowledgeFiles& files,
                              StoredDigests digests = StoredDigests::kSkip);

// The plan for a terminal: a summary line per kind, then the changes with
// their columns (long texts shortened), then what every run does, then the
// outcome.
std::string RenderText(const Plan& plan);

// The plan for tools: every change with full values.
nlohmann::ordered_json RenderJSON(const Plan& plan);

// The word for a change, the same for every kind of record in the text and
// the JSON form: "created", "updated", "unchanged", "deleted".
std::string ChangeWord(Change what);

}  // namespace petknowledge
