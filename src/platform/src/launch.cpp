/*
 * Starts an editor or a terminal as detached processes, and picks the login shell by trying an
 * absolute, executable SHELL, then the account's shell, then /bin/sh.
 */
#include "pexil/platform/launch.hpp"

#include <pwd.h>
#include <unistd.h>

#include "pexil/base/process.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::platform {

std::optional<std::filesystem::path> vscode_path() { return proc::which("code"); }

Status open_in_vscode(const std::filesystem::path& editor, std::string_view target) {
  return proc::spawn_detached({.program = editor.string(), .args = {"--goto", std::string(target)}});
}

Status open_terminal(const std::filesystem::path& dir, const std::filesystem::path& program,
                     const std::vector<std::string>& args) {
  proc::Spec run_spec{.program = "x-terminal-emulator", .args = {"-e", program.string()}, .cwd = dir};
  // Everything after -e is the command to run, so the arguments must follow the program.
  run_spec.args.insert(run_spec.args.end(), args.begin(), args.end());
  return proc::spawn_detached(run_spec);
}

std::filesystem::path login_shell() {
  auto usable = [](const std::string& p) { return p.starts_with('/') && ::access(p.c_str(), X_OK) == 0; };
  if (auto sh = getenv_nonempty("SHELL"); sh && usable(*sh)) return *sh;
  // The account's own shell when the environment names none (a client started by a service).
  std::vector<char> buf(16384);
  // The strings of pw point into buf, so buf must live until the shell is copied into the returned
  // path.
  struct passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      usable(found->pw_shell))
    return found->pw_shell;
  return "/bin/sh";
}

}  // namespace pexil::platform
