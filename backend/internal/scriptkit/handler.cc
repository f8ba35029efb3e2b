#include "internal/scriptkit/handler.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "internal/audit/audit.h"
#include "internal/auth/principal.h"
#include "internal/model/package.h"
#include "internal/scriptkit/validator.h"

namespace scriptkit {
namespace {

using IDs = std::unordered_map<std::string, uint64_t>;

// A key that validation guaranteed; an empty key means no reference.
std::optional<uint64_t> optionalID(const IDs& ids, const std::string& key) {
  if (key.empty()) return std::nullopt;
  return ids.at(key);
}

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

errors::Result<> writePackage(database::Tx& tx, const saveContext& ctx) {
  const PackageInput& in = ctx.input;
  const uint64_t tenantID = ctx.tenantID;

  model::ScriptPackage pkg;
  if (ctx.old) {
    if (auto done = clearChildren(tx, tenantID, ctx.old->ID); !done) return done;
    pkg.ID = ctx.old->ID;
    pkg.CreatedAt = ctx.old->CreatedAt;
  }
  pkg.TenantID = tenantID;
  pkg.ScenarioID = ctx.scenarioID;
  pkg.Name = in.Name;
  pkg.Status = "active";
  pkg.StartStageKey = in.StartStageKey;
  pkg.CreatedBy = ctx.userID;
  auto written = ctx.old ? database::Save(tx, pkg) : database::Create(tx, pkg);
  if (!written) return written;
  const uint64_t packageID = pkg.ID;

  IDs dimensionIDs;
  for (const DimensionInput& d : in.Dimensions) {
    model::PackageDimension row;
    row.TenantID = tenantID;
    row.PackageID = packageID;
    row.DimKey = d.DimKey;
    row.Name = d.Name;
    row.SortOrder = d.SortOrder;
    if (auto done = database::Create(tx, row); !done) return done;
    dimensionIDs[d.DimKey] = row.ID;
  }

  IDs valueIDs;
  for (const DimensionInput& d : in.Dimensions) {
    for (const ValueInput& v : d.Values) {
      model::DimensionValue row;
      row.TenantID = tenantID;
      row.PackageID = packageID;
      row.DimensionID = dimensionIDs.at(d.DimKey);
      row.ValueKey = v.ValueKey;
      row.Name = v.Name;
      row.InitialWeight = v.InitialWeight;
      row.SortOrder = v.SortOrder;
      if (auto done = database::Create(tx, row); !done) return done;
      valueIDs[v.ValueKey] = row.ID;
    }
  }

  for (const StageInput& s : in.Stages) {
    model::PackageStage stage;
    stage.TenantID = tenantID;
    stage.PackageID = packageID;
    stage.StageKey = s.StageKey;
    stage.Name = s.Name;
    stage.Purpose = s.Purpose;
    stage.PrimaryDimensionID = dimensionIDs.at(s.PrimaryDimensionKey);
    stage.SortOrder = s.SortOrder;
    if (auto done = database::Create(tx, stage); !done) return done;

    for (const ScriptInput& sc : s.Scripts) {
      model::StageScript script;
      script.TenantID = tenantID;
      script.PackageID = packageID;
      script.StageID = stage.ID;
      script.ScriptKey = sc.ScriptKey;
      script.Name = sc.Name;
      script.ScriptType = sc.ScriptType;
      script.Content = sc.Content;
      script.DimensionValueID = optionalID(valueIDs, sc.DimensionValueKey);
      script.ShowThreshold = sc.ShowThreshold;
      script.ConfirmThreshold = sc.ConfirmThreshold;
      script.CollectFieldKey = sc.CollectFieldKey;
      script.Required = sc.Required;
      script.SortOrder = sc.SortOrder;
      if (auto done = database::Create(tx, script, {{"products", productsText(sc)}}); !done)
        return done;

      for (const OptionInput& o : sc.Options) {
        model::ScriptOption option;
        option.TenantID = tenantID;
        option.PackageID = packageID;
        option.ScriptID = script.ID;
        option.OptionKey = o.OptionKey;
        option.Label = o.Label;
        option.TargetDimensionValueID = optionalID(valueIDs, o.TargetDimensionValueKey);
        option.Effect = o.Effect;
        option.EffectValue = o.EffectValue;
        option.SortOrder = o.SortOrder;
        if (auto done = database::Create(tx, option); !done) return done;
      }
    }
  }

  for (const LinkageInput& l : in.Linkages) {
    model::DimensionLinkage row;
    row.TenantID = tenantID;
    row.PackageID = packageID;
    row.FromDimensionValueID = valueIDs.at(l.FromDimensionValueKey);
    row.ToDimensionValueID = valueIDs.at(l.ToDimensionValueKey);
    row.RelationType = l.RelationType;
    row.Contribution = l.Contribution;
    row.Condition = nlohmann::json::object();
    row.SortOrder = l.SortOrder;
    if (auto done = database::Create(tx, row); !done) return done;
  }

  for (const AdapterInput& a : in.Adapters) {
    model::PackageAdapter row;
    row.TenantID = tenantID;
    row.PackageID = packageID;
    row.SourceField = a.SourceField;
    row.MatchValue = a.MatchValue;
    row.TargetDimensionValueID = valueIDs.at(a.TargetDimensionValueKey);
    row.Weight = a.Weight;
    row.SortOrder = a.SortOrder;
    if (auto done = database::Create(tx, row); !done) return done;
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
