/*
 * Empties, dumps and seeds the database through a session the caller supplies. Clearing and
 * dumping both walk model::AllTables(), so a table added to that list is covered without a change
 * here. Each function stops at the first database error and returns it, leaving what it had
 * already done to the caller's session.
 */
#include "internal/testsupport/tables.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/model/table.h"
#include "internal/model/tenancy.h"

namespace testsupport {

errors::Result<> ClearTables(database::Session& db) {
  for (const model::Schema* table : model::AllTables()) {
    auto done = db.ExecRaw("DELETE FROM " + database::QuoteIdentifier(table->name));
    if (!done) return done.error();
  }
  return {};
}

errors::Result<std::string> Snapshot(database::Session& db) {
  std::string out;
  for (const model::Schema* table : model::AllTables()) {
    auto rows =
        db.Query("SELECT * FROM " + database::QuoteIdentifier(table->name) + " ORDER BY id");
    if (!rows) return rows.error();
    for (const auto& row : rows->Values) {
      // Each value is followed by a bar, the last one too: a row holding 7, admin and SQL NULL in
      // table t becomes "t: 7 | admin | NULL |".
      out += table->name + ":";
      for (const model::Value& v : row) {
        out += " ";
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, std::monostate>) {
                out += "NULL";
              } else if constexpr (std::is_same_v<T, std::string>) {
                out += x;
              } else if constexpr (std::is_same_v<T, model::Time>) {
                // The raw tick count avoids any dependence on time zone or date format.
                out += std::to_string(x.time_since_epoch().count());
              } else {
                out += fmt::format("{}", x);
              }
            },
            v);
        out += " |";
      }
      out += "\n";
    }
  }
  return out;
}

// The order matters: the role takes the tenant's ID, and the membership takes the IDs of tenant,
// user and role, so each must be read after its own Create has succeeded.
errors::Result<DefaultOwner> CreateDefaultOwner(database::Session& db) {
  model::Tenant tenant;
  tenant.Name = "默认租户";
  tenant.Slug = "default";
  tenant.Status = "active";
  if (auto done = database::Create(db, tenant); !done) return done.error();
  model::Role role;
  role.TenantID = tenant.ID;
  role.Name = "管理员";
  role.Code = "admin";
  role.Permissions = nlohmann::json::array({"*"});
  if (auto done = database::Create(db, role); !done) return done.error();
  model::User user;
  user.Username = "admin";
  user.PasswordHash = "!";  // matches no password
  user.DisplayName = "管理员";
  user.Status = "active";
  if (auto done = database::Create(db, user); !done) return done.error();
  model::TenantMember member;
  member.TenantID = tenant.ID;
  member.UserID = user.ID;
  member.RoleID = role.ID;
  member.Status = "active";
  if (auto done = database::Create(db, member); !done) return done.error();
  return DefaultOwner{tenant.ID, user.ID};
}

}  // namespace testsupport
