#pragma once

// The eight knowledge files and their command-line options, shared by the
// seed command and the pet-knowledge command: one table of option name,
// default path, help text and the KnowledgeFiles member that receives the
// value, so both commands accept exactly the same options.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cli/flags.h"
#include "internal/errors/result.h"

namespace knowledge {

// Paths of the knowledge files the script package is built from, in the
// order of the options. The defaults are relative to the working directory:
// the commands are run from the back end's source tree, with the knowledge
// files in ../docs.
struct KnowledgeFiles {
  std::string scriptFile;
  std::string knowledgeFile;
  std::string askScriptFile;
  std::string confirmScriptFile;
  std::string smallCategoryFile;
  std::string smallAskScriptFile;
  std::string preGuideFile;
  std::string classificationFile;
};

// The largest knowledge file read: far beyond a real corpus (a hundred
// times the sample is about 10 MB). A larger file, or one that never ends
// (a device), is refused with "larger than the limit of … bytes" before
// it is read; anything but a regular file is refused too.
inline constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;

struct KnowledgeOption {
  std::string_view name;
  std::string_view defaultPath;
  std::string_view help;
  std::string KnowledgeFiles::*member;
};

inline constexpr std::array<KnowledgeOption, 8> kKnowledgeOptions{{
    {"script-file", "../docs/症状-疾病-话术.json", "pet script knowledge JSON file",
     &KnowledgeFiles::scriptFile},
    {"knowledge-file", "../docs/症状-疾病-方案.xlsx", "pet SKU knowledge Excel file",
     &KnowledgeFiles::knowledgeFile},
    {"ask-script-file", "../docs/症状询问话术.json", "pet symptom ask script JSON file",
     &KnowledgeFiles::askScriptFile},
    {"confirm-script-file", "../docs/疾病确认话术.json", "pet disease confirm script JSON file",
     &KnowledgeFiles::confirmScriptFile},
    {"small-category-file", "../docs/症状小类-大类.json",
     "pet symptom small category mapping JSON file", &KnowledgeFiles::smallCategoryFile},
    {"small-ask-script-file", "../docs/症状小类询问话术.json",
     "pet symptom small ask script JSON file", &KnowledgeFiles::smallAskScriptFile},
    {"pre-guide-file", "../docs/症状确认前引导话术.json", "pet pre-symptom guide script JSON file",
     &KnowledgeFiles::preGuideFile},
    {"classification-file", "../docs/症状分类.json", "pet symptom classification JSON file",
     &KnowledgeFiles::classificationFile},
}};

// Where the files whose options were not given are read from, in this
// order: -docs, the setting seed.knowledge_dir (APP_SEED_KNOWLEDGE_DIR),
// else the defaults ../docs/<name> under the working directory.
enum class FolderFrom { kDocsOption, kSetting, kDefault };
struct KnowledgeFolder {
  std::string path;  // empty for the defaults
  FolderFrom from = FolderFrom::kDefault;
};

// The folder of the files not given by their own option: docsDir when not
// empty, else settingDir when not empty, else the defaults. Points every
// file option flags did not meet at the file of its usual name in it.
KnowledgeFolder UseKnowledgeFolder(const cli::FlagSet& flags, const std::string& docsDir,
                                   const std::string& settingDir, KnowledgeFiles& files);

// Nothing when every file exists (what it holds is the readers' concern).
// When none of the files read from the folder is there: "no knowledge file
// in FOLDER (given by -docs); -docs DIR or APP_SEED_KNOWLEDGE_DIR names the
// folder of the eight files". Otherwise an error for the first missing
// one, naming the folder it was looked for in and how to point elsewhere:
//   "knowledge file PATH: no such file or directory; looked in FOLDER (the
//   default ../docs under the working directory); -docs DIR or
//   APP_SEED_KNOWLEDGE_DIR names the folder of the eight files, -OPTION this
//   file alone"
// where the folder comes from -docs, the setting or the default. A file
// given by its own option is left to the readers, whose errors name it.
// Whether the command reads the setting (a command without a configuration
// does not, and its message names -docs alone).
enum class FolderSetting { kRead, kNotRead };
errors::Result<> FindKnowledgeFiles(const cli::FlagSet& flags, const KnowledgeFiles& files,
                                    const KnowledgeFolder& folder, FolderSetting setting);

// The eight knowledge files read into memory: the paths as given (messages
// name them) and each file's bytes, by the position of its option in
// kKnowledgeOptions. A package built from them is built from exactly these
// bytes, whatever happens to the files meanwhile.
struct KnowledgeContents {
  KnowledgeFiles Paths;
  std::array<std::string, kKnowledgeOptions.size()> Bytes;
};

// Defines the eight options on flags, each writing into its member of files
// (which must outlive flags.Parse).
inline void DefineKnowledgeOptions(cli::FlagSet& flags, KnowledgeFiles& files) {
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    flags.StringVar(&(files.*option.member), std::string(option.name),
                    std::string(option.defaultPath), std::string(option.help));
  }
}

// Defines -docs, the folder of the eight files (see UseKnowledgeFolder).
inline void DefineDocsOption(cli::FlagSet& flags, std::string& docsDir) {
  flags.StringVar(&docsDir, "docs", "",
                  "the folder that holds the eight knowledge files under their usual names "
                  "(a file option given as well wins)");
}

}  // namespace knowledge
