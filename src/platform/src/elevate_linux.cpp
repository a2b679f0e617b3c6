// Elevation through pkexec, which keeps the standard streams and execs the program in place.
#include "pexil/platform/elevate.hpp"

namespace pexil::platform {

Result<proc::Child> start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::string_view input) {
  proc::Spec spec;
  spec.program = "pkexec";
  spec.args.push_back(program.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto child = proc::Child::start(spec, proc::Child::Options{proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Null});
  if (!child) return std::unexpected(child.error());
  // A program that dies before reading leaves the write failing; its exit tells the rest.
  (void)child->write_stdin(input);
  child->close_stdin();
  return child;
}

bool elevation_available() { return proc::which("pkexec").has_value(); }

// pkexec: 126 when the authentication dialog was dismissed (127 is any other failure).
bool elevation_declined(int exit_code) { return exit_code == 126; }
// 127: not authorised, or pkexec failed; any other code is the program's own.
bool elevated_program_ran(int exit_code) { return exit_code >= 0 && exit_code != 126 && exit_code != 127; }

}  // namespace pexil::platform
