#pragma once

// What a seeding run would change, worked out without writing anything: the
// rows each step wants (desired.h) compared, record by record, with the
// stored rows the run would find by the same lookups. Records are matched
// by the keys the run uses (field key, rule key, node key, script key...),
// so a plan lists exactly the rows the run would create, update or delete.
//
// Some things every run does whatever is stored: it refreshes the updated_at
// column of the rows it keeps, writes every package child and every SOP node
// and edge as a new row with a new id, and adds its audit and outbox rows.
// A plan shows those apart; they do not count as changes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/knowledge/files.h"

namespace seeding {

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

// One record and what a run does to it. Kind is one of the kinds of
// SeededKinds(); Key is its natural key ("script_key/option_key" for an
// option, "from -> to" for a linkage and an edge,
// "source_field=match_value -> value_key" for an adapter).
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

// The run as planned.
struct PlannedRun {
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
};

// PlanRun plans a run of the seeding with the knowledge files of files,
// reading on session (tables not in existing count as empty) and writing
// nothing. Where the run would fail, the error is the run's own, in the
// run's order: owner lookup first, then the knowledge files (the reader's
// error), then the package validation ("save pet script package:
// <message>"); a database error while reading is returned as well. On an
// error, out holds what was planned before it.
errors::Result<> PlanRun(database::Session& session, const std::set<std::string>& existing,
                         const knowledge::KnowledgeFiles& files, PlannedRun& out);

}  // namespace seeding
