// The words findings are shown to people with, shared by the text, the
// page and the SARIF log.

#include <fmt/format.h>

#include <map>

#include "internal/knowledge/check_internal.h"

namespace knowledge {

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

std::string kindLabel(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> kLabels = {
      {"unknown-symptom", "未知的大类症状"},
      {"unknown-small-category", "未知的症状小类"},
      {"unknown-disease", "未知的疾病"},
      {"lone-symptom", "孤立的大类症状"},
      {"empty-name", "名称为空"},
      {"missing-sku", "缺少 SKU"},
      {"blank-row", "被跳过的行"},
      {"duplicate-key", "重复的键"},
      {"misspelt-key", "拼错的记录键"},
      {"placeholder", "占位符有误"},
      {"unreadable", "文件无法读取"},
      {"invalid-package", "话术包无法生成"},
      {"full-width-separator", "全角分隔符"},
      {"full-width-brace", "全角花括号"},
      {"empty-script", "话术内容为空"},
      {"too-long", "文字超出存储长度"},
  };
  auto it = kLabels.find(kind);
  return std::string(it == kLabels.end() ? "其他问题" : it->second);
}

}  // namespace knowledge
