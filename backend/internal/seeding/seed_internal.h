#pragma once

// The seeding steps of seed(), each on the open seeding transaction, for
// tests. Each step applies the rows desired.h describes for it: seeded rows
// are found by the Finder's lookups, by their natural key (first row by
// ascending id), and their owned columns updated unconditionally, or the
// row inserted when missing. Statements carry the tenant id with the
// record's own key.

#include <cstdint>

#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/model/scenario.h"
#include "internal/seeding/seed.h"

namespace seeding {

// Finds the tenant's scenario "宠物医生问诊问药" created by userID, or creates
// it, and writes its six descriptive columns. Errors: "find or create
// scenario: <cause>", "update scenario: <cause>".
errors::Result<model::Scenario> seedScenario(database::Session& tx, uint64_t tenantID,
                                             uint64_t userID);

// Makes the scenario's fields exactly the eleven of petFieldDefinitions():
// updates or inserts one row per definition, then deletes the scenario's
// other fields of this tenant. Errors: "seed field <key>: <cause>"; the
// delete's database error unchanged.
errors::Result<> seedFields(database::Session& tx, uint64_t tenantID, uint64_t scenarioID);

// Writes the scenario's input_schema from its stored fields, ordered by
// sort_order, then id. Database errors unchanged.
errors::Result<> seedInputSchema(database::Session& tx, uint64_t tenantID, uint64_t scenarioID);

// Updates or inserts the two rules of petRules() and writes the output and
// result schemas. Rules under other keys are left alone. Database errors
// unchanged.
errors::Result<> seedRulesAndOutput(database::Session& tx, uint64_t tenantID, uint64_t scenarioID);

// Finds or creates the scenario's SOP (by tenant, scenario, name and
// creator), publishes it, replaces its graph with petNodes() and petEdges()
// and writes one audit row ("seed", "sop"). Errors: "find or create SOP:
// <cause>", "create node <key>: <cause>", "create edge <source> -> <target>:
// <cause>"; the other statements' database errors unchanged.
errors::Result<> seedSOP(database::Session& tx, uint64_t tenantID, uint64_t userID,
                         uint64_t scenarioID);

}  // namespace seeding
