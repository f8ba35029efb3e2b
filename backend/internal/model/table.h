#pragma once

// One description per record. Every persisted record has exactly one Table
// value that names its table and lists its columns in order; the schema
// (CREATE TABLE, column reconciliation, index names), the INSERT and SELECT
// column lists, the UPDATE SET list, row decoding and the record's JSON form
// all come from it, so nothing else names a column of a record.
//
//   template <>
//   const Table<Role>& TableOf<Role>() {
//     static const Table<Role> table{"Role", "roles", {
//         Ref("tenant_id", &Role::TenantID, Index::kPlain),
//         Text("name", &Role::Name, 64),
//         Json("permissions", &Role::Permissions, JSONShape::kArray),
//     }};
//     return table;
//   }
//
// The column builders deduce the member's type, so a Text over a uint64_t
// member does not compile. The three columns of Base (id, created_at,
// updated_at) come first in every table without being listed.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/result.h"
#include "internal/model/value.h"

namespace model {

// What a column stores; fixes its SQL type and nullability.
enum class ColumnKind {
  kID,        // bigint unsigned AUTO_INCREMENT, primary key (Base's id only)
  kRef,       // bigint unsigned NOT NULL            member: uint64_t
  kOptRef,    // bigint unsigned NULL                member: std::optional<uint64_t>
  kInt,       // bigint NOT NULL                     member: int64_t
  kFlag,      // boolean NOT NULL                    member: bool
  kText,      // varchar(size) NOT NULL              member: std::string
  kLongText,  // text NOT NULL                       member: std::string
  kJSON,      // json NOT NULL                       member: nlohmann::json
  kOptJSON,   // json NULL                           member: nlohmann::json
  kTime,      // datetime(3) NOT NULL                member: model::Time
  kOptTime,   // datetime(3) NULL                    member: std::optional<model::Time>
};

// The single-column index a column declares, if any. Its name is always
// IndexName(table, column).
enum class Index { kNone, kPlain, kUnique };

// What an absent document (a null nlohmann::json) of a NOT NULL json column
// is written as: "{}" or "[]".
enum class JSONShape { kObject, kArray };

// The schema part of a column, independent of the record type.
struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::kRef;
  int size = 0;  // length of a varchar; 0 otherwise
  Index index = Index::kNone;
  std::string indexName;  // IndexName(table, name) when index != kNone
  JSONShape shape = JSONShape::kObject;

  bool Nullable() const;
  bool IsPrimaryKey() const { return kind == ColumnKind::kID; }
  bool IsJSON() const { return kind == ColumnKind::kJSON || kind == ColumnKind::kOptJSON; }
  bool IsTime() const { return kind == ColumnKind::kTime || kind == ColumnKind::kOptTime; }
  // The SQL type as declared: "bigint unsigned", "bigint", "boolean",
  // "varchar(64)", "text", "json", "datetime(3)".
  std::string Type() const;
  // The full column definition after the name: the type, then
  // "AUTO_INCREMENT" for the id, then "NOT NULL" or "NULL". No defaults and
  // no comments are ever declared.
  std::string Definition() const;
};

// The type-erased schema of one table.
struct Schema {
  std::string record;              // the record's name, "TenantMember"
  std::string name;                // the table's name, "tenant_members"
  std::vector<ColumnDef> columns;  // declaration order, Base's three first

  // The column of that name, or nullptr.
  const ColumnDef* Find(std::string_view column) const;
};

// "idx_" + table + "_" + column; a name longer than 64 characters is cut to
// its first 56 characters followed by the first 8 hexadecimal digits
// (lower case) of the SHA-1 digest of the full name.
std::string IndexName(std::string_view table, std::string_view column);

// A time as JSON text: RFC 3339 in the process's local zone with its offset,
// milliseconds only when not zero ("2024-05-06T07:08:09.123+08:00").
std::string FormatTime(Time t);

namespace detail {
// The text written into a json column for doc: compact, keys sorted; a null
// document becomes "{}" or "[]" per shape.
std::string JSONText(const nlohmann::json& doc, JSONShape shape);
// Parses a json column's text; errors name the column.
errors::Result<nlohmann::json> ParseJSON(std::string_view column, std::string_view text);
// Conversions of a read value to a member; errors name the column.
errors::Result<uint64_t> ToUint(std::string_view column, const Value& v);
errors::Result<int64_t> ToInt(std::string_view column, const Value& v);
errors::Result<bool> ToBool(std::string_view column, const Value& v);
errors::Result<std::string> ToString(std::string_view column, const Value& v);
errors::Result<Time> ToTime(std::string_view column, const Value& v);
}  // namespace detail

// One column of record R: its schema, and how to read it from a record
// (Get), write it into a record from a value read from a row (Set) and show
// it in the record's JSON form (JSON).
template <class R>
class Column {
 public:
  using Getter = std::function<Value(const R&)>;
  using Setter = std::function<errors::Result<>(R&, const Value&)>;
  using JSONGetter = std::function<nlohmann::json(const R&)>;

  Column(ColumnDef def, Getter get, Setter set, JSONGetter json)
      : def_(std::move(def)),
        jsonKey_(def_.name),
        get_(std::move(get)),
        set_(std::move(set)),
        json_(std::move(json)) {}

  const ColumnDef& def() const { return def_; }
  const std::string& Name() const { return def_.name; }

  // The value to bind when writing r: std::monostate for SQL NULL (absent
  // optional reference, time or nullable document), the compact JSON text
  // for a json column ("{}" / "[]" for an absent document of a NOT NULL
  // column), Time for datetime columns.
  Value Get(const R& r) const { return get_(r); }
  // Stores a value read from a row into r. NULL leaves an optional member
  // absent and a document null; NULL in any other column, a value of the
  // wrong kind or a json text that does not parse is an error
  // "scan <column>: <reason>".
  errors::Result<> Set(R& r, const Value& v) const { return set_(r, v); }
  // The member as it appears in the record's JSON form.
  nlohmann::json JSON(const R& r) const { return json_(r); }

  // The key in the JSON form; empty means the column is never shown there
  // (secret hashes).
  const std::string& JSONKey() const { return jsonKey_; }
  Column Secret() && {
    jsonKey_.clear();
    return std::move(*this);
  }
  Column WithJSONKey(std::string key) && {
    jsonKey_ = std::move(key);
    return std::move(*this);
  }

 private:
  template <class>
  friend class Table;
  void setIndexName(const std::string& table) {
    if (def_.index != Index::kNone) def_.indexName = IndexName(table, def_.name);
  }

  ColumnDef def_;
  std::string jsonKey_;
  Getter get_;
  Setter set_;
  JSONGetter json_;
};

namespace detail {

// A column whose member holds its value directly. convert turns a value
// read from a row into the member's type (naming the column in errors);
// toJSON shows the member in the record's JSON form.
template <class R, class T, class Convert, class ToJSON>
Column<R> plainColumn(ColumnDef d, T R::*m, Convert convert, ToJSON toJSON) {
  std::string name = d.name;
  return Column<R>(
      std::move(d), [m](const R& r) -> Value { return r.*m; },
      [m, name, convert](R& r, const Value& v) -> errors::Result<> {
        auto x = convert(name, v);
        if (!x) return x.error();
        r.*m = std::move(*x);
        return {};
      },
      [m, toJSON](const R& r) { return toJSON(r.*m); });
}

// The same for a member that may be absent: absent is SQL NULL on the way
// in and out, and null in the JSON form.
template <class R, class T, class Convert, class ToJSON>
Column<R> optionalColumn(ColumnDef d, std::optional<T> R::*m, Convert convert, ToJSON toJSON) {
  std::string name = d.name;
  return Column<R>(
      std::move(d),
      [m](const R& r) -> Value {
        if (!(r.*m)) return std::monostate{};
        return *(r.*m);
      },
      [m, name, convert](R& r, const Value& v) -> errors::Result<> {
        if (std::holds_alternative<std::monostate>(v)) {
          (r.*m).reset();
          return {};
        }
        auto x = convert(name, v);
        if (!x) return x.error();
        r.*m = std::move(*x);
        return {};
      },
      [m, toJSON](const R& r) { return r.*m ? toJSON(*(r.*m)) : nlohmann::json(nullptr); });
}

inline nlohmann::json asJSON(const auto& v) { return nlohmann::json(v); }
inline nlohmann::json timeJSON(Time t) { return nlohmann::json(FormatTime(t)); }

template <class R>
Column<R> jsonColumn(std::string name, nlohmann::json R::*m, ColumnKind kind, JSONShape shape) {
  ColumnDef d{name, kind, 0, Index::kNone, {}, shape};
  return Column<R>(
      std::move(d),
      [m, kind, shape](const R& r) -> Value {
        if (kind == ColumnKind::kOptJSON && (r.*m).is_null()) return std::monostate{};
        return JSONText(r.*m, shape);
      },
      [m, name](R& r, const Value& v) -> errors::Result<> {
        if (std::holds_alternative<std::monostate>(v)) {
          r.*m = nullptr;
          return {};
        }
        auto s = ToString(name, v);
        if (!s) return s.error();
        auto doc = ParseJSON(name, *s);
        if (!doc) return doc.error();
        r.*m = std::move(*doc);
        return {};
      },
      [m](const R& r) { return r.*m; });
}

}  // namespace detail

// Column builders. Each takes the column name and a pointer to the member;
// the member's type must match the builder.

// bigint unsigned NOT NULL: a reference to another row.
template <class R>
Column<R> Ref(std::string name, uint64_t R::*m, Index index = Index::kNone) {
  return detail::plainColumn(ColumnDef{name, ColumnKind::kRef, 0, index, {}, {}}, m, detail::ToUint,
                             detail::asJSON<uint64_t>);
}

// bigint unsigned NULL: an optional reference; absent is SQL NULL.
template <class R>
Column<R> OptRef(std::string name, std::optional<uint64_t> R::*m, Index index = Index::kNone) {
  return detail::optionalColumn(ColumnDef{name, ColumnKind::kOptRef, 0, index, {}, {}}, m,
                                detail::ToUint, detail::asJSON<uint64_t>);
}

// bigint NOT NULL.
template <class R>
Column<R> Int(std::string name, int64_t R::*m, Index index = Index::kNone) {
  return detail::plainColumn(ColumnDef{name, ColumnKind::kInt, 0, index, {}, {}}, m, detail::ToInt,
                             detail::asJSON<int64_t>);
}

// boolean NOT NULL.
template <class R>
Column<R> Flag(std::string name, bool R::*m, Index index = Index::kNone) {
  return detail::plainColumn(ColumnDef{name, ColumnKind::kFlag, 0, index, {}, {}}, m,
                             detail::ToBool, detail::asJSON<bool>);
}

// varchar(size) NOT NULL.
template <class R>
Column<R> Text(std::string name, std::string R::*m, int size, Index index = Index::kNone) {
  return detail::plainColumn(ColumnDef{name, ColumnKind::kText, size, index, {}, {}}, m,
                             detail::ToString, detail::asJSON<std::string>);
}

// text NOT NULL.
template <class R>
Column<R> LongText(std::string name, std::string R::*m) {
  return detail::plainColumn(ColumnDef{name, ColumnKind::kLongText, 0, Index::kNone, {}, {}}, m,
                             detail::ToString, detail::asJSON<std::string>);
}

// json NOT NULL; a null document is written as "{}" or "[]" per shape.
template <class R>
Column<R> Json(std::string name, nlohmann::json R::*m, JSONShape shape) {
  return detail::jsonColumn(std::move(name), m, ColumnKind::kJSON, shape);
}

// json NULL; a null document is written as SQL NULL.
template <class R>
Column<R> OptJson(std::string name, nlohmann::json R::*m) {
  return detail::jsonColumn(std::move(name), m, ColumnKind::kOptJSON, JSONShape::kObject);
}

// datetime(3) NOT NULL. (Named for the SQL type: model::Time is the value.)
template <class R>
Column<R> DateTime(std::string name, Time R::*m, Index index = Index::kNone) {
  return detail::plainColumn(ColumnDef{name, ColumnKind::kTime, 0, index, {}, {}}, m,
                             detail::ToTime, detail::timeJSON);
}

// datetime(3) NULL; an absent time is written as SQL NULL.
template <class R>
Column<R> OptDateTime(std::string name, std::optional<Time> R::*m) {
  return detail::optionalColumn(ColumnDef{name, ColumnKind::kOptTime, 0, Index::kNone, {}, {}}, m,
                                detail::ToTime, detail::timeJSON);
}

// The description of record R's table.
template <class R>
class Table {
 public:
  // record: the record's name; name: the table's name; own: the record's
  // own columns in order. Base's id, created_at and updated_at are put
  // first. They are bound through R's members, so a record that declares its
  // own UpdatedAt (RunDimension) has that member behind updated_at.
  Table(std::string record, std::string name, std::vector<Column<R>> own)
      : id_(&R::ID), createdAt_(&R::CreatedAt), updatedAt_(&R::UpdatedAt) {
    columns_.push_back(idColumn());
    columns_.push_back(OptDateTime<R>("created_at", &R::CreatedAt));
    columns_.push_back(OptDateTime<R>("updated_at", &R::UpdatedAt));
    for (auto& c : own) columns_.push_back(std::move(c));
    schema_.record = std::move(record);
    schema_.name = std::move(name);
    for (auto& c : columns_) {
      c.setIndexName(schema_.name);
      schema_.columns.push_back(c.def());
    }
  }

  const std::string& Name() const { return schema_.name; }
  const Schema& schema() const { return schema_; }
  // Every column in declaration order, id first.
  const std::vector<Column<R>>& Columns() const { return columns_; }
  // The column of that name, or nullptr.
  const Column<R>* Find(std::string_view column) const {
    for (const auto& c : columns_)
      if (c.Name() == column) return &c;
    return nullptr;
  }

  // The members the data layer fills on insert and update.
  uint64_t& IDOf(R& r) const { return r.*id_; }
  std::optional<Time>& CreatedAtOf(R& r) const { return r.*createdAt_; }
  std::optional<Time>& UpdatedAtOf(R& r) const { return r.*updatedAt_; }

  // The record's JSON form: one key per column in declaration order
  // (nlohmann::json sorts them), secret columns left out, documents
  // embedded, absent values null.
  nlohmann::json ToJSON(const R& r) const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& c : columns_)
      if (!c.JSONKey().empty()) out[c.JSONKey()] = c.JSON(r);
    return out;
  }

 private:
  Column<R> idColumn() {
    auto c = Ref<R>("id", &R::ID);
    ColumnDef d = c.def();
    d.kind = ColumnKind::kID;
    return Column<R>(
        std::move(d), [c](const R& r) { return c.Get(r); },
        [c](R& r, const Value& v) { return c.Set(r, v); }, [c](const R& r) { return c.JSON(r); });
  }

  uint64_t R::*id_;
  std::optional<Time> R::*createdAt_;
  std::optional<Time> R::*updatedAt_;
  std::vector<Column<R>> columns_;
  Schema schema_;
};

// The one description of record R. Specialised for every record in
// tables.cc and declared beside each record.
template <class R>
const Table<R>& TableOf();

// The schemas of all 27 tables in synchronisation order: Tenant, User, Role,
// TenantMember, Scenario, ScenarioField, ScenarioRule, SOP, SOPNode,
// SOPEdge, ScriptPackage, PackageDimension, DimensionValue, PackageStage,
// StageScript, ScriptOption, DimensionLinkage, PackageAdapter, RunDimension,
// ScriptFeedback, SOPRun, SOPRunEvent, PublicRunSession, SOPFeedback,
// AuditLog, MultiTableOutbox, RefreshToken.
const std::vector<const Schema*>& AllTables();

}  // namespace model
