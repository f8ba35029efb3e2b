#pragma once

// Saved plans: what `pet-knowledge plan -out FILE` writes and
// `seed-pet-doctor -plan FILE` applies. A saved plan records, beside the
// plan itself, what the plan was made from: a digest of the bytes of the
// eight knowledge files, a digest of every stored row a run of the
// pet-doctor scenario would find, update or delete, the database, the
// default tenant and its administrator, and the tool's version. A run given
// the plan checks all of them inside its seeding transaction before its
// first write; when they all match, the run computes exactly the changes
// the plan shows, because both come from the same seeded content, the same
// knowledge files and the same stored rows.
//
// The file is one JSON object (see SavedPlanJSON); people read it, and so
// can CI.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/errors/result.h"
#include "internal/knowledge/files.h"
#include "internal/seeding/seed.h"

namespace seeding {

// The SHA-256 digest of one knowledge file's bytes, and of all eight: the
// digest of the eight files' digests in the order of the file options.
struct KnowledgeDigest {
  struct File {
    std::string Option;  // "script-file"
    std::string Path;    // as given; not compared
    std::string SHA256;  // lower-case hexadecimal
  };
  std::vector<File> Files;
  std::string SHA256;
};

// Reads the eight files, handing each one's bytes to keep when given (the
// option's index in knowledge::kKnowledgeOptions, the bytes digested).
// Errors: "read <path>: <reason>", or keep's.
using KeepKnowledgeFile = std::function<errors::Result<>(size_t option, std::string bytes)>;
errors::Result<KnowledgeDigest> DigestKnowledgeFiles(const knowledge::KnowledgeFiles& files,
                                                     const KeepKnowledgeFile& keep = {});

// The stored rows a run would read for its scenario: the scenario row, its
// fields and rules, its package and the package's children, its SOP and
// the SOP's nodes and edges. Each row is reduced to a digest of every
// column's value (the first 16 hexadecimal digits of a SHA-256), by table
// and id.
struct StoredRows {
  std::map<std::string, std::map<uint64_t, std::string>> Tables;  // table → id → digest
  std::string SHA256;  // of every table, id and row digest, in order
};

// DigestStoredRows reads, on session, the rows of the scenario of tenantID
// created by userID, as the run finds them: the scenario by tenant, name
// and creator; its fields and rules by scenario; its package by scenario
// and tenant; the package's children by tenant and package; its SOP by
// tenant, scenario, name and creator; the SOP's nodes and edges by SOP and
// tenant. Tables not in existing are read as empty, and the columns in
// skipped ("table.column") are left out of the digests: a plan made before
// the schema synchronisation added them still matches the rows the run
// reads after it. With RowLocks::kForUpdate the rows are read with locking
// reads (SELECT … FOR UPDATE, which both servers accept) inside session's
// transaction: until it ends, another session's change to a row read, or a
// row added where one was looked for, waits; one committed before the read
// is seen. Errors: the statements' database errors.
enum class RowLocks { kNone, kForUpdate };
errors::Result<StoredRows> DigestStoredRows(database::Session& session, uint64_t tenantID,
                                            uint64_t userID, const std::set<std::string>& existing,
                                            const std::vector<std::string>& skipped,
                                            RowLocks locks = RowLocks::kNone);

// A saved plan.
struct SavedPlan {
  std::string Version;   // the version of the tool that made it
  std::string Database;  // the database's name
  uint64_t TenantID = 0;
  uint64_t UserID = 0;
  // The columns the schema synchronisation would add, left out of the
  // row digests.
  std::vector<std::string> SkippedColumns;
  KnowledgeDigest Knowledge;
  // The schema statements the run's synchronisation would send, in order
  // (database::PlanSchema); the run sends these or refuses.
  std::vector<std::string> SchemaStatements;
  StoredRows Stored;
  // Where the planned run would fail, in the run's words; such a plan is
  // never applied.
  std::optional<std::string> Error;
  // The plan as `pet-knowledge plan -format json` prints it; written for
  // people and tools; read back, only its "summary" is kept (the counts a
  // run reports), the rest counting only in the file's digest.
  nlohmann::ordered_json Plan;
};

// The file's JSON object:
//   {"format": "seed-pet-doctor plan 1", "version", "database",
//    "tenant_id", "user_id", "error" (null or the text),
//    "knowledge_files": {"sha256", "files": [{"option", "path", "sha256"}…]},
//    "schema": {"statements": ["<SQL>", …]},
//    "stored_rows": {"sha256", "skipped_columns": […],
//                    "tables": {"<table>": {"<id>": "<row digest>", …}, …}},
//    "plan": {…}}
// WriteSavedPlan adds "sha256", the digest of all the rest.
nlohmann::ordered_json SavedPlanJSON(const SavedPlan& plan);

// The largest plan file read or written. A plan names every stored row it
// read (about 40 bytes each) and every change; a plan of a corpus a
// hundred times the sample, made against a database seeded from another,
// takes a few MB, so 64 MiB leaves room to grow while a file padded to
// hundreds of MB is refused before it is read.
inline constexpr uint64_t kMaxPlanFileBytes = uint64_t{64} << 20;

// Reads a saved plan, as a stream: beside the file's own bytes, memory
// grows with the stored rows' digests only, never with the plan's body.
// The file's digest ("sha256", over every other key and value) must match:
// a plan edited by hand after it was saved, its body included, is refused.
// Errors: "read plan file <path>: <reason>" (a file larger than
// kMaxPlanFileBytes included), "plan file <path>: <what is wrong>" for a
// file that is not a saved plan, or not as saved: "not a JSON object", "not
// a saved plan of this tool", "no <key>", "tenant_id is not a whole
// number", "stored_rows.tables.<table>: row id \"<id>\" is not a whole
// number", "its contents do not match its digest (sha256): …".
errors::Result<SavedPlan> ReadSavedPlan(const std::string& path);

// Writes the plan's JSON form to path, through a temporary file beside it
// (created exclusively, under an unpredictable name) renamed into place.
// Only a regular file or nothing at path is replaced, keeping the replaced
// file's permissions; a symbolic link, a named pipe or a device
// (/dev/stdout) is refused. Errors: "write plan file <path>: <reason>",
// such as "…: not a regular file but a named pipe; name a regular file or
// a new one".
errors::Result<> WriteSavedPlan(const std::string& path, const SavedPlan& plan);

// CheckSavedPlan compares plan with what a run would now start from, on
// session (the seeding transaction), writing nothing: the database's name,
// the tool's version, the default tenant and its administrator (read as
// the run reads them), the knowledge files' bytes and the stored rows.
// Errors, joined with "; " when several differ:
//   "the plan records a failure: <text>" (and nothing else is compared)
//   "the plan was made for database \"<name>\""
//   "the plan was made by version <v>"
//   "the default tenant or its administrator changed" (or the owner
//      lookup's own error)
//   "the knowledge files changed: -<option> <path>, …" (the files whose
//      bytes differ, by option, with the path now read)
//   "stored rows changed: <table> <n>, …" (rows added, removed or
//      changed, per table in the run's order; always named)
// and the errors of reading the files and the rows.
//
// With read given, the bytes of the knowledge files it digested are kept
// there (in memory only, nothing is written anywhere) for the run to build
// its package from.
errors::Result<> CheckSavedPlan(database::Session& session, const SavedPlan& plan,
                                std::string_view database, const knowledge::KnowledgeFiles& files,
                                std::optional<knowledge::KnowledgeContents>* read = nullptr);

// CheckSavedPlanBeforeChanges is the check a run given plan makes before
// its first statement that changes anything (before the schema
// synchronisation), on session, outside any transaction, writing nothing:
// the plan's recorded failure, the database's name, the tool's version,
// the default tenant and its administrator, the knowledge files' bytes and
// the schema statements, in this order. Errors: the first difference, in
// the words of CheckSavedPlan, or database::CheckSchemaPlan's for the
// schema; the errors of reading the files, the owner and the catalogue.
// The stored rows are compared later, inside the seeding transaction, once
// the schema is what the plan showed. When all is the same, the schema
// plan it compared, for the synchronisation to send.
errors::Result<database::SchemaPlan> CheckSavedPlanBeforeChanges(
    database::Session& session, const SavedPlan& plan, std::string_view database,
    const knowledge::KnowledgeFiles& files);

// The seeding check of a run given plan (see seed): CheckSavedPlan on the
// seeding transaction, handing the run the bytes it compared. refused is
// set when the check fails. plan, files and refused must outlive the run.
SeedCheck SavedPlanCheck(const SavedPlan& plan, std::string database,
                         const knowledge::KnowledgeFiles& files, bool& refused);

}  // namespace seeding
