#pragma once

// Seeding the pet-doctor scenario: one database transaction that finds the
// default tenant and its administrator, finds or creates the scenario and
// writes its fields, rules and schemas, builds the script package from the
// knowledge files and stores it, and rebuilds the scenario's SOP. Either
// all of it is committed or nothing is.
//
// Runs against one database are serialised by a named advisory lock (GET_LOCK)
// that the command takes before it touches the schema and holds until the
// seeding transaction has ended: the find-or-create steps would otherwise
// race and leave two scenarios or two SOPs.
//
// On a node of a multi-primary cluster that lock holds on that node only, and
// conflicting writes are found at commit rather than waited for. There the
// seeding transaction starts by writing one row that every run writes (the
// default tenant's updated_at), so that of two runs open at the same time
// through different nodes exactly one commits; the other fails and keeps
// nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/knowledge/files.h"
#include "internal/model/tenancy.h"

namespace logger {
class Logger;
}

namespace seeding {

struct owner {
  model::Tenant Tenant;
  model::User User;
};

// The owner of everything seeded: the tenant with slug "default" and its
// active administrator (a member with role code "admin" and user status
// "active"; the lowest user id wins). Neither is ever created here; the
// lookup only reads, and the plan, the status and a saved plan's check
// look the owner up exactly as the run does. Errors: "find default tenant:
// <cause>" and "find administrator: <cause>", the cause "record not found"
// when there is no such row.
errors::Result<owner> seedOwner(database::Session& tx);

// seed runs the whole seeding in one transaction on session (the pool, or
// one connection of its own such as the seeding lock's): owner, scenario,
// fields, input schema, rules and output schemas, the package built from
// files (read only here, inside the open transaction), and the SOP. Any
// error rolls everything back and is returned; the package step's error is
// wrapped as "save pet script package: <cause>", every other step's error
// comes as that step gives it. A failed COMMIT is returned as well.
//
// On a cluster node (session.IsClusterNode()) the transaction first claims the
// default tenant's row (claimSeeding), and errors that mean the run lost
// are put in plain words, the server's error kept as the cause:
//   1213 "another run changed the same data first; nothing of this run was
//        kept: <cause>" (a concurrent run or schema change through another
//        node); so is database::kErrEndedUnreported, the same loss found
//        by the client at COMMIT
//   1047, 1180 see explainNodeNotReady, followed by "; nothing of this run
//        was kept".
//
// check, when given, runs on the transaction before the steps and before
// any write of the run (on a cluster node right after the claim, which is
// undone with the rest); its error ends the run as a step's would, with
// nothing kept. A saved plan's comparison with what the run starts from
// (CheckSavedPlan) is such a check. It may fill read with the bytes of the
// knowledge files it compared; the run then builds its package from those
// bytes and reads no file itself, so what it builds is what was compared.
//
// A COMMIT whose answer never comes (the connection lost while it runs, a
// server stopped meanwhile) may have committed or not: only the server
// knows. seed then returns the lost connection's error and, when pending
// is given, fills it with what tells the two apart (see PendingCommit and
// LookForCommit); a caller must not report such a run as one that kept
// nothing before it has looked.
using SeedCheck = std::function<errors::Result<>(
    database::Session&, std::optional<knowledge::KnowledgeContents>& read)>;
struct PendingCommit;
errors::Result<> seed(database::Session& session, const knowledge::KnowledgeFiles& files,
                      const SeedCheck& check = {}, std::optional<PendingCommit>* pending = nullptr);

// A seeding transaction whose COMMIT was sent and never answered. The
// transaction committed exactly when the audit row AuditID exists: the
// row the transaction wrote for the SOP, which no other transaction writes.
// Session is the server's connection id of the session that sent COMMIT.
struct PendingCommit {
  uint64_t AuditID = 0;
  uint64_t Session = 0;
};

enum class CommitOutcome { kCommitted, kNotCommitted };

// LookForCommit finds out, on a new connection of db, whether the pending
// COMMIT committed. Until the session that sent it has left the server its
// COMMIT may still be running, so it first waits for that session to go,
// ending it (KILL) once half of wait has passed, and then looks for the
// audit row. Errors, which leave the outcome unknown: "reconnect: <cause>",
// "the session that sent COMMIT (connection <id>) is still on the server
// after <wait>", and the errors of the statements.
errors::Result<CommitOutcome> LookForCommit(
    database::DB& db, const PendingCommit& pending,
    std::chrono::milliseconds wait = std::chrono::seconds(10));

// claimSeeding moves the default tenant's updated_at forward (to now, or a
// millisecond past its stored value when that is later), so that the row
// changes in every run and two runs through different cluster nodes
// conflict. It must be the transaction's first statement: the transaction's
// snapshot is then taken after the claim, and a run that began after another
// run's commit reached its node sees that commit. A missing default tenant
// changes nothing here and is reported by the owner lookup.
errors::Result<> claimSeeding(database::Session& tx);

// explainNodeNotReady wraps an error with a cluster node's "not ready" or
// "could not replicate" number (1047, 1180) as "the database node is not
// part of a working cluster (quorum lost, or the node is not synced): <cause>";
// other errors come back unchanged.
errors::Error explainNodeNotReady(errors::Error err);

// explainClusterFailure puts any failure on a cluster node in the words
// of the node's state. An error explainNodeNotReady words, or one already
// worded so, comes back as explainNodeNotReady gives it. Otherwise, when
// the node reports that it is not Primary and Synced
// (database::DB::ClusterNodeTrouble), the error is wrapped as "the database
// node is not part of a working cluster (quorum lost, or the node is not
// synced); the node reports <state>: <err>". Off a cluster, on a node that
// is fine, and when the node cannot be asked, err comes back unchanged.
errors::Error explainClusterFailure(const database::DB& db, errors::Error err);

// How long a run waits for another run's seeding lock, and how often it
// looks while waiting.
inline constexpr std::chrono::milliseconds kSeedingLockTimeout{30000};
inline constexpr std::chrono::seconds kSeedingLockStep{1};

// The lock's name for a database: "seed-pet-doctor:" and the database name,
// or, when that would exceed the 64 characters servers accept, at most the
// name's first 31 bytes (whole UTF-8 characters), "~" and 16 hexadecimal
// digits of a 64-bit FNV-1a hash of the whole database name (stable across
// builds and versions).
std::string seedingLockName(std::string_view databaseName);

// The connection holding the seeding lock of databaseName, if any. Looking
// takes no lock and changes nothing.
errors::Result<std::optional<uint64_t>> SeedingLockHolder(database::Session& session,
                                                          std::string_view databaseName);

// A held seeding lock, on a connection of its own. Release (or the end of
// the process, which ends the connection) gives it back.
class SeedingLock {
 public:
  SeedingLock(SeedingLock&& other) noexcept
      : name_(std::move(other.name_)), conn_(std::move(other.conn_)) {
    other.conn_.reset();
  }
  SeedingLock& operator=(SeedingLock&&) = delete;
  ~SeedingLock();

  const std::string& Name() const { return name_; }
  // The connection that holds the lock. Work done on it needs no other
  // connection: the run synchronises the schema and seeds on it, so one
  // connection always suffices. Only valid until Release.
  database::Conn& Connection() { return *conn_; }
  // Issues RELEASE_LOCK and gives the connection back to the pool.
  errors::Result<> Release();
  // Forgets a lock whose connection was lost, sending nothing: the server
  // freed the lock with the session.
  void Abandon() { conn_.reset(); }

 private:
  friend errors::Result<SeedingLock> acquireSeedingLock(database::DB&, std::string_view,
                                                        const logger::Logger&,
                                                        std::chrono::milliseconds);
  SeedingLock(std::string name, database::Conn conn)
      : name_(std::move(name)), conn_(std::move(conn)) {}

  std::string name_;
  std::optional<database::Conn> conn_;
};

// acquireSeedingLock takes the seeding lock of databaseName on a connection
// of its own. When another session holds it, it writes one warn line
// "waiting for seeding lock" naming the lock and the holder's connection id,
// then keeps trying in steps of kSeedingLockStep until timeout has passed.
//
// Errors: `seeding lock "<name>" is held by connection <id>; waited <time>`
// when the time is up (the id as the server reports it then, "unknown" when
// the lock was free at that moment); the server's error, or "get lock
// \"<name>\": no result" when GET_LOCK answers NULL.
errors::Result<SeedingLock> acquireSeedingLock(
    database::DB& db, std::string_view databaseName, const logger::Logger& log,
    std::chrono::milliseconds timeout = kSeedingLockTimeout);

}  // namespace seeding
