#pragma once
// "file://" addresses of local paths in the form the desktop's own toolkit writes and reads
// them (here GLib's), so that an address this client writes matches one the file manager wrote.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pexil::platform {

// The address of an absolute path; empty when the toolkit refuses it (a relative path).
std::string file_uri(const std::filesystem::path& p);
// The local path an address names; none for another scheme, a remote host or a bad address.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri);

}  // namespace pexil::platform
