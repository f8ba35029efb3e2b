#pragma once

// A PackageInput describes a whole script package for writing: its
// dimensions with their values, its stages with their scripts and answer
// options, the linkages between values and the entry adapters. Every
// cross-reference is made by key, never by database id: a stage names its
// primary dimension by DimKey, a script or an option names its dimension
// value by ValueKey, linkages and adapters name values by ValueKey and the
// package names its first stage by StageKey. The persistence layer turns the
// keys into ids when it stores the package.
//
// Texts are UTF-8, integers are signed 64-bit, and every list keeps its
// order: it is the order of validation and of writing.
//
// Each record has a JSON form (to_json below) with lower_snake keys; the
// ordered_json overloads keep the members in the order the records declare
// them, the json overloads sort them by key. ScriptInput::Products is
// written as null when the script has no product list and as [] when the
// list is empty.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace scriptkit {

// One recommended product of a script.
struct ProductInput {
  std::string SKUCode;      // "sku_code"
  std::string ProductName;  // "product_name"
};

// One answer option of a script and its effect on a dimension value.
struct OptionInput {
  std::string OptionKey;                // "option_key": unique within its script
  std::string Label;                    // "label": text shown for the option
  std::string TargetDimensionValueKey;  // "target_dimension_value_key": empty for none
  std::string Effect;                   // "effect": one of the allowed effects
  int64_t EffectValue = 0;              // "effect_value": operand of the effect
  int64_t SortOrder = 0;                // "sort_order": position within the script
};

// One script of a stage.
struct ScriptInput {
  std::string ScriptKey;          // "script_key": unique across the package
  std::string Name;               // "name"
  std::string ScriptType;         // "script_type": one of the allowed types
  std::string Content;            // "content": may hold {{ns.field}} placeholders
  std::string DimensionValueKey;  // "dimension_value_key": empty for none
  int64_t ShowThreshold = 0;      // "show_threshold"
  int64_t ConfirmThreshold = 0;   // "confirm_threshold"
  std::string CollectFieldKey;    // "collect_field_key": empty for none
  bool Required = false;          // "required"
  // "products": nullopt when the script has no product list at all, an
  // empty vector when it has one without entries.
  std::optional<std::vector<ProductInput>> Products;
  int64_t SortOrder = 0;             // "sort_order": position within the stage
  std::vector<OptionInput> Options;  // "options"
};

// One value of a dimension.
struct ValueInput {
  std::string ValueKey;       // "value_key": unique across all dimensions
  std::string Name;           // "name"
  int64_t InitialWeight = 0;  // "initial_weight": weight at the start of a run
  int64_t SortOrder = 0;      // "sort_order": position within the dimension
};

// One scoring dimension with its values.
struct DimensionInput {
  std::string DimKey;              // "dim_key"
  std::string Name;                // "name"
  int64_t SortOrder = 0;           // "sort_order": position among dimensions
  std::vector<ValueInput> Values;  // "values"
};

// One stage of a conversation with its scripts.
struct StageInput {
  std::string StageKey;              // "stage_key"
  std::string Name;                  // "name"
  std::string Purpose;               // "purpose"
  std::string PrimaryDimensionKey;   // "primary_dimension_key": a DimKey
  int64_t SortOrder = 0;             // "sort_order": position among stages
  std::vector<ScriptInput> Scripts;  // "scripts"
};

// A relation by which one dimension value contributes to another.
struct LinkageInput {
  std::string FromDimensionValueKey;  // "from_dimension_value_key"
  std::string ToDimensionValueKey;    // "to_dimension_value_key"
  std::string RelationType;           // "relation_type": one of the allowed types
  int64_t Contribution = 0;           // "contribution": strength of the relation
  int64_t SortOrder = 0;              // "sort_order": position among linkages
};

// An entry adapter: a value of a run data field that ties the run to a
// dimension value with a weight.
struct AdapterInput {
  std::string SourceField;              // "source_field": e.g. "input.input_symptom_tags"
  std::string MatchValue;               // "match_value"
  std::string TargetDimensionValueKey;  // "target_dimension_value_key"
  int64_t Weight = 0;                   // "weight"
  int64_t SortOrder = 0;                // "sort_order": position among adapters
};

// A whole script package.
struct PackageInput {
  std::string Name;                        // "name"
  std::string StartStageKey;               // "start_stage_key": a StageKey
  std::vector<DimensionInput> Dimensions;  // "dimensions"
  std::vector<StageInput> Stages;          // "stages"
  std::vector<LinkageInput> Linkages;      // "linkages"
  std::vector<AdapterInput> Adapters;      // "adapters"
};

// JSON forms, found by nlohmann's conversions through argument-dependent
// lookup: nlohmann::ordered_json j = input; Encoding never fails; dumping the
// result may throw nlohmann::json::type_error for texts that are not UTF-8.
void to_json(nlohmann::json& j, const ProductInput& v);
void to_json(nlohmann::json& j, const OptionInput& v);
void to_json(nlohmann::json& j, const ScriptInput& v);
void to_json(nlohmann::json& j, const ValueInput& v);
void to_json(nlohmann::json& j, const DimensionInput& v);
void to_json(nlohmann::json& j, const StageInput& v);
void to_json(nlohmann::json& j, const LinkageInput& v);
void to_json(nlohmann::json& j, const AdapterInput& v);
void to_json(nlohmann::json& j, const PackageInput& v);

void to_json(nlohmann::ordered_json& j, const ProductInput& v);
void to_json(nlohmann::ordered_json& j, const OptionInput& v);
void to_json(nlohmann::ordered_json& j, const ScriptInput& v);
void to_json(nlohmann::ordered_json& j, const ValueInput& v);
void to_json(nlohmann::ordered_json& j, const DimensionInput& v);
void to_json(nlohmann::ordered_json& j, const StageInput& v);
void to_json(nlohmann::ordered_json& j, const LinkageInput& v);
void to_json(nlohmann::ordered_json& j, const AdapterInput& v);
void to_json(nlohmann::ordered_json& j, const PackageInput& v);

}  // namespace scriptkit
