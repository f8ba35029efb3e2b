// Statements on one connection: list expansion, the statement text with
// its values written in as literals, reading rows, and batches of raw SQL.
//
// Every statement goes whole, in one round trip: a prepared statement costs
// a second one (its PREPARE) the first time each distinct text is sent on a
// connection, which for a run against a distant server is most of its
// waiting. The values become literals the connection's own escaping makes
// (mysql_real_escape_string: the connection's character set, and the
// server's no-backslash-escapes mode when it reports it), never text built
// by hand; identifiers and SQL come only from the program.

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>

#include <cassert>
#include <charconv>
#include <cstring>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "internal/database/database_internal.h"
#include "internal/database/records.h"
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

// Appends v to out as a literal of a statement: NULL, a decimal integer, 1
// or 0, a quoted text escaped by the connection, or a TIMESTAMP literal
// (typed, so that it compares and combines as a time on both servers).
// False when the connection refuses to escape.
bool appendLiteral(MYSQL* m, std::string& out, const model::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    out += "NULL";
  } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
    fmt::format_to(std::back_inserter(out), "{}", *i64);
  } else if (const auto* u64 = std::get_if<uint64_t>(&v)) {
    fmt::format_to(std::back_inserter(out), "{}", *u64);
  } else if (const auto* flag = std::get_if<bool>(&v)) {
    out += *flag ? '1' : '0';
  } else if (const auto* text = std::get_if<std::string>(&v)) {
    // Texts and JSON documents alike: a json column takes the text as it
    // is on both servers, while a CAST to JSON does not parse on MariaDB.
    // Escaping at most doubles each byte, and adds a terminating NUL.
    const size_t at = out.size() + 1;
    out.resize(at + 2 * text->size() + 1);
    out[at - 1] = '\'';
    const unsigned long n = mysql_real_escape_string(m, out.data() + at, text->data(),
                                                     static_cast<unsigned long>(text->size()));
    if (n == static_cast<unsigned long>(-1)) return false;
    out.resize(at + n);
    out += '\'';
  } else {
    const MYSQL_TIME t = toMySQLTime(std::get<model::Time>(v));
    fmt::format_to(std::back_inserter(out), "TIMESTAMP'{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}'",
                   t.year, t.month, t.day, t.hour, t.minute, t.second, t.second_part);
  }
  return true;
}

enum class ColumnKind { kInteger, kTime, kText };

ColumnKind kindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInteger;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kTime;
    default:
      return ColumnKind::kText;
  }
}

struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

errors::Error scanError(const MYSQL_FIELD& field, std::string_view text) {
  return errors::Error::New(
      fmt::format("read column {}: unexpected value {}",
                  std::string_view(field.name, field.name_length), nlohmann::json(text).dump()));
}

// The digits of text from at, at most width of them, as a number; false
// when there are none.
bool digits(std::string_view text, size_t& at, size_t width, unsigned& value) {
  const size_t from = at;
  value = 0;
  while (at < text.size() && at - from < width && text[at] >= '0' && text[at] <= '9')
    value = value * 10 + static_cast<unsigned>(text[at++] - '0');
  return at > from;
}

// A date or time as the server writes it: "YYYY-MM-DD", optionally
// followed by " HH:MM:SS" and a fraction of up to six digits.
std::optional<MYSQL_TIME> parseTime(std::string_view text) {
  MYSQL_TIME t{};
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  size_t at = 0;
  auto expect = [&](char c) { return at < text.size() && text[at++] == c; };
  if (!digits(text, at, 4, t.year) || !expect('-') || !digits(text, at, 2, t.month) ||
      !expect('-') || !digits(text, at, 2, t.day))
    return std::nullopt;
  if (at == text.size()) return t;
  if (!expect(' ') || !digits(text, at, 2, t.hour) || !expect(':') ||
      !digits(text, at, 2, t.minute) || !expect(':') || !digits(text, at, 2, t.second))
    return std::nullopt;
  if (at == text.size()) return t;
  if (!expect('.')) return std::nullopt;
  const size_t from = at;
  unsigned fraction = 0;
  if (!digits(text, at, 6, fraction) || at != text.size()) return std::nullopt;
  for (size_t n = at - from; n < 6; ++n) fraction *= 10;
  t.second_part = fraction;
  return t;
}

// One column's value of the text protocol, in the type its field says.
errors::Result<model::Value> valueOf(const MYSQL_FIELD& field, const char* data,
                                     unsigned long length) {
  if (data == nullptr) return model::Value(std::monostate{});
  const std::string_view text(data, length);
  switch (kindOf(field.type)) {
    case ColumnKind::kInteger: {
      const char* end = data + length;
      if ((field.flags & UNSIGNED_FLAG) != 0) {
        uint64_t n = 0;
        auto [at, ec] = std::from_chars(data, end, n);
        if (ec != std::errc() || at != end) return scanError(field, text);
        return model::Value(n);
      }
      int64_t n = 0;
      auto [at, ec] = std::from_chars(data, end, n);
      if (ec != std::errc() || at != end) return scanError(field, text);
      return model::Value(n);
    }
    case ColumnKind::kTime: {
      auto t = parseTime(text);
      if (!t) return scanError(field, text);
      return model::Value(fromMySQLTime(*t));
    }
    case ColumnKind::kText:
      break;
  }
  return model::Value(std::string(text));
}

// Reads the current result of c's last statement into out (when given).
errors::Result<> readRows(Connection& c, Rows* out) {
  MYSQL* m = c.handle.get();
  ResultPtr result(mysql_store_result(m));
  if (!result) return connError(c);
  const unsigned count = mysql_num_fields(result.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  if (out == nullptr) return {};
  for (unsigned i = 0; i < count; ++i)
    out->Columns.emplace_back(fields[i].name, fields[i].name_length);
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<model::Value> values;
    values.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      auto v = valueOf(fields[i], row[i], lengths[i]);
      if (!v) return v.error();
      values.push_back(std::move(*v));
    }
    out->Values.push_back(std::move(values));
  }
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

// The statement text of ex, its values written in as literals.
errors::Result<std::string> statementText(Connection& c, const Expanded& ex) {
  std::string out;
  size_t reserve = ex.sql.size();
  for (const model::Value& v : ex.values) reserve += internal::literalBytes(v);
  out.reserve(reserve);
  size_t from = 0, k = 0;
  bool escaped = true;
  forEachPlaceholder(ex.sql, [&](size_t at) {
    out.append(ex.sql, from, at - from);
    if (k < ex.values.size()) escaped = appendLiteral(c.handle.get(), out, ex.values[k]) && escaped;
    ++k;
    from = at + 1;
  });
  if (k != ex.values.size()) return countError(k, ex.values.size());
  if (!escaped) return connError(c);
  out.append(ex.sql, from);
  // The chunks of CreateAll and UpdateAll are cut by that bound.
  assert(out.size() <= reserve);
  return out;
}

// Runs one statement; rows (when given) receives its result set.
errors::Result<ExecResult> run(Connection& c, const Expanded& ex, Rows* rows) {
  auto text = statementText(c, ex);
  if (!text) return text.error();
  MYSQL* m = c.handle.get();
  if (mysql_real_query(m, text->data(), static_cast<unsigned long>(text->size())) != 0)
    return connError(c);
  ExecResult result;
  if (mysql_field_count(m) > 0) {
    if (auto read = readRows(c, rows); !read) return read.error();
  } else {
    result.RowsAffected = mysql_affected_rows(m);
    result.LastInsertID = mysql_insert_id(m);
  }
  // A procedure call may leave further results; drain them.
  for (;;) {
    int next = mysql_next_result(m);
    if (next > 0) return connError(c);
    if (next < 0) break;
    if (mysql_field_count(m) > 0) {
      if (auto read = readRows(c, nullptr); !read) return read.error();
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
    r = run(c, *ex, rows);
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
