#pragma once
// The host folder every machine shares with its guest: the VirtualBox machine shared folder
// "pexil-share", mounted by the guest at /home/vmuser/Shared. By default each machine gets a
// folder named after it under the common root PEXIL-Shared in the user's profile.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::vm {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kShareName = "pexil-share";
inline constexpr std::string_view kShareMountPoint = "/home/vmuser/Shared";
inline constexpr std::string_view kShareRootName = "PEXIL-Shared";

// USERPROFILE (here: its fallback, the home folder) joined with PEXIL-Shared, or the data
// directory's when there is none. Not created here.
stdfs::path default_share_dir();
// The folder name made from a display name: ASCII letters and digits kept, every other run
// of characters one "-" (none at the start), trailing "-" removed, cut to 20 characters.
std::string share_folder_name(std::string_view display_name);
// The machine's folder under the root: the plain name when it has a letter and is free,
// else the first free "<stem>-<n>" (stem "VM" for names without a letter). A folder is taken
// when it is one of `taken`, or (unless `skip_content_test`) exists and is not an empty,
// listable folder.
stdfs::path vm_share_dir(std::string_view display_name, const std::vector<stdfs::path>& taken,
                         bool skip_content_test);
// Chooses and creates the machine's folder (none of `taken`, the other machines' folders)
// and attaches it as pexil-share unless the machine already has a share of that name.
// Returns the folder.
rt::Task<Result<std::string>> ensure_vm_share(const virtualbox::Hypervisor& vbox, std::string machine,
                                              std::string display_name, std::vector<stdfs::path> taken);

}  // namespace pexil::vm
