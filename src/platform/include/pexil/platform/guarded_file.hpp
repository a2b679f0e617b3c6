#pragma once
// A file that only the administrator can change, checked as it is opened: what runs with
// root's rights (the TUN helper and its core, the elevation tool) must not be one another user
// could replace between the check and the run.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pexil/base/fd.hpp"

namespace pexil::platform {

// A plain file opened read-only from the root one folder at a time, never through a link,
// with the first place on its way (a folder, the file's own folder, the file) that a user
// other than root (and `also`, when given) could change: by owning it, or by writing to it.
// Locate holds the file without reading it (O_PATH), as the folders are held: a program this
// user may run but not read (mode 4711) is checked all the same.
enum class Open : unsigned char { Read, Locate };
struct GuardedFile {
  UniqueFd fd;                            // none when it could not be opened so
  std::string refusal;                    // why not, in the user's words
  std::optional<std::string> changeable;  // none when only root (and `also`) can change it
};
GuardedFile open_guarded(const std::filesystem::path& path, std::optional<uid_t> also, Open how = Open::Read);

}  // namespace pexil::platform
