#pragma once

// The knowledge workbook as staff should edit it: the rows it holds, with a
// drop-down list on the symptom and disease columns of every name the JSON
// files know, so that a misspelt name is caught as it is typed rather than
// by the checker afterwards. Written with libxlsxwriter; a library of its
// own (knowledge_workbook), linked only by the command that writes it.

#include <string>
#include <vector>

#include "internal/errors/result.h"
#include "internal/knowledge/files.h"

namespace knowledge {

// The names the JSON files know, each list sorted (code point order) and
// without repeats or empty names: big symptoms (the small-category map's
// values, the diagnosis groups' types, the script knowledge file's top-level
// keys) and diseases (the diagnosis groups' entries, the only place that
// declares one). Errors: the readers' (readers.h), unchanged.
struct KnownNames {
  std::vector<std::string> Symptoms;
  std::vector<std::string> Diseases;
};
errors::Result<KnownNames> NamesTheJSONFilesKnow(const KnowledgeFiles& files);

// Writes to out the workbook files.knowledgeFile with its first sheet's
// rows unchanged (every cell's displayed text, as the readers read it,
// written as text; blank rows stay blank) under the sheet's own name, and:
//  - the header row in bold and frozen, the columns as wide as their texts;
//  - on the 症状 and 疾病 columns, from row 2 to the sheet's last, a list of
//    data validation with the names of NamesTheJSONFilesKnow (written into
//    the rule when short, otherwise kept on a hidden sheet after the first),
//    which shows a warning, not a refusal, for a value outside the list.
// The file is written beside out and renamed into place: a failed write
// leaves out as it was.
// Errors: the workbook reader's (readPetKnowledge's, unchanged), the JSON
// readers', "write workbook <out>: <cause>".
errors::Result<> WriteEditingWorkbook(const KnowledgeFiles& files, const std::string& out);

}  // namespace knowledge
