/*
 * Finds the placeholders in a script text that would not be replaced, and describes each with a
 * problem text and, where one is close enough, a suggested spelling. PlaceholderFaults first
 * collects those written with full-width braces, then maps such braces to ASCII in a copy and
 * scans that from left to right for brace pairs. What stands between a pair is split into
 * namespace and field and looked up in lists that are built once from the scenario's constants.
 */
#include "internal/knowledge/placeholders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/knowledge/check_internal.h"
#include "internal/knowledge/scenario_fields.h"
#include "internal/knowledge/suggest.h"

namespace knowledge {
namespace {

// The scenario's fields that script placeholders may name, by namespace:
// the input fields, the values the rules derive, and the form, which
// collects input fields.
const std::vector<std::string>& inputFields() {
  // Built on the first call and kept, so the references and pointers handed out stay valid between
  // calls.
  static const std::vector<std::string> kFields(fields::kInput.begin(), fields::kInput.end());
  return kFields;
}
const std::vector<std::string>& derivedFields() {
  static const std::vector<std::string> kFields(fields::kDerived.begin(), fields::kDerived.end());
  return kFields;
}
const std::vector<std::string>& namespaces() {
  static const std::vector<std::string> kNamespaces = {std::string(fields::kInputNamespace),
                                                       std::string(fields::kDerivedNamespace),
                                                       std::string(fields::kFormNamespace)};
  return kNamespaces;
}
// Null means an unknown namespace. The form namespace shares the input list, so a field is
// accepted under form exactly when it is under input.
const std::vector<std::string>* fieldsOf(std::string_view ns) {
  if (ns == fields::kInputNamespace || ns == fields::kFormNamespace) return &inputFields();
  if (ns == fields::kDerivedNamespace) return &derivedFields();
  return nullptr;
}

// The one accepted placeholder without a namespace. It must be tested before the split at the dot,
// or it would be reported as an unknown namespace.
constexpr std::string_view kPurchasedProducts = "purchased_products";

// The casts matter: std::isalpha and std::isalnum are undefined for negative values, which bytes
// of non-ASCII text are where char is signed.
bool isKeyText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kWideOpen = "｛";
constexpr std::string_view kWideClose = "｝";
constexpr asciiForms kWideBraces = {{{kWideOpen, "{"}, {kWideClose, "}"}}};

// The length of the brace (ASCII or full width) that text holds at at; 0 when
// there is none. wide tells which.
size_t braceAt(std::string_view text, size_t at, bool open, bool& wide) {
  // at may equal the text's size, which leaves rest empty and gives 0; beyond that substr throws.
  const std::string_view rest = text.substr(at);
  if (!rest.empty() && rest.front() == (open ? '{' : '}')) {
    wide = false;
    return 1;
  }
  if (rest.starts_with(open ? kWideOpen : kWideClose)) {
    wide = true;
    // Both full-width braces take three bytes in UTF-8, so the opening one's size serves for the
    // closing one too.
    return kWideOpen.size();
  }
  return 0;
}

// Two braces in a row at at, either of them in full width; their length, 0
// when there are not two.
size_t bracePairAt(std::string_view text, size_t at, bool open, bool& wide) {
  bool first = false, second = false;
  const size_t a = braceAt(text, at, open, first);
  if (a == 0) return 0;
  const size_t b = braceAt(text, at + a, open, second);
  if (b == 0) return 0;
  // Set only when both braces are there. An ASCII brace followed by a full-width one gives 1 + 3 =
  // 4 and true; two ASCII ones give 2 and false.
  wide = first || second;
  return a + b;
}

// The placeholders of text written with a full-width brace ("｛｛input.pet_name｝｝",
// also mixed with ASCII braces), as written.
std::vector<std::string_view> wideBracePlaceholders(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.find(kWideOpen) == std::string_view::npos &&
      text.find(kWideClose) == std::string_view::npos) {
    return out;
  }
  for (size_t at = 0; at < text.size();) {
    bool openWide = false;
    const size_t open = bracePairAt(text, at, true, openWide);
    if (open == 0) {
      // A single byte on may land inside a character, but no brace matches there: in UTF-8 a
      // continuation byte never equals a first byte.
      ++at;
      continue;
    }
    // The nearest closing pair, unless another opening pair comes first.
    size_t end = std::string_view::npos;
    bool closeWide = false;
    for (size_t i = at + open; i < text.size(); ++i) {
      bool wide = false;
      if (bracePairAt(text, i, true, wide) != 0) break;
      if (size_t close = bracePairAt(text, i, false, closeWide); close != 0) {
        end = i + close;
        break;
      }
    }
    // Pairs in ASCII on both sides are left to the caller's own scan; one full-width brace on
    // either side is enough to be listed here.
    if (end != std::string_view::npos && (openWide || closeWide)) {
      out.push_back(text.substr(at, end - at));
      at = end;
    } else {
      // Only the opening pair is skipped, so a placeholder that starts after an unclosed one is
      // still found.
      at += open;
    }
  }
  return out;
}
}  // namespace

// text with the full-width characters of forms in ASCII, or nullopt when it
// has none.
std::optional<std::string> inASCII(std::string_view text, const asciiForms& forms) {
  std::string out(text);
  bool changed = false;
  for (auto [wide, ascii] : forms) {
    // The search resumes at the replaced spot, so the ASCII side of a form must not contain its
    // wide side, or the loop would not end.
    for (size_t at = out.find(wide); at != std::string::npos; at = out.find(wide, at)) {
      out.replace(at, wide.size(), ascii);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Placeholders are "{{namespace.field}}" with optional blanks inside the
// braces; combination scripts may also say "{{purchased_products}}",
// which the builder rewrites only when written exactly so.
std::vector<PlaceholderFault> PlaceholderFaults(std::string_view asWritten, scriptTextKind kind) {
  std::vector<PlaceholderFault> out;
  auto fault = [&](std::string name, std::string problem, std::optional<std::string> suggestion) {
    out.push_back(PlaceholderFault{"placeholder", std::move(name), std::move(problem),
                                   std::move(suggestion)});
  };
  const std::vector<std::string_view> wide = wideBracePlaceholders(asWritten);
  for (std::string_view w : wide) {
    // These faults come ahead of the others in the result, wherever they stand in the text. Each w
    // holds a full-width brace, so inASCII gives a suggestion.
    out.push_back(PlaceholderFault{
        "full-width-brace", std::string(w),
        fmt::format("占位符{}用了全角花括号「｛」「｝」，不会被替换，顾客会原样看到这段文字",
                    brackets(w)),
        inASCII(w, kWideBraces)});
  }
  // The rest as the braces were meant.
  const std::optional<std::string> ascii =
      wide.empty() ? std::nullopt : inASCII(asWritten, kWideBraces);
  // text may point into ascii, which therefore has to live as long as the scan. A full-width
  // placeholder with an unknown field yields two faults, the second quoting it with ASCII braces.
  const std::string_view text = ascii ? std::string_view(*ascii) : asWritten;
  size_t at = 0;
  for (;;) {
    size_t open = text.find("{{", at);
    size_t stray = text.find("}}", at);
    // A closing pair ahead of the next opening one belongs to nothing. In "a}}b{{c}}" stray is 1
    // and open is 4, so the scan reports it and goes on at 3.
    if (stray != std::string_view::npos && (open == std::string_view::npos || stray < open)) {
      fault("}}", "多余的右花括号「}}」，前面没有对应的「{{」", std::nullopt);
      at = stray + 2;
      continue;
    }
    // The only way out of the loop; every other path moves at forward.
    if (open == std::string_view::npos) return out;
    size_t close = text.find("}}", open + 2);
    size_t next = text.find("{{", open + 2);
    // Another opening pair before the closing one leaves this one unclosed. In "{{a {{b}}" next is
    // 4 and close is 7, so the first pair is reported and the scan goes on at 2, where "{{b}}" is
    // judged by itself.
    if (close == std::string_view::npos || (next != std::string_view::npos && next < close)) {
      fault("{{", "占位符的「{{」没有对应的「}}」", std::nullopt);
      at = open + 2;
      continue;
    }
    std::string_view written = text.substr(open, close + 2 - open);
    std::string_view inner = trimBlanks(text.substr(open + 2, close - open - 2));
    // Moved on before the checks, so each continue below resumes behind this placeholder.
    at = close + 2;
    if (inner == kPurchasedProducts) {
      // The four extra bytes are the braces: 18 + 4 = 22 is the exact spelling, and a single blank
      // inside makes it 23.
      if (kind == scriptTextKind::combinationScript && written.size() == inner.size() + 4) {
        continue;
      }
      if (kind == scriptTextKind::combinationScript) {
        fault(std::string(written),
              fmt::format("占位符{}带有空格，不会被替换为订单商品名称", brackets(written)),
              "{{purchased_products}}");
      } else {
        fault(std::string(written),
              fmt::format("占位符{}只在推荐组合话术中被替换，这里会原样显示", brackets(written)),
              "{{input.product_names}}");
      }
      continue;
    }
    size_t dot = inner.find('.');
    // Without a dot the whole of inner is the namespace and the field is empty, so "{{input}}"
    // passes the namespace check and is reported for its field.
    std::string_view ns = inner.substr(0, dot);
    std::string_view field = dot == std::string_view::npos ? "" : inner.substr(dot + 1);
    const std::vector<std::string>* fields = fieldsOf(ns);
    if (fields == nullptr) {
      std::optional<std::string> suggestion;
      if (auto best = Suggest(ns, namespaces())) {
        // The field is carried over as written; it is looked up only under a known namespace.
        suggestion = "{{" + namespaces()[*best] + "." + std::string(field) + "}}";
      }
      fault(std::string(written),
            fmt::format("占位符{}的命名空间{}不存在（只能是 input、derived、form）",
                        brackets(written), brackets(ns)),
            std::move(suggestion));
      continue;
    }
    // Blanks were trimmed only at the outer ends, so "{{ input.x }}" is looked up as x, while a
    // blank after the dot stays in the field and fails here, as does a second dot.
    if (isKeyText(field) && std::find(fields->begin(), fields->end(), field) != fields->end()) {
      continue;
    }
    std::optional<std::string> suggestion;
    if (auto best = Suggest(field, *fields)) {
      suggestion = "{{" + std::string(ns) + "." + (*fields)[*best] + "}}";
    }
    fault(std::string(written),
          fmt::format("占位符{}指向的字段{}不是场景的 {} 字段", brackets(written), brackets(field),
                      ns),
          std::move(suggestion));
  }
}

}  // namespace knowledge
