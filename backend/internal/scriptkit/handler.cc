/*
 * Replaces a scenario's stored package with the one in the input. SavePackage validates, looks up
 * the current package row with FindPackage and hands both to writePackage inside a transaction.
 * There DescribePackageRows turns the input into typed rows whose references are row numbers, and
 * the tables are written parents first, so that storedID can swap a number for the id its row has
 * just received. The steps share one Tx, and the first error ends the work and undoes the earlier
 * writes. The audit entry comes last in the same transaction, so it exists only together with the
 * package it describes.
 */
#include "internal/scriptkit/handler.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/auth/principal.h"
#include "internal/model/package.h"
#include "internal/scriptkit/package_rows.h"
#include "internal/scriptkit/validator.h"

namespace scriptkit {
namespace {

// The products column keeps the members in the order sku_code,
// product_name, which a sorted document would swap.
std::string productsText(const ScriptInput& script) {
  // An absent list and an empty one give the same text; past this line Products can be
  // dereferenced.
  if (!script.Products || script.Products->empty()) return "[]";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ProductInput& p : *script.Products)
    list.push_back({{"sku_code", p.SKUCode}, {"product_name", p.ProductName}});
  // Indent -1 gives compact text. With the replace handler, bytes that are not valid UTF-8 become
  // U+FFFD, where the default handler would throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Children go before the tables they point into.
errors::Result<> clearChildren(database::Tx& tx, uint64_t tenantID, uint64_t packageID) {
  // Holds the first error. The walk over the child types is not left early, so the types after a
  // failed one see it here and return without a statement.
  errors::Result<> done;
  ForEachPackageChildToDelete([&]<class R>(std::type_identity<R>) {
    if (!done) return;
    auto deleted = database::Delete<R>(tx, "tenant_id = ? AND package_id = ?", tenantID, packageID);
    if (!deleted) done = deleted.error();
  });
  return done;
}

// What one save carries into its transaction. input refers to the caller's package, so a context
// must not outlive the SavePackage call. old is the package row found beforehand; when it is
// absent the save inserts a new row.
struct saveContext {
  uint64_t tenantID;
  uint64_t userID;
  uint64_t scenarioID;
  const PackageInput& input;
  std::optional<model::ScriptPackage> old;
};

// The stored id of the row numbered number (PackageRows numbers rows from
// 1), the rows already written.
template <class R>
uint64_t storedID(const std::vector<R>& rows, uint64_t number) {
  // Number 2 reads rows[1].ID. number must lie in 1..rows.size(), and rows must already have their
  // ids.
  return rows[number - 1].ID;
}
// An absent reference stays absent, which ends up as NULL in the column.
template <class R>
std::optional<uint64_t> storedID(const std::vector<R>& rows, std::optional<uint64_t> number) {
  if (!number) return std::nullopt;
  return storedID(rows, *number);
}

// Each table's rows go in multi-row INSERTs; the rows other rows point at
// get their ids read back by their key, which the package keeps unique.
database::CreateAllOptions keyedBy(std::string_view key) {
  database::CreateAllOptions options;
  options.Key = {"tenant_id", "package_id", key};
  return options;
}

errors::Result<> writePackage(database::Tx& tx, const saveContext& ctx) {
  const uint64_t tenantID = ctx.tenantID;
  const uint64_t oldID = ctx.old ? ctx.old->ID : 0;
  PackageRows rows = DescribePackageRows(ctx.input, tenantID, ctx.userID, ctx.scenarioID, oldID);

  model::ScriptPackage& pkg = rows.Package;
  // Save writes the freshly described row over the old one, so the id and the original creation
  // time have to be copied into it first.
  if (ctx.old) {
    if (auto done = clearChildren(tx, tenantID, oldID); !done) return done;
    pkg.ID = oldID;
    pkg.CreatedAt = ctx.old->CreatedAt;
  }
  auto written = ctx.old ? database::Save(tx, pkg) : database::Create(tx, pkg);
  if (!written) return written;
  // Read only after the write: a new package has no id until Create has returned.
  const uint64_t packageID = pkg.ID;

  // Table by table, each row's references turned from row numbers into the
  // ids the rows they name were given.
  for (model::PackageDimension& row : rows.Of<model::PackageDimension>()) row.PackageID = packageID;
  if (auto done = database::CreateAll(tx, rows.Of<model::PackageDimension>(), keyedBy("dim_key")); !done) return done;
  for (model::DimensionValue& row : rows.Of<model::DimensionValue>()) {
    row.PackageID = packageID;
    row.DimensionID = storedID(rows.Of<model::PackageDimension>(), row.DimensionID);
  }
  if (auto done = database::CreateAll(tx, rows.Of<model::DimensionValue>(), keyedBy("value_key")); !done) return done;
  for (model::PackageStage& row : rows.Of<model::PackageStage>()) {
    row.PackageID = packageID;
    row.PrimaryDimensionID = storedID(rows.Of<model::PackageDimension>(), row.PrimaryDimensionID);
  }
  if (auto done = database::CreateAll(tx, rows.Of<model::PackageStage>(), keyedBy("stage_key")); !done) return done;
  // One entry per script row at the same index, so ScriptProducts[i] reaches the row it was
  // described for. The text is passed on as it is, because a parsed document would lose the member
  // order.
  std::vector<database::JSONTexts> products;
  products.reserve(rows.Of<model::StageScript>().size());
  for (size_t i = 0; i < rows.Of<model::StageScript>().size(); ++i) {
    model::StageScript& row = rows.Of<model::StageScript>()[i];
    row.PackageID = packageID;
    row.StageID = storedID(rows.Of<model::PackageStage>(), row.StageID);
    row.DimensionValueID = storedID(rows.Of<model::DimensionValue>(), row.DimensionValueID);
    products.push_back({{"products", std::move(rows.ScriptProducts[i])}});
  }
  database::CreateAllOptions scripts = keyedBy("script_key");
  // Texts is a pointer, so products must live until CreateAll has returned.
  scripts.Texts = &products;
  if (auto done = database::CreateAll(tx, rows.Of<model::StageScript>(), scripts); !done) return done;
  for (model::ScriptOption& row : rows.Of<model::ScriptOption>()) {
    row.PackageID = packageID;
    row.ScriptID = storedID(rows.Of<model::StageScript>(), row.ScriptID);
    row.TargetDimensionValueID = storedID(rows.Of<model::DimensionValue>(), row.TargetDimensionValueID);
  }
  // No row written here points at an option, a linkage or an adapter, so these three tables go
  // without a key for reading ids back.
  if (auto done = database::CreateAll(tx, rows.Of<model::ScriptOption>()); !done) return done;
  for (model::DimensionLinkage& row : rows.Of<model::DimensionLinkage>()) {
    row.PackageID = packageID;
    row.FromDimensionValueID = storedID(rows.Of<model::DimensionValue>(), row.FromDimensionValueID);
    row.ToDimensionValueID = storedID(rows.Of<model::DimensionValue>(), row.ToDimensionValueID);
  }
  if (auto done = database::CreateAll(tx, rows.Of<model::DimensionLinkage>()); !done) return done;
  for (model::PackageAdapter& row : rows.Of<model::PackageAdapter>()) {
    row.PackageID = packageID;
    row.TargetDimensionValueID = storedID(rows.Of<model::DimensionValue>(), row.TargetDimensionValueID);
  }
  if (auto done = database::CreateAll(tx, rows.Of<model::PackageAdapter>()); !done) return done;

  auth::Principal principal;
  principal.UserID = ctx.userID;
  principal.TenantID = tenantID;
  return audit::RecordTx(tx, principal, kPackageAuditAction, kPackageAuditResource, packageID,
                         PackageAuditPayload(ctx.scenarioID));
}

}  // namespace

errors::Result<> SavePackage(database::Session& db, uint64_t tenantID, uint64_t userID,
                             uint64_t scenarioID, const PackageInput& input) {
  if (auto valid = ValidatePackageInput(input); !valid) return valid;

  auto old = FindPackage(db, tenantID, scenarioID);
  if (!old) return old.error();
  // *old is itself an optional and may be empty; that is how writePackage tells an insert from an
  // update.
  saveContext ctx{tenantID, userID, scenarioID, input, std::move(*old)};
  return database::Transaction(db, [&](database::Tx& tx) { return writePackage(tx, ctx); });
}

errors::Result<std::optional<model::ScriptPackage>> FindPackage(database::Session& db,
                                                                uint64_t tenantID,
                                                                uint64_t scenarioID,
                                                                std::source_location where) {
  auto found = database::First<model::ScriptPackage>(
      db, database::SQL(kPackageOfScenario, where), scenarioID, tenantID);
  if (found) return std::optional<model::ScriptPackage>(std::move(*found));
  // Not found is an ordinary answer here and becomes an empty optional; other errors go to the
  // caller.
  if (found.error().IsNotFound()) return std::optional<model::ScriptPackage>{};
  return found.error();
}

nlohmann::json PackageAuditPayload(uint64_t scenarioID) {
  return {{"scenario_id", scenarioID == 0 ? nlohmann::json(nullptr) : nlohmann::json(scenarioID)}};
}

std::string ProductsText(const ScriptInput& script) { return productsText(script); }

}  // namespace scriptkit
