#pragma once

#include <string>
#include <vector>

// pet-knowledge check: reads the eight knowledge files as export does and
// reports every entry the package will never use, as text (default), JSON
// or a SARIF log on standard output, and optionally as an HTML page. -docs
// names the folder of the eight files; when none of the files is found in
// their folder, one line on standard error says where they were looked for.
//
// Exit statuses: 0 when the package builds and can be stored (findings are
// warnings), 1 when it does not build (the text report says why; with
// -format json or sarif the message export prints goes to standard error as
// well), when a finding stops the seeding (a text past its column), or,
// with -strict, when there is any finding; 2 for an option error.
int checkCommand(const std::string& program, const std::vector<std::string>& args);
