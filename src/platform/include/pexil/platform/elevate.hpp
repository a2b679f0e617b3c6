#pragma once
// Starting a program with administrator rights: polkit's pkexec on this platform (tests put a
// stand-in first on the search path that runs the program directly).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/process.hpp"

namespace pexil::platform {

// Starts `program` with `args` elevated, without waiting. `input` is written to its standard
// input, which is then closed (a secret never goes on a command line, which other local
// users can read). The returned child is the elevation tool, which becomes the program.
Result<proc::Child> start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::string_view input);
// Whether elevation can be asked for here (the tool is installed).
bool elevation_available();
// The elevation tool ended with this code before the program could run: the user declined.
bool elevation_declined(int exit_code);
// The elevation tool ended with this code after the program itself ran (the program's code).
bool elevated_program_ran(int exit_code);

}  // namespace pexil::platform
