// The knowledge files read once, for a run given a saved plan
// (KnowledgeSnapshot and SavedPlanCheck in saved_plan.h).

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/knowledge/files.h"
#include "internal/seeding/saved_plan.h"

namespace seeding {
namespace {

namespace fs = std::filesystem;

errors::Error copyError(const std::string& reason) {
  return errors::Error::New("copy knowledge files: " + reason);
}

}  // namespace

errors::Result<KnowledgeSnapshot> KnowledgeSnapshot::Read(const knowledge::KnowledgeFiles& files) {
  KnowledgeSnapshot out;
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "seed-pet-doctor-knowledge-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr)
    return copyError("cannot make a temporary directory");
  out.dir_ = pattern;
  auto digest = DigestKnowledgeFiles(
      files, [&](size_t option, const std::string& bytes) -> errors::Result<> {
        // Each copy keeps its file's name, in a directory of its own (two
        // options may name files of one name in different directories).
        const auto member = knowledge::kKnowledgeOptions[option].member;
        const fs::path dir = fs::path(out.dir_) / std::to_string(option);
        std::error_code made;
        fs::create_directory(dir, made);
        if (made) return copyError("cannot make " + dir.string());
        const fs::path copy = dir / fs::path(files.*member).filename();
        std::ofstream file(copy, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        if (!file) return copyError("cannot write " + copy.string());
        out.copies_.*member = copy.string();
        return {};
      });
  if (!digest) return digest.error();
  out.digest_ = std::move(*digest);
  return out;
}

KnowledgeSnapshot::KnowledgeSnapshot(KnowledgeSnapshot&& other) noexcept
    : dir_(std::move(other.dir_)),
      digest_(std::move(other.digest_)),
      copies_(std::move(other.copies_)) {
  other.dir_.clear();
}

KnowledgeSnapshot::~KnowledgeSnapshot() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

SeedCheck SavedPlanCheck(const SavedPlan& plan, std::string database,
                         const knowledge::KnowledgeFiles& files, bool& refused,
                         std::optional<KnowledgeSnapshot>& read) {
  return [&plan, database = std::move(database), &files, &refused, &read](
             database::Session& tx, knowledge::KnowledgeFiles& buildFrom) -> errors::Result<> {
    auto same = CheckSavedPlan(tx, plan, database, files, &read);
    if (!same) {
      refused = true;
      return same;
    }
    // The package is built from the bytes just compared: the files are
    // read once.
    buildFrom = read->Files();
    return {};
  };
}

}  // namespace seeding
