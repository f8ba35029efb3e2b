#pragma once

// Runs a command line as a person would in a shell, for the tests of the
// commands: what it prints on each stream and how it exits.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/testsupport/scratch_dir.h"

namespace testsupport {

struct CommandResult {
  int status = -1;  // the exit status; -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// s between single quotes for the shell, every quote in it escaped.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs command, a shell command line whose arguments are already quoted.
// Standard error goes to a file of this run's own, so that tests running at
// once never read each other's.
inline CommandResult RunShell(const std::string& command) {
  ScratchDir scratch("command");
  const std::string errFile = scratch.file("stderr");
  CommandResult r;
  FILE* p = popen((command + " 2>" + ShellQuote(errFile)).c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile, std::ios::binary);
  std::stringstream err;
  err << in.rdbuf();
  r.err = err.str();
  return r;
}

}  // namespace testsupport
