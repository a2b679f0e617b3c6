#pragma once
// The Windows environment variables the client reads, with their Linux fallbacks:
// LOCALAPPDATA → $XDG_DATA_HOME (else ~/.local/share), USERPROFILE → $HOME,
// COMPUTERNAME → the host name, APPDATA → $XDG_CONFIG_HOME (else ~/.config).
#include <optional>
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"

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
// `path` as a folder of this user's that no one else may enter: made now (0700, whatever the
// umask leaves), or already there as a real folder (not a link) owned by this user and closed
// to others (closed now when `tighten`). Fails, saying why, when the name is another's, a link
// or a file, or open to others.
Status own_private_folder(const std::string& path, bool tighten);
// This user's private folder for files of the running session: $XDG_RUNTIME_DIR when it is
// a folder of this user's that no one else may enter, else "pexil-<uid>" in the temporary
// folder, made 0700 (refused when someone else owns it or it is not a plain folder).
// None when neither can be had.
std::optional<std::string> runtime_dir();
// The folder that holds the running executable, when it can be found.
std::optional<std::string> exe_dir();
// The running executable; the system's error text when it cannot be found.
Result<std::string> exe_path();

}  // namespace pexil::platform
