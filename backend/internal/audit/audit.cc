/*
 * Checks a change against a fixed table of resource and action pairs and writes its rows through
 * the caller's session. RecordTx serialises the payload, inserts the audit row, and stops there
 * unless isProjected finds the pair; otherwise it builds the outbox row from the same text and the
 * new audit id. Queued answers from the same table.
 */
#include "internal/audit/audit.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "internal/audit/audit_internal.h"
#include "internal/model/tenancy.h"

namespace audit {
namespace {

// The longest rows fill all five slots, so a sixth action needs a larger array.
struct projection {
  std::string_view resource;
  std::array<std::string_view, 5> actions;  // unused slots are empty
};

// The changes the multi-table service mirrors; every other pair is audited
// only.
constexpr std::array<projection, 6> kProjected{{
    {"scenario", {"create", "update", "archive"}},
    {"scenario_field", {"create", "update", "delete"}},
    {"scenario_rule", {"create", "update", "delete", "archive", "replace"}},
    {"script_package", {"create", "update", "delete", "archive", "replace"}},
    {"sop", {"publish", "offline", "save_graph"}},
    {"sop_run", {"start", "finish", "feedback"}},
}};

}  // namespace

bool isProjected(std::string_view resource, std::string_view action) {
  // Unused slots hold empty views, so without this check an empty action would match the fourth
  // slot of "scenario".
  if (action.empty()) return false;
  for (const projection& p : kProjected) {
    if (p.resource != resource) continue;
    for (std::string_view a : p.actions)
      if (a == action) return true;
    // Each resource has a single row, so a miss here is final; a second row for it would never be
    // reached.
    return false;
  }
  return false;
}

bool Queued(std::string_view resource, std::string_view action) {
  return isProjected(resource, action);
}

errors::Result<> RecordTx(database::Session& tx, const auth::Principal& principal,
                          std::string_view action, std::string_view resource, uint64_t resourceID,
                          const nlohmann::json& payload) {
  // One text for both rows: the outbox row must carry the audit row's
  // payload byte for byte.
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Error::New(fmt::format("serialize audit payload: {}", e.what()));
  }

  model::AuditLog log;
  log.TenantID = principal.TenantID;
  log.UserID = principal.UserID;
  log.Action = std::string(action);
  log.Resource = std::string(resource);
  log.ResourceID = resourceID;
  // Must come before the outbox row, which takes log.ID from this insert; text is not moved yet
  // because the second insert needs it.
  if (auto done = database::Create(tx, log, {{"payload", text}}); !done) return done.error();

  if (!isProjected(resource, action)) return {};

  model::MultiTableOutbox out;
  out.TenantID = principal.TenantID;
  out.AuditLogID = log.ID;
  out.Resource = std::string(resource);
  out.ResourceID = resourceID;
  out.Action = std::string(action);
  out.DedupeKey = fmt::format("audit:{}", log.ID);
  out.Status = std::string(kOutboxPending);
  out.Attempts = 0;
  out.AvailableAt = database::Now();
  return database::Create(tx, out, {{"payload", std::move(text)}});
}

}  // namespace audit
