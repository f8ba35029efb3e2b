#include "scripts/pet-knowledge/snapshot.h"

namespace petknowledge {

errors::Result<> ReadOnlySnapshot(database::DB& db, const SnapshotBody& body) {
  auto conn = db.Acquire();
  if (!conn) return conn.error();
  // The isolation level of the next transaction only: a session that was
  // set to READ COMMITTED would otherwise read every statement anew.
  if (auto done = conn->ExecRaw("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !done)
    return done.error();
  if (auto done = conn->ExecRaw("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"); !done)
    return done.error();
  errors::Result<> result = body(*conn);
  // Nothing was written; rolling back only ends the snapshot.
  auto ended = conn->ExecRaw("ROLLBACK");
  if (!result) return result;
  if (!ended) return ended.error();
  return {};
}

errors::Result<std::set<std::string>> ExistingTables(database::Session& session) {
  auto rows = session.Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  if (!rows) return rows.error();
  std::set<std::string> names;
  for (const auto& row : rows->Values) {
    if (const auto* name = std::get_if<std::string>(&row.at(0))) names.insert(*name);
  }
  return names;
}

}  // namespace petknowledge
