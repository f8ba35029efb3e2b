#pragma once

// What seeding writes, as data: the pet-doctor scenario's descriptive
// columns, its eleven input fields, its two derivation rules, its output and
// result schemas, and its SOP with six nodes and five edges. The seeding
// steps write exactly these values, and a read-only comparison of a
// database with them uses the same functions, so the two cannot disagree.
//
// Each function returns new values on every call. The *Text functions give
// the exact text written into a json column.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/scenario.h"

namespace seeding {

// The scenario "宠物医生问诊问药" and its descriptive columns.
struct scenarioContent {
  std::string Name;
  std::string Industry;
  std::string RoleName;
  std::string Goal;
  std::string TriggerText;
  std::string Visibility;
  std::string Status;

  // Sets the six descriptive columns every run refreshes (industry through
  // status); the name, creator and keys are left as they are.
  void applyTo(model::Scenario& scenario) const;
};
scenarioContent petScenario();

// One input field of the scenario; its position in petFieldDefinitions()
// is its sort_order.
struct fieldDefinition {
  std::string Key;
  std::string Name;
  std::string SourcePath;  // may be empty
  std::string Type;
  bool Required = false;
  std::optional<std::vector<std::string>> Options;  // the allowed choices
  nlohmann::json Validation;                        // null, or an object of number limits
};
std::vector<fieldDefinition> petFieldDefinitions();
// The options column: "[]" when absent, else the choices in order.
std::string fieldOptionsText(const fieldDefinition& field);
// The validation column: "{}" when absent, else the limits, keys sorted.
std::string fieldValidationText(const fieldDefinition& field);

// The input schema document of the scenario's stored fields, in the order
// given (the caller orders them by sort_order, then id): {"fields": [{"key",
// "name", "type", "source_path", "required", "options", "validation"}...]}.
nlohmann::json inputSchemaDocument(const std::vector<model::ScenarioField>& fields);

// One derivation rule. Condition and actions keep the key order written
// here.
struct ruleDefinition {
  std::string Key;
  std::string Name;
  int64_t Priority = 0;
  std::string Status;
  nlohmann::ordered_json Condition;  // object
  nlohmann::ordered_json Actions;    // array of one object
};
std::vector<ruleDefinition> petRules();
std::string ruleConditionText(const ruleDefinition& rule);
std::string ruleActionsText(const ruleDefinition& rule);

// The output and result schema documents of the scenario.
nlohmann::json petOutputSchema();
nlohmann::json petResultSchema();

// The SOP "宠物问诊问药标准 SOP" of the scenario.
struct sopContent {
  std::string Name;
  std::string Description;
  std::string Status;
  std::string StartNodeKey;

  // Sets the columns every run refreshes: description, status and start
  // node; the name and creator are left as they are.
  void applyTo(model::SOP& sop) const;
};
sopContent petSOP();

// One node of the SOP; its position p in petNodes() places it at
// (0, 120 × p).
struct nodeDefinition {
  std::string Key;
  std::string Type;
  std::string Title;
  std::string Content;
  nlohmann::json Config;  // object
};
std::vector<nodeDefinition> petNodes();
inline constexpr int64_t kNodeSpacingY = 120;

// One edge of the SOP.
struct edgeDefinition {
  std::string Source;
  std::string Target;
  nlohmann::json Condition;  // object
  int64_t Priority = 0;
};
std::vector<edgeDefinition> petEdges();

// The payload of the audit row written for the SOP seeding.
nlohmann::json sopSeedAuditPayload();

}  // namespace seeding
