/*
 * Turns the package records into nlohmann JSON trees, from a whole package down to single products
 * and options. Each public to_json overload forwards to the encode template for its record, and
 * encode fills the object member by member. Where a member is a list of records, assigning the
 * vector makes nlohmann call to_json for each element with the same JSON type, so control
 * re-enters the overloads at the bottom and the whole tree keeps one flavour. No state is shared
 * between calls.
 */
#include "internal/scriptkit/input.h"

#include <nlohmann/json.hpp>

namespace scriptkit {
namespace {

// One body per record serves both JSON flavours; the member order written
// here is the order ordered_json keeps.
template <class J>
void encode(J& j, const ProductInput& v) {
  // Replaces whatever j held before with an empty object, so no earlier members survive and the
  // key lookups below cannot meet an array or a scalar, on which they would throw. The other
  // encoders start the same way.
  j = J::object();
  j["sku_code"] = v.SKUCode;
  j["product_name"] = v.ProductName;
}

template <class J>
void encode(J& j, const OptionInput& v) {
  j = J::object();
  j["option_key"] = v.OptionKey;
  j["label"] = v.Label;
  j["target_dimension_value_key"] = v.TargetDimensionValueKey;
  j["effect"] = v.Effect;
  j["effect_value"] = v.EffectValue;
  j["sort_order"] = v.SortOrder;
}

template <class J>
void encode(J& j, const ScriptInput& v) {
  j = J::object();
  j["script_key"] = v.ScriptKey;
  j["name"] = v.Name;
  j["script_type"] = v.ScriptType;
  j["content"] = v.Content;
  j["dimension_value_key"] = v.DimensionValueKey;
  j["show_threshold"] = v.ShowThreshold;
  j["confirm_threshold"] = v.ConfirmThreshold;
  j["collect_field_key"] = v.CollectFieldKey;
  j["required"] = v.Required;
  // Absent and empty product lists differ: null versus [].
  if (v.Products) {
    // An engaged optional is unwrapped first, so an empty vector becomes [] and a filled one an
    // array of product objects.
    j["products"] = *v.Products;
  } else {
    // Assigned explicitly so that the key is present even without a list; skipping it would drop
    // the member altogether.
    j["products"] = nullptr;
  }
  j["sort_order"] = v.SortOrder;
  // Each element goes through the OptionInput overload of to_json, in vector order.
  j["options"] = v.Options;
}

template <class J>
void encode(J& j, const ValueInput& v) {
  j = J::object();
  j["value_key"] = v.ValueKey;
  j["name"] = v.Name;
  j["initial_weight"] = v.InitialWeight;
  j["sort_order"] = v.SortOrder;
}

template <class J>
void encode(J& j, const DimensionInput& v) {
  j = J::object();
  j["dim_key"] = v.DimKey;
  j["name"] = v.Name;
  j["sort_order"] = v.SortOrder;
  j["values"] = v.Values;
}

template <class J>
void encode(J& j, const StageInput& v) {
  j = J::object();
  j["stage_key"] = v.StageKey;
  j["name"] = v.Name;
  j["purpose"] = v.Purpose;
  j["primary_dimension_key"] = v.PrimaryDimensionKey;
  j["sort_order"] = v.SortOrder;
  j["scripts"] = v.Scripts;
}

template <class J>
void encode(J& j, const LinkageInput& v) {
  j = J::object();
  j["from_dimension_value_key"] = v.FromDimensionValueKey;
  j["to_dimension_value_key"] = v.ToDimensionValueKey;
  j["relation_type"] = v.RelationType;
  j["contribution"] = v.Contribution;
  j["sort_order"] = v.SortOrder;
}

template <class J>
void encode(J& j, const AdapterInput& v) {
  j = J::object();
  j["source_field"] = v.SourceField;
  j["match_value"] = v.MatchValue;
  j["target_dimension_value_key"] = v.TargetDimensionValueKey;
  j["weight"] = v.Weight;
  j["sort_order"] = v.SortOrder;
}

template <class J>
void encode(J& j, const PackageInput& v) {
  // In ordered_json the members come out as name, start_stage_key, dimensions, stages, linkages,
  // adapters; in json the same calls give adapters, dimensions, linkages, name, stages,
  // start_stage_key.
  j = J::object();
  j["name"] = v.Name;
  j["start_stage_key"] = v.StartStageKey;
  j["dimensions"] = v.Dimensions;
  j["stages"] = v.Stages;
  j["linkages"] = v.Linkages;
  j["adapters"] = v.Adapters;
}

}  // namespace

void to_json(nlohmann::json& j, const ProductInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const OptionInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const ScriptInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const ValueInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const DimensionInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const StageInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const LinkageInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const AdapterInput& v) { encode(j, v); }
void to_json(nlohmann::json& j, const PackageInput& v) { encode(j, v); }

// ordered_json is a separate type from json, so every record nested in a package needs an overload
// here too.
void to_json(nlohmann::ordered_json& j, const ProductInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const OptionInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const ScriptInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const ValueInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const DimensionInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const StageInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const LinkageInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const AdapterInput& v) { encode(j, v); }
void to_json(nlohmann::ordered_json& j, const PackageInput& v) { encode(j, v); }

}  // namespace scriptkit
