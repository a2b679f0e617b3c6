#pragma once
// Starting a program with administrator rights: polkit's pkexec on this platform (tests put a
// stand-in first on the search path that runs the program directly). Installing a package file
// goes the same way: pkexec runs /bin/sh with a fixed script that copies the file into a folder
// only root can write, checks the copy's SHA-256 against the digest the caller verified and has
// apt-get install -y exactly that copy, or nothing. A same-user program that replaces the file
// once the authorisation dialog is up gets nothing installed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/stop.hpp"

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

struct PackageInstall {
  // Changed: what root read from the file was not the package with the caller's digest, so
  // nothing was installed.
  enum class Outcome : std::uint8_t { Installed, Declined, Failed, Changed };
  Outcome outcome = Outcome::Failed;
  int exit_code = -1;
  // Why it failed, in the package manager's words: its error lines ("E: ..."), else the end of
  // its standard error; for Changed the message (without its code) naming both digests; ""
  // when it was installed or declined.
  std::string detail;
};
// The code of the Changed outcome's message, "PKG_CHANGED|<text>".
inline constexpr std::string_view kPackageChanged = "PKG_CHANGED";
// Installs a package file (made absolute) as root, the copy root made checked against `sha256`
// (hex), waiting (blocking) until it ends, at most `limit`; `stop` ends the wait. Fails only
// when pkexec or apt-get is missing or cannot be started, with a message that names the
// command to run by hand.
Result<PackageInstall> install_package(const std::filesystem::path& file, std::string_view sha256,
                                       std::chrono::milliseconds limit, Stop stop = {});
// Whether install_package can run here (pkexec and apt-get are installed); else the error it
// would fail with, naming what to run by hand to install `file`.
Status package_install_possible(const std::filesystem::path& file);
// What a user runs by hand to install the file: "sudo apt-get install -y '<file>'".
std::string manual_install_command(const std::filesystem::path& file);

// Installing a package that replaces the running program: once process `pid` has ended, a
// detached script installs `file` as install_package does (checked against `sha256`) and then
// starts `restart` always, only when the installation failed, or never. Fails only when the
// script cannot be started.
enum class Restart : std::uint8_t { Always, OnFailure, Never };
Status hand_over_package_install(std::uint32_t pid, const std::filesystem::path& file, std::string_view sha256,
                                 const proc::Spec& restart, Restart when);

}  // namespace pexil::platform
