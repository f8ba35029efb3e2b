// The lock-wait policy of schema changes on a live database: short
// attempts, pauses between them in which the application's queued queries
// run, one warn line naming who holds the table, and a bound on the whole.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/database/database.h"
#include "internal/database/database_internal.h"
#include "internal/database/migrate_internal.h"
#include "internal/logger/logger.h"

namespace database::internal {

namespace {

using errors::Error;
using errors::Result;
using Clock = std::chrono::steady_clock;

// The client's "Lost connection to server during query": among others, a
// statement that outlasted the connection's read timeout.
constexpr int kErrServerLost = 2013;

// An id or a connection id the server reports; none for NULL.
std::optional<uint64_t> idOf(const model::Value& v) {
  auto n = toUint(v);
  return n ? *n : std::nullopt;
}

}  // namespace

SchemaStatementRunner::SchemaStatementRunner(Session& conn, const SchemaLockWait& wait,
                                             const SchemaDataSteps& steps)
    : conn_(conn), wait_(wait), steps_(steps) {}

SchemaStatementRunner::~SchemaStatementRunner() {
  // A way out that skipped Finish: the connection goes back to the pool
  // with its own setting.
  if (sessionLockWait_) (void)Finish();
}

Result<> SchemaStatementRunner::Finish() {
  if (!sessionLockWait_) return {};
  auto restored = conn_.ExecRaw("SET SESSION lock_wait_timeout = " + *sessionLockWait_);
  sessionLockWait_.reset();
  if (!restored) return restored.error();
  return {};
}

Result<ExecResult> SchemaStatementRunner::Run(const SchemaStatement& statement) {
  const auto attempt = std::max(wait_.attempt, std::chrono::seconds(1));
  if (!sessionLockWait_) {
    // The session's own value, as the server writes it, to put back; and
    // the session's id, to stop a statement the client gave up on.
    auto rows = conn_.Query("SELECT @@SESSION.lock_wait_timeout, CONNECTION_ID()");
    if (!rows) return rows.error();
    if (rows->Values.empty() || rows->Values[0].size() < 2)
      return Error::New("read lock_wait_timeout: no value");
    const model::Value& v = rows->Values[0][0];
    connectionID_ = idOf(rows->Values[0][1]);
    std::string own;
    if (const auto* u = std::get_if<uint64_t>(&v)) own = std::to_string(*u);
    if (const auto* i = std::get_if<int64_t>(&v)) own = std::to_string(*i);
    // A decimal comes as text; it goes back into SQL, so only digits and
    // a point.
    if (const auto* t = std::get_if<std::string>(&v);
        t != nullptr && !t->empty() && t->find_first_not_of("0123456789.") == std::string::npos)
      own = *t;
    if (own.empty()) return Error::New("read lock_wait_timeout: not a number");
    auto shortened =
        conn_.ExecRaw("SET SESSION lock_wait_timeout = " + std::to_string(attempt.count()));
    if (!shortened) return shortened.error();
    sessionLockWait_ = own;
  }

  if (statement.ChunkBy.empty()) return runOnce(statement, statement.Values);
  return runChunked(statement);
}

Result<ExecResult> SchemaStatementRunner::runChunked(const SchemaStatement& statement) {
  const std::string table = QuoteIdentifier(statement.Table);
  const uint64_t rows = std::max<uint64_t>(steps_.rowsPerChunk, 1);
  auto lastID = [&]() -> Result<std::optional<uint64_t>> {
    auto last = conn_.Query("SELECT MAX(`id`) FROM " + table);
    if (!last) return last.error();
    if (last->Values.empty() || last->Values[0].empty()) return std::optional<uint64_t>();
    return idOf(last->Values[0][0]);
  };
  auto first = conn_.Query("SELECT MIN(`id`) FROM " + table);
  if (!first) return first.error();
  const std::optional<uint64_t> firstID =
      first->Values.empty() || first->Values[0].empty() ? std::nullopt : idOf(first->Values[0][0]);
  auto last = lastID();
  if (!last) return last.error();
  ExecResult total{};
  if (!firstID || !*last) return total;  // no rows
  uint64_t from = *firstID, until = **last;
  uint64_t chunks = 0;
  const auto start = Clock::now();
  auto reported = start;
  while (from <= until) {
    // The chunk ends at the id rowsPerChunk rows on, or at the last id.
    auto end =
        conn_.Query("SELECT `id` FROM " + table + " WHERE `id` >= ? ORDER BY `id` LIMIT 1 OFFSET " +
                        std::to_string(rows - 1),
                    from);
    if (!end) return end.error();
    uint64_t to = until;
    if (!end->Values.empty() && !end->Values[0].empty())
      to = std::min(until, idOf(end->Values[0][0]).value_or(until));
    std::vector<model::Value> values;
    values.reserve(statement.Values.size() + 2);
    for (const model::Value& v : statement.Values) values.push_back(v);
    values.emplace_back(std::in_place_type<uint64_t>, from);
    values.emplace_back(std::in_place_type<uint64_t>, to);
    auto done = runOnce(statement, values);
    if (!done) return done.error();
    total.RowsAffected += done->RowsAffected;
    ++chunks;
    if (to >= until) {
      // Rows the application added meanwhile are part of the step too.
      last = lastID();
      if (!last) return last.error();
      until = last->value_or(until);
    }
    from = to + 1;
    if (Clock::now() - reported >= steps_.progressEvery) {
      reported = Clock::now();
      Access::state(conn_).log.Progress(
          "synchronising data",
          {logger::String("table", statement.Table), logger::String("step", statement.Step),
           logger::Int64("chunks", static_cast<int64_t>(chunks)),
           logger::Int64("rows", static_cast<int64_t>(total.RowsAffected)),
           logger::Int64("next_id", static_cast<int64_t>(from)),
           logger::Int64("last_id", static_cast<int64_t>(until)),
           logger::Duration(
               "elapsed", std::chrono::duration_cast<std::chrono::milliseconds>(reported - start))},
          std::source_location::current());
    }
  }
  return total;
}

Result<ExecResult> SchemaStatementRunner::runOnce(const SchemaStatement& statement,
                                                  const std::vector<model::Value>& values) {
  const auto attempt = std::max(wait_.attempt, std::chrono::seconds(1));
  const auto start = Clock::now();
  bool warned = false;
  for (;;) {
    Result<ExecResult> done = ExecResult{};
    if (values.empty()) {
      done = conn_.ExecRaw(statement.SQL);
    } else {
      std::vector<Arg> args;
      for (const auto& v : values) args.push_back(Arg{v});
      done = Access::exec(conn_, statement.SQL, std::move(args));
    }
    if (done) return done;
    const Error* cause = done.error().Find(errors::Kind::kDatabase);
    if (cause != nullptr && cause->Number() == kErrServerLost)
      return stopped(statement, done.error());
    if (cause == nullptr || cause->Number() != kErrLockWaitTimeout) return done.error();
    const auto waited = Clock::now() - start;
    const bool giveUp = waited + SchemaLockWait::kRetryPause + attempt > wait_.total;
    if (giveUp) {
      const std::string holder = holders(statement.Table);
      return errors::Wrap(done.error(),
                          fmt::format("another session holds table {}{}; gave up after {:.1f}s",
                                      statement.Table, holder.empty() ? "" : " (" + holder + ")",
                                      std::chrono::duration<double>(waited).count()));
    }
    if (!warned) {
      const std::string holder = holders(statement.Table);
      Access::state(conn_).log.Warn(
          "waiting for table lock",
          {logger::String("table", statement.Table),
           logger::String("holder", holder.empty() ? "unknown" : holder),
           logger::Duration("attempt", attempt), logger::Duration("total", wait_.total)},
          std::source_location::current());
      warned = true;
    }
    // The application's queries that queued behind this attempt run now.
    std::this_thread::sleep_for(SchemaLockWait::kRetryPause);
  }
}

// The client stopped waiting for the server's answer (the read timeout):
// the statement may still be running there, holding its locks. It is
// stopped on a connection of its own before the run reports the failure.
Error SchemaStatementRunner::stopped(const SchemaStatement& statement, Error cause) {
  std::string how = "it may still run on the server";
  if (connectionID_) {
    State& state = Access::state(conn_);
    auto killer = state.connect();
    if (killer && state.execRaw(**killer, "KILL QUERY " + std::to_string(*connectionID_)))
      how = fmt::format("stopped on the server (KILL QUERY {})", *connectionID_);
  }
  return errors::Wrap(
      std::move(cause),
      fmt::format("the statement on table {} got no answer within the read timeout, {}; raise "
                  "database.read_timeout (APP_DATABASE_READ_TIMEOUT) to give it longer",
                  statement.Table, how));
}

// The sessions that hold table, as "connection 12" or "connections 12,
// 15", or "" when the server cannot tell: MariaDB tells with its
// METADATA_LOCK_INFO plugin, either server with performance_schema's
// metadata lock instrument, and neither is there by default. Which of
// them can be read is asked of the catalogue first, so that a missing one
// is not a failed statement in the log.
std::string SchemaStatementRunner::holders(std::string_view table) {
  auto available = conn_.Query(
      "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE "
      "(TABLE_SCHEMA = 'information_schema' AND TABLE_NAME = 'METADATA_LOCK_INFO') OR "
      "(TABLE_SCHEMA = 'performance_schema' AND TABLE_NAME IN ('metadata_locks', 'threads'))");
  if (!available) return "";
  bool plugin = false;
  int performance = 0;
  for (const auto& row : available->Values) {
    if (SameName(textOr(row[0]), "information_schema"))
      plugin = true;
    else
      ++performance;
  }
  std::optional<Rows> ids;
  if (plugin) {
    auto rows = conn_.Query(
        "SELECT DISTINCT THREAD_ID FROM information_schema.METADATA_LOCK_INFO WHERE "
        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND THREAD_ID <> CONNECTION_ID() "
        "ORDER BY THREAD_ID",
        table);
    if (rows) ids = std::move(*rows);
  }
  if ((!ids || ids->Values.empty()) && performance == 2) {
    auto rows = conn_.Query(
        "SELECT DISTINCT t.PROCESSLIST_ID FROM performance_schema.metadata_locks m JOIN "
        "performance_schema.threads t ON t.THREAD_ID = m.OWNER_THREAD_ID WHERE "
        "m.OBJECT_TYPE = 'TABLE' AND m.OBJECT_SCHEMA = DATABASE() AND m.OBJECT_NAME = ? AND "
        "m.LOCK_STATUS = 'GRANTED' AND t.PROCESSLIST_ID IS NOT NULL AND "
        "t.PROCESSLIST_ID <> CONNECTION_ID() ORDER BY t.PROCESSLIST_ID",
        table);
    if (rows) ids = std::move(*rows);
  }
  if (!ids) return "";
  std::string list;
  for (const auto& row : ids->Values) {
    auto id = row.empty() ? std::nullopt : idOf(row[0]);
    if (!id || *id == 0) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(*id);
  }
  if (list.empty()) return "";
  return (list.find(',') == std::string::npos ? "connection " : "connections ") + list;
}

}  // namespace database::internal
