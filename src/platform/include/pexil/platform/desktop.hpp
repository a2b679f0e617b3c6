#pragma once
// What the host's desktop says about the programs that run on it.
#include <string>
#include <vector>

namespace pexil::platform {

// The program name of every running process: the file name of its first argument, else the
// kernel's short name. Blocking; empty when the process table cannot be read.
std::vector<std::string> process_names();

}  // namespace pexil::platform
