#pragma once
// Texts in the forms Windows programs read (PowerShell, batch files, a console's command line),
// kept for a port of the client to that system. Pure text builders: nothing on this platform
// runs them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pexil::platform {

// Standard Windows command-line quoting of one argument (how CreateProcess receives it):
// empty or containing space/tab → quoted; a quote gets a backslash; backslashes before a
// quote (or the closing quote) are doubled.
std::string quote_windows_arg(std::string_view arg);

// One argument of a Windows console's command line: quoted for the program's argument
// parser, with the console's own metacharacters (% ^ & | < > ! ") kept literal.
std::string cmd_quote(std::string_view arg);

// PowerShell single-quoted literal body: every quote character PowerShell treats as a single
// quote (' and U+2018..U+201B) is doubled.
std::string ps_quote(std::string_view s);
// UTF-16LE, then standard Base64 with padding (PowerShell's -EncodedCommand).
std::string ps_encode(std::string_view script);
// A script that runs `script` elevated (one consent prompt) in a hidden window, waits, and
// exits with its exit code; 1223 with "UAC_CANCELLED" on standard error when the user
// declines.
std::string elevated_powershell_script(std::string_view script);
// The batch file (CR LF lines) that runs the PowerShell script `script` (a path the batch
// file's own folder may be part of, as "%~dp0") with every argument given to it, and passes
// the script's exit code on. `remark` is its comment line.
std::string ps_batch_launcher(std::string_view remark, std::string_view script);

// The wrapper that runs a bridged command or script in PowerShell with a shell's exit status:
// True when the "$" at `pos` names the automatic variable input.
bool ps_input_marker(std::string_view text, std::size_t pos);
// True when PowerShell would expand the variable input somewhere in `text`.
bool ps_uses_input(std::string_view text);
// Lines of the machine's text (1 for an empty text).
std::size_t ps_line_count(std::string_view text);
// The user file's text: the machine's text and the line that records its last status.
std::string ps_host_user_file(std::string_view text);
// The wrapper script's text around a user file of `lines` lines; with `forward_input` the
// wrapper pipes its own input into the user file.
std::string ps_host_wrapper(const std::filesystem::path& user_file, std::size_t lines, bool forward_input);

}  // namespace pexil::platform
