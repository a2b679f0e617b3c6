#pragma once
// Fusion windows: a program running in a machine shown as host windows. The host's Xpra
// client attaches through a loopback port carried over the machine's SSH connection to the
// program's Xpra session, which the machine-side script "pexil-fusion" keeps.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/handle.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::chat {

namespace stdfs = std::filesystem;

inline constexpr std::uint32_t kFrameRgb = 0xB93B2E;

// "Claude Desktop" for "claude", "终端" for any other key.
std::string app_label(std::string_view which);
// " · " and the display name without control characters, cut after 40 characters.
std::string title_suffix(std::string_view name);
// The client's options after "attach", the address and the password file.
std::vector<std::string> xpra_args(std::string_view name, std::uint32_t scale, float host_scaling);
// What the client's environment adds: the margin it paints round a machine window smaller
// than its host window takes the frame colour.
std::vector<std::pair<std::string, std::string>> xpra_env();
// A number with `decimals` decimals, trailing zeros and a trailing point stripped.
std::string short_decimal(double v, int decimals);
// 32 characters drawn without bias from 56 letters and digits.
std::string session_password();
// "exit code: N", or "exit code: 0x…" when the top bit is set.
std::string exit_status_text(std::uint32_t code);
// The "key=value" lines of the script's check (later keys replace earlier ones).
std::map<std::string, std::string> parse_check(std::string_view output);
// The port of the first "port=" line; none when missing or not a 16-bit number.
std::optional<std::uint16_t> parse_ensure_port(std::string_view output);
// The program a shell did not find, from its own words ("bash: line 1: sudo: command not
// found", "sh: 1: exec: /usr/local/bin/apt: not found" give "sudo", "apt"); empty when the
// output's last line says nothing of the kind.
std::string missing_command(std::string_view output);
// True when the client's log shows a window ("running, N windows", N > 0).
bool log_shows_window(std::string_view log);

// The data directory joined with "fusion".
stdfs::path fusion_dir();
// Logs at INFO (tag fusion) and emits "fusion-progress" {id, msg}.
void fusion_progress(app::AppHandle& app, std::string_view id, std::string_view msg);

// The built-in machine-side script and its 16-hex-digit hash.
std::string_view fusion_script_text();
const std::string& fusion_script_hash();
// The shell command that installs the script (given on its standard input) unless the machine
// holds this version; prints "same" or "installed".
std::string fusion_script_install_command();

// The first shown window whose title ends with `suffix`.
bool find_window_with_suffix(std::string_view suffix);

}  // namespace pexil::chat
