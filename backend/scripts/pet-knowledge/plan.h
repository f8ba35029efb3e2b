#pragma once

// What a seeding run would change, worked out without writing anything. The
// seeding library plans the run (seeding::PlanRun): it compares the rows each
// seeding step describes as wanted with the stored rows the run would find.
// This adds what the schema synchronisation would do and a seeding run in
// progress, and renders the plan for a terminal and for tools.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/knowledge/files.h"
#include "internal/seeding/planned_run.h"
#include "internal/seeding/saved_plan.h"

namespace petknowledge {

// The records of a plan and what a run does to them, as the seeding
// library plans them (internal/seeding/planned_run.h).
using Change = seeding::Change;
using ColumnChange = seeding::ColumnChange;
using RecordPlan = seeding::RecordPlan;
using AddedRow = seeding::AddedRow;
using Refresh = seeding::Refresh;
using Renewal = seeding::Renewal;

// What the run's schema synchronisation would send before it seeds: every
// statement, in order, with its table's size and what it does to a live
// database (database::PlanSchema).
using SchemaPlan = database::SchemaPlan;

// The run as planned (the owner, the ids, the records in the run's order,
// what every run does), with what the plan adds around it.
struct Plan : seeding::PlannedRun {
  SchemaPlan Schema;
  // The error the run would stop with, in the run's own words ("find
  // default tenant: record not found"); the records after it are not
  // planned.
  std::optional<errors::Error> Failure;

  // The connection id of a seeding run that holds the seeding lock of this
  // database while the plan reads; the plan then shows the database as it
  // was before that run commits.
  std::optional<uint64_t> RunInProgress;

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
