#pragma once

// The back end's configuration: the records every process reads at start,
// filled from YAML files in a configuration directory and from APP_*
// environment variables, then validated.
//
// Precedence, highest first: environment variable, profile or explicit
// file, base file (config.yml), built-in default. A value equal to its
// type's zero value (empty text, 0, false, zero duration) that comes from a
// file counts as absent wherever a default exists.
//
// Durations are written as duration text ("1h30m", "1.5s", "500ms", "10us",
// "5ns"); in an environment variable a lone "0" is accepted too, while a
// bare number in a file is a type error. Each duration has a longest value
// that fits what uses it (a day for the waits on a server, an hour for the
// waits for a lock or a connection, a year for the refresh token's
// lifetime); a longer one is refused where it is read.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace config {

using Duration = std::chrono::nanoseconds;

struct AppConfig {
  std::string Name;  // app.name, APP_NAME, default "norvo-desk"
  std::string Env;   // app.env, APP_ENV, default "development"
};

struct ServerConfig {
  std::string Host;  // default "127.0.0.1"
  int64_t Port = 0;  // default 8080
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  Duration ShutdownTimeout{0};

  // "host:port"; an IPv6 host is put in brackets.
  std::string Address() const;
};

struct DatabaseConfig {
  std::string Host;  // default "127.0.0.1"
  int64_t Port = 0;  // default 3306
  std::string Name;
  std::string User;
  std::string Password;
  int64_t MaxIdleConnections = 0;  // default 10
  int64_t MaxOpenConnections = 0;  // default 40
  Duration ConnectionMaxLifetime{0};
  // A PEM file of the certificate authorities that sign the server's
  // certificate. Set: TLS is required and the certificate verified against
  // it. Empty (the default): TLS is used when the server offers it, without
  // verifying the certificate.
  std::string TLSCA;
  // How long the first connection is retried while the server does not
  // answer yet (a server started with the tool); zero: one attempt.
  Duration ConnectWait{0};

  // How long a schema change of synchronisation waits for a table other
  // sessions are using: the session lock_wait_timeout of one attempt
  // (database.ddl_lock_wait_timeout, APP_DATABASE_DDL_LOCK_WAIT_TIMEOUT,
  // default 2s, whole seconds), and the time after which no attempt is
  // made (database.ddl_lock_wait_total, APP_DATABASE_DDL_LOCK_WAIT_TOTAL,
  // default 60s). The seeding transaction is never affected.
  Duration DDLLockWaitTimeout{0};
  Duration DDLLockWaitTotal{0};
  // How many rows a data step of synchronisation (filling a new column,
  // converting the legacy SOP layout) changes per transaction
  // (database.sync_chunk_rows, APP_DATABASE_SYNC_CHUNK_ROWS, default 5000;
  // at least 1): an application write waits for one such chunk at most.
  int64_t SyncChunkRows = 0;
  // Bounds for a live database, in whole seconds (a fraction counts as a
  // whole second); each must be positive.
  // ReadTimeout: how long a connection waits for the server's answer to a
  // statement before it gives up and closes (a stalled server, a half-open
  // connection). WriteTimeout: the same for sending. WaitTimeout: the
  // session's wait_timeout, after which the server closes a connection
  // whose client stopped talking (a stopped process, a frozen machine),
  // rolling back its transaction and freeing its locks.
  Duration ReadTimeout{0};   // database.read_timeout, default "2m"
  Duration WriteTimeout{0};  // database.write_timeout, default "2m"
  Duration WaitTimeout{0};   // database.wait_timeout, default "5m"

  // The data source name "USER:PASSWORD@tcp(HOST:PORT)/NAME?charset=utf8mb4&
  // parseTime=True&loc=Local&multiStatements=true", values inserted as they
  // are. It carries the password: never log or show it.
  std::string DSN() const;
};

struct AuthConfig {
  std::string JWTSecret;
  Duration AccessTokenTTL{0};
  Duration RefreshTokenTTL{0};
};

// The initial administrator account of the back end's own set-up, and
// where the seeding commands find the knowledge files.
struct SeedConfig {
  std::string AdminUsername;
  std::string AdminPassword;
  std::string AdminDisplayName;
  // seed.knowledge_dir, APP_SEED_KNOWLEDGE_DIR: the folder of the eight
  // knowledge files under their usual names, for the file options not
  // given and without -docs; empty: ../docs under the working directory.
  std::string KnowledgeDir;
  // Rows per multi-row INSERT of a seeding run: 1 writes each row with a
  // statement of its own; zero or negative means the data layer's default
  // (database::kRowsPerStatement).
  int64_t RowsPerStatement = 0;
};

// Ids of the tables in the multi-table service that receive each kind of
// record.
struct MultiTableTables {
  uint64_t Scenarios = 0;
  uint64_t ScenarioFields = 0;
  uint64_t ScenarioRules = 0;
  uint64_t SOPs = 0;
  uint64_t SOPNodes = 0;
  uint64_t SOPEdges = 0;
  uint64_t Runs = 0;
  uint64_t Feedback = 0;
};

// Synchronisation to the external multi-table service.
struct MultiTableConfig {
  bool Enabled = false;
  std::string BaseURL;
  std::string APIKey;
  Duration SyncInterval{0};
  Duration RequestTimeout{0};
  int64_t BatchSize = 0;
  int64_t MaxAttempts = 0;
  MultiTableTables Tables;
};

struct Config {
  AppConfig App;
  ServerConfig Server;
  DatabaseConfig Database;
  AuthConfig Auth;
  SeedConfig Seed;
  MultiTableConfig MultiTable;

  // The files Load read, in order: the base file, then the explicit or
  // profile file when there was one.
  std::vector<std::string> Files;

  // Checks the rules below in this order and returns the first failure:
  //   "database name and user are required"
  //   "auth.jwt_secret must contain at least 16 characters: set APP_AUTH_JWT_SECRET"
  //                                                         (UTF-8 bytes)
  //   "server.port must be between 1 and 65535"
  //   "database password is required in production"          (App.Env "prod")
  //   "database.ddl_lock_wait_timeout must be a whole number of seconds, at least 1s"
  //   "database.ddl_lock_wait_total must not be shorter than database.ddl_lock_wait_timeout"
  //   "database read, write and wait timeouts must be positive"
  // and, only when MultiTable.Enabled:
  //   "multitable.base_url must use https when multitable is enabled"
  //   "multitable.api_key is required when multitable is enabled"
  //   "multitable retry and timeout settings must be positive"
  //   "all multitable table IDs are required when multitable is enabled"
  errors::Result<> Validate() const;

  // Checks only what a command that reads the database needs, in the order
  // of Validate: the database name and user, the production password, the
  // schema lock waits and the timeouts. The token secret, the server port
  // and the multi-table settings are not looked at.
  errors::Result<> ValidateDatabase() const;
};

// What Load validates: everything (Config::Validate), or only the database
// settings (Config::ValidateDatabase) for commands that only read the
// database and never act for the back end.
enum class Checks { kAll, kDatabase };

// The configuration directory of an installed tool, used when none is named
// and the working directory has no configs/.
inline constexpr std::string_view kInstalledConfigDir = "/etc/seed-pet-doctor";

struct LoadOptions {
  std::string Environment;  // requested environment; may be empty
  // The configuration directory (the commands' -config-dir); empty: configs/
  // under the working directory when it exists, else kInstalledConfigDir.
  std::string ConfigDir;
  std::string ConfigFile;  // replaces the environment's profile file; may be empty
  Checks Validation = Checks::kAll;
};

// Load settles the environment (options.Environment, else APP_ENV, else the
// name of options.ConfigFile), reads ConfigDir/config.yml, then the explicit
// ConfigFile (absolute, or relative to ConfigDir) or, for the environments
// "test" and "prod", the profile ConfigDir/config.<env>.yml, applies the
// environment variables and defaults after each file and once more at the
// end, sets App.Env to the settled environment when there is one, and
// validates as options.Validation says.
//
// Errors, the path lexically cleaned:
//   "load base config PATH: CAUSE", "load config file PATH: CAUSE",
// (a missing base file adds, after its cause, every folder looked in and
// that -config-dir names another),
//   "load profile config PATH: CAUSE", "load environment variables: CAUSE"
// with CAUSE one of "open PATH: no such file or directory" (and the other
// file system messages), "config file parsing error: ...",
// "file format '.EXT' doesn't supported by the parser",
// "parsing field NAME env VARIABLE: ..."; or a message of Validate,
// unwrapped. Error texts never carry a secret.
errors::Result<Config> Load(const LoadOptions& options);

// A setting as operators write it: YAML key ("database.port"), environment
// variable and default ("" when there is none).
struct SettingName {
  std::string_view Key;
  std::string_view Env;
  std::string_view Default;
};
// Every setting, in the order of the records: what the manuals list.
std::vector<SettingName> Settings();

}  // namespace config
