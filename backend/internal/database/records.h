#pragma once

// The definitions of the record-level templates of database.h, and the
// statement builders they share. Included by database.h only; read
// database.h for what they do.

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/model/table.h"

namespace database {
namespace internal {

// How the package reaches what a Session keeps to itself.
struct Access {
  static errors::Result<ExecResult> exec(Session& s, const SQL& sql, std::vector<Arg> args) {
    return s.exec(sql, std::move(args));
  }
  static errors::Result<Rows> query(Session& s, const SQL& sql, std::vector<Arg> args) {
    return s.query(sql, std::move(args));
  }
  static State& state(Session& s);
};

// Which rows a SELECT returns.
enum class Select { kAll, kFirst };
// Whether an INSERT writes the primary key.
enum class ID { kAssigned, kGiven };

// Statement texts built from a table description.
std::string selectSQL(const model::Schema& table, std::string_view condition, Select select);
std::string insertSQL(const model::Schema& table, ID id);
std::string updateSQL(const model::Schema& table, const std::vector<std::string_view>& columns);
std::string deleteSQL(const model::Schema& table, std::string_view condition);
errors::Error emptyConditionError();
errors::Error unknownColumnError(const model::Schema& table, std::string_view column);
errors::Error unknownJSONColumnError(const model::Schema& table, std::string_view column);

// The text given for c, when texts names it.
template <class R>
const std::string* jsonTextFor(const model::Column<R>& c, const JSONTexts& texts) {
  for (const auto& [name, text] : texts)
    if (c.Name() == name) return &text;
  return nullptr;
}

// Every name of texts must be a json column of the table and, when written
// is given, one of the columns written.
template <class R>
errors::Result<> checkJSONTexts(const model::Table<R>& table, const JSONTexts& texts,
                                const std::vector<std::string_view>* written) {
  for (const auto& entry : texts) {
    const auto* c = table.Find(entry.first);
    bool ok = c != nullptr && c->def().IsJSON();
    if (ok && written != nullptr) {
      ok = false;
      for (std::string_view w : *written) ok = ok || w == c->Name();
    }
    if (!ok) return unknownJSONColumnError(table.schema(), entry.first);
  }
  return {};
}

// The argument for c: the given text for a json column, or the member.
template <class R>
Arg argFor(const model::Column<R>& c, const R& record, const JSONTexts& texts) {
  if (const std::string* text = jsonTextFor(c, texts)) return ToArg(*text);
  return ToArg(c.Get(record));
}

// Decodes each row of rows into a record by column name; columns the table
// does not know are skipped.
template <class R>
errors::Result<std::vector<R>> decode(const Rows& rows) {
  const auto& table = model::TableOf<R>();
  std::vector<const model::Column<R>*> cols;
  for (const auto& name : rows.Columns) cols.push_back(table.Find(name));
  std::vector<R> out;
  out.reserve(rows.Values.size());
  for (const auto& row : rows.Values) {
    R r{};
    for (size_t i = 0; i < cols.size() && i < row.size(); ++i) {
      if (cols[i] == nullptr) continue;
      auto done = cols[i]->Set(r, row[i]);
      if (!done) return done.error();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Runs a SELECT of R's table and decodes its rows.
template <class R>
errors::Result<std::vector<R>> selectRecords(Session& session, const SQL& condition,
                                             std::vector<Arg> args, Select which) {
  std::string sql = selectSQL(model::TableOf<R>().schema(), condition.text(), which);
  auto rows = Access::query(session, SQL(sql, condition.where()), std::move(args));
  if (!rows) return rows.error();
  return decode<R>(*rows);
}

inline errors::Result<> done(const errors::Result<ExecResult>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace internal

template <class R, class... A>
errors::Result<R> First(Session& session, SQL condition, const A&... args) {
  auto records =
      internal::selectRecords<R>(session, condition, {ToArg(args)...}, internal::Select::kFirst);
  if (!records) return records.error();
  if (records->empty()) return errors::Error::NotFound();
  return std::move(records->front());
}

template <class R, class... A>
errors::Result<std::vector<R>> Find(Session& session, SQL condition, const A&... args) {
  return internal::selectRecords<R>(session, condition, {ToArg(args)...}, internal::Select::kAll);
}

template <class R, class... A>
errors::Result<std::vector<R>> FindBySQL(Session& session, SQL sql, const A&... args) {
  auto rows = internal::Access::query(session, sql, {ToArg(args)...});
  if (!rows) return rows.error();
  return internal::decode<R>(*rows);
}

template <class R, class... A>
errors::Result<R> FirstBySQL(Session& session, SQL sql, const A&... args) {
  auto records = FindBySQL<R>(session, sql, args...);
  if (!records) return records.error();
  if (records->empty()) return errors::Error::NotFound();
  return std::move(records->front());
}

template <class R>
errors::Result<> Create(Session& session, R& record, const JSONTexts& texts,
                        std::source_location where) {
  const auto& table = model::TableOf<R>();
  if (auto checked = internal::checkJSONTexts(table, texts, nullptr); !checked) return checked;
  auto now = Now();
  if (!table.CreatedAtOf(record)) table.CreatedAtOf(record) = now;
  if (!table.UpdatedAtOf(record)) table.UpdatedAtOf(record) = now;
  const auto id = table.IDOf(record) != 0 ? internal::ID::kGiven : internal::ID::kAssigned;
  std::vector<Arg> args;
  for (const auto& c : table.Columns()) {
    if (c.def().IsPrimaryKey() && id == internal::ID::kAssigned) continue;
    args.push_back(internal::argFor(c, record, texts));
  }
  std::string sql = internal::insertSQL(table.schema(), id);
  auto inserted = internal::Access::exec(session, SQL(sql, where), std::move(args));
  if (!inserted) return inserted.error();
  if (id == internal::ID::kAssigned) table.IDOf(record) = inserted->LastInsertID;
  return {};
}

template <class R>
errors::Result<> Save(Session& session, R& record, std::source_location where) {
  const auto& table = model::TableOf<R>();
  if (table.IDOf(record) == 0) return Create(session, record, {}, where);
  table.UpdatedAtOf(record) = Now();
  std::vector<std::string_view> names;
  std::vector<Arg> args;
  for (const auto& c : table.Columns()) {
    if (c.def().IsPrimaryKey()) continue;
    names.push_back(c.Name());
    args.push_back(ToArg(c.Get(record)));
  }
  args.push_back(ToArg(table.IDOf(record)));
  std::string sql = internal::updateSQL(table.schema(), names);
  return internal::done(internal::Access::exec(session, SQL(sql, where), std::move(args)));
}

template <class R>
errors::Result<> UpdateColumns(Session& session, R& record,
                               const std::vector<std::string_view>& columns, const JSONTexts& texts,
                               std::source_location where) {
  const auto& table = model::TableOf<R>();
  std::vector<std::string_view> names;
  std::vector<const model::Column<R>*> written;
  for (std::string_view name : columns) {
    const auto* c = table.Find(name);
    if (c == nullptr) return internal::unknownColumnError(table.schema(), name);
    if (c->def().IsPrimaryKey() || name == "updated_at") continue;
    names.push_back(c->Name());
    written.push_back(c);
  }
  if (auto checked = internal::checkJSONTexts(table, texts, &names); !checked) return checked;
  table.UpdatedAtOf(record) = Now();
  std::vector<Arg> args;
  for (const auto* c : written) args.push_back(internal::argFor(*c, record, texts));
  names.push_back("updated_at");
  args.push_back(ToArg(table.UpdatedAtOf(record)));
  args.push_back(ToArg(table.IDOf(record)));
  std::string sql = internal::updateSQL(table.schema(), names);
  return internal::done(internal::Access::exec(session, SQL(sql, where), std::move(args)));
}

template <class R, class... A>
errors::Result<ExecResult> Delete(Session& session, SQL condition, const A&... args) {
  if (condition.text().find_first_not_of(" \t\n") == std::string_view::npos)
    return internal::emptyConditionError();
  std::string sql = internal::deleteSQL(model::TableOf<R>().schema(), condition.text());
  return internal::Access::exec(session, SQL(sql, condition.where()), {ToArg(args)...});
}

}  // namespace database
