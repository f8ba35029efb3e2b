/*
 * Renders a check's outcome as an HTML page by appending pieces to one string, which the section
 * helpers receive by reference. RenderHTML writes the head, the inline style and a banner, then
 * lets the helpers add the findings table, the stage table and the linkage picture in that order.
 * When the result carries an error it stops after the findings, since there is no package to
 * outline. Text taken from the result passes through appendEscaped on its way into the page, while
 * numbers and fixed labels are formatted straight in.
 */
#include "internal/knowledge/report_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/knowledge/check_internal.h"

namespace knowledge {
namespace {

constexpr std::string_view kStyle = R"css(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; background: #f4f6f8; color: #1f2933;
  font: 15px/1.6 "Noto Sans CJK SC", "WenQuanYi Zen Hei", "Microsoft YaHei", "PingFang SC", sans-serif; }
main { max-width: 1120px; margin: 0 auto; padding: 28px 24px 48px; }
h1 { font-size: 26px; margin: 0 0 4px; }
h2 { font-size: 19px; margin: 36px 0 12px; padding-bottom: 6px; border-bottom: 2px solid #d9e2ec; }
.sub { color: #52606d; margin: 0 0 20px; }
.cards { display: flex; flex-wrap: wrap; gap: 12px; margin: 18px 0; }
.card { background: #fff; border-radius: 10px; padding: 12px 18px; min-width: 150px;
  box-shadow: 0 1px 3px rgba(15, 23, 42, .12); }
.card b { display: block; font-size: 24px; }
.card span { color: #52606d; font-size: 13px; }
.card.bad b { color: #c62828; } .card.warn b { color: #b45309; } .card.ok b { color: #2e7d32; }
.banner { border-radius: 10px; padding: 12px 16px; margin: 12px 0; font-weight: 600; }
.banner.ok { background: #e8f5e9; color: #1b5e20; }
.banner.warn { background: #fff8e1; color: #8a5300; }
.banner.bad { background: #ffebee; color: #b71c1c; }
table { width: 100%; border-collapse: collapse; background: #fff; border-radius: 10px;
  overflow: hidden; box-shadow: 0 1px 3px rgba(15, 23, 42, .12); }
th, td { text-align: left; vertical-align: top; padding: 8px 12px; border-bottom: 1px solid #e4e7eb; }
thead th { background: #334e68; color: #fff; font-weight: 600; font-size: 14px; white-space: nowrap; }
tr.file th { background: #e6edf5; color: #243b53; font-size: 14px; }
td.loc { font-family: "DejaVu Sans Mono", monospace; font-size: 13px; word-break: break-all;
  width: 30%; color: #334e68; }
td.loc b { font-family: "Noto Sans CJK SC", "WenQuanYi Zen Hei", "Microsoft YaHei", sans-serif;
  font-size: 14px; color: #1f2933; }
td.fix { white-space: nowrap; color: #2e7d32; font-weight: 600; }
td.cost { white-space: nowrap; color: #b45309; font-size: 14px; }
.kind { display: inline-block; font-size: 12px; color: #52606d; background: #f0f4f8;
  border-radius: 4px; padding: 0 6px; margin-right: 6px; }
.chip { display: inline-block; border-radius: 12px; padding: 1px 10px; margin: 2px 4px 2px 0;
  background: #e3f2fd; color: #0d47a1; font-size: 13px; }
.figure { background: #fff; border-radius: 10px; padding: 16px; overflow-x: auto;
  box-shadow: 0 1px 3px rgba(15, 23, 42, .12); }
.legend { color: #52606d; font-size: 13px; margin: 8px 0 0; }
.muted { color: #7b8794; }
details { margin-top: 4px; font-size: 13px; color: #52606d; }
details summary { cursor: pointer; }
details code { display: block; white-space: pre-wrap; word-break: break-all;
  font-family: "DejaVu Sans Mono", monospace; background: #f0f4f8; padding: 4px 8px;
  border-radius: 4px; }
)css";

// The five characters are ASCII and no byte of a multi-byte UTF-8 character falls in that range,
// so Chinese text passes through byte for byte. With both quote marks replaced, the output can
// stand in an attribute value as well as in element text. Each text must come through exactly
// once: a second pass would turn the ampersand of an earlier replacement into another one.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// A type without an entry is shown under its own raw name, so a new type still appears on the
// page. That name comes from the result, which is why the caller escapes what this returns.
std::string typeLabel(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kLabels = {
      {"template", "模板"}, {"fallback", "兜底"}, {"confirm", "确认"},
      {"info", "询问"},     {"message", "说明"},  {"choice", "选择"}};
  auto it = kLabels.find(type);
  return it == kLabels.end() ? std::string(type) : std::string(it->second);
}

// Writes one row per finding in the order given, with a heading row wherever the file differs from
// that of the finding before. Nothing is sorted here, so findings of one file have to be adjacent
// in the result; otherwise the file gets a second heading further down.
void findingsTable(std::string& out, const CheckResult& r) {
  out += "<h2>问题清单</h2>\n";
  if (r.Findings.empty()) {
    out += "<p class=\"banner ok\">没有发现问题：知识文件中的每一项都会进入话术包。</p>\n";
    return;
  }
  out +=
      "<table class=\"findings\">\n<thead><tr><th>位置</th><th>问题</th><th>建议</th>"
      "<th>代价</th></tr></thead>\n<tbody>\n";
  std::string group;
  bool first = true;
  for (const Finding& f : r.Findings) {
    // A finding tied to no file concerns the package as a whole and is grouped under the package's
    // own heading.
    const std::string file = f.File.empty() ? "话术包" : f.File;
    if (first || file != group) {
      out += "<tr class=\"file\"><th colspan=\"4\">";
      appendEscaped(out, file);
      out += "</th></tr>\n";
      group = file;
      first = false;
    }
    out += "<tr><td class=\"loc\">";
    // Where a person looks first (line and column, or sheet and cell), then
    // the exact place as tools name it.
    const std::string place = placeText(f);
    if (!place.empty()) {
      out += "<b>";
      appendEscaped(out, place);
      out += "</b><br>";
    }
    appendEscaped(out, f.Location.empty() ? "话术包" : f.Location);
    out += "</td><td><span class=\"kind\">";
    appendEscaped(out, kindLabel(f.Kind));
    out += "</span>";
    appendEscaped(out, f.Problem);
    if (!f.Detail.empty()) {
      // The reader's message is for whoever helps the staff: folded away.
      out += "<details><summary>";
      // The cut drops the last three bytes, the UTF-8 size of one Chinese character or full-width
      // mark, so the label must end in such a character. With an ASCII ending it would lose three
      // characters instead.
      appendEscaped(out, std::string(kDetailLabel).substr(0, kDetailLabel.size() - 3));
      out += "</summary><code>";
      appendEscaped(out, f.Detail);
      out += "</code></details>";
    }
    out += "</td><td class=\"fix\">";
    if (f.Suggestion) {
      out += "「";
      appendEscaped(out, *f.Suggestion);
      out += "」";
    } else {
      out += "<span class=\"muted\">—</span>";
    }
    out += "</td><td class=\"cost\">";
    appendEscaped(out, f.Cost.none() ? "—" : costText(f.Cost));
    out += "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
}

void stagesTable(std::string& out, const CheckResult& r) {
  out += "<h2>话术包概览：阶段与话术</h2>\n";
  if (r.Stages.empty()) {
    out += "<p class=\"banner bad\">话术包无法生成，没有可显示的阶段。</p>\n";
    return;
  }
  out +=
      "<table class=\"stages\">\n<thead><tr><th>阶段</th><th>话术（按类型）</th>"
      "<th>合计</th></tr></thead>\n<tbody>\n";
  for (const StageOverview& st : r.Stages) {
    // Starts again for each stage, so the last column is the sum of that row's chips; a stage
    // without scripts still gets a row, with 0.
    int64_t total = 0;
    out += "<tr><td>";
    appendEscaped(out, st.Name);
    out += "</td><td>";
    for (const ScriptCount& c : st.Scripts) {
      out += "<span class=\"chip\">";
      appendEscaped(out, typeLabel(c.Type));
      out += fmt::format(" × {}</span>", c.Count);
      total += c.Count;
    }
    out += fmt::format("</td><td>{}</td></tr>\n", total);
  }
  out += "</tbody>\n</table>\n";
}

// The linkages as a two-column picture: big symptoms on the left, diseases
// on the right, one curve per linked pair whose width grows with the summed
// contribution, so a missing or doubled link stands out.
void linkagePicture(std::string& out, const CheckResult& r) {
  out += "<h2>症状 → 疾病联动</h2>\n";
  if (r.Symptoms.empty() && r.Diseases.empty()) {
    out += "<p class=\"muted\">没有可显示的联动。</p>\n";
    return;
  }
  // Links naming the same symptom and disease are merged here: two of 5 become one curve of 10.
  // The map also fixes the drawing order, by symptom and then disease, whatever the order of the
  // links.
  std::map<std::pair<std::string, std::string>, int64_t> weight;
  for (const LinkOverview& l : r.Links) weight[{l.Symptom, l.Disease}] += l.Contribution;
  std::map<std::string, size_t> row;
  std::set<std::string> linkedSymptoms, linkedDiseases;
  // Linked names come from the pairs themselves and not from the curves drawn, so a symptom whose
  // disease is absent from the list still counts as linked.
  for (const auto& [pair, w] : weight) {
    linkedSymptoms.insert(pair.first);
    linkedDiseases.insert(pair.second);
  }
  // In SVG units: the columns of dots stand at x = 230 and x = 690, leaving 230 on either side for
  // the names. The top 40 hold the column headings.
  const int rowHeight = 30, top = 40, width = 920, left = 230, right = width - 230;
  const size_t rows = std::max(r.Symptoms.size(), r.Diseases.size());
  const int height = top + static_cast<int>(rows) * rowHeight + 16;
  // Gives the vertical middle of entry i in a column of count entries. With 4 rows and a column of
  // 2, the offset is (4 - 2) * 30 / 2 = 30, so its entries sit at 40 + 30 + 15 = 85 and at 115,
  // while the full column starts at 55. Since rows is the larger count, the offset is never
  // negative.
  auto yOf = [&](size_t i, size_t count) {
    // Centre the shorter column against the longer one.
    const double offset = (static_cast<double>(rows) - static_cast<double>(count)) * rowHeight / 2;
    return top + offset + static_cast<double>(i) * rowHeight + rowHeight / 2.0;
  };
  std::map<std::string, double> symptomY, diseaseY;
  std::map<std::string, size_t> hue;
  for (size_t i = 0; i < r.Symptoms.size(); ++i) {
    symptomY[r.Symptoms[i]] = yOf(i, r.Symptoms.size());
    // Steps of 47 degrees keep neighbouring symptoms apart in colour: 0, 47, 94 and so on, with
    // the ninth wrapping to 376 - 360 = 16. As 47 and 360 share no factor, a hue repeats only
    // after 360 symptoms.
    hue[r.Symptoms[i]] = (i * 47) % 360;
  }
  for (size_t i = 0; i < r.Diseases.size(); ++i)
    diseaseY[r.Diseases[i]] = yOf(i, r.Diseases.size());

  out += "<div class=\"figure\">\n";
  // Width and height are used twice, as the size and as the viewBox, so one drawing unit is one
  // CSS pixel and the coordinates below need no scaling.
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"症状到疾病的联动\" "
      "font-family=\"Noto Sans CJK SC, WenQuanYi Zen Hei, sans-serif\" font-size=\"14\">\n",
      width, height);
  out += fmt::format(
      "<text x=\"{}\" y=\"22\" text-anchor=\"end\" font-weight=\"700\" fill=\"#334e68\">大类症状"
      "</text>\n<text x=\"{}\" y=\"22\" font-weight=\"700\" fill=\"#334e68\">疾病分型</text>\n",
      left - 14, right + 14);
  for (const auto& [pair, w] : weight) {
    auto from = symptomY.find(pair.first);
    auto to = diseaseY.find(pair.second);
    // A link can name something missing from the lists; it has no position to draw from or to, so
    // its curve is left out.
    if (from == symptomY.end() || to == diseaseY.end()) continue;
    // Both control points lie halfway across, at x = 460, each at the height of its own end, so a
    // curve leaves and arrives horizontally.
    const double mid = (left + right) / 2.0;
    // The stroke is 1 + w / 2.5 wide, capped at 12: a sum of 5 gives 3, 10 gives 5, and from 28
    // upwards the width no longer grows. The title element inside the path is what browsers show
    // on hover.
    out += fmt::format(
        "<path d=\"M{} {:.1f} C{} {:.1f}, {} {:.1f}, {} {:.1f}\" fill=\"none\" "
        "stroke=\"hsl({}, 62%, 48%)\" stroke-opacity=\"0.7\" stroke-width=\"{:.1f}\"><title>",
        left, from->second, mid, from->second, mid, to->second, right, to->second, hue[pair.first],
        std::min(1.0 + static_cast<double>(w) / 2.5, 12.0));
    appendEscaped(out, pair.first + " → " + pair.second);
    out += fmt::format("：贡献 {}</title></path>\n", w);
    if (w != 5) {
      // A contribution other than one linkage's stands out with its value.
      out += fmt::format(
          "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\" fill=\"#b45309\" "
          "text-anchor=\"middle\">{}</text>\n",
          right - 40.0, to->second - 4, w);
    }
  }
  // Draws one dot and its name, 12 units outside the dot. Names on the left are anchored at their
  // end so that they grow away from the curves. An unlinked entry turns red and also says so in
  // words, so the mark does not depend on colour alone.
  auto node = [&](const std::string& name, double y, bool isLeft, bool linked) {
    const int x = isLeft ? left : right;
    out += fmt::format(
        "<circle cx=\"{}\" cy=\"{:.1f}\" r=\"5\" fill=\"{}\" stroke=\"#fff\" "
        "stroke-width=\"1.5\"/>\n",
        x, y, linked ? "#334e68" : "#d64545");
    out += fmt::format("<text x=\"{}\" y=\"{:.1f}\" dominant-baseline=\"middle\" {}fill=\"{}\">",
                       isLeft ? x - 12 : x + 12, y, isLeft ? "text-anchor=\"end\" " : "",
                       linked ? "#1f2933" : "#d64545");
    appendEscaped(out, name);
    if (!linked) out += "（无联动）";
    out += "</text>\n";
  };
  // Nodes come after the curves because SVG paints in document order: the dots cover the curve
  // ends. The position lookups always hit, as the maps were filled from these same lists.
  for (const std::string& s : r.Symptoms) node(s, symptomY[s], true, linkedSymptoms.contains(s));
  for (const std::string& d : r.Diseases) node(d, diseaseY[d], false, linkedDiseases.contains(d));
  out += "</svg>\n";
  out +=
      "<p class=\"legend\">线的粗细表示贡献值之和（每条联动贡献 5）；与 5 不同的和标在线的右端，"
      "红色表示没有任何联动的症状或疾病。</p>\n</div>\n";
}

}  // namespace

// The reserved size is the least the result can need; the string grows further only when something
// is replaced.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

// The page is built in a single pass, so the order of the calls is the order of the sections. Both
// exits have to close main, body and html themselves.
std::string RenderHTML(const CheckResult& r) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>宠物知识文件检查报告</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<main>\n<h1>宠物知识文件检查报告</h1>\n";
  out +=
      "<p class=\"sub\">宠物问诊问药话术包：八个知识文件中不会被话术包使用的条目、"
      "它们的位置、可能的正确写法和代价。</p>\n";

  const FindingCost total = TotalCost(r);
  if (r.Error) {
    // Nothing was built: the counts of a package would all be zero, which
    // reads as "no loss".
    out +=
        "<p class=\"banner bad\">话术包无法生成：下面标出的问题必须先改正，改正之前不会有任何话术。"
        "</p>\n<p class=\"sub\">";
    appendEscaped(out, kWaitsForPackage);
    out += "。</p>\n";
    out += "<div class=\"cards\">\n";
    out += fmt::format("<div class=\"card bad\"><b>{}</b><span>问题</span></div>\n",
                       r.Findings.size());
    out += "</div>\n";
    findingsTable(out, r);
    out += "</main>\n</body>\n</html>\n";
    return out;
  }
  // The gravest state that applies picks the banner: no findings is green, at least one text too
  // long to store is red with their number, anything else is amber. Three findings of which one
  // stops seeding therefore give the red banner with 1.
  if (r.Findings.empty()) {
    out += "<p class=\"banner ok\">话术包可以生成，知识文件一致。</p>\n";
  } else if (size_t stopping = CountStoppingSeeding(r); stopping > 0) {
    out += fmt::format(
        "<p class=\"banner bad\">话术包可以生成，但其中 {} 处文字超出数据库中该列的长度，"
        "部署时无法保存：请先改正下面标出的文字。</p>\n",
        stopping);
  } else {
    out += "<p class=\"banner warn\">话术包可以生成，但下列条目不会被使用。</p>\n";
  }
  // Amber for a count above zero, green for zero. The label is inserted unescaped, so it must be
  // fixed text like the literals below.
  auto card = [&](int64_t lost, std::string_view label) {
    out += fmt::format("<div class=\"card {}\"><b>{}</b><span>{}</span></div>\n",
                       lost > 0 ? "warn" : "ok", lost, label);
  };
  out += "<div class=\"cards\">\n";
  card(static_cast<int64_t>(r.Findings.size()), "问题");
  card(total.Scripts, "少生成的话术");
  card(total.Adapters, "少生成的适配规则");
  card(total.Linkages, "少生成的联动");
  card(total.Products, "组合中少的商品");
  // This is the size of the package and not a loss, so it bypasses the helper and carries no state
  // colour.
  out += fmt::format("<div class=\"card\"><b>{}</b><span>话术包中的话术</span></div>\n", r.Scripts);
  out += "</div>\n";
  findingsTable(out, r);
  stagesTable(out, r);
  linkagePicture(out, r);
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace knowledge
