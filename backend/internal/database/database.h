#pragma once

// Package database is the process's way into its MySQL database: a pool of
// connections opened from the configuration, statements with "?"
// parameters, transactions and savepoints, record-level lookups and writes
// driven by the table descriptions of package model, and a query logger that
// writes every failed statement to the structured log.
//
//   auto db = database::Open(cfg.Database, log);
//   if (!db) log.Fatal("connect database", {logger::Error(db.error())});
//   auto tx = db->Begin();
//   auto tenant = database::First<model::Tenant>(*tx, "slug = ?", "default");
//
// Callers never put values into SQL text: every statement carries "?"
// placeholders, and the layer writes each value in as the literal the
// connection's own escaping makes of it, so that a statement costs one
// round trip. A std::vector argument is a list and its "?" becomes a
// parenthesised list of values ("id IN ?").
//
// Times are written as the process's local wall-clock time with millisecond
// precision and read back the same way; DATETIME columns hold no zone.
//
// Server errors become errors::Error of kind kDatabase carrying the server's
// (or client's) error number in Number() and its message text; callers match
// on the number (1062 duplicate entry), never on the text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/model/table.h"
#include "internal/model/value.h"

namespace config {
struct DatabaseConfig;
}
namespace logger {
class Logger;
}

namespace database {

// Server error numbers callers test with Error::Find(kDatabase)->Number().
inline constexpr int kErrDuplicateEntry = 1062;
// A deadlock; on a cluster node also a transaction that lost to another
// node's transaction writing the same rows, or that a schema change aborted.
inline constexpr int kErrDeadlock = 1213;
// A lock wait longer than innodb_lock_wait_timeout (or a metadata lock wait
// longer than lock_wait_timeout).
inline constexpr int kErrLockWaitTimeout = 1205;
// A cluster node that is not part of a working cluster (no quorum, or not
// synced yet) refuses table access with 1047; a write it could not
// replicate fails with 1180.
inline constexpr int kErrNodeNotReady = 1047;
inline constexpr int kErrNotReplicated = 1180;
// This client's own finding, not the server's: a cluster node ended the
// transaction without reporting it (see Tx). No server or client library
// uses the number.
inline constexpr int kErrEndedUnreported = -1;

// The text of a statement, with the place in the code that issued it. It is
// only a parameter type: it converts from a literal or a string at the call
// site, which is how the query logger reports the caller, and must not
// outlive the call.
class SQL {
 public:
  SQL(const char* text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  SQL(std::string_view text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  SQL(const std::string& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  std::source_location where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

// A list parameter: its "?" expands to "(?, ?, …)" with one placeholder per
// element. An empty list expands to "(NULL)", so "id IN ?" matches nothing.
struct List {
  std::vector<model::Value> values;
};

// One argument of a statement: a single value or a list.
struct Arg {
  std::variant<model::Value, List> value;
};

// ToValue converts what call sites pass as arguments into a model::Value:
// signed integers → int64, unsigned → uint64, bool, texts, model::Time,
// std::nullopt / std::monostate / nullptr → NULL, std::optional<T> → NULL or
// its value.
template <class T>
model::Value ToValue(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, model::Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::monostate> || std::is_same_v<U, std::nullptr_t> ||
                       std::is_same_v<U, std::nullopt_t>) {
    return std::monostate{};
  } else if constexpr (std::is_same_v<U, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<U, model::Time>) {
    return v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    // std::optional<T>
    if (!v.has_value()) return std::monostate{};
    return ToValue(*v);
  }
}

template <class T>
Arg ToArg(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, Arg>) {
    return v;
  } else if constexpr (std::is_same_v<U, List>) {
    return Arg{v};
  } else if constexpr (requires {
                         typename U::value_type;
                         v.begin();
                       } &&
                       !std::is_convertible_v<const U&, std::string_view>) {
    List list;
    for (const auto& item : v) list.values.push_back(ToValue(item));
    return Arg{std::move(list)};
  } else {
    return Arg{ToValue(v)};
  }
}

// What a statement that returns no rows did.
struct ExecResult {
  // Rows changed: MySQL does not count a row an UPDATE left as it was, so 0
  // does not mean "no row matched".
  uint64_t RowsAffected = 0;
  // The AUTO_INCREMENT id the statement generated, or 0.
  uint64_t LastInsertID = 0;
};

// The rows a query returned, with the column names (or aliases) in select
// order. Integer columns come back as int64 or uint64 as the column is
// signed or unsigned (booleans are tinyint: int64 0 or 1); DATETIME,
// TIMESTAMP and DATE as model::Time; NULL as std::monostate; every other type
// (texts, json, decimals, floating point, blobs) as its text.
struct Rows {
  std::vector<std::string> Columns;
  std::vector<std::vector<model::Value>> Values;

  // The position of a column by name, or -1.
  int Index(std::string_view column) const;
};

// Counters of a DB, for tests and benchmarks.
struct Stats {
  uint64_t Statements = 0;  // statements sent to the server, BEGIN/COMMIT included
  int OpenConnections = 0;  // open connections, in use or idle
  int InUse = 0;
  int Idle = 0;
};

class DB;
class Tx;
class Conn;

namespace internal {
struct State;
struct Connection;
struct Access;
struct ConnDeleter {
  void operator()(Connection* c) const;
};
using ConnPtr = std::unique_ptr<Connection, ConnDeleter>;
}  // namespace internal

// The body of a unit of work; see Transaction.
using TxBody = std::function<errors::Result<>(Tx&)>;

// A Session is where statements run: the DB itself (each statement on a
// connection from the pool, autocommit), a Tx (every statement on the
// transaction's connection) or a Conn (every statement on one pooled
// connection, autocommit). Steps that may run inside or outside a
// transaction take Session&.
//
// A Tx after Commit or Rollback, a Conn after its connection was lost, and
// any moved-from Tx or Conn are finished: every call on them returns the
// error "transaction already committed or rolled back" (or "connection
// already released") and sends nothing.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Exec runs one statement with the arguments in place of its "?" in
  // order, each written in as a literal the connection escapes; the
  // statement goes in one round trip. Errors: the
  // server's error (kDatabase with its number), or "expected N arguments,
  // got M" when the placeholders and arguments disagree. A failure is also
  // written to the log as "query failed".
  template <class... A>
  errors::Result<ExecResult> Exec(SQL sql, const A&... args) {
    return exec(sql, {ToArg(args)...});
  }

  // Query runs one statement that returns rows and reads them all; errors
  // as Exec.
  template <class... A>
  errors::Result<Rows> Query(SQL sql, const A&... args) {
    return query(sql, {ToArg(args)...});
  }

  // ExecRaw runs SQL text as it is (DDL, several statements separated by
  // ";"), without arguments, and reads every result. RowsAffected is the sum over the
  // statements, LastInsertID the last one generated. The first failing
  // statement stops the batch and its error is returned; the statements
  // before it stay applied.
  errors::Result<ExecResult> ExecRaw(SQL sql);

  // True for an open Tx (statements run inside an open transaction).
  bool InTransaction() const;

  // The server's VERSION() text as read when the DB made its first
  // connection, for example "10.11.19-MariaDB-0+deb12u1" or "8.0.36".
  const std::string& ServerVersion() const;
  // True when ServerVersion names MariaDB.
  bool IsMariaDB() const;
  // True when the first connection found a node of a multi-primary cluster
  // (@@wsrep_on is ON). Every connection to such a node asks for causal
  // reads (SET SESSION wsrep_sync_wait = 1), so a read sees everything
  // committed through any node before it began. A connection to a node
  // that is not ready (no quorum, or still joining) fails with number
  // kErrNodeNotReady and "the cluster node is not ready (wsrep_ready is
  // OFF)".
  bool IsClusterNode() const;

 protected:
  enum class Kind { kPool, kTransaction, kConnection };
  Session(std::shared_ptr<internal::State> state, Kind kind)
      : state_(std::move(state)), kind_(kind) {}
  // The moved-from session keeps the shared state (for its error log) and
  // its kind; its connection slot is emptied by the derived class.
  Session(Session&& other) noexcept : state_(other.state_), kind_(other.kind_) {}
  virtual ~Session() = default;

  // Runs body as a unit of work on this session; see Transaction.
  virtual errors::Result<> transaction(const TxBody& body, std::source_location where) = 0;
  // The connection the statements run on: nullptr for the pool; an error
  // when this Tx or Conn is finished.
  virtual errors::Result<internal::Connection*> connection() const = 0;
  // Called with the error of every statement of this session that failed.
  virtual void noteFailure(const errors::Error&) {}

  std::shared_ptr<internal::State> state_;
  Kind kind_;

 private:
  // The same arguments, type-erased; Exec and Query call these.
  errors::Result<ExecResult> exec(const SQL& sql, std::vector<Arg> args);
  errors::Result<Rows> query(const SQL& sql, std::vector<Arg> args);

  friend errors::Result<> Transaction(Session& session, const TxBody& body,
                                      std::source_location where);
  friend struct internal::Access;
};

// A DB is the handle Open returns: the connection pool with its settings and
// query logger. It lives until the process ends; connections end with it.
// Safe to use from several threads; the seed command uses one.
class DB : public Session {
 public:
  DB(DB&&) noexcept = default;
  ~DB() override;

  // Begin takes a connection from the pool and issues BEGIN on it. The Tx
  // returned owns the connection until Commit, Rollback or its destruction.
  errors::Result<Tx> Begin(std::source_location where = std::source_location::current());

  // Acquire takes a connection from the pool and keeps it for the Conn
  // returned, in autocommit and outside any transaction, until the Conn is
  // destroyed: what needs one server session for a while (an advisory lock
  // taken with GET_LOCK lives as long as its connection) uses it.
  errors::Result<Conn> Acquire(std::source_location where = std::source_location::current());

  // On a cluster node, why the node is not part of a working cluster as it
  // tells on an idle connection of the pool or, without one, a connection
  // of its own: "wsrep_cluster_status non-Primary, wsrep_local_state_comment
  // Initialized", or "wsrep_ready OFF" when it refuses new sessions. nullopt
  // when it is Primary and Synced, off a cluster, or when it cannot be
  // asked. One short query; meant for explaining a failure after the fact.
  std::optional<std::string> ClusterNodeTrouble() const;
  // Pool limits. Open applies them from the configuration in this order.
  // Idle: connections kept for reuse; zero or negative keeps none; never
  // more than a positive open limit. Open: connections at most; zero or
  // negative means no limit; a lower open limit lowers the idle limit. When
  // the limit is reached, taking a connection waits until one is returned,
  // at most kPoolWait; then it fails with "no free connection within 30s:
  // all N connections in use".
  // Lifetime: a connection older than this is closed instead of being
  // reused; zero or negative means no age limit.
  void SetMaxIdleConnections(int64_t n);
  void SetMaxOpenConnections(int64_t n);
  void SetConnectionMaxLifetime(std::chrono::nanoseconds d);
  // Rows CreateAll writes per INSERT on this DB and its transactions: 1
  // writes each row with a statement of its own, as Create does; zero or
  // negative means kRowsPerStatement.
  void SetRowsPerStatement(int64_t n);

  Stats GetStats() const;

  // Used by Open; the state is opaque outside this package.
  explicit DB(std::shared_ptr<internal::State> state) : Session(std::move(state), Kind::kPool) {}

 private:
  errors::Result<> transaction(const TxBody& body, std::source_location where) override;
  errors::Result<internal::Connection*> connection() const override { return nullptr; }
};

// How long taking a connection from a pool at its open limit waits for one
// to be returned.
inline constexpr std::chrono::seconds kPoolWait{30};

// A Tx is one open transaction on its own connection. It lives on the stack
// of the function that began it; steps take Tx& (or Session&) and never keep
// it. Destroyed without Commit it rolls back, as std::unique_lock unlocks.
//
// Some errors mean the server has already rolled the whole transaction back:
// a deadlock or lost certification (1213), a lock wait timeout (1205) on a
// server with innodb_rollback_on_timeout on, a cluster node without quorum
// (1047, 1180), a killed, idle-closed or lost connection or a server
// shutting down (1927, 4031, 1053, client errors 2000 to 2999). A
// statement sent after that would run on its own and commit at once, so
// from then on the Tx refuses every statement, SAVEPOINT and ROLLBACK TO
// SAVEPOINT of a nested Transaction included, with the error "the server
// already ended the transaction; only ROLLBACK may follow: <first error>".
// Commit sends ROLLBACK instead and returns that error; Rollback works as
// always. A nested Transaction whose ROLLBACK TO SAVEPOINT fails ends the
// Tx the same way ("… may follow: roll back to savepoint: <its error>"):
// its body's writes may still be in the transaction.
//
// On a cluster node the server has also ended a transaction while one of
// its statements ran, and that statement reported success. So there a Tx
// runs with autocommit off and holds a savepoint from its first statement
// on; Commit releases it before COMMIT, and when it is gone (the
// transaction open then is not the one begun) sends ROLLBACK and returns
// an error numbered kErrEndedUnreported: "the server rolled the
// transaction back without reporting it to this client; what followed was
// not committed". When BEGIN fails there, autocommit is turned back on, or
// else the connection is closed rather than reused.
class Tx : public Session {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // Commit issues COMMIT and returns the connection to the pool. After a
  // failed COMMIT the connection is closed; the server rolls back.
  errors::Result<> Commit(std::source_location where = std::source_location::current());
  // Rollback issues ROLLBACK and returns the connection to the pool.
  errors::Result<> Rollback(std::source_location where = std::source_location::current());

 private:
  // home: where the connection goes back when the transaction ends (a
  // Conn's own slot), or nullptr for the pool.
  Tx(std::shared_ptr<internal::State> state, internal::ConnPtr conn,
     internal::ConnPtr* home = nullptr);
  errors::Result<> finish(std::string_view verb, std::source_location where);
  errors::Result<> transaction(const TxBody& body, std::source_location where) override;
  errors::Result<internal::Connection*> connection() const override;

  // Remembers the first error after which the server has ended the
  // transaction; see endedByServer.
  void noteFailure(const errors::Error& err) override;

  friend class DB;
  friend class Conn;
  internal::ConnPtr conn_;
  internal::ConnPtr* home_ = nullptr;
  std::optional<errors::Error> endedBy_;
};

// A Conn is one connection taken from the pool for as long as the Conn
// lives, in autocommit: statements run one by one on it, each taking effect
// at once. Transaction on a Conn runs its transaction on this connection.
// The connection goes back to the pool when the Conn is destroyed (closed
// instead when it failed).
class Conn : public Session {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn() override;

 private:
  Conn(std::shared_ptr<internal::State> state, internal::ConnPtr conn);
  errors::Result<> transaction(const TxBody& body, std::source_location where) override;
  errors::Result<internal::Connection*> connection() const override;

  friend class DB;
  internal::ConnPtr conn_;
};

// Open connects to the database of cfg: TCP to Host:Port as User with
// Password (passed to the client as separate values, never as one text),
// default database Name, utf8mb4, several statements per request allowed,
// no automatic reconnect, no client files for LOAD DATA LOCAL, and TLS
// whenever the server offers it (the certificate is not verified). It makes
// a first connection and reads the server version, applies the pool
// limits, then pings the server with a deadline of five seconds. The query
// logger writes to log.Named("database") at level warn.
//
// Errors: "open mysql: <cause>" when the first connection fails (preceded by
// the log line "failed to initialize database, got error <cause>"); the
// cause is "invalid port N" for a port outside 1 to 65535. "ping mysql:
// <cause>" when the ping fails or the deadline passes.
errors::Result<DB> Open(const config::DatabaseConfig& cfg, const logger::Logger& log,
                        std::source_location where = std::source_location::current());

// Transaction runs body as a unit of work on session. Inside a transaction
// it issues SAVEPOINT sp<random 64-bit number>; when body fails it issues
// ROLLBACK TO SAVEPOINT, undoing only body's writes, and returns body's
// error; on success nothing more is issued. When the ROLLBACK TO fails,
// the error is body's followed by "; then roll back to savepoint: <its
// error>", and the enclosing Tx is ended: it refuses everything but
// Rollback, and Commit rolls back (see Tx). Nothing is retried. Outside a transaction it begins
// one, commits it when body succeeds (returning COMMIT's error, if any) and
// rolls it back when body fails (returning body's error). When the SAVEPOINT
// or BEGIN fails, its error is returned and body does not run.
//
// On a Conn the transaction runs on the Conn's own connection, which is in
// autocommit again afterwards.
errors::Result<> Transaction(Session& session, const TxBody& body,
                             std::source_location where = std::source_location::current());

// Now is the current time rounded to the nearest millisecond: what the data
// layer writes into created_at and updated_at.
model::Time Now();

// QuoteIdentifier returns name between backticks, every backtick in it
// doubled: `condition`, `a``b`.
std::string QuoteIdentifier(std::string_view name);

// Record-level operations. R is a record of package model with its table
// description model::TableOf<R>(); every identifier is quoted with
// backticks. A condition is SQL text with "?" for the arguments that follow
// it, e.g. "tenant_id = ? AND slug = ?".

// First reads the row of R's table with the lowest id that matches
// condition. Errors: errors::Error::NotFound() ("record not found") when no
// row matches, which the query logger does not log; the server's error;
// "scan <column>: …" when a value does not fit the record.
template <class R, class... A>
errors::Result<R> First(Session& session, SQL condition, const A&... args);

// Find reads every row of R's table that matches condition, ordered by id.
// No match is an empty list, not an error.
template <class R, class... A>
errors::Result<std::vector<R>> Find(Session& session, SQL condition, const A&... args);

// FindBySQL runs a whole SELECT (joins, aliases such as "u.*") and decodes
// each row into R by column name; columns R's table does not know are
// skipped. FirstBySQL returns the first row, or NotFound() when there is
// none; the statement itself should say ORDER BY and LIMIT.
template <class R, class... A>
errors::Result<std::vector<R>> FindBySQL(Session& session, SQL sql, const A&... args);
template <class R, class... A>
errors::Result<R> FirstBySQL(Session& session, SQL sql, const A&... args);

// Texts for json columns, by column name, written instead of the record's
// own documents. A record's documents are written with their keys sorted;
// a few must keep the order their writer gave them (a rule's actions, a
// script's products) or must be byte for byte a text written elsewhere in
// the same transaction (an audit payload and its outbox copy).
//
//   database::Create(tx, rule, {{"actions", actionsText}});
using JSONTexts = std::vector<std::pair<std::string_view, std::string>>;

// Create inserts record into R's table: every column, id included only when
// it is not 0, the json columns named in texts with those texts. An empty
// CreatedAt or UpdatedAt is first set to Now(). On success record.ID holds
// the id the database assigned. A text for a name that is not a json
// column of the table is an error ("unknown json column <name> of
// <table>") and writes nothing.
template <class R>
errors::Result<> Create(Session& session, R& record, const JSONTexts& texts = {},
                        std::source_location where = std::source_location::current());

// Save writes every column of record to the row with record.ID, with
// UpdatedAt set to Now(); a record whose ID is 0 is created instead. Saving
// a row that does not exist changes nothing and is not an error.
template <class R>
errors::Result<> Save(Session& session, R& record,
                      std::source_location where = std::source_location::current());

// UpdateColumns writes only the named columns of record, and updated_at
// (set to Now() in record), to the row with record.ID; the json columns
// named in texts get those texts. Naming a column the table does not have
// is an error ("unknown column <name> of <table>"), and so is a text for a
// name that is not a json column among those written ("unknown json
// column <name> of <table>"); either writes nothing. Naming id or
// updated_at adds nothing.
template <class R>
errors::Result<> UpdateColumns(Session& session, R& record,
                               const std::vector<std::string_view>& columns,
                               const JSONTexts& texts = {},
                               std::source_location where = std::source_location::current());
// UpdateColumnsMatching is UpdateColumns for the row with record.ID whose
// columns named in matching hold record's values too (`id` = ? AND
// `tenant_id` = ?): a row that differs there is left alone, and no error
// is raised.
template <class R>
errors::Result<> UpdateColumnsMatching(
    Session& session, R& record, const std::vector<std::string_view>& columns,
    const std::vector<std::string_view>& matching, const JSONTexts& texts = {},
    std::source_location where = std::source_location::current());

// The rows one multi-row INSERT of CreateAll carries at most, unless the DB
// is set otherwise (SetRowsPerStatement).
inline constexpr size_t kRowsPerStatement = 1000;
// A statement carries at most this many values: the bound a prepared
// statement's protocol sets (it counts them in 16 bits), kept so that a
// chunk never depends on how its statement is sent.
inline constexpr size_t kMaxPlaceholders = 65535;
// The bytes of values one multi-row INSERT carries at most: far below the
// smallest max_allowed_packet a server is run with (MariaDB's default is
// 16 MiB, MySQL 8.0's 64 MiB), whose breach would end the connection.
inline constexpr size_t kMaxStatementBytes = size_t{1} << 20;

// How CreateAll writes a list of records.
struct CreateAllOptions {
  // The columns by which the inserted rows are told apart, such as
  // {"tenant_id", "package_id", "dim_key"}: after each INSERT the ids the
  // database gave are read back by them with one SELECT (among the rows
  // from the first id the INSERT reports on), never worked out from the
  // first id (on a cluster ids step by the number of nodes, and an INSERT
  // of many rows is not promised consecutive ids). At most one
  // of them may differ between the records of one statement, its values
  // must be texts or integers as the member holds them, and every record
  // must match exactly one row of the table by them once inserted.
  // Empty: the ids are not read back and stay 0.
  std::vector<std::string_view> Key;
  // The json texts of each record (see Create), by index; empty, or one
  // entry per record.
  const std::vector<JSONTexts>* Texts = nullptr;
  // Names the row an error belongs to, as the caller would wrap the error
  // of a Create of that record: called with the record's index.
  std::function<errors::Error(size_t, errors::Error)> RowError;
};

// CreateAll inserts records into R's table in their order, as many Create
// calls would but in multi-row INSERTs of at most the session's rows per
// statement (DB::SetRowsPerStatement), cut shorter so that one statement
// carries at most kMaxPlaceholders placeholders and kMaxStatementBytes of
// values; a cut by bytes keeps a power of two of rows, so that the
// statements take few shapes. Ids are always assigned by the
// database (a record's ID is ignored) and are filled in as options.Key
// says; an empty CreatedAt or UpdatedAt is set to one Now() per statement.
// With one row per statement every record is written by Create and its id
// filled in from it.
//
// When a multi-row INSERT fails, its rows are written again one by one
// inside a savepoint (Transaction), so that the error is the one Create of
// the failing row returns, passed through options.RowError: the savepoint
// undoes the rows of that statement, earlier statements stay. When the
// savepoint cannot be taken (the server ended the transaction) the
// INSERT's own error is returned. Other errors: a text for a name that is
// not a json column ("unknown json column <name> of <table>"), texts not
// one per record, an unknown key column ("unknown column <name> of
// <table>"), and "read back ids of <table>: <why>" when the rows read back
// do not match the records one to one.
template <class R>
errors::Result<> CreateAll(Session& session, std::vector<R>& records,
                           const CreateAllOptions& options = {},
                           std::source_location where = std::source_location::current());

// UpdateAll writes what UpdateColumns would write for each of records (the
// named columns, and a fresh updated_at, to the row with the record's ID),
// with one UPDATE for up to the session's rows per statement (a CASE on
// the id for each column); with one row per statement, or one record, it
// calls UpdateColumns for each. texts, when given, holds each record's json
// texts. A failing UPDATE is written again record by record inside a
// savepoint, so that the error is the one UpdateColumns of the failing
// record returns, passed through rowError. Other errors as UpdateColumns'.
template <class R>
errors::Result<> UpdateAll(Session& session, std::vector<R>& records,
                           const std::vector<std::string_view>& columns,
                           const std::vector<JSONTexts>* texts = nullptr,
                           const std::function<errors::Error(size_t, errors::Error)>& rowError = {},
                           std::source_location where = std::source_location::current());

// FirstOfEach reads with one query, for each of keys, the row First would
// read with condition and "<column> = ?" bound to that key: the row of R's
// table with the lowest id that matches both, the key compared by the
// server as that lookup compares it (the column's collation). The result
// has one entry per key, in the order of keys, nullopt where none
// matches. Each key takes two placeholders: meant for the few keys of a
// seeded kind, not for thousands. Errors as Find's.
template <class R, class... A>
errors::Result<std::vector<std::optional<R>>> FirstOfEach(Session& session, std::string_view column,
                                                          const std::vector<std::string>& keys,
                                                          SQL condition, const A&... args);

// Delete removes the rows of R's table that match condition and returns
// how many it removed. An empty condition is refused with "delete without
// a condition" rather than emptying the table.
template <class R, class... A>
errors::Result<ExecResult> Delete(Session& session, SQL condition, const A&... args);

}  // namespace database

// The definitions of the record-level templates.
#include "internal/database/records.h"  // IWYU pragma: export
