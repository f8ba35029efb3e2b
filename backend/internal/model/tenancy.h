#pragma once

// Records of tenancy, identity, tokens and audit. Every record but Tenant and
// User belongs to a tenant through tenant_id; rows refer to each other by
// plain id columns only, never by foreign keys.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/base.h"
#include "internal/model/table.h"

namespace model {

// A tenant; the default tenant has the slug "default". Table tenants.
struct Tenant : Base {
  std::string Name;
  std::string Slug;  // unique
  std::string Status;
};

// A login account; it belongs to tenants only through TenantMember rows.
// Table users.
struct User : Base {
  std::string Username;      // unique over all tenants
  std::string PasswordHash;  // never in the JSON form
  std::string DisplayName;
  std::string Status;
};

// A role within a tenant; code "admin" is the administrator. Table roles.
struct Role : Base {
  uint64_t TenantID = 0;
  std::string Name;
  std::string Code;
  nlohmann::json Permissions;  // list
};

// Membership of a user in a tenant, with one role. Table tenant_members.
struct TenantMember : Base {
  uint64_t TenantID = 0;
  uint64_t UserID = 0;
  uint64_t RoleID = 0;
  std::string Status;
};

// A refresh token of a login; only its hash is stored. Table refresh_tokens.
struct RefreshToken : Base {
  uint64_t TenantID = 0;
  uint64_t UserID = 0;
  std::string TokenHash;  // unique; never in the JSON form
  Time ExpiresAt{};
  std::optional<Time> RevokedAt;  // absent while the token is valid
};

// Access to one SOP run by token. Table public_run_sessions.
struct PublicRunSession : Base {
  uint64_t TenantID = 0;
  uint64_t RunID = 0;
  std::string TokenHash;  // unique; never in the JSON form
  Time ExpiresAt{};
};

// One audited change. Table audit_logs.
struct AuditLog : Base {
  uint64_t TenantID = 0;
  uint64_t UserID = 0;
  std::string Action;
  std::string Resource;
  uint64_t ResourceID = 0;
  nlohmann::json Payload;  // object
};

// An audited change queued for the external multi-table service. Its own
// fields have no JSON names: the JSON form shows them under their field
// names ("TenantID", "AuditLogID", …).
struct MultiTableOutbox : Base {
  uint64_t TenantID = 0;
  std::optional<uint64_t> AuditLogID;  // unique when present
  std::string Resource;
  uint64_t ResourceID = 0;
  std::string Action;
  nlohmann::json Payload;  // object
  std::string DedupeKey;   // unique
  std::string Status;      // "pending" at creation
  int64_t Attempts = 0;
  Time AvailableAt{};
  std::string LastError;

  // The table's fixed name, "multitable_outbox".
  static std::string_view TableName() { return "multitable_outbox"; }
};

template <>
const Table<Tenant>& TableOf<Tenant>();
template <>
const Table<User>& TableOf<User>();
template <>
const Table<Role>& TableOf<Role>();
template <>
const Table<TenantMember>& TableOf<TenantMember>();
template <>
const Table<RefreshToken>& TableOf<RefreshToken>();
template <>
const Table<PublicRunSession>& TableOf<PublicRunSession>();
template <>
const Table<AuditLog>& TableOf<AuditLog>();
template <>
const Table<MultiTableOutbox>& TableOf<MultiTableOutbox>();

}  // namespace model
