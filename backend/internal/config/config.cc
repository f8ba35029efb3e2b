/*
 * Builds a validated configuration from a base YAML file, an optional second file, environment
 * variables and built-in defaults; a later file wins over an earlier one and variables win over
 * both. One table ties a dotted YAML path to a variable, a default and a typed field, and the
 * decoder, the environment pass and the listing of names walk it. Load picks the environment and
 * the folder, reads the base file first, then the named or profile file, with an environment pass
 * after each successful read. Defaults fill fields still at zero, so they yield to a file's
 * non-zero value. The result is checked before it is handed out.
 */
#include "internal/config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/config/config_internal.h"
#include "internal/text/text.h"

namespace config {

namespace {

// ---------------------------------------------------------------------------
// The description of every setting: YAML path, environment variable,
// default, the name used in messages and where the value lives. Reading
// files, the environment pass and the defaults all walk this one table.

// Reaches a leaf through a chain of member pointers:
// at<&Config::Server, &ServerConfig::Port>(config) is config.Server.Port.
template <auto... Members>
auto& at(Config& config) {
  // clang-format off
  return (config .* ... .* Members);
  // clang-format on
}

using Target = std::variant<std::string& (*)(Config&), int64_t& (*)(Config&),
                            uint64_t& (*)(Config&), bool& (*)(Config&), Duration& (*)(Config&)>;

// One row of the table. The alternative held by target gives the field's type and so selects the
// parser in setFromText and setFromNode; a field of a type outside Target, such as int, does not
// compile. A new setting needs a row here to be read from files or the environment.
struct Setting {
  std::string_view key;      // dotted YAML path, e.g. "server.read_timeout"
  std::string_view env;      // environment variable
  const char* defaultValue;  // nullptr: no default
  std::string_view name;     // the field's name in messages
  Target target;
  // A duration's longest value: longer is refused, before it can overflow
  // what takes it (a poll timeout in milliseconds, a server variable in
  // seconds). Zero for the other types.
  Duration maximum{};
};

// Bounds of the durations. What waits for a server or a peer gives up long
// before a day; token lifetimes are counted in days.
constexpr Duration kHour = std::chrono::hours(1);
constexpr Duration kDay = std::chrono::hours(24);
// 365 days, not a calendar year: durationText prints it as 8760h.
constexpr Duration kYear = std::chrono::hours(24 * 365);

// clang-format off
std::span<const Setting> settings() {
  // Static, so the span handed out stays valid after the return. Row order is the order in which
  // values are applied, and so decides which of several bad values is reported first. A duration
  // row without the last column has no upper bound, because withinMaximum takes zero as no limit.
  static const Setting kSettings[] = {
      {"app.name", "APP_NAME", "norvo-desk", "Name", &at<&Config::App, &AppConfig::Name>},
      {"app.env", "APP_ENV", "development", "Env", &at<&Config::App, &AppConfig::Env>},

      {"server.host", "APP_SERVER_HOST", "127.0.0.1", "Host", &at<&Config::Server, &ServerConfig::Host>},
      {"server.port", "APP_SERVER_PORT", "8080", "Port", &at<&Config::Server, &ServerConfig::Port>},
      {"server.read_timeout", "APP_SERVER_READ_TIMEOUT", "10s", "ReadTimeout", &at<&Config::Server, &ServerConfig::ReadTimeout>, kDay},
      {"server.write_timeout", "APP_SERVER_WRITE_TIMEOUT", "20s", "WriteTimeout", &at<&Config::Server, &ServerConfig::WriteTimeout>, kDay},
      {"server.shutdown_timeout", "APP_SERVER_SHUTDOWN_TIMEOUT", "10s", "ShutdownTimeout", &at<&Config::Server, &ServerConfig::ShutdownTimeout>, kHour},

      {"database.host", "APP_DATABASE_HOST", "127.0.0.1", "Host", &at<&Config::Database, &DatabaseConfig::Host>},
      {"database.port", "APP_DATABASE_PORT", "3306", "Port", &at<&Config::Database, &DatabaseConfig::Port>},
      {"database.name", "APP_DATABASE_NAME", nullptr, "Name", &at<&Config::Database, &DatabaseConfig::Name>},
      {"database.user", "APP_DATABASE_USER", nullptr, "User", &at<&Config::Database, &DatabaseConfig::User>},
      {"database.password", "APP_DATABASE_PASSWORD", nullptr, "Password", &at<&Config::Database, &DatabaseConfig::Password>},
      {"database.max_idle_connections", "APP_DATABASE_MAX_IDLE_CONNECTIONS", "10", "MaxIdleConnections", &at<&Config::Database, &DatabaseConfig::MaxIdleConnections>},
      {"database.max_open_connections", "APP_DATABASE_MAX_OPEN_CONNECTIONS", "40", "MaxOpenConnections", &at<&Config::Database, &DatabaseConfig::MaxOpenConnections>},
      {"database.connection_max_lifetime", "APP_DATABASE_CONNECTION_MAX_LIFETIME", "30m", "ConnectionMaxLifetime", &at<&Config::Database, &DatabaseConfig::ConnectionMaxLifetime>, kDay},
      {"database.tls_ca", "APP_DATABASE_TLS_CA", nullptr, "TLSCA", &at<&Config::Database, &DatabaseConfig::TLSCA>},
      // How schema changes wait for tables in use.
      {"database.ddl_lock_wait_timeout", "APP_DATABASE_DDL_LOCK_WAIT_TIMEOUT", "2s", "DDLLockWaitTimeout", &at<&Config::Database, &DatabaseConfig::DDLLockWaitTimeout>, kHour},
      {"database.ddl_lock_wait_total", "APP_DATABASE_DDL_LOCK_WAIT_TOTAL", "60s", "DDLLockWaitTotal", &at<&Config::Database, &DatabaseConfig::DDLLockWaitTotal>, kDay},
      {"database.sync_chunk_rows", "APP_DATABASE_SYNC_CHUNK_ROWS", "5000", "SyncChunkRows", &at<&Config::Database, &DatabaseConfig::SyncChunkRows>},
      // Timeouts of every database connection.
      {"database.read_timeout", "APP_DATABASE_READ_TIMEOUT", "2m", "ReadTimeout", &at<&Config::Database, &DatabaseConfig::ReadTimeout>, kDay},
      {"database.write_timeout", "APP_DATABASE_WRITE_TIMEOUT", "2m", "WriteTimeout", &at<&Config::Database, &DatabaseConfig::WriteTimeout>, kDay},
      {"database.wait_timeout", "APP_DATABASE_WAIT_TIMEOUT", "5m", "WaitTimeout", &at<&Config::Database, &DatabaseConfig::WaitTimeout>, kDay},
      {"database.connect_wait", "APP_DATABASE_CONNECT_WAIT", nullptr, "ConnectWait", &at<&Config::Database, &DatabaseConfig::ConnectWait>, kHour},

      {"auth.jwt_secret", "APP_AUTH_JWT_SECRET", nullptr, "JWTSecret", &at<&Config::Auth, &AuthConfig::JWTSecret>},
      {"auth.access_token_ttl", "APP_AUTH_ACCESS_TOKEN_TTL", "2h", "AccessTokenTTL", &at<&Config::Auth, &AuthConfig::AccessTokenTTL>, kDay},
      {"auth.refresh_token_ttl", "APP_AUTH_REFRESH_TOKEN_TTL", "168h", "RefreshTokenTTL", &at<&Config::Auth, &AuthConfig::RefreshTokenTTL>, kYear},

      {"seed.admin_username", "APP_SEED_ADMIN_USERNAME", nullptr, "AdminUsername", &at<&Config::Seed, &SeedConfig::AdminUsername>},
      {"seed.admin_password", "APP_SEED_ADMIN_PASSWORD", nullptr, "AdminPassword", &at<&Config::Seed, &SeedConfig::AdminPassword>},
      {"seed.admin_display_name", "APP_SEED_ADMIN_DISPLAY_NAME", nullptr, "AdminDisplayName", &at<&Config::Seed, &SeedConfig::AdminDisplayName>},
      {"seed.knowledge_dir", "APP_SEED_KNOWLEDGE_DIR", nullptr, "KnowledgeDir", &at<&Config::Seed, &SeedConfig::KnowledgeDir>},
      // Rows per INSERT of the seeding; 1 writes one row per statement.
      {"seed.rows_per_statement", "APP_SEED_ROWS_PER_STATEMENT", "1000", "RowsPerStatement", &at<&Config::Seed, &SeedConfig::RowsPerStatement>},

      {"multitable.enabled", "APP_MULTITABLE_ENABLED", "false", "Enabled", &at<&Config::MultiTable, &MultiTableConfig::Enabled>},
      {"multitable.base_url", "APP_MULTITABLE_BASE_URL", "https://multitable.example.com/open/v1", "BaseURL", &at<&Config::MultiTable, &MultiTableConfig::BaseURL>},
      {"multitable.api_key", "APP_MULTITABLE_API_KEY", nullptr, "APIKey", &at<&Config::MultiTable, &MultiTableConfig::APIKey>},
      {"multitable.sync_interval", "APP_MULTITABLE_SYNC_INTERVAL", "5s", "SyncInterval", &at<&Config::MultiTable, &MultiTableConfig::SyncInterval>, kDay},
      {"multitable.request_timeout", "APP_MULTITABLE_REQUEST_TIMEOUT", "10s", "RequestTimeout", &at<&Config::MultiTable, &MultiTableConfig::RequestTimeout>, kHour},
      {"multitable.batch_size", "APP_MULTITABLE_BATCH_SIZE", "20", "BatchSize", &at<&Config::MultiTable, &MultiTableConfig::BatchSize>},
      {"multitable.max_attempts", "APP_MULTITABLE_MAX_ATTEMPTS", "12", "MaxAttempts", &at<&Config::MultiTable, &MultiTableConfig::MaxAttempts>},
      {"multitable.tables.scenarios", "APP_MULTITABLE_TABLES_SCENARIOS", nullptr, "Scenarios", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::Scenarios>},
      {"multitable.tables.scenario_fields", "APP_MULTITABLE_TABLES_SCENARIO_FIELDS", nullptr, "ScenarioFields", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::ScenarioFields>},
      {"multitable.tables.scenario_rules", "APP_MULTITABLE_TABLES_SCENARIO_RULES", nullptr, "ScenarioRules", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::ScenarioRules>},
      {"multitable.tables.sops", "APP_MULTITABLE_TABLES_SOPS", nullptr, "SOPs", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::SOPs>},
      {"multitable.tables.sop_nodes", "APP_MULTITABLE_TABLES_SOP_NODES", nullptr, "SOPNodes", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::SOPNodes>},
      {"multitable.tables.sop_edges", "APP_MULTITABLE_TABLES_SOP_EDGES", nullptr, "SOPEdges", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::SOPEdges>},
      {"multitable.tables.runs", "APP_MULTITABLE_TABLES_RUNS", nullptr, "Runs", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::Runs>},
      {"multitable.tables.feedback", "APP_MULTITABLE_TABLES_FEEDBACK", nullptr, "Feedback", &at<&Config::MultiTable, &MultiTableConfig::Tables, &MultiTableTables::Feedback>},
  };
  return kSettings;
}
// clang-format on

// The value itself is never repeated: it may be a secret typed into the
// wrong setting, and the error is printed and logged.
errors::Error invalid(std::string_view what, std::string_view why = {}) {
  // The parameter what must be a kind of value such as "integer", not the text that failed. With a
  // reason the result reads "invalid integer: out of range"; callers add the setting's key or
  // variable around it.
  std::string message = "invalid " + std::string(what);
  if (!why.empty()) message += ": " + std::string(why);
  return errors::Error::New(std::move(message));
}

// Written for the maxima of the table: 24 hours gives "24h", and a limit of 90 minutes would give
// "5400s" because it is not a whole number of hours. Parts of a second are cut off.
std::string durationText(Duration d) {
  using std::chrono::hours;
  if (d % hours(1) == Duration::zero()) return fmt::format("{}h", d / hours(1));
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A parsed value past the setting's longest.
errors::Result<> withinMaximum(const Setting& s, Duration d) {
  // A value equal to the maximum is accepted. Just the upper end is compared here; the lower
  // bounds that some settings have are checked later, in ValidateDatabase and Validate.
  if (s.maximum == Duration::zero() || d <= s.maximum) return {};
  return invalid("duration", "longer than " + durationText(s.maximum) + ", the most " +
                                 std::string(s.key) + " allows");
}

// ASCII digits whatever the locale, and defined for negative char values too, which std::isdigit
// is not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters and leaves other bytes as they are, so parsing does not depend on the
// locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits with a base prefix (0x, 0o, 0b) or a leading 0 for octal, no sign.
// Returns the magnitude; what is the name used in the messages.
errors::Result<uint64_t> parseMagnitude(std::string_view digits, std::string_view what) {
  // The prefix picks the base: "0x1F" is 31, "0b101" is 5, "0o17" and "017" are both 15. A lone
  // "0" stays decimal because of the size test. The leading zero matters to users: "0100" is 64,
  // and "08080" is refused because 8 is no octal digit.
  unsigned base = 10;
  if (digits.size() > 1 && digits[0] == '0') {
    char p = lower(digits[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // Reached by an empty text, a lone sign whose caller removed it, or a bare prefix such as "0x".
  if (digits.empty()) return invalid(what);
  uint64_t value = 0;
  for (char c : digits) {
    char l = lower(c);
    // Letters count on from 10, so 'f' is 15 and 'g' is 16, too large for base 16. Other
    // characters, signs, spaces and underscores among them, become 99, which no base here accepts.
    unsigned d = isDigit(c)               ? static_cast<unsigned>(c - '0')
                 : (l >= 'a' && l <= 'z') ? static_cast<unsigned>(l - 'a' + 10)
                                          : 99;
    if (d >= base) return invalid(what);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 a value
    // of 1844674407370955161 may still take a 5, giving the largest 64-bit number, but not a 6.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) {
      return invalid(what, "out of range");
    }
    value = value * base + d;
  }
  return value;
}

// ---------------------------------------------------------------------------
// Values from text (environment variables and defaults).

bool isZero(const Target& target, Config& config) {
  // Compares the field with its type's empty value. A file that writes 0 or "" therefore looks the
  // same as one that leaves the setting out: server.port: 0 ends up as the default 8080.
  return std::visit(
      [&](auto get) {
        using T = std::remove_reference_t<decltype(get(config))>;
        return get(config) == T{};
      },
      target);
}

// Parses with the rules for plain text and writes the field as the last step, so a refused value
// leaves the old one in place. Environment values and defaults share this path, which means a
// default in the table has to obey the same syntax and maximum as a user's value.
errors::Result<> setFromText(const Setting& s, Config& config, std::string_view value) {
  return std::visit(
      [&](auto get) -> errors::Result<> {
        auto& field = get(config);
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          field = std::string(value);
        } else {
          // The lambda is called at once; for a given field type one of its branches is compiled,
          // which fixes the type it returns. A new type in Target needs a branch here and in
          // setFromNode.
          errors::Result<T> parsed = [&] {
            if constexpr (std::is_same_v<T, int64_t>) return parseInteger(value);
            if constexpr (std::is_same_v<T, uint64_t>) return parseUnsigned(value);
            if constexpr (std::is_same_v<T, bool>) return parseBool(value);
            if constexpr (std::is_same_v<T, Duration>) return parseDuration(value);
          }();
          if (!parsed) return parsed.error();
          if constexpr (std::is_same_v<T, Duration>) {
            if (auto within = withinMaximum(s, *parsed); !within) return within;
          }
          field = *parsed;
        }
        return {};
      },
      s.target);
}

// For every setting in table order: the environment variable when it is set
// (even to an empty text), else the default when the field is still zero.
errors::Result<> applyEnvironment(Config& config) {
  for (const Setting& s : settings()) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // An empty variable counts as set: it clears a text setting and keeps its default away, but
    // for a number, boolean or duration it is a parse error.
    const char* value = std::getenv(std::string(s.env).c_str());
    if (value == nullptr) {
      // Skipping keeps what a file supplied. Since a variable that is set gets written again on
      // each pass, calling this after another file restores the variable's precedence over what
      // that file has just changed.
      if (s.defaultValue == nullptr || !isZero(s.target, config)) continue;
      value = s.defaultValue;
    }
    if (auto set = setFromText(s, config, value); !set) {
      return errors::Error::New(
          fmt::format("parsing field {} env {}: {}", s.name, s.env, set.error().Text()));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Values from YAML.

errors::Error parseError(std::string_view detail) {
  return errors::Error::New("config file parsing error: " + std::string(detail));
}

// The parser counts lines from zero, people from one. The value itself is left out of the message,
// as in invalid.
errors::Error nodeError(const YAML::Node& node, std::string_view key, std::string_view detail) {
  return parseError(fmt::format("line {}: {}: {}", node.Mark().line + 1, key, detail));
}

// A plain (unquoted, untagged) scalar is typed by its look; a quoted or
// tagged one is always text.
bool isPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// Tells whether a plain scalar reads as a number, so that setFromNode can refuse a duration
// without a unit. "10", "0x10", "1.5", ".5" and "1e3" are numbers; "10s" is not, because the scan
// stops at the s before the end.
bool isPlainNumber(const YAML::Node& node) {
  if (!isPlain(node)) return false;
  const std::string& s = node.Scalar();
  // Covers the prefixed forms that the scan below does not know. A whole number too large for
  // parseInteger fails here but is still recognised by its digits further down.
  if (parseInteger(s)) return true;
  // Floats: digits with a point and/or exponent, or the special values.
  static constexpr std::string_view kSpecial[] = {".inf",  ".Inf",  ".INF", "+.inf", "-.inf",
                                                  "+.Inf", "-.Inf", ".nan", ".NaN",  ".NAN"};
  for (std::string_view special : kSpecial) {
    if (s == special) return true;
  }
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = false;
  while (i < s.size() && isDigit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, digits = true;
  }
  // Rejects a lone sign or point; one digit on either side of the point is enough.
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs a digit of its own, so "1e" and "1e+" are not numbers.
    if (i == s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

// Files take the YAML words, which differ from what parseBool takes from variables: "yes" and "on"
// work here but not there, while "1" and "t" work there but not here. A quoted "true" is text and
// is refused.
errors::Result<bool> yamlBool(const YAML::Node& node) {
  if (isPlain(node)) {
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                 "on",   "On",   "ON",   "y",   "Y"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                  "off",   "Off",   "OFF",   "n",  "N"};
    for (std::string_view t : kTrue) {
      if (node.Scalar() == t) return true;
    }
    for (std::string_view f : kFalse) {
      if (node.Scalar() == f) return false;
    }
  }
  return invalid("boolean");
}

// The counterpart of setFromText for a file. It also looks at how the scalar was written, and its
// errors carry the line and the key. As there, the field is written after the checks have passed.
errors::Result<> setFromNode(const Setting& s, Config& config, const YAML::Node& node) {
  if (!node.IsScalar()) return nodeError(node, s.key, "expected a single value");
  return std::visit(
      [&](auto get) -> errors::Result<> {
        auto& field = get(config);
        using T = std::remove_reference_t<decltype(field)>;
        const std::string& scalar = node.Scalar();
        if constexpr (std::is_same_v<T, std::string>) {
          // Text fields take the scalar as written, quoted or not, so an unquoted password of
          // digits, such as 012345, keeps its leading zero.
          field = scalar;
          return {};
        } else {
          errors::Result<T> parsed = [&]() -> errors::Result<T> {
            if constexpr (std::is_same_v<T, int64_t>) {
              if (!isPlain(node)) return invalid("integer", "quoted text");
              return parseInteger(scalar);
            }
            if constexpr (std::is_same_v<T, uint64_t>) {
              if (!isPlain(node)) return invalid("unsigned integer", "quoted text");
              return parseUnsigned(scalar);
            }
            if constexpr (std::is_same_v<T, bool>) return yamlBool(node);
            if constexpr (std::is_same_v<T, Duration>) {
              // This also catches a plain 0, which a variable may use: in a file a zero duration
              // has to be written as 0s or quoted.
              if (isPlainNumber(node)) {
                return invalid("duration", "a number needs a unit, as in \"10s\"");
              }
              return parseDuration(scalar);
            }
          }();
          if (!parsed) return nodeError(node, s.key, parsed.error().Text());
          if constexpr (std::is_same_v<T, Duration>) {
            auto within = withinMaximum(s, *parsed);
            if (!within) return nodeError(node, s.key, within.error().Text());
          }
          field = *parsed;
          return {};
        }
      },
      s.target);
}

// The value under the mapping key, compared exactly; an undefined node when
// there is none.
YAML::Node child(const YAML::Node& mapping, std::string_view key) {
  // The caller has made sure that this is a mapping. When a key is repeated, the first entry is
  // the one returned.
  for (const auto& entry : mapping) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Fills the settings the document names; keys it does not know are ignored
// and sections merge into what config already holds. A null value leaves
// the field as it is.
errors::Result<> decodeYAML(const std::string& content, Config& config) {
  try {
    // The whole text is parsed, so a syntax error in a later document fails the load, although the
    // settings come from the first document alone.
    std::vector<YAML::Node> documents = YAML::LoadAll(content);
    // A text without a document is an error, whereas a document that is present but null is
    // accepted below and sets nothing.
    if (documents.empty()) return parseError("EOF");
    const YAML::Node& root = documents.front();
    if (root.IsNull()) return {};
    if (!root.IsMap()) {
      return parseError(
          fmt::format("line {}: expected a mapping of sections", root.Mark().line + 1));
    }
    // Walks the table rather than the document, going down from the root again for each setting.
    // That is why unknown keys go unnoticed, and why a section may hold some of its settings and
    // leave the others as they were.
    for (const Setting& s : settings()) {
      // The copy refers to the same root node and is re-pointed one level deeper on each round of
      // the loop.
      YAML::Node node = root;
      std::string_view rest = s.key;
      std::string_view path = s.key;
      bool found = true;
      while (found) {
        size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        // Node's operator= writes through to the node it refers to; reset()
        // re-points it.
        node.reset(child(node, part));
        if (!node.IsDefined() || node.IsNull()) {
          found = false;
          break;
        }
        if (dot == std::string_view::npos) break;
        if (!node.IsMap()) {
          // Only the section's own path is named: its value may be a secret
          // written in the wrong place.
          return nodeError(node, path.substr(0, path.size() - rest.size() + dot),
                           "expected a mapping of settings");
        }
        rest.remove_prefix(dot + 1);
      }
      if (!found) continue;
      // Settings earlier in the table have been stored by the time one fails, so after an error
      // config is partly filled and must not be used. Load drops it.
      if (auto set = setFromNode(s, config, node); !set) return set.error();
    }
    return {};
  } catch (const YAML::Exception& e) {
    // The YAML library reports by throwing; the exception is turned into a result here so that
    // callers have one way of failing to handle. Not every exception has a position, and those
    // that have one count from zero.
    if (e.mark.is_null()) return parseError(e.msg);
    return parseError(
        fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
}

// ---------------------------------------------------------------------------
// Files.

// The extension of the last path element, dot included; "" when it has none.
std::string_view extension(std::string_view path) {
  // Searches from the end and stops at a slash, so a dot in a folder's name is not taken for an
  // extension: "conf.d/app" has none, "config.prod.yml" has ".yml".
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// Far beyond any configuration file; a file that never ends (a device, a
// file growing without bound) is refused rather than read until memory
// runs out.
constexpr uint64_t kMaxConfigFileBytes = uint64_t{1} << 20;

// Reads one configuration file into config, then runs an environment pass so
// that variables keep the upper hand over every file.
errors::Result<> readConfigFile(const std::string& path, Config& config) {
  // Reading comes before the check of the extension, so a missing file is reported as such,
  // whatever its name.
  auto content = text::ReadFile(path, kMaxConfigFileBytes);
  if (!content) return content.error();
  const std::string ext = text::ToLower(extension(path));
  if (ext != ".yml" && ext != ".yaml") {
    return errors::Error::New("file format '" + ext + "' doesn't supported by the parser");
  }
  if (auto decoded = decodeYAML(*content, config); !decoded) return decoded.error();
  // Needed after each file and not just once at the end: the decoder overwrites fields without
  // knowing which of them came from a variable, and a zero written by this file gets its default
  // back here.
  return applyEnvironment(config);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string normalizeEnvironment(std::string_view value) {
  // Load and ValidateDatabase compare with exactly "test" and "prod", so the spellings people use
  // are folded into those. An unknown name is kept, trimmed and in lower case: " Staging " becomes
  // "staging". Empty stays empty, which Load reads as not chosen.
  const std::string env = text::ToLower(text::TrimSpace(value));
  if (env == "dev" || env == "development" || env == "local") return "development";
  if (env == "prod" || env == "production") return "prod";
  if (env == "test" || env == "testing") return "test";
  return env;
}

// Guesses the environment from a file's name: "configs/config.prod.yml" becomes "config.prod.yml",
// then "config.prod", then "prod". A name without the prefix loses just its extension, so
// "staging.yml" gives "staging". Load normalizes the result.
std::string environmentFromConfigFile(std::string_view path) {
  // The last element, trailing separators ignored.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  path.remove_suffix(extension(path).size());
  constexpr std::string_view kPrefix = "config.";
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return std::string(path);
}

// An empty part adds no separator. Without these cases an empty folder would turn "config.yml"
// into "/config.yml", a path from the root.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? "" : text::CleanPath(name);
  if (name.empty()) return text::CleanPath(dir);
  return text::CleanPath(std::string(dir) + "/" + std::string(name));
}

// Takes off one sign and leaves the digits to parseMagnitude, so "-0x10" is -16 and a second sign
// is refused.
errors::Result<int64_t> parseInteger(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(digits, "integer");
  if (!magnitude) return magnitude.error();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus and
  // refused without.
  if (*magnitude > kMax + (negative ? 1 : 0)) return invalid("integer", "out of range");
  // Negates while still unsigned, where wrapping is defined. Negating the signed value would
  // overflow for the smallest int64_t.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

// No sign is taken off first, so "+5" is refused as well as "-5".
errors::Result<uint64_t> parseUnsigned(std::string_view s) {
  return parseMagnitude(s, "unsigned integer");
}

// Compares whole spellings: "tRUE" and a value with a space around it are refused.
errors::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return invalid("boolean");
}

// Reads an optional sign and then one or more pairs of number and unit, adding them up in
// nanoseconds: "1h30m" is 3600 s + 1800 s. Units may come in any order and may repeat. Spaces are
// not skipped; in "1h 30m" the unit would be "h ", which is unknown.
errors::Result<Duration> parseDuration(std::string_view whole) {
  static constexpr struct {
    std::string_view name;
    uint64_t nanoseconds;
  } kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\u00b5s", 1000},  // micro sign
      {"\u03bcs", 1000},  // Greek mu
      {"ms", 1000 * 1000},
      {"s", 1000 * 1000 * 1000},
      {"m", 60ULL * 1000 * 1000 * 1000},
      {"h", 3600ULL * 1000 * 1000 * 1000},
  };
  constexpr uint64_t kLimit = 1ULL << 63;  // magnitude of the most negative value

  std::string_view s = whole;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid("duration");

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid("duration");
    // Whole part.
    uint64_t value = 0;
    bool wholeDigits = false;
    while (!s.empty() && isDigit(s[0])) {
      // The first test keeps the multiplication from wrapping, the second catches the last digit.
      // 2^63 itself passes at this point because it is valid after a minus; the positive case is
      // settled at the end.
      if (value > (kLimit - 1) / 10) return invalid("duration", "out of range");
      value = value * 10 + static_cast<uint64_t>(s[0] - '0');
      if (value > kLimit) return invalid("duration", "out of range");
      s.remove_prefix(1);
      wholeDigits = true;
    }
    // Fraction: digits past what 64 bits can hold are dropped.
    uint64_t fraction = 0;
    // Grows with the fraction digits that are kept, so fraction / scale is the part after the
    // point: ".25" gives 25 and 100. Dropped digits change neither number.
    double scale = 1;
    bool fractionDigits = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && isDigit(s[0])) {
        fractionDigits = true;
        if (!overflow) {
          if (fraction > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            overflow = true;
          } else {
            fraction = fraction * 10 + static_cast<uint64_t>(s[0] - '0');
            scale *= 10;
          }
        }
        s.remove_prefix(1);
      }
    }
    // A lone point, as in ".s", has no digits on either side.
    if (!wholeDigits && !fractionDigits) return invalid("duration");
    // Unit.
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    if (n == 0) return invalid("duration", "missing unit");
    // The name runs up to the next digit or point, so "ms" is taken whole and not as "m" followed
    // by "s".
    std::string_view unitName = s.substr(0, n);
    s.remove_prefix(n);
    uint64_t unit = 0;
    for (const auto& u : kUnits) {
      if (u.name == unitName) unit = u.nanoseconds;
    }
    if (unit == 0) {
      return invalid("duration", "unknown unit");
    }
    // Division avoids the overflow that multiplying first could cause. For hours the quotient is
    // 2562047, so 2562047h passes and 2562048h does not.
    if (value > kLimit / unit) return invalid("duration", "out of range");
    value *= unit;
    if (fraction > 0) {
      // For "1.5h", value is 3600000000000 and the fraction adds 5 * (3600000000000 / 10) =
      // 1800000000000. The cast cuts off parts of a nanosecond, so "0.5ns" is zero.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kLimit) return invalid("duration", "out of range");
    }
    total += value;
    if (total > kLimit) return invalid("duration", "out of range");
  }
  // Comes before the next test because a negative total may be 2^63, one more than a positive one.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid("duration", "out of range");
  return Duration(static_cast<int64_t>(total));
}

// ---------------------------------------------------------------------------

std::string ServerConfig::Address() const {
  // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
  // from the port's: "::1" and 8080 give "[::1]:8080".
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return host + ":" + std::to_string(Port);
}

// The text contains the password in clear, so it must be kept out of logs and messages like the
// password itself.
std::string DatabaseConfig::DSN() const {
  return fmt::format(
      "{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local&multiStatements=true", User,
      Password, Host, Port, Name);
}

// The checks for a program that needs just the database. Load runs it alone unless all checks are
// asked for, and Validate includes it. The first failure is returned, not a list.
errors::Result<> Config::ValidateDatabase() const {
  auto fail = [](const char* message) { return errors::Error::New(message); };
  if (Database.Name.empty() || Database.User.empty()) {
    return fail("database name and user are required");
  }
  if (App.Env == "prod" && Database.Password.empty()) {
    return fail("database password is required in production");
  }
  // How schema changes wait for tables in use: the servers take the
  // lock_wait_timeout of an attempt in whole seconds.
  if (Database.DDLLockWaitTimeout < std::chrono::seconds(1) ||
      Database.DDLLockWaitTimeout % std::chrono::seconds(1) != Duration::zero()) {
    // Refuses 500ms for being too short and 2500ms for the half second left over.
    return fail("database.ddl_lock_wait_timeout must be a whole number of seconds, at least 1s");
  }
  // Equal values pass: the total then has room for one full wait.
  if (Database.DDLLockWaitTotal < Database.DDLLockWaitTimeout) {
    return fail(
        "database.ddl_lock_wait_total must not be shorter than database.ddl_lock_wait_timeout");
  }
  if (Database.SyncChunkRows < 1) return fail("database.sync_chunk_rows must be at least 1");
  // Zero can still arrive here. A zero from a file is replaced by the default, but a variable set
  // to "0" is kept, and a minus sign is accepted by parseDuration.
  if (Database.ReadTimeout <= Duration::zero() || Database.WriteTimeout <= Duration::zero() ||
      Database.WaitTimeout <= Duration::zero()) {
    return fail("database read, write and wait timeouts must be positive");
  }
  return {};
}

// The checks for the whole program. Those on multitable come last and are skipped while it is
// disabled, so its key and table IDs may stay empty until then.
errors::Result<> Config::Validate() const {
  auto fail = [](const char* message) { return errors::Error::New(message); };
  // ValidateDatabase tests this too; here it goes first, so that a missing name or user is
  // reported before a short secret or a bad port.
  if (Database.Name.empty() || Database.User.empty()) {
    return fail("database name and user are required");
  }
  // size() counts bytes, so a character outside ASCII counts more than once.
  if (Auth.JWTSecret.size() < 16)
    return fail("auth.jwt_secret must contain at least 16 characters: set APP_AUTH_JWT_SECRET");
  if (Server.Port < 1 || Server.Port > 65535)
    return fail("server.port must be between 1 and 65535");
  if (auto valid = ValidateDatabase(); !valid) return valid;
  if (!MultiTable.Enabled) return {};
  if (!MultiTable.BaseURL.starts_with("https://")) {
    return fail("multitable.base_url must use https when multitable is enabled");
  }
  // A key made of blanks counts as missing.
  if (text::TrimSpace(MultiTable.APIKey).empty()) {
    return fail("multitable.api_key is required when multitable is enabled");
  }
  if (MultiTable.SyncInterval <= Duration::zero() ||
      MultiTable.RequestTimeout <= Duration::zero() || MultiTable.BatchSize <= 0 ||
      MultiTable.MaxAttempts <= 0) {
    return fail("multitable retry and timeout settings must be positive");
  }
  const MultiTableTables& t = MultiTable.Tables;
  // Zero stands for not set: these IDs have no default in the table, so an ID left out stays zero
  // and is caught here.
  for (uint64_t id : {t.Scenarios, t.ScenarioFields, t.ScenarioRules, t.SOPs, t.SOPNodes,
                      t.SOPEdges, t.Runs, t.Feedback}) {
    if (id == 0) return fail("all multitable table IDs are required when multitable is enabled");
  }
  return {};
}

errors::Result<Config> Load(const LoadOptions& options) {
  // The environment comes from the first source that is not blank: the caller's option, then
  // APP_ENV, then the name of the given file. It has to be known before any file is read, because
  // it selects the profile file.
  std::string environment = normalizeEnvironment(options.Environment);
  if (environment.empty()) {
    const char* fromProcess = std::getenv("APP_ENV");
    environment = normalizeEnvironment(fromProcess ? fromProcess : "");
  }
  if (environment.empty() && !options.ConfigFile.empty()) {
    environment = normalizeEnvironment(environmentFromConfigFile(options.ConfigFile));
  }
  // The back end's tree keeps its configuration in configs/; an installed
  // tool run from anywhere else keeps it in /etc.
  std::string configDir = options.ConfigDir;
  std::string lookedIn;
  if (configDir.empty()) {
    // With an error code the filesystem calls report failure without throwing; a configs folder
    // that cannot be examined counts as absent.
    std::error_code ignored;
    if (std::filesystem::is_directory("configs", ignored)) {
      configDir = "configs";
    } else {
      const std::string cwd = std::filesystem::current_path(ignored).string();
      lookedIn = "configs/ under the working directory " + text::EscapeNonPrintable(cwd) + ", ";
      configDir = std::string(kInstalledConfigDir);
    }
  }

  Config config;
  const std::string base = joinPath(configDir, "config.yml");
  if (auto read = readConfigFile(base, config); !read) {
    std::error_code ignored;
    // Two cases: a base file that exists but could not be read or parsed gets just its own error,
    // and a missing one gets the list of places searched. lookedIn is empty when the caller named
    // the folder or configs/ was found.
    if (std::filesystem::exists(base, ignored))
      return errors::Wrap(read.error(), "load base config " + base);
    // Say where else it could be: the message is all an operator running
    // from a home directory or a cron job gets.
    return errors::Wrap(
        errors::Error::New(
            fmt::format("{}; looked in {}{}; -config-dir names the folder that holds config.yml",
                        read.error().Text(), lookedIn, text::CleanPath(configDir))),
        "load base config " + base);
  }
  config.Files.push_back(base);

  // A named file takes the place of the profile file; the two are not combined. A relative name is
  // resolved against the configuration folder and not the working directory: "config.prod.yml"
  // with "configs" becomes "configs/config.prod.yml".
  if (!options.ConfigFile.empty()) {
    const std::string path = options.ConfigFile.starts_with('/')
                                 ? options.ConfigFile
                                 : joinPath(configDir, options.ConfigFile);
    if (auto read = readConfigFile(path, config); !read) {
      return errors::Wrap(read.error(), "load config file " + path);
    }
    config.Files.push_back(path);
  } else if (environment == "test" || environment == "prod") {
    // Other environments (development included) run on the base file alone.
    const std::string path = joinPath(configDir, "config." + environment + ".yml");
    // For test and prod this file is required: if it is missing, loading fails and does not fall
    // back to the base alone.
    if (auto read = readConfigFile(path, config); !read) {
      return errors::Wrap(read.error(), "load profile config " + path);
    }
    config.Files.push_back(path);
  }

  if (auto applied = applyEnvironment(config); !applied) {
    return errors::Wrap(applied.error(), "load environment variables");
  }
  // Must follow the last environment pass and precede validation. With APP_ENV=production the pass
  // stores "production"; this puts the normalized "prod" in its place, which is what
  // ValidateDatabase compares with to require a password.
  if (!environment.empty()) config.App.Env = environment;
  auto valid = options.Validation == Checks::kAll ? config.Validate() : config.ValidateDatabase();
  if (!valid) return valid.error();
  return config;
}

// Lists the settings in table order. A setting without a default gets an empty text, as a null
// pointer could not be turned into a string.
std::vector<SettingName> Settings() {
  std::vector<SettingName> names;
  for (const Setting& s : settings()) {
    names.push_back({s.key, s.env, s.defaultValue ? s.defaultValue : ""});
  }
  return names;
}

}  // namespace config
