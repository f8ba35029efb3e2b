// Writes the man page or the bash completion of pet-knowledge, made from
// the command's own option table; the build runs it to make the installed
// files, so they cannot drift from what the command accepts.
//
//   pet_knowledge_docs man|bash OUTPUT

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/cli/manual.h"
#include "internal/version/version.h"
#include "scripts/pet-knowledge/command_line.h"

int main(int argc, char** argv) {
  const std::string what = argc == 3 ? argv[1] : "";
  if (what != "man" && what != "bash") {
    std::fprintf(stderr, "usage: %s man|bash OUTPUT\n", argc > 0 ? argv[0] : "docs");
    return 2;
  }
  const cli::Manual manual = petknowledge::PetKnowledgeManual();
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << (what == "man" ? cli::ManPage(manual, version::Release()) : cli::BashCompletion(manual));
  out.close();
  if (!out) {
    std::fprintf(stderr, "write %s: cannot write the file\n", argv[2]);
    return 1;
  }
  return 0;
}
