// Writes the man page or the bash completion of pet-knowledge, made from
// the command's own option table; the build runs it to make the installed
// files, so they cannot drift from what the command accepts.
//
//   pet_knowledge_docs man|bash OUTPUT

#include "internal/cli/manual.h"
#include "internal/version/version.h"
#include "scripts/pet-knowledge/command_line.h"

int main(int argc, char** argv) {
  return cli::GenerateDocs(argc, argv, petknowledge::PetKnowledgeManual(), version::Release());
}
