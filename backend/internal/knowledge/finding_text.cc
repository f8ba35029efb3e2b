// The words findings are shown to people with, shared by the text, the
// page and the SARIF log.

#include <fmt/format.h>

#include "internal/knowledge/check_internal.h"

namespace knowledge {

// Counts of zero are left out, so 2 scripts and 1 linkage give "少 2 条话术、少 1 条联动", and no losses
// give an empty text.
std::string costText(const FindingCost& c) {
  std::vector<std::string> parts;
  if (c.Scripts > 0) parts.push_back(fmt::format("少 {} 条话术", c.Scripts));
  if (c.Adapters > 0) parts.push_back(fmt::format("少 {} 条适配规则", c.Adapters));
  if (c.Linkages > 0) parts.push_back(fmt::format("少 {} 条联动", c.Linkages));
  if (c.Products > 0) parts.push_back(fmt::format("少 {} 个组合商品", c.Products));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "、") + p;
  return out;
}

// The cost is tested first, so the label 代价 does not appear with nothing after it.
std::string findingSentence(const Finding& f) {
  std::string out = f.Problem;
  if (f.Suggestion) out += "；建议：" + brackets(*f.Suggestion);
  if (!f.Cost.none()) out += "；代价：" + costText(f.Cost);
  return out;
}

std::string placeText(const Finding& f) {
  if (f.Line != 0) return fmt::format("第 {} 行第 {} 列", f.Line, f.Column);
  if (!f.Cell.empty()) return "工作表" + brackets(f.Sheet) + "的 " + f.Cell + " 格";
  return "";
}

// A kind FindKind does not know still gets a general label.
std::string kindLabel(std::string_view kind) {
  const FindingKind* found = FindKind(kind);
  return std::string(found == nullptr ? "其他问题" : found->Label);
}

}  // namespace knowledge
