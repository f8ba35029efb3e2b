#pragma once

// Schema synchronisation: brings a database, empty or left behind by an
// older version of the back end, to the current 27 tables.

#include "internal/errors/result.h"

namespace database {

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
//      ever holds a zero date.
// On an up-to-date database the only statements besides catalogue queries
// are the three NULL counts of sop_id and the three that declare sop_id NOT
// NULL again, which change no data.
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
// 1213 when a schema change replicated from another node gets in its way
// (every run's three sop_id statements are such changes). Every step reads
// the catalogue before it changes anything, so the whole synchronisation
// then runs again, up to three times in all, a moment apart.
//
// It runs on session: the pool (each statement on any connection) or one
// connection of its own (a Conn). Inside a transaction it refuses to run
// ("schema synchronisation cannot run inside a transaction"): a schema
// change would commit the transaction's work.
errors::Result<> AutoMigrate(Session& session);

}  // namespace database
