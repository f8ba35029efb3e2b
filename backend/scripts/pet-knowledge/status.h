#pragma once

// What is stored now for the pet-doctor scenario of the default tenant, read
// in one read-only snapshot: the scenario, its fields and rules, the SOP as the
// chain of its node titles (and where that chain is broken), the script package's stages with their
// script counts, when the package was last replaced and by whom, and the number of rows of every
// table.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/errors/result.h"

namespace petknowledge {

// Texts read by plain statements are absent where the row holds NULL.
struct StageStatus {
  std::optional<std::string> Key;
  std::optional<std::string> Name;
  int64_t Scripts = 0;
};

struct RuleStatus {
  std::string Key;
  std::string Name;
  int64_t Priority = 0;
  std::string Status;
};

struct TableCount {
  std::string Table;
  std::optional<int64_t> Rows;  // absent when the table does not exist
};

struct Status {
  // Why there is no scenario to show: the owner lookup's error, or "no
  // scenario" when the owner exists but nothing was seeded for it yet.
  std::optional<std::string> Missing;

  uint64_t TenantID = 0;
  uint64_t ScenarioID = 0;
  std::string ScenarioName;
  std::string ScenarioStatus;
  std::vector<std::pair<std::string, std::string>> Fields;  // key, name, in order
  std::vector<RuleStatus> Rules;                            // by id

  uint64_t SOPID = 0;  // 0 when there is no SOP
  std::string SOPName;
  std::string SOPStatus;
  // Node titles from the start node along the stored edges, each time the
  // edge of lowest priority to a node not yet shown; then the other nodes
  // reachable from the start node, in position order.
  std::vector<std::string> Chain;
  // Where the stored graph is broken: the titles of the nodes the start
  // node does not reach (all of them when the start node is missing), in
  // position order, and the seeded edges ("source -> target") not stored.
  std::vector<std::string> Unreachable;
  std::vector<std::string> MissingEdges;
  bool Broken() const { return !Unreachable.empty() || !MissingEdges.empty(); }

  uint64_t PackageID = 0;  // 0 when there is no package
  std::string PackageName;
  std::string PackageStatus;
  std::vector<StageStatus> Stages;        // by sort order
  std::optional<std::string> ReplacedAt;  // time of the latest replacement's audit row
  std::string ReplacedBy;                 // that row's user: username, or "user <id>"

  std::vector<TableCount> Tables;  // every table of the schema, in schema order
  std::optional<int64_t> PendingOutbox;

  // What could not be read because a stored row holds what its column
  // should not (NULL, a value of another kind), as "<what>: <error>"; the
  // rest is shown all the same. When the owner or the scenario is among
  // them, Missing is empty and ScenarioID 0.
  std::vector<std::string> Unreadable;
};

// ReadStatus reads the status in one read-only snapshot of db. A missing
// default tenant, administrator or scenario is not an error: Missing says
// what is missing and the row counts are still read; neither is a row that
// cannot be decoded (Unreadable). Errors: the snapshot's and the
// statements' database errors.
errors::Result<Status> ReadStatus(database::DB& db);

// The text form for a terminal: every stored text with its non-printable
// characters escaped (an escape sequence in a title shows as \x1b), NULL
// as NULL.
std::string RenderStatusText(const Status& status);
nlohmann::ordered_json RenderStatusJSON(const Status& status);

}  // namespace petknowledge
