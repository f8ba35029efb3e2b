/*
 * Flattens a nested package input into per-table row lists whose references are row numbers
 * instead of keys. Dimensions and values are numbered first, because stages, scripts, options,
 * linkages and adapters look those numbers up by key. Stages, scripts and options are then walked
 * as one nested loop, each child taking its parent's number directly. The two key maps live only
 * for the one call, and the result depends only on the arguments.
 */
#include "internal/scriptkit/package_rows.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/scriptkit/handler.h"

namespace scriptkit {
namespace {

// Row numbers by key, within one table.
class numbers {
 public:
  // Gives the next number, starting at 1, and remembers it for the key. Keys must be distinct:
  // emplace keeps the first entry for a repeated key and the map does not grow, so the following
  // key would get a number already handed out.
  uint64_t add(const std::string& key) {
    const uint64_t n = byKey_.size() + 1;
    byKey_.emplace(key, n);
    return n;
  }
  // A key validation guaranteed.
  uint64_t of(const std::string& key) const { return byKey_.at(key); }
  // An empty key means no reference.
  std::optional<uint64_t> optional(const std::string& key) const {
    if (key.empty()) return std::nullopt;
    // A key that is not empty must be known, since at() throws std::out_of_range otherwise.
    return of(key);
  }

 private:
  std::unordered_map<std::string, uint64_t> byKey_;
};

}  // namespace

PackageRows DescribePackageRows(const PackageInput& in, uint64_t tenantID, uint64_t userID,
                                uint64_t scenarioID, uint64_t packageID) {
  PackageRows out;
  // Only the child rows receive packageID; the package row itself is left without it.
  model::ScriptPackage& pkg = out.Package;
  pkg.TenantID = tenantID;
  pkg.ScenarioID = scenarioID;
  pkg.Name = in.Name;
  pkg.Status = "active";
  pkg.StartStageKey = in.StartStageKey;
  pkg.CreatedBy = userID;

  // Separate maps, because each table counts from 1 on its own and a dimension key may equal a
  // value key without a clash.
  numbers dimensions, values;
  for (const DimensionInput& d : in.Dimensions) {
    model::PackageDimension& row = out.Of<model::PackageDimension>().emplace_back();
    row.ID = dimensions.add(d.DimKey);
    row.TenantID = tenantID;
    row.PackageID = packageID;
    row.DimKey = d.DimKey;
    row.Name = d.Name;
    row.SortOrder = d.SortOrder;
  }
  for (const DimensionInput& d : in.Dimensions) {
    for (const ValueInput& v : d.Values) {
      model::DimensionValue& row = out.Of<model::DimensionValue>().emplace_back();
      // Numbers run on across dimensions: if the first has 2 values, the first value of the second
      // gets 3.
      row.ID = values.add(v.ValueKey);
      row.TenantID = tenantID;
      row.PackageID = packageID;
      row.DimensionID = dimensions.of(d.DimKey);
      row.ValueKey = v.ValueKey;
      row.Name = v.Name;
      row.InitialWeight = v.InitialWeight;
      row.SortOrder = v.SortOrder;
    }
  }
  for (const StageInput& s : in.Stages) {
    model::PackageStage& stage = out.Of<model::PackageStage>().emplace_back();
    // The row is already appended, so the list's size is its number counted from 1. No key map is
    // needed, as scripts take the number from the enclosing loop.
    stage.ID = out.Of<model::PackageStage>().size();
    stage.TenantID = tenantID;
    stage.PackageID = packageID;
    stage.StageKey = s.StageKey;
    stage.Name = s.Name;
    stage.Purpose = s.Purpose;
    // Required reference: an empty key is looked up like any other rather than treated as none.
    stage.PrimaryDimensionID = dimensions.of(s.PrimaryDimensionKey);
    stage.SortOrder = s.SortOrder;
    for (const ScriptInput& sc : s.Scripts) {
      model::StageScript& script = out.Of<model::StageScript>().emplace_back();
      script.ID = out.Of<model::StageScript>().size();
      script.TenantID = tenantID;
      script.PackageID = packageID;
      // The stage reference is still valid here because the inner loops append only to other
      // tables' lists.
      script.StageID = stage.ID;
      script.ScriptKey = sc.ScriptKey;
      script.Name = sc.Name;
      script.ScriptType = sc.ScriptType;
      script.Content = sc.Content;
      script.DimensionValueID = values.optional(sc.DimensionValueKey);
      script.ShowThreshold = sc.ShowThreshold;
      script.ConfirmThreshold = sc.ConfirmThreshold;
      script.CollectFieldKey = sc.CollectFieldKey;
      script.Required = sc.Required;
      script.SortOrder = sc.SortOrder;
      // Pushed once per script row, which keeps the two lists parallel: the text for script number
      // n is at index n - 1.
      out.ScriptProducts.push_back(ProductsText(sc));
      for (const OptionInput& o : sc.Options) {
        model::ScriptOption& option = out.Of<model::ScriptOption>().emplace_back();
        // Counts over the whole package, not per script: after a script with 2 options, the next
        // script's first option is 3.
        option.ID = out.Of<model::ScriptOption>().size();
        option.TenantID = tenantID;
        option.PackageID = packageID;
        option.ScriptID = script.ID;
        option.OptionKey = o.OptionKey;
        option.Label = o.Label;
        option.TargetDimensionValueID = values.optional(o.TargetDimensionValueKey);
        option.Effect = o.Effect;
        option.EffectValue = o.EffectValue;
        option.SortOrder = o.SortOrder;
      }
    }
  }
  for (const LinkageInput& l : in.Linkages) {
    model::DimensionLinkage& row = out.Of<model::DimensionLinkage>().emplace_back();
    row.ID = out.Of<model::DimensionLinkage>().size();
    row.TenantID = tenantID;
    row.PackageID = packageID;
    // Both ends are mandatory, so an unknown key throws instead of leaving the reference out.
    row.FromDimensionValueID = values.of(l.FromDimensionValueKey);
    row.ToDimensionValueID = values.of(l.ToDimensionValueKey);
    row.RelationType = l.RelationType;
    row.Contribution = l.Contribution;
    // The input carries no condition, and a default json value would be null rather than an empty
    // object.
    row.Condition = nlohmann::json::object();
    row.SortOrder = l.SortOrder;
  }
  for (const AdapterInput& a : in.Adapters) {
    model::PackageAdapter& row = out.Of<model::PackageAdapter>().emplace_back();
    row.ID = out.Of<model::PackageAdapter>().size();
    row.TenantID = tenantID;
    row.PackageID = packageID;
    row.SourceField = a.SourceField;
    row.MatchValue = a.MatchValue;
    row.TargetDimensionValueID = values.of(a.TargetDimensionValueKey);
    row.Weight = a.Weight;
    row.SortOrder = a.SortOrder;
  }
  return out;
}

}  // namespace scriptkit
