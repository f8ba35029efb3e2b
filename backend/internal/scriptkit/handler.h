#pragma once

// Storing a script package. A scenario has at most one package; saving
// replaces the whole of it: the package row is kept (its id and creation
// time), every child row (dimensions, values, stages, scripts, options,
// linkages, adapters) is deleted and written anew from the input, and the
// replacement is recorded in the audit log and queued for the multi-table
// service.

#include <cstdint>
#include <string>

#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/scriptkit/input.h"

namespace scriptkit {

// SavePackage makes input the stored package of scenario scenarioID of
// tenant tenantID, acting as user userID.
//
// It validates input first (ValidatePackageInput) and reads the scenario's
// current package row. Then, as one unit of work on db (a savepoint when
// db is a transaction, its own transaction otherwise), it deletes the old
// package's children, updates the old package row (or inserts one) with
// status "active", created_by = userID, inserts the children one row per
// statement in input order, turning keys into the ids the database gave
// (NULL for an empty dimension value key, "[]" for a script without
// products, "{}" for every linkage condition), and records ("replace",
// "script_package", package id) with the payload {"scenario_id": id}.
//
// Errors: the validation message, unchanged, before any statement; the
// first failing statement's database error, unchanged (a text longer than
// its column, a second package row for the scenario under another
// tenant...). On failure none of the call's writes persist; when db is a
// transaction it remains usable.
errors::Result<> SavePackage(database::Session& db, uint64_t tenantID, uint64_t userID,
                             uint64_t scenarioID, const PackageInput& input);

// The text SavePackage writes into a script's products column: "[]" when
// the script has no product list or an empty one, else the products in
// input order as {"sku_code", "product_name"} objects, members in that
// order.
std::string ProductsText(const ScriptInput& script);

}  // namespace scriptkit
