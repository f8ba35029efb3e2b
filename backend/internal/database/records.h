#pragma once

// The definitions of the record-level templates of database.h, and the
// statement builders they share. Included by database.h only; read
// database.h for what they do.

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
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
// "UPDATE t SET `c` = ?, … WHERE `id` = ?", and " AND `m` = ?" for each of
// matching.
std::string updateSQL(const model::Schema& table, const std::vector<std::string_view>& columns,
                      const std::vector<std::string_view>& matching = {});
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

// ---- CreateAll and FirstOfEach ----

// The session's rows per multi-row INSERT (DB::SetRowsPerStatement), at
// least 1.
size_t rowsPerStatement(Session& session);
// "INSERT INTO t (columns but id) VALUES (?, …), …" with rows rows.
std::string insertRowsSQL(const model::Schema& table, size_t rows);
// "SELECT `id`, `listed` FROM t WHERE `id` >= ? AND `e1` = ? AND … AND
// `listed` IN ?".
std::string idsByKeySQL(const model::Schema& table, const std::vector<std::string_view>& equal,
                        std::string_view listed);
// Every column, then "(`column` = ?) AS `__key<k>`" for each of keys keys,
// under "condition AND `column` IN ?", ordered by id.
std::string firstOfEachSQL(const model::Schema& table, std::string_view condition,
                           std::string_view column, size_t keys);
errors::Error readBackError(const model::Schema& table, std::string_view why);
// "UPDATE t SET `c` = CASE `id` WHEN ? THEN ? … END, …, `updated_at` = ?
// WHERE `id` IN (?, …)" for rows rows.
std::string updateRowsSQL(const model::Schema& table, const std::vector<std::string_view>& columns,
                          size_t rows);
// The most bytes a value adds to the statement text sent: its literal.
size_t literalBytes(const model::Value& v);

// The json texts of record i, when texts are given.
inline const JSONTexts& textsAt(const std::vector<JSONTexts>* texts, size_t i) {
  static const JSONTexts none;
  return texts != nullptr ? (*texts)[i] : none;
}

// Texts, when given, must come one per record.
inline errors::Result<> checkTextsCount(const std::vector<JSONTexts>* texts, size_t records,
                                        const std::string& table) {
  if (texts == nullptr || texts->size() == records) return {};
  return errors::Error::New("json texts for " + std::to_string(texts->size()) + " of " +
                            std::to_string(records) + " rows of " + table);
}

// After a multi-row statement failed: its rows again one by one (each),
// inside a savepoint, so that the error names the row at fault and the
// rows that went in do not stay. The statement's own error when the
// savepoint cannot be taken.
template <class F>
errors::Result<> retryEach(Session& session, const errors::Error& failed, F each,
                           std::source_location where) {
  bool ran = false;
  auto done = Transaction(
      session,
      [&](Tx& tx) -> errors::Result<> {
        ran = true;
        return each(tx);
      },
      where);
  if (!done) return ran ? done.error() : failed;
  return {};
}

// Records [from, to) with a statement each.
template <class R>
errors::Result<> createEach(Session& session, std::vector<R>& records, size_t from, size_t to,
                            const CreateAllOptions& options, std::source_location where) {
  const auto& table = model::TableOf<R>();
  for (size_t i = from; i < to; ++i) {
    table.IDOf(records[i]) = 0;
    auto done = Create(session, records[i], textsAt(options.Texts, i), where);
    if (!done) return options.RowError ? options.RowError(i, done.error()) : done.error();
  }
  return {};
}

// Reads back the ids of records [from, to), just inserted by one statement
// that reported firstID, by their key. The rows are looked for from
// firstID on, which the primary key finds at once; which id is whose is
// the key's to say.
template <class R>
errors::Result<> readBackIDs(Session& session, std::vector<R>& records, size_t from, size_t to,
                             uint64_t firstID, const std::vector<const model::Column<R>*>& key,
                             std::source_location where) {
  const auto& table = model::TableOf<R>();
  std::vector<std::string_view> equal;
  std::vector<Arg> args{Arg{model::Value(firstID)}};
  const model::Column<R>* listed = nullptr;
  for (const auto* c : key) {
    const model::Value first = c->Get(records[from]);
    bool same = true;
    for (size_t i = from + 1; i < to && same; ++i) same = c->Get(records[i]) == first;
    if (same) {
      equal.push_back(c->Name());
      args.push_back(Arg{first});
    } else if (listed == nullptr) {
      listed = c;
    } else {
      return readBackError(table.schema(), "more than one key column differs between rows");
    }
  }
  // With every key column equal (one row) the last one is the listed one.
  if (listed == nullptr) {
    listed = key.back();
    equal.pop_back();
    args.pop_back();
  }
  List values;
  std::map<model::Value, size_t> byKey;
  for (size_t i = from; i < to; ++i) {
    model::Value v = listed->Get(records[i]);
    if (!byKey.emplace(v, i).second)
      return readBackError(table.schema(), "two rows have the same key");
    values.values.push_back(std::move(v));
  }
  args.push_back(Arg{std::move(values)});
  const std::string sql = idsByKeySQL(table.schema(), equal, listed->Name());
  auto rows = Access::query(session, SQL(sql, where), std::move(args));
  if (!rows) return rows.error();
  // The server may list rows whose key equals one of ours only as its
  // collation compares: the exact value decides.
  size_t found = 0;
  for (const auto& row : rows->Values) {
    auto it = byKey.find(row.at(1));
    if (it == byKey.end()) continue;
    uint64_t& id = table.IDOf(records[it->second]);
    if (id != 0) return readBackError(table.schema(), "a key matches more than one row");
    id = std::get<uint64_t>(row.at(0));
    ++found;
  }
  if (found != to - from)
    return readBackError(table.schema(), std::to_string(to - from - found) + " rows not found");
  return {};
}

// The columns an update writes, by name: the id and updated_at (which the
// update sets itself) left out; an unknown name is an error.
template <class R>
errors::Result<> writtenColumns(const model::Table<R>& table,
                                const std::vector<std::string_view>& columns,
                                std::vector<std::string_view>& names,
                                std::vector<const model::Column<R>*>& written) {
  for (std::string_view name : columns) {
    const auto* c = table.Find(name);
    if (c == nullptr) return unknownColumnError(table.schema(), name);
    if (c->def().IsPrimaryKey() || name == "updated_at") continue;
    names.push_back(c->Name());
    written.push_back(c);
  }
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
errors::Result<> UpdateColumnsMatching(Session& session, R& record,
                                       const std::vector<std::string_view>& columns,
                                       const std::vector<std::string_view>& matching,
                                       const JSONTexts& texts, std::source_location where) {
  const auto& table = model::TableOf<R>();
  std::vector<std::string_view> names;
  std::vector<const model::Column<R>*> written;
  if (auto found = internal::writtenColumns(table, columns, names, written); !found) return found;
  if (auto checked = internal::checkJSONTexts(table, texts, &names); !checked) return checked;
  std::vector<const model::Column<R>*> matched;
  for (std::string_view name : matching) {
    const auto* c = table.Find(name);
    if (c == nullptr) return internal::unknownColumnError(table.schema(), name);
    matched.push_back(c);
  }
  table.UpdatedAtOf(record) = Now();
  std::vector<Arg> args;
  for (const auto* c : written) args.push_back(internal::argFor(*c, record, texts));
  names.push_back("updated_at");
  args.push_back(ToArg(table.UpdatedAtOf(record)));
  args.push_back(ToArg(table.IDOf(record)));
  for (const auto* c : matched) args.push_back(internal::argFor(*c, record, {}));
  std::string sql = internal::updateSQL(table.schema(), names, matching);
  return internal::done(internal::Access::exec(session, SQL(sql, where), std::move(args)));
}

template <class R>
errors::Result<> UpdateColumns(Session& session, R& record,
                               const std::vector<std::string_view>& columns, const JSONTexts& texts,
                               std::source_location where) {
  return UpdateColumnsMatching(session, record, columns, {}, texts, where);
}

template <class R>
errors::Result<> CreateAll(Session& session, std::vector<R>& records,
                           const CreateAllOptions& options, std::source_location where) {
  const auto& table = model::TableOf<R>();
  if (auto counted = internal::checkTextsCount(options.Texts, records.size(), table.Name());
      !counted)
    return counted;
  if (options.Texts != nullptr)
    for (const JSONTexts& texts : *options.Texts)
      if (auto checked = internal::checkJSONTexts(table, texts, nullptr); !checked) return checked;
  std::vector<const model::Column<R>*> key;
  for (std::string_view name : options.Key) {
    const auto* c = table.Find(name);
    if (c == nullptr) return internal::unknownColumnError(table.schema(), name);
    key.push_back(c);
  }
  const size_t perStatement = internal::rowsPerStatement(session);
  if (perStatement <= 1)
    return internal::createEach(session, records, 0, records.size(), options, where);

  std::vector<const model::Column<R>*> columns;
  for (const auto& c : table.Columns())
    if (!c.def().IsPrimaryKey()) columns.push_back(&c);
  const size_t limit = std::min(perStatement, kMaxPlaceholders / columns.size());
  for (size_t from = 0; from < records.size();) {
    size_t rows = std::min(limit, records.size() - from);
    const auto now = Now();
    std::vector<Arg> args;
    args.reserve(rows * columns.size());
    size_t bytes = 0, fit = 0;
    for (size_t i = from; i < from + rows; ++i) {
      R& r = records[i];
      table.IDOf(r) = 0;
      if (!table.CreatedAtOf(r)) table.CreatedAtOf(r) = now;
      if (!table.UpdatedAtOf(r)) table.UpdatedAtOf(r) = now;
      for (const auto* c : columns) {
        args.push_back(internal::argFor(*c, r, internal::textsAt(options.Texts, i)));
        bytes += internal::literalBytes(std::get<model::Value>(args.back().value));
      }
      if (bytes > kMaxStatementBytes && fit > 0) break;
      ++fit;
    }
    if (fit < rows) {
      // Cut by bytes: the largest power of two of rows that fits.
      rows = std::bit_floor(fit);
      args.resize(rows * columns.size());
    }
    const std::string sql = internal::insertRowsSQL(table.schema(), rows);
    auto inserted = internal::Access::exec(session, SQL(sql, where), std::move(args));
    if (!inserted) {
      auto each = internal::retryEach(
          session, inserted.error(),
          [&](Tx& tx) {
            return internal::createEach(tx, records, from, from + rows, options, where);
          },
          where);
      if (!each) return each;
    } else if (!key.empty()) {
      auto read = internal::readBackIDs(session, records, from, from + rows, inserted->LastInsertID,
                                        key, where);
      if (!read) return read;
    }
    from += rows;
  }
  return {};
}

template <class R>
errors::Result<> UpdateAll(Session& session, std::vector<R>& records,
                           const std::vector<std::string_view>& columns,
                           const std::vector<JSONTexts>* texts,
                           const std::function<errors::Error(size_t, errors::Error)>& rowError,
                           std::source_location where) {
  const auto& table = model::TableOf<R>();
  auto textsOf = [&](size_t i) -> const JSONTexts& { return internal::textsAt(texts, i); };
  if (auto counted = internal::checkTextsCount(texts, records.size(), table.Name()); !counted)
    return counted;
  std::vector<std::string_view> names;
  std::vector<const model::Column<R>*> written;
  if (auto found = internal::writtenColumns(table, columns, names, written); !found) return found;
  for (size_t i = 0; i < records.size(); ++i)
    if (auto checked = internal::checkJSONTexts(table, textsOf(i), &names); !checked)
      return checked;
  auto each = [&](Session& s, size_t from, size_t to) -> errors::Result<> {
    for (size_t i = from; i < to; ++i) {
      auto done = UpdateColumns(s, records[i], columns, textsOf(i), where);
      if (!done) return rowError ? rowError(i, done.error()) : done.error();
    }
    return {};
  };
  const size_t perStatement = internal::rowsPerStatement(session);
  if (perStatement <= 1 || records.size() <= 1) return each(session, 0, records.size());

  const size_t perRow = 2 * written.size() + 1;
  const size_t limit = std::min(perStatement, (kMaxPlaceholders - 1) / perRow);
  for (size_t from = 0; from < records.size();) {
    size_t rows = std::min(limit, records.size() - from);
    // Each row's values, measured as they are made.
    std::vector<Arg> values;
    values.reserve(rows * written.size());
    size_t bytes = 0, fit = 0;
    for (size_t i = from; i < from + rows; ++i) {
      for (const auto* c : written) {
        values.push_back(internal::argFor(*c, records[i], textsOf(i)));
        bytes += internal::literalBytes(std::get<model::Value>(values.back().value)) + 16;
      }
      if (bytes > kMaxStatementBytes && fit > 0) break;
      ++fit;
    }
    if (fit < rows) rows = std::bit_floor(fit);
    const auto now = Now();
    std::vector<Arg> args;
    args.reserve(2 * rows * written.size() + 2);
    for (size_t k = 0; k < written.size(); ++k) {
      for (size_t row = 0; row < rows; ++row) {
        args.push_back(ToArg(table.IDOf(records[from + row])));
        args.push_back(std::move(values[row * written.size() + k]));
      }
    }
    args.push_back(ToArg(now));
    List ids;
    for (size_t i = from; i < from + rows; ++i) ids.values.push_back(table.IDOf(records[i]));
    args.push_back(Arg{std::move(ids)});
    const std::string sql = internal::updateRowsSQL(table.schema(), names, rows);
    auto updated = internal::Access::exec(session, SQL(sql, where), std::move(args));
    if (updated) {
      for (size_t i = from; i < from + rows; ++i) table.UpdatedAtOf(records[i]) = now;
    } else {
      auto retried = internal::retryEach(
          session, updated.error(), [&](Tx& tx) { return each(tx, from, from + rows); }, where);
      if (!retried) return retried;
    }
    from += rows;
  }
  return {};
}

template <class R, class... A>
errors::Result<std::vector<std::optional<R>>> FirstOfEach(Session& session, std::string_view column,
                                                          const std::vector<std::string>& keys,
                                                          SQL condition, const A&... args) {
  const auto& table = model::TableOf<R>();
  if (table.Find(column) == nullptr) return internal::unknownColumnError(table.schema(), column);
  std::vector<std::optional<R>> out(keys.size());
  if (keys.empty()) return out;
  std::vector<Arg> bound;
  for (const std::string& key : keys) bound.push_back(ToArg(key));
  (bound.push_back(ToArg(args)), ...);
  bound.push_back(ToArg(keys));
  const std::string sql =
      internal::firstOfEachSQL(table.schema(), condition.text(), column, keys.size());
  auto rows = internal::Access::query(session, SQL(sql, condition.where()), std::move(bound));
  if (!rows) return rows.error();
  auto records = internal::decode<R>(*rows);
  if (!records) return records.error();
  const size_t first = rows->Columns.size() - keys.size();
  for (size_t r = 0; r < records->size(); ++r) {
    const auto& values = rows->Values[r];
    for (size_t k = 0; k < keys.size(); ++k) {
      // Rows come by ascending id: the first that matches a key is its row.
      if (!out[k] && values[first + k] == model::Value(int64_t{1})) out[k] = (*records)[r];
    }
  }
  return out;
}

template <class R, class... A>
errors::Result<ExecResult> Delete(Session& session, SQL condition, const A&... args) {
  if (condition.text().find_first_not_of(" \t\n") == std::string_view::npos)
    return internal::emptyConditionError();
  std::string sql = internal::deleteSQL(model::TableOf<R>().schema(), condition.text());
  return internal::Access::exec(session, SQL(sql, condition.where()), {ToArg(args)...});
}

}  // namespace database
