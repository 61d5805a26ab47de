// SPDX-License-Identifier: MIT
// The last step of a forked child that runs a program: exec it with its arguments, or end the child
// with 127 (the shell's "command not found") when it cannot be run.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace krtest {

// AArgs[0] is the program: a path, or with ASearchPath a name looked up on PATH.
[[noreturn]] inline void ExecOrExit(const std::vector<std::string>& AArgs, bool ASearchPath = false) {
  std::vector<char*> Argv;
  for (const std::string& A : AArgs) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  if (ASearchPath)
    ::execvp(Argv[0], Argv.data());
  else
    ::execv(Argv[0], Argv.data());
  ::_exit(127);
}

}  // namespace krtest
