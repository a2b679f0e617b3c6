#pragma once
// The host folder every machine shares with its guest ("pexil-share", mounted at
// /home/vmuser/Shared): choosing it and attaching it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::commands {

// "PEXIL-Shared" in the user's profile (the data directory when there is none); not created.
std::filesystem::path default_share_dir();
// A display name as a folder name: ASCII letters and digits kept, runs of anything else one
// "-" (none at the start or end), at most 20 characters.
std::string share_folder_name(std::string_view display_name);
// The machine's folder under the share root, skipping folders in `taken` and (unless
// `skip_content_test`) existing folders that are not empty directories; not created.
std::filesystem::path vm_share_dir(std::string_view display_name, const std::vector<std::filesystem::path>& taken,
                                   bool skip_content_test);
// Creates the machine's folder and attaches it unless the machine has the share already;
// the folder as text.
rt::Task<Result<std::string>> ensure_vm_share(std::filesystem::path vboxmanage, std::string machine,
                                              std::string display_name);

}  // namespace pexil::commands
