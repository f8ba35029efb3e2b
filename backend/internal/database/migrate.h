#pragma once

// Schema synchronisation: brings a database, empty or left behind by an
// older version of the back end, to the current 27 tables.

#include <chrono>

#include "internal/errors/result.h"

namespace database {

class DB;
class Conn;

// How a schema change waits for a table that other sessions are using.
// A change needs the table to itself for a moment, and while it waits for
// that, every new query of the application on the table queues behind it.
// So each attempt asks for the table with a short session lock_wait_timeout
// (set just before the statement and restored right after), and when that
// runs out, the change steps back for kRetryPause, letting the queued
// queries run, and tries again; it gives up when another attempt could not
// end within total.
struct SchemaLockWait {
  // One attempt's lock_wait_timeout; the servers take whole seconds, at
  // least one.
  std::chrono::seconds attempt{2};
  // The time from the first attempt after which no attempt is made.
  std::chrono::milliseconds total{60000};

  static constexpr std::chrono::milliseconds kRetryPause{500};
};
class Session;

// AutoMigrate brings the connected database to the current schema, outside
// any transaction; every statement takes effect at once and a later run
// continues where a failed one stopped. In order it
//   1. drops every foreign key of the database;
//   2. drops the retired tables knowledge_card_versions and knowledge_cards;
//   3. collapses the per-version SOP layout (sop_versions referred to by
//      sop_nodes, sop_edges and sop_runs through sop_version_id) into one
//      version per SOP referred to through sop_id: sops get start_node_key
//      from their latest published version, nodes and edges of any other
//      version are deleted, runs are kept;
//   4. drops the retired knowledge_relations and knowledge_items tables and
//      sop_runs.knowledge_snapshot;
//   5. creates every missing table of model::AllTables(), adds missing
//      columns and indexes, and redefines columns whose type, width,
//      precision, nullability (NOT NULL stored where NULL is declared),
//      default or comment differ. Nothing is dropped here. Column and
//      index names match in any letter case, as on the servers. A NOT NULL
//      datetime column is added as NULL, given each row's created_at (the
//      current time where that is NULL) and then made NOT NULL, so no row
//      ever holds a zero date; such a column found nullable (a run that
//      stopped after adding or filling it) is filled and made NOT NULL.
// sop_id of sop_nodes, sop_edges and sop_runs is counted for NULLs and
// declared NOT NULL only while the catalogue says it is nullable. On an
// up-to-date database nothing but catalogue queries runs: no DDL, no write.
//
// Every schema change waits for its table as wait says. While it waits it
// writes one warn line "waiting for table lock" (fields "table", "holder":
// the connection ids of the sessions that hold the table, or "unknown" when
// the server cannot tell, "attempt" and "total"). When total is reached the
// statement fails with "another session holds table T (connection N);
// gave up after S.Ss: <the server's 1205 error>" (without the parenthesis
// when the holder is unknown), inside its step's context.
//
// Errors: the first failure, with its step's context ("drop foreign key
// sop_runs.fk: …", "cannot remove sop_runs.sop_version_id: 1 rows have no
// sop_id"); a failing statement of step 5 is returned as the data layer
// reported it. A catalogue read that fails (whether a table or column
// exists, the catalogue of step 5) fails the run too, wrapped in the
// message of the step it guards ("drop unused table knowledge_cards: …",
// "read the schema catalogue: …"); it never counts as "absent". A number
// in the catalogue that is negative or beyond 64 bits is such a failure.
//
// On a cluster node a catalogue read or a schema change fails at once with
// 1213 when a schema change replicated from another node gets in its way.
// Every step reads
// the catalogue before it changes anything, so the whole synchronisation
// then runs again, up to three times in all, a moment apart.
//
// Everything runs on one connection: conn's, or one AutoMigrate(db) takes
// from db's pool for the synchronisation.
errors::Result<> AutoMigrate(Conn& conn, const SchemaLockWait& wait = {});
errors::Result<> AutoMigrate(DB& db, const SchemaLockWait& wait = {});

}  // namespace database
