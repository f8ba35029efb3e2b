#pragma once

#include <string>
#include <vector>

// pet-knowledge check: reads the eight knowledge files as export does and
// reports every entry the package will never use, as text (default) or JSON
// on standard output, and optionally as an HTML page.
//
// Exit statuses: 0 when the package builds (findings are warnings), 1 when
// it does not (the message export prints goes to standard error) or, with
// -strict, when there is any finding; 2 for an option error.
int checkCommand(const std::string& program, const std::vector<std::string>& args);
