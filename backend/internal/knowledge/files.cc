#include "internal/knowledge/files.h"

#include <filesystem>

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
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    const std::string& path = files.*option.member;
    std::error_code ignored;
    // Anything there, even what is not a file, is left to the readers,
    // whose messages say what is wrong with it.
    const std::string name(option.name);
    // A file given by its own option is the readers' to report, by the
    // path as given.
    if (flags.Given(name) || fs::exists(path, ignored)) continue;
    std::string message =
        "knowledge file " + text::EscapeNonPrintable(path) + ": no such file or directory; ";
    {
      const std::string where =
          fs::absolute(fs::path(path).parent_path(), ignored).lexically_normal().string();
      message += "looked in " + text::EscapeNonPrintable(where);
      switch (folder.from) {
        case FolderFrom::kDocsOption:
          message += " (given by -docs)";
          break;
        case FolderFrom::kSetting:
          message += " (seed.knowledge_dir, APP_SEED_KNOWLEDGE_DIR)";
          break;
        case FolderFrom::kDefault:
          message += " (the default ../docs under the working directory)";
          break;
      }
      message += setting == FolderSetting::kRead
                     ? "; -docs DIR or APP_SEED_KNOWLEDGE_DIR names the folder of the eight files"
                     : "; -docs DIR names the folder of the eight files";
      message += ", -" + name + " this file alone";
    }
    return errors::Error::New(message);
  }
  return {};
}

}  // namespace knowledge
