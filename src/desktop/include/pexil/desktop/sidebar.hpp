#pragma once
// Pinning a folder to the file manager's side bar. On this platform the side bar is the
// GTK bookmarks file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks, else ~/.config/gtk-3.0/bookmarks):
// one "file://" address a line, optionally followed by a space and a label.
#include <filesystem>
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::desktop {

namespace stdfs = std::filesystem;

// Empty without an absolute home (XDG_CONFIG_HOME, else HOME): then no bookmarks are written.
stdfs::path bookmarks_path();
// The folder's "file://" address as GTK writes it (GLib's form), without a trailing "/".
std::string folder_uri(const stdfs::path& folder);

// The bookmarks text with the folder added at the end (unchanged when a line already names
// it, whatever escapes that line's address uses).
std::string pin_in_text(std::string_view text, const stdfs::path& folder, std::string_view label);
// The bookmarks text without any line for the folder.
std::string unpin_in_text(std::string_view text, const stdfs::path& folder);

// Blocking jobs: read the file (missing reads as empty), change it, replace it atomically
// when it changed; a link is written through, its target replaced and the link kept. A file
// that exists but cannot be read is left alone and fails the job; without a home the job
// writes nothing and fails, saying so.
Status pin_to_home(const stdfs::path& folder, std::string_view label);
Status unpin_from_home(const stdfs::path& folder);

// The jobs on the blocking pool; the awaited result is the job's.
rt::Task<Status> spawn_pin(stdfs::path folder, std::string label);
rt::Task<Status> spawn_unpin(stdfs::path folder);

}  // namespace pexil::desktop
