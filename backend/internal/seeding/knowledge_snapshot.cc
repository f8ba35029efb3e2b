// The knowledge files read once, for a run given a saved plan
// (KnowledgeSnapshot and SavedPlanCheck in saved_plan.h).

#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/knowledge/files.h"
#include "internal/seeding/saved_plan.h"
#include "internal/text/text.h"

namespace seeding {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of bytes in lower-case hexadecimal, as DigestKnowledgeFiles
// computes it.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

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
  std::string all;  // the files' digests, in the order of the options
  for (size_t i = 0; i < knowledge::kKnowledgeOptions.size(); ++i) {
    const knowledge::KnowledgeOption& option = knowledge::kKnowledgeOptions[i];
    const std::string& path = files.*option.member;
    // Read as the readers read it: a regular file within their size limit.
    auto bytes = text::ReadFile(path, knowledge::kMaxFileBytes);
    if (!bytes) return bytes.error();
    const std::string digest = sha256Hex(*bytes);
    out.digest_.Files.push_back({std::string(option.name), path, digest});
    all += digest;

    // Each copy keeps its file's name, in a directory of its own (two
    // options may name files of one name in different directories).
    const fs::path dir = fs::path(out.dir_) / std::to_string(i);
    fs::create_directory(dir, ec);
    if (ec) return copyError("cannot make " + dir.string());
    const fs::path copy = dir / fs::path(path).filename();
    std::ofstream file(copy, std::ios::binary | std::ios::trunc);
    file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    file.close();
    if (!file) return copyError("cannot write " + copy.string());
    out.copies_.*option.member = copy.string();
  }
  out.digest_.SHA256 = sha256Hex(all);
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
