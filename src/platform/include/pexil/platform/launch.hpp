#pragma once
// Programs the client hands work to: the default browser, the file manager, a console,
// PowerShell and the shell that runs the machine's host commands (the simulated Windows
// programs under sim/bin stand in for theirs here). No other part of the client names them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/platform/windows_text.hpp"

namespace pexil::platform {

// Hands an address to the desktop's default handler (xdg-open) without waiting; fails only
// when xdg-open cannot be started.
Status open_url(std::string_view url);
// Opens a folder in the desktop's file manager (xdg-open) without waiting.
Status open_folder(const std::filesystem::path& dir);
// Shows a file selected in the desktop's file manager (org.freedesktop.FileManager1's
// ShowItems on the session bus), else opens the folder that holds it; without waiting.
Status reveal_file(const std::filesystem::path& p);
// The name and object of the file-manager interface on the session bus.
inline constexpr std::string_view kFileManagerBusName = "org.freedesktop.FileManager1";
inline constexpr std::string_view kFileManagerObject = "/org/freedesktop/FileManager1";

// Hands an address to the default browser ("rundll32.exe url.dll,FileProtocolHandler <url>"),
// without waiting; fails only when the program cannot be started.
Status open_url_in_browser(std::string_view url);
// Starts the file manager on a folder without waiting.
Status open_in_explorer(const std::filesystem::path& dir);
// The code editor installed for this user: `code` on the search path.
std::optional<std::filesystem::path> vscode_path();
// Starts `editor` with "--goto" and `target` ("<file>:<line>") without waiting.
Status open_in_vscode(const std::filesystem::path& editor, std::string_view target);
// A console window in `dir` that runs `program` with `args` (each passed as one argument);
// without waiting. Here the user's terminal emulator (x-terminal-emulator -e).
Status open_terminal(const std::filesystem::path& dir, const std::filesystem::path& program,
                     const std::vector<std::string>& args);

// The user's login shell, which runs the commands the machine's coding agent sends to this
// computer: $SHELL when it names an executable file by absolute path, else the account's
// shell, else /bin/sh.
std::filesystem::path login_shell();


inline constexpr std::string_view kPsPrefix =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8;$ProgressPreference='SilentlyContinue';";

// Every PowerShell run has a time limit fitting its kind; past it the run's whole process
// group is killed and the run fails. A query reads the registry or a file's signature; the
// host probe asks WMI, which can take long on a busy computer; the elevated installation
// waits for the user's consent and for the installers.
inline constexpr std::chrono::seconds kPsQueryLimit{30};
inline constexpr std::chrono::seconds kPsProbeLimit{90};
inline constexpr std::chrono::minutes kPsInstallLimit{30};

// powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <prefix+script>
std::vector<std::string> powershell_args(std::string_view script);
// Exit 0: stdout trimmed; otherwise an error with stderr trimmed (may be empty). Waits
// without holding a thread. A stop requested while it runs ends the whole process tree and
// fails with "CANCELLED|已取消".
rt::Task<Result<std::string>> run_powershell(std::string script, std::chrono::milliseconds limit, Stop stop = {});
// powershell -NoProfile -NonInteractive -Command <script>; stdout untrimmed whatever the
// exit code; none when it cannot be started or ran past its limit.
std::optional<std::string> run_powershell_sync(std::string_view script, std::chrono::milliseconds limit);
// Tests: replace every PowerShell time limit (none restores the kinds' own).
void set_powershell_limit_override(std::optional<std::chrono::milliseconds> limit);

// powershell -NoProfile -NonInteractive -WindowStyle Hidden -Command <script>, started
// without waiting and without a handle kept; it outlives the client. Fails only when it
// cannot be started, with the system's error text.
Status start_hidden_powershell(std::string_view script);


}  // namespace pexil::platform
