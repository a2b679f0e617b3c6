#pragma once
// File helpers: whole-file reads, and replacing a file atomically (temporary file in
// the same folder, flushed to disk, then renamed over the old one).
#include <filesystem>
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"

namespace pexil::fs {

namespace stdfs = std::filesystem;

Result<std::string> read_file(const stdfs::path& p);
// Fails with the system's error text; the old file stays intact on any failure. The new
// file is readable and writable by this user only (0600), also when it replaces another.
Status write_atomic(const stdfs::path& p, std::string_view data);
// "<path>.<tag>-<unix seconds>" (a counter is appended when that exists); returns the new path.
Result<stdfs::path> set_aside(const stdfs::path& p, std::string_view tag);
// Folders it creates are this user's only (0700), whatever the umask.
Status create_dirs(const stdfs::path& p);
// create_dirs, and an existing folder of this user's that others may enter is closed to
// them when possible (a data folder from an older version).
Status make_private_dir(const stdfs::path& p);

}  // namespace pexil::fs
