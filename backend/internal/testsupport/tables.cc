#include "internal/testsupport/tables.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/model/table.h"

namespace testsupport {

errors::Result<> ClearTables(database::Session& db) {
  for (const model::Schema* table : model::AllTables()) {
    auto done = db.ExecRaw("DELETE FROM " + database::QuoteIdentifier(table->name));
    if (!done) return done.error();
  }
  return {};
}

errors::Result<std::string> Snapshot(database::Session& db) {
  std::string out;
  for (const model::Schema* table : model::AllTables()) {
    auto rows =
        db.Query("SELECT * FROM " + database::QuoteIdentifier(table->name) + " ORDER BY id");
    if (!rows) return rows.error();
    for (const auto& row : rows->Values) {
      out += table->name + ":";
      for (const model::Value& v : row) {
        out += " ";
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, std::monostate>) {
                out += "NULL";
              } else if constexpr (std::is_same_v<T, std::string>) {
                out += x;
              } else if constexpr (std::is_same_v<T, model::Time>) {
                out += std::to_string(x.time_since_epoch().count());
              } else {
                out += fmt::format("{}", x);
              }
            },
            v);
        out += " |";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace testsupport
