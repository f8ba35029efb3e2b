// Fuzzes the five JSON knowledge readers with arbitrary file contents: any
// input must give a result or an error value, never a crash, a hang or
// unbounded memory. Differentially too: the document read by the fast
// lexer (with the strict parser behind it) and by the strict parser alone
// must give the same tree or the same error; any difference aborts.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/knowledge/readers.h"
#include "internal/knowledge/json_document.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = "/tmp/json_readers_fuzz." + std::to_string(getpid()) + ".json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const std::string fast = knowledge::renderJSON(doc, knowledge::jsonLexers::kFast);
  const std::string strict = knowledge::renderJSON(doc, knowledge::jsonLexers::kStrictOnly);
  if (fast != strict) {
    std::fprintf(stderr, "the fast lexer reads:\n%s\nthe strict parser reads:\n%s\n", fast.c_str(),
                 strict.c_str());
    std::abort();
  }
  const std::string& path = scratchFile();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)knowledge::readClassification(path);
  (void)knowledge::readStringMap(path);
  (void)knowledge::readPetScriptMap(path);
  (void)knowledge::readPreGuide(path);
  (void)knowledge::readCombinations(path);
  std::remove(path.c_str());
  return 0;
}
