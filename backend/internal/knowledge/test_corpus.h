#pragma once

// The small knowledge corpus the tests share (internal/knowledge/testdata/
// builder): the names of its eight files, for tests that read it where it
// is or from a copy of their own.

#include <string>

#include "internal/knowledge/files.h"

namespace knowledge {

// The eight files of the test corpus under dir.
inline KnowledgeFiles TestCorpusFiles(const std::string& dir) {
  const std::string d = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  KnowledgeFiles f;
  f.scriptFile = d + "script_knowledge.json";
  f.knowledgeFile = d + "knowledge.xlsx";
  f.askScriptFile = d + "ask_scripts.json";
  f.confirmScriptFile = d + "confirm_scripts.json";
  f.smallCategoryFile = d + "small_categories.json";
  f.smallAskScriptFile = d + "small_ask_scripts.json";
  f.preGuideFile = d + "pre_guide.json";
  f.classificationFile = d + "classification.json";
  return f;
}

}  // namespace knowledge
