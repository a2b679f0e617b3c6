#pragma once
// Programs the client hands work to: the desktop's opener, the file manager, the code editor,
// a terminal and the shell that runs the machine's host commands. No other part of the client
// names them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/process.hpp"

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

}  // namespace pexil::platform
