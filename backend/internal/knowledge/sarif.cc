// The check's result as a SARIF 2.1.0 log, the format code hosts read to
// show a tool's findings on the lines of a change under review.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/knowledge/check.h"
#include "internal/knowledge/check_internal.h"

namespace knowledge {
namespace {

using json = nlohmann::ordered_json;

// A path as a URI reference: relative paths stay relative (a code host
// resolves them against the checkout, so run the check from its root);
// every byte but the unreserved characters and "/" is percent-encoded, the
// files' Chinese names included.
std::string uriOf(const std::string& path) {
  std::string out = path.starts_with('/') ? "file://" : "";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

json locationOf(const Finding& f) {
  json physical{{"artifactLocation", {{"uri", uriOf(f.File)}}}};
  if (f.Line != 0) {
    physical["region"] = {{"startLine", f.Line}, {"startColumn", f.Column}};
  }
  json location{{"physicalLocation", std::move(physical)}};
  if (!f.Cell.empty()) {
    location["logicalLocations"] = json::array(
        {{{"name", f.Cell}, {"fullyQualifiedName", f.Sheet + "!" + f.Cell}, {"kind", "element"}}});
  } else if (size_t hash = f.Location.find('#'); hash != std::string::npos) {
    location["logicalLocations"] =
        json::array({{{"fullyQualifiedName", f.Location.substr(hash + 1)}, {"kind", "property"}}});
  }
  return location;
}

// The staff's sentence, then the reader's own message whole.
std::string messageOf(const Finding& f) {
  std::string out = findingSentence(f);
  if (!f.Detail.empty()) out += "\n" + std::string(kDetailLabel) + f.Detail;
  return out;
}

}  // namespace

std::string FormatSARIF(const CheckResult& r) {
  json rules = json::array();
  std::vector<std::string> ruleIDs;
  json results = json::array();
  for (const Finding& f : r.Findings) {
    auto known = std::find(ruleIDs.begin(), ruleIDs.end(), f.Kind);
    const size_t ruleIndex = static_cast<size_t>(known - ruleIDs.begin());
    if (known == ruleIDs.end()) {
      ruleIDs.push_back(f.Kind);
      rules.push_back({{"id", f.Kind}, {"shortDescription", {{"text", kindLabel(f.Kind)}}}});
    }
    // What stops the package from being built or stored is an error; the
    // rest are warnings.
    const bool fatal = StopsSeeding(f);
    json result{{"ruleId", f.Kind},
                {"ruleIndex", ruleIndex},
                {"level", fatal ? "error" : "warning"},
                {"message", {{"text", messageOf(f)}}}};
    if (!f.File.empty()) result["locations"] = json::array({locationOf(f)});
    results.push_back(std::move(result));
  }
  json log{{"$schema",
            "https://docs.oasis-open.org/sarif/sarif/v2.1.0/os/schemas/sarif-schema-2.1.0.json"},
           {"version", "2.1.0"},
           {"runs", json::array({{
                        {"tool", {{"driver", {{"name", "pet-knowledge check"}, {"rules", rules}}}}},
                        // Columns count characters, as the text and JSON outputs do.
                        {"columnKind", "unicodeCodePoints"},
                        {"results", std::move(results)},
                    }})}};
  return log.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace knowledge
