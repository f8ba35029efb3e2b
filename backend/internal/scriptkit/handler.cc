#include "internal/scriptkit/handler.h"

#include <array>
#include <source_location>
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
  if (!script.Products || script.Products->empty()) return "[]";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ProductInput& p : *script.Products)
    list.push_back({{"sku_code", p.SKUCode}, {"product_name", p.ProductName}});
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template <class R>
errors::Result<> deleteChildren(database::Tx& tx, uint64_t tenantID, uint64_t packageID) {
  auto done = database::Delete<R>(tx, "tenant_id = ? AND package_id = ?", tenantID, packageID);
  if (!done) return done.error();
  return {};
}

// Children go before the tables they point into.
errors::Result<> clearChildren(database::Tx& tx, uint64_t tenantID, uint64_t packageID) {
  using Step = errors::Result<> (*)(database::Tx&, uint64_t, uint64_t);
  static constexpr std::array<Step, 7> kSteps{
      deleteChildren<model::ScriptOption>,     deleteChildren<model::StageScript>,
      deleteChildren<model::DimensionLinkage>, deleteChildren<model::PackageAdapter>,
      deleteChildren<model::PackageStage>,     deleteChildren<model::DimensionValue>,
      deleteChildren<model::PackageDimension>,
  };
  for (Step step : kSteps)
    if (auto done = step(tx, tenantID, packageID); !done) return done;
  return {};
}

struct saveContext {
  uint64_t tenantID;
  uint64_t userID;
  uint64_t scenarioID;
  const PackageInput& input;
  std::optional<model::ScriptPackage> old;
};

// Stored ids by row number (PackageRows numbers rows from 1).
using storedIDs = std::vector<uint64_t>;

std::optional<uint64_t> storedID(const storedIDs& ids, std::optional<uint64_t> number) {
  if (!number) return std::nullopt;
  return ids[*number - 1];
}

// Inserts row, its references already turned into stored ids, and notes
// the id it was given; a failed statement is logged at the caller's line.
template <class R>
errors::Result<> create(database::Tx& tx, R row, storedIDs* ids, const database::JSONTexts& texts = {},
                        std::source_location where = std::source_location::current()) {
  row.ID = 0;
  if (auto done = database::Create(tx, row, texts, where); !done) return done;
  if (ids) ids->push_back(row.ID);
  return {};
}

errors::Result<> writePackage(database::Tx& tx, const saveContext& ctx) {
  const uint64_t tenantID = ctx.tenantID;
  const uint64_t oldID = ctx.old ? ctx.old->ID : 0;
  PackageRows rows =
      DescribePackageRows(ctx.input, tenantID, ctx.userID, ctx.scenarioID, oldID);

  model::ScriptPackage& pkg = rows.Package;
  if (ctx.old) {
    if (auto done = clearChildren(tx, tenantID, oldID); !done) return done;
    pkg.ID = oldID;
    pkg.CreatedAt = ctx.old->CreatedAt;
  }
  auto written = ctx.old ? database::Save(tx, pkg) : database::Create(tx, pkg);
  if (!written) return written;
  const uint64_t packageID = pkg.ID;

  // One statement a row, in input order: a stage, then its scripts, each
  // followed by its options.
  storedIDs dimensionIDs, valueIDs, stageIDs, scriptIDs;
  for (model::PackageDimension row : rows.Dimensions) {
    row.PackageID = packageID;
    if (auto done = create(tx, std::move(row), &dimensionIDs); !done) return done;
  }
  for (model::DimensionValue row : rows.Values) {
    row.PackageID = packageID;
    row.DimensionID = dimensionIDs[row.DimensionID - 1];
    if (auto done = create(tx, std::move(row), &valueIDs); !done) return done;
  }
  size_t script = 0, option = 0;
  for (model::PackageStage stage : rows.Stages) {
    const uint64_t number = stage.ID;
    stage.PackageID = packageID;
    stage.PrimaryDimensionID = dimensionIDs[stage.PrimaryDimensionID - 1];
    if (auto done = create(tx, std::move(stage), &stageIDs); !done) return done;
    for (; script < rows.Scripts.size() && rows.Scripts[script].StageID == number; ++script) {
      model::StageScript scriptRow = rows.Scripts[script];
      const uint64_t scriptNumber = scriptRow.ID;
      scriptRow.PackageID = packageID;
      scriptRow.StageID = stageIDs.back();
      scriptRow.DimensionValueID = storedID(valueIDs, scriptRow.DimensionValueID);
      if (auto done = create(tx, std::move(scriptRow), &scriptIDs,
                             {{"products", rows.ScriptProducts[script]}});
          !done)
        return done;
      for (; option < rows.Options.size() && rows.Options[option].ScriptID == scriptNumber;
           ++option) {
        model::ScriptOption optionRow = rows.Options[option];
        optionRow.PackageID = packageID;
        optionRow.ScriptID = scriptIDs.back();
        optionRow.TargetDimensionValueID = storedID(valueIDs, optionRow.TargetDimensionValueID);
        if (auto done = create(tx, std::move(optionRow), nullptr); !done) return done;
      }
    }
  }
  for (model::DimensionLinkage row : rows.Linkages) {
    row.PackageID = packageID;
    row.FromDimensionValueID = valueIDs[row.FromDimensionValueID - 1];
    row.ToDimensionValueID = valueIDs[row.ToDimensionValueID - 1];
    if (auto done = create(tx, std::move(row), nullptr); !done) return done;
  }
  for (model::PackageAdapter row : rows.Adapters) {
    row.PackageID = packageID;
    row.TargetDimensionValueID = valueIDs[row.TargetDimensionValueID - 1];
    if (auto done = create(tx, std::move(row), nullptr); !done) return done;
  }

  auth::Principal principal;
  principal.UserID = ctx.userID;
  principal.TenantID = tenantID;
  return audit::RecordTx(tx, principal, "replace", "script_package", packageID,
                         nlohmann::json{{"scenario_id", ctx.scenarioID}});
}

}  // namespace

errors::Result<> SavePackage(database::Session& db, uint64_t tenantID, uint64_t userID,
                             uint64_t scenarioID, const PackageInput& input) {
  if (auto valid = ValidatePackageInput(input); !valid) return valid;

  saveContext ctx{tenantID, userID, scenarioID, input, std::nullopt};
  // A failed lookup, not-found included, counts as no package: the row is
  // then inserted, and a package row the lookup could not see is refused
  // by the unique index on scenario_id.
  if (auto old = database::First<model::ScriptPackage>(db, "scenario_id = ? AND tenant_id = ?",
                                                       scenarioID, tenantID)) {
    ctx.old = std::move(*old);
  }
  return database::Transaction(db, [&](database::Tx& tx) { return writePackage(tx, ctx); });
}

std::string ProductsText(const ScriptInput& script) { return productsText(script); }

}  // namespace scriptkit
