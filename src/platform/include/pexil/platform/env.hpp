#pragma once
// The Windows environment variables the client reads, with their Linux fallbacks:
// LOCALAPPDATA → $XDG_DATA_HOME (else ~/.local/share), USERPROFILE → $HOME,
// COMPUTERNAME → the host name, APPDATA → $XDG_CONFIG_HOME (else ~/.config).
#include <optional>
#include <string>
#include <string_view>

namespace pexil::platform {

// The variable when set (even empty); none when absent.
std::optional<std::string> getenv(std::string_view name);
// Set and not empty.
std::optional<std::string> getenv_nonempty(std::string_view name);

std::optional<std::string> local_app_data();
std::optional<std::string> app_data();
std::optional<std::string> user_profile();
std::string computer_name();
// The system temporary folder.
std::string temp_dir();
// The folder that holds the running executable, when it can be found.
std::optional<std::string> exe_dir();

}  // namespace pexil::platform
