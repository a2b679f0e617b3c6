#pragma once
// The user's system proxy and proxy variables as this desktop keeps them: the proxy settings
// of GSettings (org.gnome.system.proxy with its http, https and socks children; the bypass
// list is ignore-hosts), through the `gsettings` program, so whichever backend the session
// uses (dconf on a desktop, a keyfile in tests) gets the change and every program that
// follows the desktop's proxy hears of it; and the session environment that programs of the
// next login start with (~/.config/environment.d, honouring XDG_CONFIG_HOME). All blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::platform {

struct ProxyHost {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyHost&) const = default;
};

struct DesktopProxy {
  std::string mode;  // "none", "manual" or "auto"
  std::string autoconfig_url;
  std::vector<std::string> ignore_hosts;
  ProxyHost http, https, socks;
  // Programs send the HTTP proxy's user and password (kept by the desktop) while this is on.
  bool use_authentication = false;
  bool operator==(const DesktopProxy&) const = default;
};

// None when the settings cannot be read (no `gsettings`, no proxy schema).
std::optional<DesktopProxy> read_desktop_proxy();
// Writes the keys whose values differ from what is in force, all or nothing: when one write
// fails, the keys already written are put back and the error names the failure.
Status write_desktop_proxy(const DesktopProxy& want);
// Every key of the proxy settings back to its default.
Status reset_desktop_proxy();

// GVariant text of a string and of a string array (for `gsettings set`), and the reverse.
std::string gvariant_string(std::string_view s);
std::string gvariant_string_array(const std::vector<std::string>& v);
std::optional<std::string> parse_gvariant_string(std::string_view text);
std::optional<std::vector<std::string>> parse_gvariant_string_array(std::string_view text);

// ---- session environment --------------------------------------------------------------
using EnvAssignments = std::vector<std::pair<std::string, std::string>>;
std::filesystem::path session_env_dir();
// The client's own file in that folder.
std::filesystem::path session_env_file();
// The value a new session gets for NAME from the folder's files (read in name order, the last
// assignment winning); none when no file sets it.
std::optional<std::string> session_env_value(std::string_view name);
// The assignments of the client's own file, in order (a missing file has none).
Result<EnvAssignments> read_session_env_file();
// Replaces the client's own file atomically; with no assignments the file goes.
Status write_session_env_file(const EnvAssignments& vars);
// The client's file in that folder that appends a folder to new sessions' search path.
std::filesystem::path session_path_file();
// Puts `dir` at the end of the search path of new sessions, through session_path_file(),
// unless this session's search path already lists it (a trailing "/" aside) and the client
// has no file of its own there. A folder the file cannot carry unchanged (relative, or with
// "$", "\", quotes, "`" or a line break, which the session manager would read as its own
// syntax) is refused.
Status add_to_session_path(const std::filesystem::path& dir);

}  // namespace pexil::platform
