#pragma once
// Where VirtualBox's programs (VBoxManage, VirtualBoxVM) are on this computer. Searched afresh
// on every call: the folder the setting PEXIL_MSI_INSTALL_PATH names (when set and not empty), then
// every absolute folder of the search path, then the folders the vendor's package installs
// into (<root>/usr/bin, <root>/usr/lib/virtualbox).
#include <filesystem>
#include <optional>
#include <string_view>

namespace pexil::platform {

inline constexpr std::string_view kVboxDirSetting = "PEXIL_MSI_INSTALL_PATH";
// The vendor's page of VirtualBox for this system, for a user who installs it by hand.
inline constexpr std::string_view kVirtualBoxDownloads = "https://www.virtualbox.org/wiki/Linux_Downloads";

// The first candidate that is an executable regular file and passes the wrapper test; none
// when VirtualBox is not installed.
std::optional<std::filesystem::path> find_vbox_program(std::string_view name,
                                                       const std::filesystem::path& root = "/");

// The wrapper test of one existing candidate. A file that does not begin with "#!" (the
// program itself) passes, as does one that cannot be read. A script passes unless it names
// the program by absolute path (a word of a line that is not a comment, words cut at white
// space, quotes and semicolons, whose last component is `name`, other than the candidate
// itself) and none of the paths it names exists: a wrapper left behind by a removed
// installation.
bool vbox_wrapper_passes(const std::filesystem::path& candidate, std::string_view name);

}  // namespace pexil::platform
