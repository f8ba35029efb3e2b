// Writes the man page or the bash completion of seed-pet-doctor, made from
// the command's own option table; the build runs it to make the installed
// files, so they cannot drift from what the command accepts.
//
//   seed_pet_doctor_docs man|bash OUTPUT

#include "internal/cli/manual.h"
#include "internal/version/version.h"
#include "scripts/seed-pet-doctor/command_line.h"

int main(int argc, char** argv) {
  return cli::GenerateDocs(argc, argv, petdoctor::SeedManual(), version::Release());
}
