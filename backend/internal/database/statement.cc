// Statements on one connection: list expansion, binding, the per-connection
// cache of prepared statements, reading rows, and the text protocol for
// what cannot be prepared.

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "internal/database/database_internal.h"
#include "internal/wallclock/wallclock.h"

namespace database::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Client errors (2000–2999) leave the connection in an unknown state: lost,
// out of sync or half-read. Server errors leave it usable.
bool isClientFailure(unsigned number) { return number >= 2000 && number < 3000; }

errors::Error connError(Connection& c) {
  MYSQL* m = c.handle.get();
  unsigned number = mysql_errno(m);
  if (isClientFailure(number)) c.broken = true;
  return errors::Error::Of(errors::Kind::kDatabase, mysql_error(m), static_cast<int>(number));
}

errors::Error stmtError(Connection& c, MYSQL_STMT* s) {
  unsigned number = mysql_stmt_errno(s);
  if (isClientFailure(number)) c.broken = true;
  return errors::Error::Of(errors::Kind::kDatabase, mysql_stmt_error(s), static_cast<int>(number));
}

errors::Error countError(size_t placeholders, size_t args) {
  return errors::Error::New(fmt::format("expected {} arguments, got {}", placeholders, args));
}

// Calls visit(position) for every "?" of sql that is a placeholder: not in
// a quoted text, a quoted identifier or a comment.
template <class F>
void forEachPlaceholder(std::string_view sql, F visit) {
  size_t i = 0;
  while (i < sql.size()) {
    char ch = sql[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      char quote = ch;
      ++i;
      while (i < sql.size()) {
        if (sql[i] == '\\' && quote != '`') {
          i += 2;
          continue;
        }
        if (sql[i] == quote) {
          // A doubled quote stays inside.
          if (i + 1 < sql.size() && sql[i + 1] == quote) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
    } else if (ch == '#' || (ch == '-' && sql.substr(i, 3) == "-- ")) {
      size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (ch == '/' && sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      if (ch == '?') visit(i);
      ++i;
    }
  }
}

std::string quoteText(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    if (ch == '\\') out += '\\';
    out += ch;
  }
  out += '\'';
  return out;
}

std::string displayValue(const model::Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return quoteText(s); }
    std::string operator()(model::Time t) const {
      MYSQL_TIME m = toMySQLTime(t);
      return fmt::format("'{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}'", m.year, m.month, m.day,
                         m.hour, m.minute, m.second, m.second_part / 1000);
    }
  };
  return std::visit(Visitor{}, v);
}

// Storage for one bound parameter; MYSQL_BIND points into it.
struct ParamBuffer {
  long long integer = 0;
  signed char flag = 0;
  MYSQL_TIME time{};
  unsigned long length = 0;
};

void bindParams(const std::vector<model::Value>& values, std::vector<ParamBuffer>& buffers,
                std::vector<MYSQL_BIND>& binds) {
  buffers.assign(values.size(), ParamBuffer{});
  binds.assign(values.size(), MYSQL_BIND{});
  for (size_t i = 0; i < values.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    ParamBuffer& p = buffers[i];
    const model::Value& v = values[i];
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
      p.integer = *i64;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.integer;
    } else if (const auto* u64 = std::get_if<uint64_t>(&v)) {
      p.integer = static_cast<long long>(*u64);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.integer;
      b.is_unsigned = 1;
    } else if (const auto* flag = std::get_if<bool>(&v)) {
      p.flag = *flag ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &p.flag;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // Texts and JSON documents alike: a json column takes the text as it
      // is on both servers, while a CAST to JSON does not parse on MariaDB.
      p.length = static_cast<unsigned long>(s->size());
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = p.length;
      b.length = &p.length;
    } else {
      p.time = toMySQLTime(std::get<model::Time>(v));
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &p.time;
    }
  }
}

// Storage for one result column.
struct ColumnBuffer {
  enum class Kind { kInteger, kTime, kText } kind = Kind::kText;
  bool isUnsigned = false;
  long long integer = 0;
  MYSQL_TIME time{};
  std::vector<char> text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
};

ColumnBuffer::Kind kindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnBuffer::Kind::kInteger;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_NEWDATE:
      return ColumnBuffer::Kind::kTime;
    default:
      return ColumnBuffer::Kind::kText;
  }
}

struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// Reads every row of the current result of s into out (when given) and
// frees the result.
errors::Result<> readRows(Connection& c, MYSQL_STMT* s, MYSQL_RES* meta, Rows* out) {
  if (mysql_stmt_store_result(s) != 0) return stmtError(c, s);
  unsigned count = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<ColumnBuffer> cols(count);
  std::vector<MYSQL_BIND> binds(count, MYSQL_BIND{});
  for (unsigned i = 0; i < count; ++i) {
    ColumnBuffer& col = cols[i];
    MYSQL_BIND& b = binds[i];
    col.kind = kindOf(fields[i].type);
    col.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    switch (col.kind) {
      case ColumnBuffer::Kind::kInteger:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &col.integer;
        b.is_unsigned = col.isUnsigned ? 1 : 0;
        break;
      case ColumnBuffer::Kind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &col.time;
        break;
      case ColumnBuffer::Kind::kText:
        // max_length is the longest value of this result (the statement
        // was prepared with STMT_ATTR_UPDATE_MAX_LENGTH).
        col.text.resize(fields[i].max_length + 1);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = col.text.data();
        b.buffer_length = static_cast<unsigned long>(col.text.size());
        break;
    }
    b.length = &col.length;
    b.is_null = &col.isNull;
    b.error = &col.truncated;
    if (out != nullptr) out->Columns.emplace_back(fields[i].name, fields[i].name_length);
  }
  if (count > 0 && mysql_stmt_bind_result(s, binds.data()) != 0) {
    auto err = stmtError(c, s);
    mysql_stmt_free_result(s);
    return err;
  }
  for (;;) {
    int status = mysql_stmt_fetch(s);
    if (status == MYSQL_NO_DATA) break;
    if (status == 1) {
      auto err = stmtError(c, s);
      mysql_stmt_free_result(s);
      return err;
    }
    if (out == nullptr) continue;
    std::vector<model::Value> row;
    row.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      ColumnBuffer& col = cols[i];
      if (col.isNull) {
        row.emplace_back(std::monostate{});
        continue;
      }
      switch (col.kind) {
        case ColumnBuffer::Kind::kInteger:
          if (col.isUnsigned)
            row.emplace_back(static_cast<uint64_t>(col.integer));
          else
            row.emplace_back(static_cast<int64_t>(col.integer));
          break;
        case ColumnBuffer::Kind::kTime:
          row.emplace_back(fromMySQLTime(col.time));
          break;
        case ColumnBuffer::Kind::kText: {
          std::string value;
          if (col.length > col.text.size()) {
            // Longer than max_length promised: fetch the column again whole.
            value.resize(col.length);
            MYSQL_BIND again{};
            unsigned long length = 0;
            again.buffer_type = MYSQL_TYPE_STRING;
            again.buffer = value.data();
            again.buffer_length = col.length;
            again.length = &length;
            if (mysql_stmt_fetch_column(s, &again, i, 0) != 0) {
              auto err = stmtError(c, s);
              mysql_stmt_free_result(s);
              return err;
            }
          } else {
            value.assign(col.text.data(), col.length);
          }
          row.emplace_back(std::move(value));
          break;
        }
      }
    }
    out->Values.push_back(std::move(row));
  }
  mysql_stmt_free_result(s);
  return {};
}

}  // namespace

errors::Result<Expanded> expand(std::string_view sql, std::vector<Arg> args) {
  std::vector<size_t> marks;
  forEachPlaceholder(sql, [&](size_t at) { marks.push_back(at); });
  if (marks.size() != args.size()) return countError(marks.size(), args.size());
  Expanded out;
  size_t from = 0;
  for (size_t k = 0; k < marks.size(); ++k) {
    out.sql.append(sql.substr(from, marks[k] - from));
    from = marks[k] + 1;
    if (auto* list = std::get_if<List>(&args[k].value)) {
      if (list->values.empty()) {
        out.sql += "(NULL)";
        continue;
      }
      out.sql += '(';
      for (size_t j = 0; j < list->values.size(); ++j) {
        out.sql += j == 0 ? "?" : ", ?";
        out.values.push_back(std::move(list->values[j]));
      }
      out.sql += ')';
    } else {
      out.sql += '?';
      out.values.push_back(std::move(std::get<model::Value>(args[k].value)));
    }
  }
  out.sql.append(sql.substr(from));
  return out;
}

std::string displaySQL(std::string_view sql, const std::vector<model::Value>& values) {
  std::string out;
  size_t from = 0, k = 0;
  forEachPlaceholder(sql, [&](size_t at) {
    out.append(sql.substr(from, at - from));
    out += k < values.size() ? displayValue(values[k]) : "?";
    ++k;
    from = at + 1;
  });
  out.append(sql.substr(from));
  return out;
}

MYSQL_TIME toMySQLTime(model::Time t) {
  wallclock::Fields f = wallclock::Of(t);
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(f.year);
  m.month = static_cast<unsigned>(f.month);
  m.day = static_cast<unsigned>(f.day);
  m.hour = static_cast<unsigned>(f.hour);
  m.minute = static_cast<unsigned>(f.minute);
  m.second = static_cast<unsigned>(f.second);
  // second_part is in microseconds.
  m.second_part = static_cast<unsigned long>(f.millisecond) * 1000;
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

model::Time fromMySQLTime(const MYSQL_TIME& m) {
  wallclock::Fields f;
  f.year = static_cast<int>(m.year);
  f.month = static_cast<int>(m.month);
  f.day = static_cast<int>(m.day);
  f.hour = static_cast<int>(m.hour);
  f.minute = static_cast<int>(m.minute);
  f.second = static_cast<int>(m.second);
  f.millisecond = static_cast<int>(m.second_part / 1000);
  return wallclock::Instant(f);
}

namespace {

// Prepares sql on c, or returns the statement prepared before.
errors::Result<MYSQL_STMT*> prepared(State& st, Connection& c, const std::string& sql) {
  if (auto it = c.statements.find(sql); it != c.statements.end()) return it->second.get();
  StmtPtr s(mysql_stmt_init(c.handle.get()));
  if (!s) return connError(c);
  if (mysql_stmt_prepare(s.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return stmtError(c, s.get());
  my_bool on = 1;
  mysql_stmt_attr_set(s.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &on);
  {
    std::lock_guard lock(st.mu);
    ++st.prepares;
  }
  if (c.statements.size() >= kMaxCachedStatements) c.statements.clear();
  MYSQL_STMT* raw = s.get();
  c.statements.emplace(sql, std::move(s));
  return raw;
}

// Runs one prepared statement; rows (when given) receives its result set.
errors::Result<ExecResult> run(State& st, Connection& c, const Expanded& ex, Rows* rows) {
  auto s = prepared(st, c, ex.sql);
  if (!s) return s.error();
  MYSQL_STMT* stmt = *s;
  unsigned long placeholders = mysql_stmt_param_count(stmt);
  if (placeholders != ex.values.size()) return countError(placeholders, ex.values.size());
  std::vector<ParamBuffer> buffers;
  std::vector<MYSQL_BIND> binds;
  bindParams(ex.values, buffers, binds);
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return stmtError(c, stmt);
  if (mysql_stmt_execute(stmt) != 0) return stmtError(c, stmt);
  ExecResult result;
  ResultPtr meta(mysql_stmt_result_metadata(stmt));
  if (meta) {
    auto read = readRows(c, stmt, meta.get(), rows);
    if (!read) return read.error();
  } else {
    result.RowsAffected = mysql_stmt_affected_rows(stmt);
    result.LastInsertID = mysql_stmt_insert_id(stmt);
  }
  // A procedure call may leave further results; drain them.
  while (mysql_stmt_more_results(stmt)) {
    int next = mysql_stmt_next_result(stmt);
    if (next > 0) return stmtError(c, stmt);
    if (next < 0) break;
    ResultPtr more(mysql_stmt_result_metadata(stmt));
    if (more) {
      auto read = readRows(c, stmt, more.get(), nullptr);
      if (!read) return read.error();
    }
  }
  return result;
}

}  // namespace

std::optional<errors::Error> State::countStatement() {
  std::lock_guard lock(mu);
  ++statements;
  if (failAt == 0 || statements != failAt) return std::nullopt;
  failAt = 0;
  return errors::Error::Of(errors::Kind::kDatabase,
                           fmt::format("injected failure at statement {}", statements), failNumber);
}

std::function<testing::Answer()> State::takeHook(std::string_view sql) {
  std::lock_guard lock(mu);
  if (!hook || sql != hookSQL) return {};
  return std::exchange(hook, {});
}

namespace {

// What a hooked statement becomes once sent: with its answer lost, the
// connection is closed (broken) and the statement fails as a lost
// connection does.
void loseAnswer(Connection& c, std::string_view sql, errors::Result<ExecResult>& r) {
  c.broken = true;
  r = errors::Error::Of(errors::Kind::kDatabase,
                        fmt::format("injected loss of the answer to {}", sql), 2013);
}

}  // namespace

errors::Result<ExecResult> State::runTraced(Connection& c, const SQL& sql, std::vector<Arg> args,
                                            Rows* rows) {
  auto begin = Clock::now();
  auto ex = expand(sql.text(), std::move(args));
  if (!ex) {
    log.Trace(
        begin, [&] { return std::pair(std::string(sql.text()), int64_t{0}); }, &ex.error(),
        sql.where());
    return ex.error();
  }
  errors::Result<ExecResult> r = ExecResult{};
  auto hooked = takeHook(sql.text());
  const auto answer = hooked ? hooked() : testing::Answer::kKeep;
  if (auto injected = countStatement()) {
    r = std::move(*injected);
  } else {
    r = run(*this, c, *ex, rows);
    if (answer == testing::Answer::kLose) loseAnswer(c, sql.text(), r);
  }
  log.Trace(
      begin,
      [&] {
        // The row count is what the statement returned or, without a result
        // set, what it changed.
        int64_t count = 0;
        if (r) count = static_cast<int64_t>(rows ? rows->Values.size() : r->RowsAffected);
        return std::pair(displaySQL(ex->sql, ex->values), count);
      },
      r ? nullptr : &r.error(), sql.where());
  return r;
}

errors::Result<ExecResult> State::exec(Connection& c, const SQL& sql, std::vector<Arg> args) {
  return runTraced(c, sql, std::move(args), nullptr);
}

errors::Result<Rows> State::query(Connection& c, const SQL& sql, std::vector<Arg> args) {
  Rows rows;
  auto r = runTraced(c, sql, std::move(args), &rows);
  if (!r) return r.error();
  return rows;
}

errors::Result<ExecResult> State::execRaw(Connection& c, const SQL& sql) {
  auto hooked = takeHook(sql.text());
  const auto answer = hooked ? hooked() : testing::Answer::kKeep;
  auto begin = Clock::now();
  auto injected = countStatement();
  MYSQL* m = c.handle.get();
  auto attempt = [&]() -> errors::Result<ExecResult> {
    if (mysql_real_query(m, sql.text().data(), static_cast<unsigned long>(sql.text().size())) != 0)
      return connError(c);
    ExecResult result;
    // Every result of a batch must be read, or the connection is out of
    // sync; the first failing statement ends the batch.
    for (;;) {
      if (mysql_field_count(m) > 0) {
        ResultPtr rows(mysql_store_result(m));
        if (!rows) return connError(c);
      } else {
        result.RowsAffected += mysql_affected_rows(m);
        if (uint64_t id = mysql_insert_id(m); id != 0) result.LastInsertID = id;
      }
      int next = mysql_next_result(m);
      if (next > 0) return connError(c);
      if (next < 0) break;
    }
    return result;
  };
  auto r = injected ? errors::Result<ExecResult>(std::move(*injected)) : attempt();
  if (!injected && answer == testing::Answer::kLose) loseAnswer(c, sql.text(), r);
  log.Trace(
      begin,
      [&] {
        return std::pair(std::string(sql.text()),
                         r ? static_cast<int64_t>(r->RowsAffected) : int64_t{0});
      },
      r ? nullptr : &r.error(), sql.where());
  return r;
}

}  // namespace database::internal
