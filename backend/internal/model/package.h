#pragma once

// Records of script packages: one package per scenario with its weighted
// dimensions and values, entry adapters, linkages between values, stages,
// scripts and answer options; and per run, the weight of each value and the
// operator's feedback on scripts. Inside a package rows refer to each other
// by id; the package names its first stage by key.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/model/base.h"
#include "internal/model/table.h"

namespace model {

// At most one per scenario. Table script_packages.
struct ScriptPackage : Base {
  uint64_t TenantID = 0;
  uint64_t ScenarioID = 0;  // unique
  std::string Name;
  std::string Status;
  std::string StartStageKey;
  uint64_t CreatedBy = 0;
};

// A weighted dimension. Table package_dimensions.
struct PackageDimension : Base {
  uint64_t TenantID = 0;
  uint64_t PackageID = 0;
  std::string DimKey;
  std::string Name;
  int64_t SortOrder = 0;
};

// One value of a dimension. Table dimension_values.
struct DimensionValue : Base {
  uint64_t TenantID = 0;
  uint64_t PackageID = 0;
  uint64_t DimensionID = 0;
  std::string ValueKey;
  std::string Name;
  int64_t InitialWeight = 0;
  int64_t SortOrder = 0;
};

// An entry adapter rule. Table package_adapters.
struct PackageAdapter : Base {
  uint64_t TenantID = 0;
  uint64_t PackageID = 0;
  std::string SourceField;
  std::string MatchValue;
  uint64_t TargetDimensionValueID = 0;
  int64_t Weight = 0;
  int64_t SortOrder = 0;
};

// A relation from one value to another. Table dimension_linkages.
struct DimensionLinkage : Base {
  uint64_t TenantID = 0;
  uint64_t PackageID = 0;
  uint64_t FromDimensionValueID = 0;
  uint64_t ToDimensionValueID = 0;
  std::string RelationType;
  int64_t Contribution = 0;
  nlohmann::json Condition;  // object
  int64_t SortOrder = 0;
};

// A stage of the conversation. Table package_stages.
struct PackageStage : Base {
  uint64_t TenantID = 0;
  uint64_t PackageID = 0;
  std::string StageKey;
  std::string Name;
  std::string Purpose;
  uint64_t PrimaryDimensionID = 0;
  int64_t SortOrder = 0;
};

// One script of a stage. Table stage_scripts.
struct StageScript : Base {
  uint64_t TenantID = 0;
  uint64_t PackageID = 0;
  uint64_t StageID = 0;
  std::string ScriptKey;
  std::string Name;
  std::string ScriptType;
  std::string Content;
  std::optional<uint64_t> DimensionValueID;
  int64_t ShowThreshold = 0;
  int64_t ConfirmThreshold = 0;
  std::string CollectFieldKey;
  bool Required = false;
  nlohmann::json Products;  // list of {"sku_code", "product_name"}
  int64_t SortOrder = 0;
};

// An answer option of a script. Table script_options.
struct ScriptOption : Base {
  uint64_t TenantID = 0;
  uint64_t PackageID = 0;
  uint64_t ScriptID = 0;
  std::string OptionKey;
  std::string Label;
  std::optional<uint64_t> TargetDimensionValueID;
  std::string Effect;
  int64_t EffectValue = 0;
  int64_t SortOrder = 0;
};

// The weight of one value within one run. Its own UpdatedAt stands for
// Base's: the table has one updated_at column, third like everywhere.
// Table run_dimensions.
struct RunDimension : Base {
  uint64_t TenantID = 0;
  uint64_t RunID = 0;
  uint64_t PackageID = 0;
  uint64_t DimensionID = 0;
  std::string ValueKey;
  int64_t Weight = 0;
  std::optional<Time> UpdatedAt;
};

// An operator's feedback on one script during a run. Table script_feedbacks.
struct ScriptFeedback : Base {
  uint64_t TenantID = 0;
  uint64_t RunID = 0;
  uint64_t StageID = 0;
  uint64_t ScriptID = 0;
  std::string FeedbackType;
  uint64_t OperatorID = 0;
  std::string Note;
};

template <>
const Table<ScriptPackage>& TableOf<ScriptPackage>();
template <>
const Table<PackageDimension>& TableOf<PackageDimension>();
template <>
const Table<DimensionValue>& TableOf<DimensionValue>();
template <>
const Table<PackageAdapter>& TableOf<PackageAdapter>();
template <>
const Table<DimensionLinkage>& TableOf<DimensionLinkage>();
template <>
const Table<PackageStage>& TableOf<PackageStage>();
template <>
const Table<StageScript>& TableOf<StageScript>();
template <>
const Table<ScriptOption>& TableOf<ScriptOption>();
template <>
const Table<RunDimension>& TableOf<RunDimension>();
template <>
const Table<ScriptFeedback>& TableOf<ScriptFeedback>();

}  // namespace model
