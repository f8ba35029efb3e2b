#include "internal/knowledge/files.h"

#include <filesystem>
#include <vector>

#include "internal/text/text.h"

namespace knowledge {

namespace fs = std::filesystem;

KnowledgeFolder UseKnowledgeFolder(const cli::FlagSet& flags, const std::string& docsDir,
                                   const std::string& settingDir, KnowledgeFiles& files) {
  KnowledgeFolder folder;
  if (!docsDir.empty()) {
    folder = {docsDir, FolderFrom::kDocsOption};
  } else if (!settingDir.empty()) {
    folder = {settingDir, FolderFrom::kSetting};
  } else {
    return folder;
  }
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    if (flags.Given(std::string(option.name))) continue;
    files.*option.member =
        (fs::path(folder.path) / fs::path(option.defaultPath).filename()).string();
  }
  return folder;
}

errors::Result<> FindKnowledgeFiles(const cli::FlagSet& flags, const KnowledgeFiles& files,
                                    const KnowledgeFolder& folder, FolderSetting setting) {
  // The files read from the folder that are not there. A file given by its
  // own option is the readers' to report, by the path as given; anything
  // there, even what is not a file, is left to the readers too, whose
  // messages say what is wrong with it.
  std::vector<const KnowledgeOption*> fromFolder, missing;
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    if (flags.Given(std::string(option.name))) continue;
    fromFolder.push_back(&option);
    std::error_code ignored;
    if (!fs::exists(files.*option.member, ignored)) missing.push_back(&option);
  }
  if (missing.empty()) return {};

  const std::string& first = files.*missing.front()->member;
  std::error_code ignored;
  const std::string where = text::EscapeNonPrintable(
      fs::absolute(fs::path(first).parent_path(), ignored).lexically_normal().string());
  std::string whence;
  switch (folder.from) {
    case FolderFrom::kDocsOption:
      whence = " (given by -docs)";
      break;
    case FolderFrom::kSetting:
      whence = " (seed.knowledge_dir, APP_SEED_KNOWLEDGE_DIR)";
      break;
    case FolderFrom::kDefault:
      whence = " (the default ../docs under the working directory)";
      break;
  }
  const std::string pointElsewhere =
      setting == FolderSetting::kRead
          ? "-docs DIR or APP_SEED_KNOWLEDGE_DIR names the folder of the eight files"
          : "-docs DIR names the folder of the eight files";
  // None of them: the folder is the wrong one, whichever file is read first.
  if (missing.size() == fromFolder.size())
    return errors::Error::New("no knowledge file in " + where + whence + "; " + pointElsewhere);
  return errors::Error::New("knowledge file " + text::EscapeNonPrintable(first) +
                            ": no such file or directory; looked in " + where + whence + "; " +
                            pointElsewhere + ", -" + std::string(missing.front()->name) +
                            " this file alone");
}

}  // namespace knowledge
