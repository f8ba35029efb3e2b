// The one description of every record, and the helpers the column builders
// share.

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstdio>
#include <ctime>
#include <limits>

#include "internal/model/models.h"
#include "internal/wallclock/wallclock.h"

namespace model {

// Definition turns this into NULL or NOT NULL. It has to match the builders: OptRef, OptJson and
// OptDateTime can yield std::monostate, so a new optional kind left out here would be declared NOT
// NULL and its absent values refused by the server.
bool ColumnDef::Nullable() const {
  return kind == ColumnKind::kOptRef || kind == ColumnKind::kOptJSON ||
         kind == ColumnKind::kOptTime;
}

// Nullability plays no part here: a required and an optional reference share one type, as do both
// json and both datetime kinds. Definition adds the difference.
std::string ColumnDef::Type() const {
  switch (kind) {
    case ColumnKind::kID:
    case ColumnKind::kRef:
    case ColumnKind::kOptRef:
      return "bigint unsigned";
    case ColumnKind::kInt:
      return "bigint";
    case ColumnKind::kFlag:
      return "boolean";
    case ColumnKind::kText:
      // The one kind that reads size; a Text column of size 64 gives "varchar(64)".
      return fmt::format("varchar({})", size);
    case ColumnKind::kLongText:
      return "text";
    case ColumnKind::kJSON:
    case ColumnKind::kOptJSON:
      return "json";
    case ColumnKind::kTime:
    case ColumnKind::kOptTime:
      return "datetime(3)";
  }
  // Reached only when kind holds a value outside the enumeration. The switch has no default, so a
  // compiler can warn when a new kind lacks its case.
  return "";
}

// The id is handled first because it alone carries AUTO_INCREMENT. A Ref gives "bigint unsigned
// NOT NULL", and created_at, an OptDateTime, gives "datetime(3) NULL". The primary key is not part
// of this text; IsPrimaryKey reports it.
std::string ColumnDef::Definition() const {
  if (kind == ColumnKind::kID) return Type() + " AUTO_INCREMENT NOT NULL";
  return Type() + (Nullable() ? " NULL" : " NOT NULL");
}

// A linear, case-sensitive search. The pointer leads into columns, so it holds only while that
// vector is neither changed nor destroyed; for the schemas behind TableOf that is the life of the
// program.
const ColumnDef* Schema::Find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

std::string IndexName(std::string_view table, std::string_view column) {
  // For package_adapters and target_dimension_value_id this makes 4 + 16 + 1 + 25 = 46 characters,
  // which is kept whole.
  std::string name = fmt::format("idx_{}_{}", table, column);
  // MySQL refuses identifiers over 64 characters; the digest keeps cut
  // names distinct.
  if (name.size() <= 64) return name;
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The digest covers the full name, not the cut one, so two long names that share their first 56
  // characters still get different endings.
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  // 56 characters plus four bytes at two digits each make exactly 64. The zero padding keeps that
  // length fixed: a byte of 10 is written "0a", not "a". Changing this scheme renames the index of
  // every long name.
  return fmt::format("{}{:02x}{:02x}{:02x}{:02x}", name.substr(0, 56), digest[0], digest[1],
                     digest[2], digest[3]);
}

// Builds the text from the local calendar fields of t, so the same instant reads differently in
// processes with different zones; the offset at the end keeps it unambiguous. detail::timeJSON
// uses it for the datetime columns of the JSON form.
std::string FormatTime(Time t) {
  wallclock::Fields f = wallclock::Of(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day,
                                f.hour, f.minute, f.second);
  // Besides leaving out an empty fraction, this test protects the loop below: "000" would be
  // stripped to nothing, and back() on an empty string is undefined.
  if (f.millisecond != 0) {
    // Padding to three digits comes before the zeros are stripped: 5 ms becomes "005" and then
    // ".005", where an unpadded 5 would read as half a second. 120 ms becomes "120" and then
    // ".12".
    std::string frac = fmt::format("{:03}", f.millisecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + wallclock::OffsetText(f.offsetSeconds, wallclock::OffsetStyle::kColon);
}

namespace detail {

// jsonColumn has already turned a null document of a nullable column into SQL NULL, so a null that
// arrives here belongs to a NOT NULL column. Such a null does not survive a round trip: it is
// written as "{}" or "[]" and read back as an empty object or array. Nulls nested inside a
// document are kept.
std::string JSONText(const nlohmann::json& doc, JSONShape shape) {
  if (doc.is_null()) return shape == JSONShape::kArray ? "[]" : "{}";
  // Invalid UTF-8 in a string is replaced rather than thrown on: the write
  // must not fail on text the server would store anyway.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
// Gives the conversion errors their common form, such as "scan status: got NULL, want a text".
errors::Error scanError(std::string_view column, std::string_view reason) {
  return errors::Error::New(fmt::format("scan {}: {}", column, reason));
}

// The numbers are positions in the Value variant. Reordering its alternatives would still compile
// but make the messages wrong, and a newly added one would be called "a time" until it gets a
// case.
const char* kindName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    // Signed and unsigned integers share one wording, as the converters accept either and report
    // range problems separately.
    case 1:
    case 2:
      return "an integer";
    case 3:
      return "a flag";
    case 4:
      return "a text";
    default:
      return "a time";
  }
}

// NULL also ends here when it is read for a required column: plainColumn passes it on to the
// converter, while optionalColumn and jsonColumn deal with it before converting.
errors::Error wrongKind(std::string_view column, const Value& v, std::string_view want) {
  return scanError(column, fmt::format("got {}, want {}", kindName(v), want));
}
}  // namespace

// Turns the library's exceptions into a Result, so a bad document fails one Set call instead of
// unwinding through the caller. Empty text is an error, not an empty document, while the text
// "null" parses to a null document.
errors::Result<nlohmann::json> ParseJSON(std::string_view column, std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return scanError(column, fmt::format("invalid json: {}", e.what()));
  }
}

// Takes both integer alternatives, so a column can be decoded whichever signedness the row value
// carries.
errors::Result<uint64_t> ToUint(std::string_view column, const Value& v) {
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // Without this check the cast would wrap: -1 would become 18446744073709551615, a
    // plausible-looking id.
    if (*i < 0) return scanError(column, fmt::format("{} is out of range", *i));
    return static_cast<uint64_t>(*i);
  }
  return wrongKind(column, v, "an unsigned integer");
}

// The mirror of ToUint: here the upper end is what can fail.
errors::Result<int64_t> ToInt(std::string_view column, const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    // The limit is cast to unsigned so that both sides compare in the same type.
    // 9223372036854775807 passes; one more is refused, since it does not fit into int64_t.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return scanError(column, fmt::format("{} is out of range", *u));
    return static_cast<int64_t>(*u);
  }
  return wrongKind(column, v, "an integer");
}

errors::Result<bool> ToBool(std::string_view column, const Value& v) {
  // boolean is tinyint(1) on the server; rows may carry it as a number.
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  // Any nonzero number counts as true, so 2 and -1 are accepted as well as 1. A text such as "1"
  // is refused.
  if (const auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u != 0;
  return wrongKind(column, v, "a flag");
}

// Numbers and times are not turned into text. jsonColumn also reads through this function before
// parsing, so a json column must arrive as a string. The length is not compared with the size of
// the column.
errors::Result<std::string> ToString(std::string_view column, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return wrongKind(column, v, "a text");
}

// Text is not parsed here: the row reader must already have produced a Time.
errors::Result<Time> ToTime(std::string_view column, const Value& v) {
  if (const auto* t = std::get_if<Time>(&v)) return *t;
  return wrongKind(column, v, "a time");
}

}  // namespace detail

// ---- Tenancy, identity, tokens and audit ----

// The descriptions read as tables; keep them laid out by hand.
// clang-format off
template <>
const Table<Tenant>& TableOf<Tenant>() {
  // Built on the first call and kept until the program ends; C++ makes this initialisation
  // thread-safe. Later calls return the same object, so references and pointers into it stay
  // valid. Table puts three columns in front, which makes name the fourth. The unique slug applies
  // across all tenants.
  static const Table<Tenant> table{"Tenant", "tenants", {
      Text("name", &Tenant::Name, 128),
      Text("slug", &Tenant::Slug, 64, Index::kUnique),
      Text("status", &Tenant::Status, 24),
  }};
  return table;
}

template <>
const Table<User>& TableOf<User>() {
  // There is no tenant_id here: a username is unique across the whole table, and TenantMember
  // links users to tenants. Secret only empties the JSON key, so password_hash is still created,
  // written and read like other columns but is left out by ToJSON.
  static const Table<User> table{"User", "users", {
      Text("username", &User::Username, 64, Index::kUnique),
      Text("password_hash", &User::PasswordHash, 255).Secret(),
      Text("display_name", &User::DisplayName, 128),
      Text("status", &User::Status, 24),
  }};
  return table;
}

template <>
const Table<Role>& TableOf<Role>() {
  // A declared index covers a single column, so kUnique on code would stop two tenants from using
  // the same code. Null permissions are written as "[]".
  static const Table<Role> table{"Role", "roles", {
      Ref("tenant_id", &Role::TenantID, Index::kPlain),
      Text("name", &Role::Name, 64),
      Text("code", &Role::Code, 64),
      Json("permissions", &Role::Permissions, JSONShape::kArray),
  }};
  return table;
}

template <>
const Table<TenantMember>& TableOf<TenantMember>() {
  // user_id is indexed but not unique, which lets one user belong to several tenants, with one
  // role_id per row.
  static const Table<TenantMember> table{"TenantMember", "tenant_members", {
      Ref("tenant_id", &TenantMember::TenantID, Index::kPlain),
      Ref("user_id", &TenantMember::UserID, Index::kPlain),
      Ref("role_id", &TenantMember::RoleID, Index::kPlain),
      Text("status", &TenantMember::Status, 24),
  }};
  return table;
}

template <>
const Table<RefreshToken>& TableOf<RefreshToken>() {
  // The unique index on token_hash serves lookups by hash. expires_at is required, so a NULL read
  // for it fails with "scan expires_at: got NULL, want a time"; revoked_at may be absent.
  static const Table<RefreshToken> table{"RefreshToken", "refresh_tokens", {
      Ref("tenant_id", &RefreshToken::TenantID, Index::kPlain),
      Ref("user_id", &RefreshToken::UserID, Index::kPlain),
      Text("token_hash", &RefreshToken::TokenHash, 64, Index::kUnique).Secret(),
      DateTime("expires_at", &RefreshToken::ExpiresAt),
      OptDateTime("revoked_at", &RefreshToken::RevokedAt),
  }};
  return table;
}

template <>
const Table<PublicRunSession>& TableOf<PublicRunSession>() {
  // run_id has a plain index, so one run may have several sessions. The hash is stored but kept
  // out of the JSON form.
  static const Table<PublicRunSession> table{"PublicRunSession", "public_run_sessions", {
      Ref("tenant_id", &PublicRunSession::TenantID, Index::kPlain),
      Ref("run_id", &PublicRunSession::RunID, Index::kPlain),
      Text("token_hash", &PublicRunSession::TokenHash, 64, Index::kUnique).Secret(),
      DateTime("expires_at", &PublicRunSession::ExpiresAt),
  }};
  return table;
}

template <>
const Table<AuditLog>& TableOf<AuditLog>() {
  // resource_id is to be read together with resource, which names the kind of thing it points to.
  // Both references are NOT NULL, so an absent user cannot be stored as SQL NULL.
  static const Table<AuditLog> table{"AuditLog", "audit_logs", {
      Ref("tenant_id", &AuditLog::TenantID, Index::kPlain),
      Ref("user_id", &AuditLog::UserID, Index::kPlain),
      Text("action", &AuditLog::Action, 64),
      Text("resource", &AuditLog::Resource, 64),
      Ref("resource_id", &AuditLog::ResourceID),
      Json("payload", &AuditLog::Payload, JSONShape::kObject),
  }};
  return table;
}

// audit_log_id is optional and unique: MySQL allows many NULLs in a unique index, so there is at
// most one row per audit log but any number without one. A repeated dedupe_key is refused by the
// database. WithJSONKey changes only the JSON form; SQL keeps the column names, and the three
// columns of Base keep their usual keys.
template <>
const Table<MultiTableOutbox>& TableOf<MultiTableOutbox>() {
  using O = MultiTableOutbox;
  // The outbox's own fields declare no JSON names: they show under their
  // field names.
  static const Table<O> table{"MultiTableOutbox", std::string(O::TableName()), {
      Ref("tenant_id", &O::TenantID, Index::kPlain).WithJSONKey("TenantID"),
      OptRef("audit_log_id", &O::AuditLogID, Index::kUnique).WithJSONKey("AuditLogID"),
      Text("resource", &O::Resource, 64, Index::kPlain).WithJSONKey("Resource"),
      Ref("resource_id", &O::ResourceID, Index::kPlain).WithJSONKey("ResourceID"),
      Text("action", &O::Action, 64).WithJSONKey("Action"),
      Json("payload", &O::Payload, JSONShape::kObject).WithJSONKey("Payload"),
      Text("dedupe_key", &O::DedupeKey, 191, Index::kUnique).WithJSONKey("DedupeKey"),
      Text("status", &O::Status, 24, Index::kPlain).WithJSONKey("Status"),
      Int("attempts", &O::Attempts).WithJSONKey("Attempts"),
      DateTime("available_at", &O::AvailableAt, Index::kPlain).WithJSONKey("AvailableAt"),
      LongText("last_error", &O::LastError).WithJSONKey("LastError"),
  }};
  return table;
}

// ---- Scenarios and SOPs ----

template <>
const Table<Scenario>& TableOf<Scenario>() {
  using S = Scenario;
  // scenario_key and public_key have plain indexes, so the table itself accepts duplicates. The
  // shape follows the content: missing origins are written as "[]", missing schemas as "{}".
  static const Table<S> table{"Scenario", "scenarios", {
      Ref("tenant_id", &S::TenantID, Index::kPlain),
      Text("scenario_key", &S::ScenarioKey, 128, Index::kPlain),
      Text("public_key", &S::PublicKey, 128, Index::kPlain),
      Json("allowed_origins", &S::AllowedOrigins, JSONShape::kArray),
      Text("name", &S::Name, 128),
      Text("industry", &S::Industry, 64),
      Text("role_name", &S::RoleName, 64),
      LongText("goal", &S::Goal),
      LongText("trigger_text", &S::TriggerText),
      Text("visibility", &S::Visibility, 24),
      Text("status", &S::Status, 24),
      Ref("created_by", &S::CreatedBy),
      Json("input_schema", &S::InputSchema, JSONShape::kObject),
      Json("output_schema", &S::OutputSchema, JSONShape::kObject),
      Json("result_schema", &S::ResultSchema, JSONShape::kObject),
  }};
  return table;
}

template <>
const Table<ScenarioField>& TableOf<ScenarioField>() {
  using F = ScenarioField;
  // sort_order is plain data without an index: a query that needs the fields in order has to ask
  // for it.
  static const Table<F> table{"ScenarioField", "scenario_fields", {
      Ref("tenant_id", &F::TenantID, Index::kPlain),
      Ref("scenario_id", &F::ScenarioID, Index::kPlain),
      Text("field_key", &F::FieldKey, 64),
      Text("field_name", &F::FieldName, 128),
      Text("source_path", &F::SourcePath, 255),
      Text("field_type", &F::FieldType, 32),
      Flag("required", &F::Required),
      Json("options", &F::Options, JSONShape::kArray),
      Json("validation", &F::Validation, JSONShape::kObject),
      Int("sort_order", &F::SortOrder),
  }};
  return table;
}

template <>
const Table<ScenarioRule>& TableOf<ScenarioRule>() {
  using R = ScenarioRule;
  // CONDITION is a reserved word in MySQL, so statements built from this column name must quote
  // it. The same goes for sop_edges and dimension_linkages.
  static const Table<R> table{"ScenarioRule", "scenario_rules", {
      Ref("tenant_id", &R::TenantID, Index::kPlain),
      Ref("scenario_id", &R::ScenarioID, Index::kPlain),
      Text("rule_key", &R::RuleKey, 64),
      Text("name", &R::Name, 128),
      Json("condition", &R::Condition, JSONShape::kObject),
      Json("actions", &R::Actions, JSONShape::kArray),
      Int("priority", &R::Priority),
      Text("status", &R::Status, 24),
  }};
  return table;
}

template <>
const Table<SOP>& TableOf<SOP>() {
  // start_node_key holds the text of a node_key and has the same length, 64. The edges, runs and
  // events that name a node use this length too, so the sizes should change together.
  static const Table<SOP> table{"SOP", "sops", {
      Ref("tenant_id", &SOP::TenantID, Index::kPlain),
      Ref("scenario_id", &SOP::ScenarioID, Index::kPlain),
      Text("name", &SOP::Name, 128),
      LongText("description", &SOP::Description),
      Text("status", &SOP::Status, 24),
      Ref("created_by", &SOP::CreatedBy),
      Text("start_node_key", &SOP::StartNodeKey, 64),
  }};
  return table;
}

template <>
const Table<SOPNode>& TableOf<SOPNode>() {
  using N = SOPNode;
  // node_key has no unique index because kUnique would apply to the whole table and keep two SOPs
  // from both having, say, a node "start". The positions are signed, so negative coordinates can
  // be stored.
  static const Table<N> table{"SOPNode", "sop_nodes", {
      Ref("tenant_id", &N::TenantID, Index::kPlain),
      Ref("sop_id", &N::SOPID, Index::kPlain),
      Text("node_key", &N::NodeKey, 64),
      Text("type", &N::Type, 32),
      Text("title", &N::Title, 128),
      LongText("content", &N::Content),
      Json("config", &N::Config, JSONShape::kObject),
      Int("position_x", &N::PositionX),
      Int("position_y", &N::PositionY),
  }};
  return table;
}

template <>
const Table<SOPEdge>& TableOf<SOPEdge>() {
  using E = SOPEdge;
  // Both ends are node keys within the SOP of sop_id. No foreign key is declared, so renaming a
  // node leaves its edges pointing at the old key unless they are updated too.
  static const Table<E> table{"SOPEdge", "sop_edges", {
      Ref("tenant_id", &E::TenantID, Index::kPlain),
      Ref("sop_id", &E::SOPID, Index::kPlain),
      Text("source_node_key", &E::SourceNodeKey, 64),
      Text("target_node_key", &E::TargetNodeKey, 64),
      Json("condition", &E::Condition, JSONShape::kObject),
      Int("priority", &E::Priority),
  }};
  return table;
}

template <>
const Table<SOPRun>& TableOf<SOPRun>() {
  using R = SOPRun;
  // final_result is the one nullable document among all the tables: SQL NULL keeps "no result yet"
  // apart from an empty object, a difference that answers and the other documents lose.
  // external_ref is indexed for lookup but may repeat.
  static const Table<R> table{"SOPRun", "sop_runs", {
      Ref("tenant_id", &R::TenantID, Index::kPlain),
      Ref("sop_id", &R::SOPID, Index::kPlain),
      Ref("operator_id", &R::OperatorID, Index::kPlain),
      Text("external_ref", &R::ExternalRef, 191, Index::kPlain),
      Text("current_node_key", &R::CurrentNodeKey, 64),
      Text("status", &R::Status, 24),
      Json("answers", &R::Answers, JSONShape::kObject),
      Json("input", &R::Input, JSONShape::kObject),
      Json("derived", &R::Derived, JSONShape::kObject),
      Json("outputs", &R::Outputs, JSONShape::kObject),
      Json("script_state", &R::ScriptState, JSONShape::kObject),
      Text("result", &R::Result, 64),
      OptJson("final_result", &R::FinalResult),
      OptDateTime("started_at", &R::StartedAt),
      OptDateTime("completed_at", &R::CompletedAt),
  }};
  return table;
}

template <>
const Table<SOPRunEvent>& TableOf<SOPRunEvent>() {
  using E = SOPRunEvent;
  // No column numbers the events. created_at has only millisecond precision, so events of one run
  // may share it; the growing id can break the tie.
  static const Table<E> table{"SOPRunEvent", "sop_run_events", {
      Ref("tenant_id", &E::TenantID, Index::kPlain),
      Ref("run_id", &E::RunID, Index::kPlain),
      Text("node_key", &E::NodeKey, 64),
      Text("action", &E::Action, 64),
      Json("payload", &E::Payload, JSONShape::kObject),
  }};
  return table;
}

template <>
const Table<SOPFeedback>& TableOf<SOPFeedback>() {
  using F = SOPFeedback;
  // The constructor takes a std::string, and a string_view does not convert to one implicitly,
  // hence the explicit conversion. score is a plain bigint; the description sets no range for it.
  static const Table<F> table{"SOPFeedback", std::string(F::TableName()), {
      Ref("tenant_id", &F::TenantID, Index::kPlain),
      Ref("run_id", &F::RunID, Index::kPlain),
      Ref("user_id", &F::UserID, Index::kPlain),
      Int("score", &F::Score),
      LongText("comment", &F::Comment),
  }};
  return table;
}

// ---- Script packages ----

template <>
const Table<ScriptPackage>& TableOf<ScriptPackage>() {
  using P = ScriptPackage;
  // The unique scenario_id makes the database refuse a second package for the same scenario.
  // start_stage_key matches package_stages.stage_key in length.
  static const Table<P> table{"ScriptPackage", "script_packages", {
      Ref("tenant_id", &P::TenantID, Index::kPlain),
      Ref("scenario_id", &P::ScenarioID, Index::kUnique),
      Text("name", &P::Name, 128),
      Text("status", &P::Status, 24),
      Text("start_stage_key", &P::StartStageKey, 64),
      Ref("created_by", &P::CreatedBy),
  }};
  return table;
}

template <>
const Table<PackageDimension>& TableOf<PackageDimension>() {
  using D = PackageDimension;
  // dim_key is meant to be read together with package_id; the table does not prevent the same key
  // in different packages.
  static const Table<D> table{"PackageDimension", "package_dimensions", {
      Ref("tenant_id", &D::TenantID, Index::kPlain),
      Ref("package_id", &D::PackageID, Index::kPlain),
      Text("dim_key", &D::DimKey, 64),
      Text("name", &D::Name, 128),
      Int("sort_order", &D::SortOrder),
  }};
  return table;
}

template <>
const Table<DimensionValue>& TableOf<DimensionValue>() {
  using V = DimensionValue;
  // package_id repeats what the dimension's row already says, so values can be loaded by package
  // without a join. Nothing in the description ties the two together: code that writes a value
  // must keep them consistent.
  static const Table<V> table{"DimensionValue", "dimension_values", {
      Ref("tenant_id", &V::TenantID, Index::kPlain),
      Ref("package_id", &V::PackageID, Index::kPlain),
      Ref("dimension_id", &V::DimensionID, Index::kPlain),
      Text("value_key", &V::ValueKey, 64),
      Text("name", &V::Name, 128),
      Int("initial_weight", &V::InitialWeight),
      Int("sort_order", &V::SortOrder),
  }};
  return table;
}

template <>
const Table<PackageAdapter>& TableOf<PackageAdapter>() {
  using A = PackageAdapter;
  // The target is a required reference, unlike that of a script option. A record whose target was
  // left unset is written with 0, not NULL.
  static const Table<A> table{"PackageAdapter", "package_adapters", {
      Ref("tenant_id", &A::TenantID, Index::kPlain),
      Ref("package_id", &A::PackageID, Index::kPlain),
      Text("source_field", &A::SourceField, 128),
      Text("match_value", &A::MatchValue, 191),
      Ref("target_dimension_value_id", &A::TargetDimensionValueID, Index::kPlain),
      Int("weight", &A::Weight),
      Int("sort_order", &A::SortOrder),
  }};
  return table;
}

template <>
const Table<DimensionLinkage>& TableOf<DimensionLinkage>() {
  using L = DimensionLinkage;
  // Both ends are indexed, so linkages can be found from either value. contribution is signed and
  // can therefore lower a weight as well as raise it.
  static const Table<L> table{"DimensionLinkage", "dimension_linkages", {
      Ref("tenant_id", &L::TenantID, Index::kPlain),
      Ref("package_id", &L::PackageID, Index::kPlain),
      Ref("from_dimension_value_id", &L::FromDimensionValueID, Index::kPlain),
      Ref("to_dimension_value_id", &L::ToDimensionValueID, Index::kPlain),
      Text("relation_type", &L::RelationType, 64),
      Int("contribution", &L::Contribution),
      Json("condition", &L::Condition, JSONShape::kObject),
      Int("sort_order", &L::SortOrder),
  }};
  return table;
}

template <>
const Table<PackageStage>& TableOf<PackageStage>() {
  using S = PackageStage;
  // primary_dimension_id cannot be NULL: a stage without one stores the member's default, 0, and
  // readers have to expect that.
  static const Table<S> table{"PackageStage", "package_stages", {
      Ref("tenant_id", &S::TenantID, Index::kPlain),
      Ref("package_id", &S::PackageID, Index::kPlain),
      Text("stage_key", &S::StageKey, 64),
      Text("name", &S::Name, 128),
      LongText("purpose", &S::Purpose),
      Ref("primary_dimension_id", &S::PrimaryDimensionID, Index::kPlain),
      Int("sort_order", &S::SortOrder),
  }};
  return table;
}

template <>
const Table<StageScript>& TableOf<StageScript>() {
  using S = StageScript;
  // An absent dimension_value_id is written as SQL NULL and shown as null in the JSON form, so it
  // differs from an id of 0. Null products are written as "[]".
  static const Table<S> table{"StageScript", "stage_scripts", {
      Ref("tenant_id", &S::TenantID, Index::kPlain),
      Ref("package_id", &S::PackageID, Index::kPlain),
      Ref("stage_id", &S::StageID, Index::kPlain),
      Text("script_key", &S::ScriptKey, 64),
      Text("name", &S::Name, 128),
      Text("script_type", &S::ScriptType, 32),
      LongText("content", &S::Content),
      OptRef("dimension_value_id", &S::DimensionValueID, Index::kPlain),
      Int("show_threshold", &S::ShowThreshold),
      Int("confirm_threshold", &S::ConfirmThreshold),
      Text("collect_field_key", &S::CollectFieldKey, 64),
      Flag("required", &S::Required),
      Json("products", &S::Products, JSONShape::kArray),
      Int("sort_order", &S::SortOrder),
  }};
  return table;
}

template <>
const Table<ScriptOption>& TableOf<ScriptOption>() {
  using O = ScriptOption;
  // effect has the smallest varchar of all the tables, 16. Neither Get nor Set checks lengths, so
  // a longer word is left to the server, which rejects or cuts it depending on its SQL mode.
  static const Table<O> table{"ScriptOption", "script_options", {
      Ref("tenant_id", &O::TenantID, Index::kPlain),
      Ref("package_id", &O::PackageID, Index::kPlain),
      Ref("script_id", &O::ScriptID, Index::kPlain),
      Text("option_key", &O::OptionKey, 64),
      Text("label", &O::Label, 128),
      OptRef("target_dimension_value_id", &O::TargetDimensionValueID, Index::kPlain),
      Text("effect", &O::Effect, 16),
      Int("effect_value", &O::EffectValue),
      Int("sort_order", &O::SortOrder),
  }};
  return table;
}

template <>
const Table<RunDimension>& TableOf<RunDimension>() {
  using D = RunDimension;
  // RunDimension's own UpdatedAt is bound to Base's updated_at column (third)
  // by Table itself; it is not listed again here.
  static const Table<D> table{"RunDimension", "run_dimensions", {
      Ref("tenant_id", &D::TenantID, Index::kPlain),
      Ref("run_id", &D::RunID, Index::kPlain),
      Ref("package_id", &D::PackageID, Index::kPlain),
      Ref("dimension_id", &D::DimensionID, Index::kPlain),
      Text("value_key", &D::ValueKey, 64),
      Int("weight", &D::Weight),
  }};
  // The member of Base with the same name is hidden, not replaced: code that reaches a
  // RunDimension through a Base reference sees a different UpdatedAt, which this table neither
  // reads nor writes.
  return table;
}

template <>
const Table<ScriptFeedback>& TableOf<ScriptFeedback>() {
  using F = ScriptFeedback;
  // No index here is unique, so one operator may leave several rows on the same script in the same
  // run.
  static const Table<F> table{"ScriptFeedback", "script_feedbacks", {
      Ref("tenant_id", &F::TenantID, Index::kPlain),
      Ref("run_id", &F::RunID, Index::kPlain),
      Ref("stage_id", &F::StageID, Index::kPlain),
      Ref("script_id", &F::ScriptID, Index::kPlain),
      Text("feedback_type", &F::FeedbackType, 32),
      Ref("operator_id", &F::OperatorID, Index::kPlain),
      LongText("note", &F::Note),
  }};
  return table;
}
// clang-format on

const std::vector<const Schema*>& AllTables() {
  // The first call builds every table; the pointers stay valid because each one leads into a
  // static object. A record left out here still compiles and works through TableOf, but code that
  // walks this list would miss its table. run_dimensions comes before sop_runs although it refers
  // to runs; that works because ColumnDef declares no foreign keys.
  static const std::vector<const Schema*> all{
      &TableOf<Tenant>().schema(),
      &TableOf<User>().schema(),
      &TableOf<Role>().schema(),
      &TableOf<TenantMember>().schema(),
      &TableOf<Scenario>().schema(),
      &TableOf<ScenarioField>().schema(),
      &TableOf<ScenarioRule>().schema(),
      &TableOf<SOP>().schema(),
      &TableOf<SOPNode>().schema(),
      &TableOf<SOPEdge>().schema(),
      &TableOf<ScriptPackage>().schema(),
      &TableOf<PackageDimension>().schema(),
      &TableOf<DimensionValue>().schema(),
      &TableOf<PackageStage>().schema(),
      &TableOf<StageScript>().schema(),
      &TableOf<ScriptOption>().schema(),
      &TableOf<DimensionLinkage>().schema(),
      &TableOf<PackageAdapter>().schema(),
      &TableOf<RunDimension>().schema(),
      &TableOf<ScriptFeedback>().schema(),
      &TableOf<SOPRun>().schema(),
      &TableOf<SOPRunEvent>().schema(),
      &TableOf<PublicRunSession>().schema(),
      &TableOf<SOPFeedback>().schema(),
      &TableOf<AuditLog>().schema(),
      &TableOf<MultiTableOutbox>().schema(),
      &TableOf<RefreshToken>().schema(),
  };
  return all;
}

}  // namespace model
