#pragma once

// Package audit records audited changes. Every change a writer makes to a
// tenant's data may be recorded as one audit_logs row; the changes that the
// external multi-table service mirrors are also queued as one pending
// multitable_outbox row. Both rows are written in the writer's own
// transaction, so they commit or roll back together with the change itself
// (a transactional outbox): an outbox row exists exactly when its change
// was committed.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/auth/principal.h"
#include "internal/database/database.h"
#include "internal/errors/result.h"

namespace audit {

// RecordTx records that principal did action on the record resource/
// resourceID, with payload as the details. It serialises payload once
// (compact, keys sorted), inserts the audit_logs row (tenant and user from
// principal) and, when the (resource, action) pair is one the multi-table
// service mirrors, a multitable_outbox row carrying the same payload text,
// the audit row's id, the dedupe key "audit:<audit row id>", status
// "pending", 0 attempts, an empty last error and available_at taken after
// the audit insert. Only principal.UserID and principal.TenantID are read.
//
// tx is the caller's open transaction (or any session); RecordTx never
// begins, commits or rolls back.
//
// Errors: the serialiser's message when payload cannot be written as JSON
// (a text that is not UTF-8), before anything is inserted; otherwise the
// database error of either insert, unchanged. When the outbox insert fails
// the audit row stays in the caller's transaction, which the caller rolls
// back.
// The status of an outbox row RecordTx queues.
inline constexpr std::string_view kOutboxPending = "pending";

// Whether RecordTx queues a multitable_outbox row for a change of
// resource by action (the multi-table service mirrors it).
bool Queued(std::string_view resource, std::string_view action);

errors::Result<> RecordTx(database::Session& tx, const auth::Principal& principal,
                          std::string_view action, std::string_view resource, uint64_t resourceID,
                          const nlohmann::json& payload);

}  // namespace audit
