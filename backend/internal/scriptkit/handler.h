#pragma once

// Storing a script package. A scenario has at most one package; saving
// replaces the whole of it: the package row is kept (its id and creation
// time), every child row (dimensions, values, stages, scripts, options,
// linkages, adapters) is deleted and written anew from the input, and the
// replacement is recorded in the audit log and queued for the multi-table
// service.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/model/package.h"
#include "internal/scriptkit/input.h"

namespace scriptkit {

// How a scenario's package row is found: the first by id under this
// condition, bound to the scenario's id and the tenant's. The run, the plan
// and a saved plan's digests all find it so.
inline constexpr std::string_view kPackageOfScenario = "scenario_id = ? AND tenant_id = ?";

// FindPackage returns the package of scenario scenarioID of tenant
// tenantID, or nothing when there is none; a failed lookup is an error.
errors::Result<std::optional<model::ScriptPackage>> FindPackage(
    database::Session& db, uint64_t tenantID, uint64_t scenarioID,
    std::source_location where = std::source_location::current());

// How SavePackage records a replacement: ("replace", "script_package",
// package id) with the payload {"scenario_id": id}, null for a scenario
// not stored yet (which only a plan shows).
inline constexpr std::string_view kPackageAuditAction = "replace";
inline constexpr std::string_view kPackageAuditResource = "script_package";
nlohmann::json PackageAuditPayload(uint64_t scenarioID);

// SavePackage makes input the stored package of scenario scenarioID of
// tenant tenantID, acting as user userID.
//
// It validates input first (ValidatePackageInput) and reads the scenario's
// current package row (FindPackage). Then, as one unit of work on db (a savepoint when
// db is a transaction, its own transaction otherwise), it deletes the old
// package's children, updates the old package row (or inserts one) with
// status "active", created_by = userID, inserts the children one row per
// statement in input order, turning keys into the ids the database gave
// (NULL for an empty dimension value key, "[]" for a script without
// products, "{}" for every linkage condition), and records ("replace",
// "script_package", package id) with the payload {"scenario_id": id}.
//
// Errors: the validation message, unchanged, before any statement; the
// lookup's error, before any write (a package the lookup cannot read is
// never taken for no package); the first failing statement's database error, unchanged (a text longer than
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
