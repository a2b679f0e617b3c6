#pragma once
// Path helpers of the bridge shared by its server, SFTP service and commands.
#include <filesystem>
#include <string>
#include <string_view>

namespace pexil::hostx {
// USERPROFILE as a host path, "." when it is not set.
std::filesystem::path user_profile_dir();
// A host path in the machine's form: slashes, "/C:/..." for drive paths.
std::string to_vm_path(std::string_view host_path);
}  // namespace pexil::hostx
