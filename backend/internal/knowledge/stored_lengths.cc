/*
 * Answers whether a package's texts fit the database columns that will hold them. Limits are read
 * from the model's schemas once per column and kept for the life of the program; each text is then
 * measured in the unit its column uses, bytes or characters.
 */
#include "internal/knowledge/stored_lengths.h"

#include <algorithm>

#include "internal/model/package.h"

namespace knowledge {
namespace {

constexpr size_t kTextColumnBytes = 65535;

// A column name the schema does not have leaves Limit at 0, so only empty text would fit there.
// The names passed below must therefore match the model's.
template <class R>
StoredColumn columnOf(std::string_view column) {
  const model::Schema& schema = model::TableOf<R>().schema();
  const model::ColumnDef* def = schema.Find(column);
  StoredColumn out{schema.name + "." + std::string(column)};
  if (def != nullptr && def->kind == model::ColumnKind::kLongText) {
    out.Limit = kTextColumnBytes;
    out.Bytes = true;
  } else if (def != nullptr) {
    out.Limit = static_cast<size_t>(def->size);
  }
  return out;
}

// With a limit of 100, a text of 90 bytes passes at once, while 50 Chinese characters of 3 bytes
// each, 150 bytes, pass only after counting.
bool fits(const StoredColumn& column, std::string_view text) {
  // No text of fewer bytes than the limit can be longer in characters.
  return text.size() <= column.Limit || StoredLength(column, text) <= column.Limit;
}

}  // namespace

// Built on the first call, so the model's tables are not needed during static initialization; the
// reference stays valid afterwards.
const StoredColumn& ScriptNameColumn() {
  static const StoredColumn kColumn = columnOf<model::StageScript>("name");
  return kColumn;
}
const StoredColumn& ScriptContentColumn() {
  static const StoredColumn kColumn = columnOf<model::StageScript>("content");
  return kColumn;
}
const StoredColumn& ValueNameColumn() {
  static const StoredColumn kColumn = columnOf<model::DimensionValue>("name");
  return kColumn;
}
const StoredColumn& MatchValueColumn() {
  static const StoredColumn kColumn = columnOf<model::PackageAdapter>("match_value");
  return kColumn;
}

size_t Characters(std::string_view s) {
  // Every byte but the continuation bytes starts one.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

size_t StoredLength(const StoredColumn& column, std::string_view text) {
  return column.Bytes ? text.size() : Characters(text);
}

// Stops at the first text that does not fit; a package without texts fits.
bool FitsStoredLengths(const scriptkit::PackageInput& package) {
  for (const auto& d : package.Dimensions) {
    for (const auto& v : d.Values) {
      if (!fits(ValueNameColumn(), v.Name)) return false;
    }
  }
  for (const auto& st : package.Stages) {
    for (const auto& s : st.Scripts) {
      if (!fits(ScriptNameColumn(), s.Name) || !fits(ScriptContentColumn(), s.Content)) {
        return false;
      }
    }
  }
  for (const auto& a : package.Adapters) {
    if (!fits(MatchValueColumn(), a.MatchValue)) return false;
  }
  return true;
}

}  // namespace knowledge
