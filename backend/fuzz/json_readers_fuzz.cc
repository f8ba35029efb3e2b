// Fuzzes the five JSON knowledge readers with arbitrary file contents: any
// input must give a result or an error value, never a crash, a hang or
// unbounded memory.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/knowledge/readers.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = "/tmp/json_readers_fuzz." + std::to_string(getpid()) + ".json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
