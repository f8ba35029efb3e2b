/*
 * Reads a relationships part into lookup maps. The handler resolves a target to a path within the
 * archive as it meets the element, so callers get part names without a leading "/".
 */
#include "internal/xlsx/relationships.h"

#include <utility>

#include "internal/text/text.h"
#include "internal/xlsx/xml_part.h"

namespace xlsx {

namespace {

class relsHandler : public xmlHandler {
 public:
  explicit relsHandler(std::string base) : base_(std::move(base)) {}
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name != "Relationship") return;
    const XML_Char* id = attribute(attrs, "Id");
    const XML_Char* target = attribute(attrs, "Target");
    const XML_Char* type = attribute(attrs, "Type");
    const XML_Char* mode = attribute(attrs, "TargetMode");
    if (target == nullptr || (mode != nullptr && std::string_view(mode) == "External")) return;
    std::string part = resolvePart(base_, target);
    // A repeated id overwrites the earlier target, whereas emplace below keeps the first target of
    // a type.
    if (id != nullptr) rels.byID[id] = part;
    if (type != nullptr) {
      std::string_view t(type);
      // Without a "/" rfind returns npos, and npos + 1 wraps to 0, which keeps the whole type.
      rels.byType.emplace(std::string(t.substr(t.rfind('/') + 1)), part);
    }
  }
  void end(std::string_view) override {}

  relationships rels;

 private:
  std::string base_;
};

}  // namespace

std::string folderOf(std::string_view part) {
  size_t at = part.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(part.substr(0, at + 1));
}

std::string resolvePart(std::string_view base, std::string_view target) {
  // Cleaned as a rooted path, ".." cannot climb out of the archive.
  std::string joined = !target.empty() && target[0] == '/'
                           ? std::string(target)
                           : "/" + std::string(base) + std::string(target);
  return text::CleanPath(joined).substr(1);
}

errors::Result<relationships> readRels(zip_t* z, const std::string& part, const std::string& base) {
  relsHandler h(base);
  auto done = parsePart(z, part, h);
  if (!done) return done.error();
  return std::move(h.rels);
}

}  // namespace xlsx
