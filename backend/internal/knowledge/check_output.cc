// The forms a check's result is shown in: the text for people, the JSON
// document for tools, and the lines editors read (the SARIF log is
// sarif.cc's, the page report_html.cc's); the finding kinds' table lookups
// they share.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/knowledge/check.h"
#include "internal/knowledge/check_internal.h"
#include "internal/text/text.h"

namespace knowledge {

// Sums the four counters separately. FormatText and FormatJSON both take their totals from here,
// so the two forms agree.
FindingCost TotalCost(const CheckResult& result) {
  FindingCost total;
  for (const Finding& f : result.Findings) {
    total.Scripts += f.Cost.Scripts;
    total.Adapters += f.Cost.Adapters;
    total.Linkages += f.Cost.Linkages;
    total.Products += f.Cost.Products;
  }
  return total;
}

// Searches the table from the front and returns a pointer into kFindingKinds, which the caller
// must not free; an ID the table lacks gives nullptr, so check before use.
const FindingKind* FindKind(std::string_view id) {
  for (const FindingKind& kind : kFindingKinds) {
    if (kind.ID == id) return &kind;
  }
  return nullptr;
}

// A kind missing from the table counts as not stopping the seeding, so FormatGCC shows it as a
// warning.
bool StopsSeeding(const Finding& f) {
  const FindingKind* kind = FindKind(f.Kind);
  return kind != nullptr && kind->StopsSeeding;
}

size_t CountStoppingSeeding(const CheckResult& r) {
  return static_cast<size_t>(std::count_if(r.Findings.begin(), r.Findings.end(), StopsSeeding));
}

// A file heading is printed whenever the file differs from the previous finding's, so findings of
// one file must stand next to each other or its heading repeats. The sort order is the caller's;
// nothing is sorted here.
std::string FormatText(const CheckResult& r) {
  std::string out;
  std::string group;
  for (const Finding& f : r.Findings) {
    // The fallback name also keeps file from being empty, so the first finding always differs from
    // the empty group and gets a heading.
    std::string file = f.File.empty() ? "话术包" : f.File;
    if (file != group) {
      out += text::EscapeNonPrintable(file) + "\n";
      group = file;
    }
    std::string line = "  " + (f.Location.empty() ? "话术包" : f.Location);
    if (f.Line != 0 && !f.Location.ends_with(fmt::format(":{}:{}", f.Line, f.Column))) {
      line += fmt::format("（第 {} 行）", f.Line);
    }
    out += text::EscapeNonPrintable(line + "  " + findingSentence(f)) + "\n";
    if (!f.Detail.empty()) {
      out += text::EscapeNonPrintable("      " + std::string(kDetailLabel) + f.Detail) + "\n";
    }
  }
  if (r.Findings.empty()) {
    out += fmt::format("未发现问题：话术包有 {} 条话术、{} 条适配规则、{} 条联动\n", r.Scripts,
                       r.Adapters, r.Linkages);
  } else {
    FindingCost total = TotalCost(r);
    out += fmt::format("共 {} 个问题", r.Findings.size());
    // Findings may cost nothing, as a mistyped placeholder does; the count then stands alone.
    if (!total.none()) out += "，" + costText(total);
    out += "\n";
  }
  // The reason stands above, with the file that holds it.
  if (r.Error) {
    // The length warning belongs to the other branch, so it appears only when the package builds.
    out += std::string(kNotBuiltNote) + "\n";
  } else if (size_t stopping = CountStoppingSeeding(r); stopping > 0) {
    out += fmt::format("其中 {} 处文字超出数据库中该列的长度：部署时话术包无法保存，请先改正\n",
                       stopping);
  }
  return out;
}

std::string FormatGCC(const CheckResult& r) {
  std::string out;
  for (const Finding& f : r.Findings) {
    // The place grows to file:3:24 with a line, to file:Sheet1!B2 with only a cell, and otherwise
    // stays the bare file.
    std::string place = f.File.empty() ? "pet-knowledge" : f.File;
    if (f.Line != 0) {
      place += fmt::format(":{}:{}", f.Line, f.Column);
    } else if (!f.Cell.empty()) {
      place += ":" + f.Sheet + "!" + f.Cell;
    }
    const char* level = StopsSeeding(f) ? "error" : "warning";
    out += text::EscapeNonPrintable(fmt::format("{}: {}: {}", place, level, findingSentence(f))) +
           "\n";
    if (!f.Detail.empty()) {
      // The note repeats the finding's place, so an editor lists both at the same spot.
      out +=
          text::EscapeNonPrintable(fmt::format("{}: note: {}{}", place, kDetailLabel, f.Detail)) +
          "\n";
    }
  }
  if (r.Error) out += fmt::format("pet-knowledge: note: {}\n", kNotBuiltNote);
  return out;
}

std::string FormatJSON(const CheckResult& r) {
  using json = nlohmann::ordered_json;
  // Shared by the findings and the total, so both carry the same four keys.
  auto cost = [](const FindingCost& c) {
    return json{{"scripts", c.Scripts},
                {"adapters", c.Adapters},
                {"linkages", c.Linkages},
                {"products", c.Products}};
  };
  json findings = json::array();
  for (const Finding& f : r.Findings) {
    // Every key is written for each finding. An unknown line or column (0) and an empty sheet,
    // cell or detail become null, while an empty name or file stays an empty string.
    findings.push_back(json{{"kind", f.Kind},
                            {"option", f.Option},
                            {"file", f.File},
                            {"location", f.Location},
                            {"line", f.Line != 0 ? json(f.Line) : json(nullptr)},
                            {"column", f.Column != 0 ? json(f.Column) : json(nullptr)},
                            {"sheet", f.Sheet.empty() ? json(nullptr) : json(f.Sheet)},
                            {"cell", f.Cell.empty() ? json(nullptr) : json(f.Cell)},
                            {"name", f.Name},
                            {"problem", f.Problem},
                            {"detail", f.Detail.empty() ? json(nullptr) : json(f.Detail)},
                            {"suggestion", f.Suggestion ? json(*f.Suggestion) : json(nullptr)},
                            {"cost", cost(f.Cost)}});
  }
  json doc{{"builds", !r.Error.has_value()},
           {"error", r.Error ? json(*r.Error) : json(nullptr)},
           {"findings", std::move(findings)},
           {"total_cost", cost(TotalCost(r))}};
  // Texts from the files may hold bytes that are not UTF-8: replace them
  // rather than fail.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace knowledge
