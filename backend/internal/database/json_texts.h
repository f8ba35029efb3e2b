#pragma once

// Writes of records whose json columns carry a text the caller serialised
// itself. A record's documents are nlohmann::json values, which the table
// description writes with their keys sorted; a few documents must keep the
// order their writer gave them (a rule's actions, a script's products) or
// must be byte for byte the text written elsewhere in the same transaction
// (an audit payload and its outbox copy). The caller passes those texts by
// column name and every other column is bound exactly as Create and
// UpdateColumns bind it.
//
//   database::CreateWithJSON(tx, rule, {{"actions", actionsText}});

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.h"

namespace database {

// Json column name → the exact text to bind for it.
using JSONTexts = std::vector<std::pair<std::string_view, std::string>>;

namespace internal {
template <class R>
Arg boundValue(const model::Column<R>& c, const R& record, const JSONTexts& texts) {
  for (const auto& [name, text] : texts)
    if (c.def().IsJSON() && c.Name() == name) return ToArg(text);
  return ToArg(c.Get(record));
}
}  // namespace internal

// CreateWithJSON is Create with the given texts bound for the named json
// columns instead of the members' own serialisation. Errors as Create.
template <class R>
errors::Result<> CreateWithJSON(Session& session, R& record, const JSONTexts& texts,
                                std::source_location where = std::source_location::current()) {
  const auto& table = model::TableOf<R>();
  auto now = Now();
  if (!table.CreatedAtOf(record)) table.CreatedAtOf(record) = now;
  if (!table.UpdatedAtOf(record)) table.UpdatedAtOf(record) = now;
  bool withID = table.IDOf(record) != 0;
  std::vector<Arg> args;
  for (const auto& c : table.Columns()) {
    if (c.def().IsPrimaryKey() && !withID) continue;
    args.push_back(internal::boundValue(c, record, texts));
  }
  std::string sql =
      internal::insertSQL(table.schema(), withID ? internal::ID::kGiven : internal::ID::kAssigned);
  auto done = internal::Access::exec(session, SQL(sql, where), std::move(args));
  if (!done) return done.error();
  if (!withID) table.IDOf(record) = done->LastInsertID;
  return {};
}

// UpdateColumnsWithJSON is UpdateColumns with the given texts bound for the
// named json columns. Errors as UpdateColumns.
template <class R>
errors::Result<> UpdateColumnsWithJSON(
    Session& session, R& record, const std::vector<std::string_view>& columns,
    const JSONTexts& texts, std::source_location where = std::source_location::current()) {
  const auto& table = model::TableOf<R>();
  table.UpdatedAtOf(record) = Now();
  std::vector<std::string_view> names;
  std::vector<Arg> args;
  for (std::string_view name : columns) {
    const auto* c = table.Find(name);
    if (c == nullptr || c->def().IsPrimaryKey() || name == "updated_at") continue;
    names.push_back(c->Name());
    args.push_back(internal::boundValue(*c, record, texts));
  }
  names.push_back("updated_at");
  args.push_back(ToArg(table.UpdatedAtOf(record)));
  args.push_back(ToArg(table.IDOf(record)));
  std::string sql = internal::updateSQL(table.schema(), names);
  auto done = internal::Access::exec(session, SQL(sql, where), std::move(args));
  if (!done) return done.error();
  return {};
}

}  // namespace database
