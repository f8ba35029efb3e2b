#pragma once

// Records of scenarios and standard operating procedures (SOPs): a scenario
// with its input fields and derivation rules, an SOP graph of nodes and
// edges, and the runs through it with their events and feedback. Nodes are
// referred to by node_key, never by id.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/base.h"
#include "internal/model/table.h"

namespace model {

// Table scenarios.
struct Scenario : Base {
  uint64_t TenantID = 0;
  std::string ScenarioKey;
  std::string PublicKey;
  nlohmann::json AllowedOrigins;  // list
  std::string Name;
  std::string Industry;
  std::string RoleName;
  std::string Goal;
  std::string TriggerText;
  std::string Visibility;
  std::string Status;
  uint64_t CreatedBy = 0;
  nlohmann::json InputSchema;   // object
  nlohmann::json OutputSchema;  // object
  nlohmann::json ResultSchema;  // object
};

// One input field of a scenario. Table scenario_fields.
struct ScenarioField : Base {
  uint64_t TenantID = 0;
  uint64_t ScenarioID = 0;
  std::string FieldKey;
  std::string FieldName;
  std::string SourcePath;
  std::string FieldType;
  bool Required = false;
  nlohmann::json Options;     // list, "[]" when none
  nlohmann::json Validation;  // object, "{}" when none
  int64_t SortOrder = 0;
};

// A derivation rule of a scenario. Table scenario_rules.
struct ScenarioRule : Base {
  uint64_t TenantID = 0;
  uint64_t ScenarioID = 0;
  std::string RuleKey;
  std::string Name;
  nlohmann::json Condition;  // object
  nlohmann::json Actions;    // list
  int64_t Priority = 0;
  std::string Status;
};

// A standard operating procedure of a scenario. Table sops.
struct SOP : Base {
  uint64_t TenantID = 0;
  uint64_t ScenarioID = 0;
  std::string Name;
  std::string Description;
  std::string Status;
  uint64_t CreatedBy = 0;
  std::string StartNodeKey;
};

// Table sop_nodes.
struct SOPNode : Base {
  uint64_t TenantID = 0;
  uint64_t SOPID = 0;
  std::string NodeKey;
  std::string Type;
  std::string Title;
  std::string Content;
  nlohmann::json Config;  // object
  int64_t PositionX = 0;
  int64_t PositionY = 0;
};

// Table sop_edges.
struct SOPEdge : Base {
  uint64_t TenantID = 0;
  uint64_t SOPID = 0;
  std::string SourceNodeKey;
  std::string TargetNodeKey;
  nlohmann::json Condition;  // object
  int64_t Priority = 0;
};

// One walk through an SOP. Table sop_runs.
struct SOPRun : Base {
  uint64_t TenantID = 0;
  uint64_t SOPID = 0;
  uint64_t OperatorID = 0;
  std::string ExternalRef;
  std::string CurrentNodeKey;
  std::string Status;
  nlohmann::json Answers;      // object
  nlohmann::json Input;        // object
  nlohmann::json Derived;      // object
  nlohmann::json Outputs;      // object
  nlohmann::json ScriptState;  // object
  std::string Result;
  nlohmann::json FinalResult;  // null is stored as SQL NULL
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
};

// Event log of a run. Table sop_run_events.
struct SOPRunEvent : Base {
  uint64_t TenantID = 0;
  uint64_t RunID = 0;
  std::string NodeKey;
  std::string Action;
  nlohmann::json Payload;  // object
};

// Feedback on a run.
struct SOPFeedback : Base {
  uint64_t TenantID = 0;
  uint64_t RunID = 0;
  uint64_t UserID = 0;
  int64_t Score = 0;
  std::string Comment;

  // The table's fixed (singular) name, "sop_feedback".
  static std::string_view TableName() { return "sop_feedback"; }
};

template <>
const Table<Scenario>& TableOf<Scenario>();
template <>
const Table<ScenarioField>& TableOf<ScenarioField>();
template <>
const Table<ScenarioRule>& TableOf<ScenarioRule>();
template <>
const Table<SOP>& TableOf<SOP>();
template <>
const Table<SOPNode>& TableOf<SOPNode>();
template <>
const Table<SOPEdge>& TableOf<SOPEdge>();
template <>
const Table<SOPRun>& TableOf<SOPRun>();
template <>
const Table<SOPRunEvent>& TableOf<SOPRunEvent>();
template <>
const Table<SOPFeedback>& TableOf<SOPFeedback>();

}  // namespace model
