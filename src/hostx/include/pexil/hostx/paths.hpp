#pragma once
// Path helpers of the bridge shared by its server, SFTP service, launchers and commands.
#include <filesystem>
#include <string>
#include <string_view>

namespace pexil::hostx {
// USERPROFILE as a host path, "." when it is not set.
std::filesystem::path user_profile_dir();
// Absolute in the Windows sense: a drive with a root (C:\ or C:/), or a network or device
// path (two leading separators). "C:", "C:x" and "\x" are not.
bool is_windows_absolute(std::string_view p);
// A host path in the machine's form: slashes, "/C:/..." for drive paths.
std::string to_vm_path(std::string_view host_path);

// The host bridge's folder: "hostx" in the data directory.
std::filesystem::path hostx_dir();
// The launcher folder: "bin" in the data directory.
std::filesystem::path bin_dir();
// The launcher of a command name: a script of that name in the launcher folder.
std::filesystem::path cmd_path(std::string_view name);
}  // namespace pexil::hostx
