#pragma once
// Starting a program with administrator rights: polkit's pkexec on this platform, the system's
// own (tests put a stand-in first on the search path that runs the program directly, which
// only the simulated world's builds look for). Installing a package file goes the same way:
// the client opens the file once, checks its SHA-256 from that open file and hands root that
// open file as its standard input with the size it checked; root's fixed script copies at most
// that many bytes of it into a folder only root can write, checks the copy against the digest
// and has apt-get install exactly that copy, or nothing. Root never opens a path the user
// names, so a same-user program that replaces the file once the authorisation dialog is up
// changes nothing, and one that rewrites the file in place gets nothing installed.
//
// Root's step has two stages. While it copies and checks, it listens to the client: once the
// client has closed its side (Cancel, its time limit, its end), the step ends and installs
// nothing. Once the package manager has started, it runs to its end whatever the client does,
// its output going to a log of root's own (removed when it succeeded): a package half set up
// is worse than a wait. The package manager removes nothing the package would have it remove
// and asks no questions.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/stop.hpp"

namespace pexil::platform {

// The pkexec this client runs: the system's, /usr/bin/pkexec, when root owns it and no user but
// root can change it or a folder on its way; a build that trusts its own tree (the simulated
// world's, PEXIL_TRUST_BUILD_TREE) takes the first one on the search path instead. The error
// says why there is none.
Result<std::filesystem::path> elevation_tool();
// The same choice spelled out: `system` checked so, or with `search_path` the first "pkexec"
// on PATH.
Result<std::filesystem::path> elevation_tool(const std::filesystem::path& system, bool search_path);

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

// The code of a package that is not the one checked, "PKG_CHANGED|<text>": the text names the
// digest wanted and nothing of what was found instead.
inline constexpr std::string_view kPackageChanged = "PKG_CHANGED";

// A package file as the client checked it: opened once, never through a link, a regular file,
// its SHA-256 computed from this open file. What root installs is read from `fd`.
struct CheckedPackage {
  std::filesystem::path file;  // absolute, as named: for messages and the command to run by hand
  UniqueFd fd;
  std::uint64_t size = 0;  // the bytes checked: root reads no more
  std::string sha256;      // lower-case hex
};
// Opens `file` and checks it against `sha256` (hex); `stop` ends the reading (cancelled_error).
// A link, anything but a regular file or a file with another digest fails with kPackageChanged;
// a digest that is none or a file that cannot be read with a plain error.
Result<CheckedPackage> open_package(const std::filesystem::path& file, std::string_view sha256, Stop stop = {});

struct PackageInstall {
  // Changed: the file was not the package with the caller's digest (as the client opened it,
  // or as root read it), so nothing was installed. Unfinished: the time limit passed while the
  // package manager ran; it goes on to its end, and `log` will tell how that went.
  enum class Outcome : std::uint8_t { Installed, Declined, Failed, Changed, Unfinished };
  Outcome outcome = Outcome::Failed;
  int exit_code = -1;
  // Why it failed, in the package manager's words: its error lines ("E: ..."), else the end of
  // its output; for Changed the message (without its code) naming the digest wanted; "" when
  // it was installed, declined or is unfinished.
  std::string detail;
  // Root's log of the package manager, once it started ("" before); root keeps it only when
  // the package manager failed.
  std::filesystem::path log;
};
// What the client hears of root's step while it waits (on the waiting thread).
struct InstallWatch {
  // The package manager has started, its output going to `log`: from here on it runs to its end.
  std::function<void(const std::filesystem::path& log)> installing;
  // The stop was asked for once the package manager ran: it goes on, and so does the wait.
  std::function<void()> cancel_refused;
};
// Installs the checked package as root (who installs only a copy with its digest), waiting
// (blocking) until that ends, at most `limit`. Before the package manager starts, the stop and
// the time limit end root's step too (the authorisation dialog at once, the copy and check
// within about a second). Once it runs they do not: the stop is refused and the wait goes on to
// its end, and the time limit ends only the wait (Unfinished). Fails only when pkexec or apt-get
// is missing or cannot be started, with a message that names the command to run by hand.
Result<PackageInstall> install_package(const CheckedPackage& package, std::chrono::milliseconds limit, Stop stop = {},
                                       const InstallWatch& watch = {});
// open_package, then install_package: a file that is not the package checked is the outcome
// Changed; a file that cannot be read fails.
Result<PackageInstall> install_package(const std::filesystem::path& file, std::string_view sha256,
                                       std::chrono::milliseconds limit, Stop stop = {},
                                       const InstallWatch& watch = {});

// What root's log of a package manager says, read by whoever waited for it or by a later start
// of the client: whether the package manager has ended, its exit code, and why it failed in its
// own words. None when the log is gone (root removes it when the install succeeded).
struct InstallLog {
  bool ended = false;
  int exit_code = -1;
  std::string detail;
};
std::optional<InstallLog> read_install_log(const std::filesystem::path& log);
// Whether install_package can run here (pkexec and apt-get are installed); else the error it
// would fail with, naming what to run by hand to install `file`.
Status package_install_possible(const std::filesystem::path& file);
// What a user runs by hand to install the file: "sudo apt-get install -y '<file>'".
std::string manual_install_command(const std::filesystem::path& file);

// Installing a package that replaces the running program: once process `pid` has ended, a
// detached script installs the checked package as install_package does (the open file goes with
// it) and then starts `restart` always, only when the installation failed, or never. It waits at
// most `limit` for root's step: then it gives up its wait (root's step ends unless its package
// manager runs, which goes on) and counts as failed. What happened goes to `record` (read it
// with read_hand_over_record). Fails only when the script cannot be started.
enum class Restart : std::uint8_t { Always, OnFailure, Never };
Status hand_over_package_install(std::uint32_t pid, const CheckedPackage& package, const proc::Spec& restart,
                                 Restart when, const std::filesystem::path& record, std::chrono::seconds limit);

// What a hand-over wrote to its record.
struct HandOverRecord {
  std::string said;                          // root's refusal before any install ("E: …", "PKG_CHANGED|…")
  std::optional<std::filesystem::path> log;  // the package manager started, writing to this log
  std::optional<int> exit_code;              // pkexec's, when the step ended within the limit
  std::optional<std::chrono::seconds> gave_up_after;  // the limit passed first
};
// None when there is no record.
std::optional<HandOverRecord> read_hand_over_record(const std::filesystem::path& record);

}  // namespace pexil::platform
