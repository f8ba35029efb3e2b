#include "internal/knowledge/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/knowledge/files.h"
#include "internal/knowledge/json_document.h"
#include "internal/knowledge/observer.h"
#include "internal/text/text.h"
#include "internal/xlsx/xlsx.h"

namespace knowledge {

namespace {

// The readers decode the tree of a parsed document (json_document.h) into
// their records, and the workbook's rows into knowledge rows.

// Where a value sits in the document, for messages: "/咳嗽/0/weight".
// With an observer (pet-knowledge check), the chain starts at a root link
// that carries it; messages never show the root, pointers for the observer
// show its key when it has one.
struct pathLink {
  const pathLink* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool isIndex = false;
  readObserver* seen = nullptr;
  bool isRoot = false;
};

readObserver* observerOf(const pathLink* p) { return p == nullptr ? nullptr : p->seen; }

std::string renderPath(const pathLink* p, bool withRoot = false) {
  std::vector<const pathLink*> links;
  for (; p != nullptr; p = p->parent) {
    if (!p->isRoot || (withRoot && !p->key.empty())) links.push_back(p);
  }
  std::string out;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    out += '/';
    if ((*it)->isIndex) {
      out += std::to_string((*it)->index);
      continue;
    }
    for (char c : (*it)->key) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
  }
  return out;
}

std::string describe(const node& n) {
  switch (n.kind) {
    case node::Kind::kNull:
      return "null";
    case node::Kind::kBool:
      return n.boolean ? "true" : "false";
    case node::Kind::kInteger:
      return "the number " + std::to_string(n.integer);
    case node::Kind::kUnsigned:
      return "the number " + std::to_string(n.unsignedInteger);
    case node::Kind::kFloat:
      return "the number " + std::string(n.text);
    case node::Kind::kString:
      return "text";
    case node::Kind::kObject:
      return "an object";
    case node::Kind::kArray:
      return "a list";
  }
  return "a value";
}

// The JSON pointer an observer is told.
std::string pointerOf(const pathLink* p) { return renderPath(p, true); }

// How many entries a dropped value held: its elements or members.
size_t entriesOf(const node& n) {
  if (n.kind == node::Kind::kArray) return n.elements.size();
  if (n.kind == node::Kind::kObject) return n.members.size();
  return n.kind == node::Kind::kNull ? 0 : 1;
}

errors::Error typeError(const pathLink* p, std::string_view expected, const node& found) {
  std::string where = p == nullptr || p->isRoot ? "the top level" : renderPath(p);
  return errors::Error::New(
      fmt::format("at {}: expected {}, found {}", where, expected, describe(found)));
}

// Record keys compare as Unicode simple case folding does for ASCII
// letters: besides the other case, "ſ" (U+017F) matches s and the Kelvin
// sign (U+212A) matches k.
bool keyIs(std::string_view key, std::string_view want) {
  // ASCII only: the locale's tolower would be a call per letter.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  size_t i = 0;
  for (char w : want) {
    if (i >= key.size()) return false;
    const char lw = lower(w);
    const char k = key[i];
    if (static_cast<unsigned char>(k) < 0x80) {
      if (lower(k) != lw) return false;
      ++i;
      continue;
    }
    if (lw == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lw == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Tells the observer which members of a record no record key matches and
// which are overridden by a later one matching the same key.
void observeRecord(const node& n, const pathLink* p, std::span<const std::string_view> known) {
  readObserver* seen = observerOf(p);
  std::vector<size_t> matched(n.members.size(), known.size());
  std::vector<size_t> last(known.size(), n.members.size());
  for (size_t i = 0; i < n.members.size(); ++i) {
    for (size_t k = 0; k < known.size(); ++k) {
      if (keyIs(n.members[i].key, known[k])) {
        matched[i] = k;
        last[k] = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < n.members.size(); ++i) {
    const member& m = n.members[i];
    pathLink link{p, m.key, 0, false, seen};
    if (matched[i] == known.size()) {
      seen->unknownMember(pointerOf(&link), m.key, known, entriesOf(m.value));
    } else if (last[matched[i]] != i) {
      seen->overridden(pointerOf(&link), m.key, entriesOf(m.value));
    }
  }
}

// Walks a record's members in file order; null is an object without
// members. known lists the record's keys, for the observer. fn is called
// as fn(key, value, path) for each member.
template <class MemberFn>
errors::Result<> decodeObject(const node& n, const pathLink* p, const MemberFn& fn,
                              std::initializer_list<std::string_view> known) {
  if (n.kind == node::Kind::kNull) return {};
  if (n.kind != node::Kind::kObject) return typeError(p, "an object", n);
  if (observerOf(p) != nullptr) observeRecord(n, p, known);
  for (const auto& m : n.members) {
    pathLink link{p, m.key, 0, false, observerOf(p)};
    auto done = fn(m.key, m.value, &link);
    if (!done) return done;
  }
  return {};
}

// Walks an object whose keys are data, visiting only the last member of
// each key (the one that counts), in file order.
template <class MemberFn>
errors::Result<> decodeDataObject(const node& n, const pathLink* p, const MemberFn& fn) {
  if (n.kind == node::Kind::kNull) return {};
  if (n.kind != node::Kind::kObject) return typeError(p, "an object", n);
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < n.members.size(); ++i) last[n.members[i].key] = i;
  for (size_t i = 0; i < n.members.size(); ++i) {
    const member& m = n.members[i];
    pathLink link{p, m.key, 0, false, observerOf(p)};
    if (last[m.key] != i) {
      if (link.seen != nullptr) link.seen->overridden(pointerOf(&link), m.key, entriesOf(m.value));
      continue;
    }
    if (link.seen != nullptr) link.seen->name(pointerOf(&link), m.key);
    auto done = fn(m.key, m.value, &link);
    if (!done) return done;
  }
  return {};
}

template <class T, class Fn>
errors::Result<> decodeList(const node& n, const pathLink* p, std::vector<T>& out,
                            Fn decodeElement) {
  out.clear();
  if (n.kind == node::Kind::kNull) return {};
  if (n.kind != node::Kind::kArray) return typeError(p, "a list", n);
  out.reserve(n.elements.size());
  for (size_t i = 0; i < n.elements.size(); ++i) {
    pathLink link{p, {}, i, true, observerOf(p)};
    if (link.seen != nullptr) link.seen->element(pointerOf(&link));
    T element{};
    auto done = decodeElement(n.elements[i], &link, element);
    if (!done) return done;
    out.push_back(std::move(element));
  }
  return {};
}

errors::Result<> decodeText(const node& n, const pathLink* p, std::string& out) {
  if (n.kind == node::Kind::kNull) {
    out.clear();
    return {};
  }
  if (n.kind != node::Kind::kString) return typeError(p, "text", n);
  out.assign(n.text);
  return {};
}

// A text that names a symptom, a category or a disease.
errors::Result<> decodeName(const node& n, const pathLink* p, std::string& out) {
  auto done = decodeText(n, p, out);
  if (done && p->seen != nullptr) p->seen->name(pointerOf(p), out);
  return done;
}

errors::Result<> decodeInteger(const node& n, const pathLink* p, int64_t& out) {
  switch (n.kind) {
    case node::Kind::kNull:
      out = 0;
      return {};
    case node::Kind::kInteger:
      out = n.integer;
      return {};
    case node::Kind::kUnsigned:
      if (n.unsignedInteger <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(n.unsignedInteger);
        return {};
      }
      return errors::Error::New(
          fmt::format("at {}: the number {} is out of range", renderPath(p), n.unsignedInteger));
    default:
      return typeError(p, "an integer", n);
  }
}

errors::Result<> decodeEntry(const node& n, const pathLink* p, petScriptEntry& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "title")) return decodeText(v, vp, out.Title);
                        if (keyIs(key, "template")) {
                          auto done = decodeText(v, vp, out.Template);
                          if (done && vp->seen != nullptr) {
                            vp->seen->scriptText(pointerOf(vp), out.Template,
                                                 scriptTextKind::entryTemplate);
                          }
                          return done;
                        }
                        return errors::Result<>();
                      },
                      {"title", "template"});
}

errors::Result<> decodeEntries(const node& n, const pathLink* p, std::vector<petScriptEntry>& out) {
  return decodeList(n, p, out, decodeEntry);
}

errors::Result<> decodeProduct(const node& n, const pathLink* p, petProduct& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "sku_code")) return decodeText(v, vp, out.SKUCode);
                        if (keyIs(key, "product_name")) return decodeText(v, vp, out.ProductName);
                        return errors::Result<>();
                      },
                      {"sku_code", "product_name"});
}

errors::Result<> decodeCombination(const node& n, const pathLink* p, petCombination& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "name")) return decodeText(v, vp, out.Name);
                        if (keyIs(key, "weight")) return decodeInteger(v, vp, out.Weight);
                        if (keyIs(key, "products"))
                          return decodeList(v, vp, out.Products, decodeProduct);
                        if (keyIs(key, "script")) {
                          auto done = decodeText(v, vp, out.Script);
                          if (done && vp->seen != nullptr) {
                            vp->seen->scriptText(pointerOf(vp), out.Script,
                                                 scriptTextKind::combinationScript);
                          }
                          return done;
                        }
                        return errors::Result<>();
                      },
                      {"name", "weight", "products", "script"});
}

errors::Result<> decodeScriptDisease(const node& n, const pathLink* p, petScriptDisease& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "combinations"))
                          return decodeList(v, vp, out.Combinations, decodeCombination);
                        return errors::Result<>();
                      },
                      {"combinations"});
}

errors::Result<> decodeSymptomGroup(const node& n, const pathLink* p, petSymptomGroup& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "type")) return decodeText(v, vp, out.Type);
                        if (keyIs(key, "subs")) return decodeList(v, vp, out.Subs, decodeName);
                        return errors::Result<>();
                      },
                      {"type", "subs"});
}

errors::Result<> decodeDiagnosisSub(const node& n, const pathLink* p, petDiagnosisSub& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "subType")) return decodeName(v, vp, out.SubType);
                        return errors::Result<>();
                      },
                      {"subType"});
}

errors::Result<> decodeDiagnosisGroup(const node& n, const pathLink* p, petDiagnosisGroup& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "type")) return decodeName(v, vp, out.Type);
                        if (keyIs(key, "subs"))
                          return decodeList(v, vp, out.Subs, decodeDiagnosisSub);
                        return errors::Result<>();
                      },
                      {"type", "subs"});
}

errors::Result<> decodeClassification(const node& n, const pathLink* root, petClassification& out) {
  return decodeObject(n, root,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "symptoms"))
                          return decodeList(v, vp, out.Symptoms, decodeSymptomGroup);
                        if (keyIs(key, "diagnosis"))
                          return decodeList(v, vp, out.Diagnosis, decodeDiagnosisGroup);
                        return errors::Result<>();
                      },
                      {"symptoms", "diagnosis"});
}

// The innermost link of a chain: the system's own message.
const errors::Error& systemCause(const errors::Error& e) {
  const errors::Error* link = &e;
  while (link->Cause() != nullptr) link = link->Cause();
  return *link;
}

// The start of the path chain: none in the normal path, a root link that
// carries the observer otherwise.
std::optional<pathLink> rootLink(readObserver* seen, std::string_view key = {}) {
  if (seen == nullptr) return std::nullopt;
  return pathLink{nullptr, key, 0, false, seen, true};
}

const pathLink* linkOf(const std::optional<pathLink>& root) { return root ? &*root : nullptr; }

// Reads and parses a file, then decodes it with decode. A read failure is
// wrapped as "read <what> <file>", any other as "parse <parseWhat> <file>".
template <class T>
errors::Result<T> readJSON(
    const fileSource& from, std::string_view what, std::string_view parseWhat, readObserver* seen,
    const std::function<errors::Result<>(const node&, const pathLink*, T&)>& decode) {
  const std::string& filename = from.Path();
  std::string read;
  if (!from.Bytes()) {
    auto data = text::ReadFile(filename, kMaxFileBytes);
    // The message names the file already: of the failure, the system's
    // message is enough.
    if (!data)
      return errors::Wrap(systemCause(data.error()), fmt::format("read {} {}", what, filename));
    read = std::move(*data);
  }
  auto doc = parseDocument(from.Bytes() ? *from.Bytes() : std::string_view(read));
  if (!doc) return errors::Wrap(doc.error(), fmt::format("parse {} {}", parseWhat, filename));
  T out{};
  auto root = rootLink(seen);
  auto done = decode(doc->root, linkOf(root), out);
  if (!done) return errors::Wrap(done.error(), fmt::format("parse {} {}", parseWhat, filename));
  return out;
}

}  // namespace

errors::Result<petClassification> readClassification(const fileSource& from, readObserver* seen) {
  // The classification is a JSON document stored as text inside another.
  auto payload = readJSON<std::string>(
      from, "pet classification", "pet classification wrapper", seen,
      [](const node& n, const pathLink* root, std::string& out) {
        return decodeObject(n, root,
                            [&](std::string_view key, const node& v, const pathLink* vp) {
                              if (keyIs(key, "consultPayload")) return decodeText(v, vp, out);
                              return errors::Result<>();
                            },
                            {"consultPayload"});
      });
  if (!payload) return payload.error();
  const std::string& filename = from.Path();
  auto doc = parseDocument(*payload);
  if (!doc) return errors::Wrap(doc.error(), "parse pet classification " + filename);
  petClassification out;
  // Pointers into the embedded document start at the member that holds it.
  auto root = rootLink(seen, "consultPayload");
  auto done = decodeClassification(doc->root, linkOf(root), out);
  if (!done) return errors::Wrap(done.error(), "parse pet classification " + filename);
  return out;
}

errors::Result<std::map<std::string, std::string>> readStringMap(const fileSource& from,
                                                                 readObserver* seen) {
  using stringMap = std::map<std::string, std::string>;
  return readJSON<stringMap>(from, "pet string map", "pet string map", seen,
                             [](const node& n, const pathLink* root, stringMap& out) {
                               return decodeDataObject(
                                   n, root,
                                   [&](std::string_view key, const node& v, const pathLink* vp) {
                                     return decodeName(v, vp, out[std::string(key)]);
                                   });
                             });
}

errors::Result<std::map<std::string, std::vector<petScriptEntry>>> readPetScriptMap(
    const fileSource& from, readObserver* seen) {
  using scriptMap = std::map<std::string, std::vector<petScriptEntry>>;
  return readJSON<scriptMap>(from, "pet script map", "pet script map", seen,
                             [](const node& n, const pathLink* root, scriptMap& out) {
                               return decodeDataObject(
                                   n, root,
                                   [&](std::string_view key, const node& v, const pathLink* vp) {
                                     return decodeEntries(v, vp, out[std::string(key)]);
                                   });
                             });
}

errors::Result<std::vector<petScriptEntry>> readPreGuide(const fileSource& from,
                                                         readObserver* seen) {
  using entries = std::vector<petScriptEntry>;
  return readJSON<entries>(from, "pet pre-symptom guide", "pet pre-symptom guide", seen,
                           [](const node& n, const pathLink* root, entries& out) {
                             return decodeObject(
                                 n, root,
                                 [&](std::string_view key, const node& v, const pathLink* vp) {
                                   if (keyIs(key, "pre_symptom_scripts"))
                                     return decodeEntries(v, vp, out);
                                   return errors::Result<>();
                                 },
                                 {"pre_symptom_scripts"});
                           });
}

errors::Result<petCombinations> readCombinations(const fileSource& from, readObserver* seen) {
  return readJSON<petCombinations>(
      from, "pet script combinations", "pet script combinations", seen,
      [](const node& n, const pathLink* root, petCombinations& out) {
        return decodeDataObject(
            n, root, [&](std::string_view symptom, const node& diseases, const pathLink* sp) {
              out.Symptoms.emplace(symptom);
              return decodeDataObject(
                  diseases, sp,
                  [&](std::string_view disease, const node& group, const pathLink* dp) {
                    petScriptDisease decoded;
                    auto done = decodeScriptDisease(group, dp, decoded);
                    if (!done) return done;
                    auto& list = out.ByDisease[std::string(disease)];
                    for (auto& c : decoded.Combinations) list.push_back(std::move(c));
                    return errors::Result<>();
                  });
            });
      });
}

namespace {

// Whether s certainly has nothing to trim: its first byte starts no white
// space character (ASCII blanks and controls; U+0085, U+00A0 and those from
// U+1680 to U+3000 start with 0xC2 or 0xE1..0xE3) and its last byte ends
// none (they end with one of 0x80..0x8A, 0x9F, 0xA0, 0xA8, 0xA9, 0xAF).
bool needsNoTrim(std::string_view s) {
  if (s.empty()) return true;
  const auto first = static_cast<unsigned char>(s.front());
  const auto last = static_cast<unsigned char>(s.back());
  const bool firstPlain =
      first > 0x20 && first != 0x7F && first != 0xC2 && !(first >= 0xE1 && first <= 0xE3);
  const bool lastPlain =
      (last > 0x20 && last < 0x7F) ||
      (last > 0x8A && last != 0x9F && last != 0xA0 && last != 0xA8 && last != 0xA9 && last != 0xAF);
  return firstPlain && lastPlain;
}

// The cell at index, trimmed, moved out of the row: the row's cells are not
// needed again. Most cells have no white space around them and are moved
// whole.
std::string takeCell(std::vector<std::string>& values, size_t index) {
  if (index >= values.size()) return std::string();
  std::string& cell = values[index];
  if (needsNoTrim(cell)) return std::move(cell);
  std::string_view trimmed = text::TrimSpace(cell);
  if (trimmed.size() == cell.size()) return std::move(cell);
  return std::string(trimmed);
}

}  // namespace

std::string excelValue(const std::vector<std::string>& values, size_t index) {
  if (index >= values.size()) return std::string();
  return std::string(text::TrimSpace(values[index]));
}

std::optional<size_t> headerColumn(const std::vector<std::string>& header, std::string_view title) {
  for (size_t i = header.size(); i-- > 0;) {
    if (excelValue(header, i) == title) return i;
  }
  return std::nullopt;
}

namespace {

// The rows reserved from a sheet's dimension at most: 128 Ki rows, 16 MiB.
constexpr size_t kMaxReservedRows = size_t{1} << 17;

}  // namespace

errors::Result<std::vector<petKnowledgeRow>> readPetKnowledge(const fileSource& from,
                                                              readObserver* seen) {
  const std::string& filename = from.Path();
  auto book = from.Bytes() ? xlsx::Workbook::OpenBytes(*from.Bytes())
                           : xlsx::Workbook::Open(filename, xlsx::Parsers::kFast, kMaxFileBytes);
  if (!book) return errors::Wrap(book.error(), "open pet knowledge " + filename);
  if (book->SheetNames().empty()) {
    return errors::Error::New("pet knowledge " + filename + " has no worksheet");
  }
  auto rows = book->OpenRows(0);
  if (!rows) return errors::Wrap(rows.error(), "read pet knowledge worksheet");

  static constexpr const char* kRequired[] = {"症状", "疾病", "方案", "SKU_CODE", "商品标题"};
  std::unordered_map<std::string, size_t> columns;
  size_t symptomAt = 0, diseaseAt = 0, skuAt = 0, productAt = 0;
  std::vector<petKnowledgeRow> out;
  while (rows->Next()) {
    const size_t rowNumber = rows->Number();
    auto cells = rows->Cells();
    if (!cells) {
      return errors::Wrap(cells.error(), fmt::format("read pet knowledge row {}", rowNumber));
    }
    if (rowNumber == 1) {
      // The rightmost of two equal titles wins.
      for (size_t i = 0; i < cells->size(); ++i) {
        std::string title = excelValue(*cells, i);
        if (seen != nullptr && !title.empty() && columns.contains(title)) {
          seen->duplicateColumn(title, columns[title], i);
        }
        columns[title] = i;
      }
      for (const char* title : kRequired) {
        if (!columns.contains(title)) {
          return errors::Error::New("pet knowledge is missing column " + text::Quote(title));
        }
      }
      symptomAt = columns["症状"];
      diseaseAt = columns["疾病"];
      skuAt = columns["SKU_CODE"];
      productAt = columns["商品标题"];
      if (seen != nullptr) {
        seen->sheet(book->SheetNames().front(), symptomAt, diseaseAt, skuAt, productAt);
      }
      // Room for every data row at once: a list of a hundred thousand rows
      // is then neither moved nor left with twice its size while it grows.
      // The dimension is the sheet's word only: a larger list grows as
      // usual.
      if (rows->DeclaredRows() > 1) {
        out.reserve(std::min(rows->DeclaredRows() - 1, kMaxReservedRows));
      }
      continue;
    }
    // The four columns are distinct: the header gave each its own.
    petKnowledgeRow row{takeCell(*cells, symptomAt), takeCell(*cells, diseaseAt),
                        takeCell(*cells, skuAt), takeCell(*cells, productAt)};
    if (row.Symptom.empty() && row.Disease.empty()) {
      if (seen != nullptr) {
        // The taken cells are gone from the row: look at them apart.
        bool content = !row.SKUCode.empty() || !row.ProductName.empty();
        for (size_t i = 0; i < cells->size() && !content; ++i) {
          content = !excelValue(*cells, i).empty();
        }
        if (content) seen->skippedRow(rowNumber);
      }
      continue;
    }
    if (row.Symptom.empty() || row.Disease.empty()) {
      return errors::Error::New(
          fmt::format("pet knowledge row {} must contain 症状 and 疾病", rowNumber));
    }
    if (seen != nullptr) seen->row(rowNumber, row);
    out.push_back(std::move(row));
  }
  if (const errors::Error* e = rows->Err()) return errors::Wrap(*e, "iterate pet knowledge");
  // A sheet without any row never saw a header.
  if (out.empty()) return errors::Error::New("pet knowledge contains no data");
  return out;
}

}  // namespace knowledge
