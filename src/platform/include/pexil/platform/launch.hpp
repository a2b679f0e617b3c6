#pragma once
// Programs the client hands work to: the default browser, the file manager and
// PowerShell (the simulated ones under sim/bin stand in for them here).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"

namespace pexil::platform {

// Hands an address to the default browser ("rundll32.exe url.dll,FileProtocolHandler <url>"),
// without waiting; fails only when the program cannot be started.
Status open_url_in_browser(std::string_view url);
// Starts the file manager on a folder without waiting.
Status open_in_explorer(const std::filesystem::path& dir);
// explorer.exe "/select,<path>" without waiting.
Status reveal_in_explorer(const std::filesystem::path& p);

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

// PowerShell single-quoted literal: every quote character PowerShell treats as a single
// quote (' and U+2018..U+201B) is doubled.
std::string ps_quote(std::string_view s);

}  // namespace pexil::platform
