#pragma once
// The system's folder dialog. The desktop shell installs its implementation at start; tests
// install a fake. Without one, asking fails with a clear error.
#include <functional>
#include <optional>
#include <string>

#include "pexil/base/error.hpp"

namespace pexil::platform {

// The chosen folder, nothing when the dialog was cancelled, or an error. `start` is the
// folder the dialog opens in, when there is one.
using FolderPicker = std::function<Result<std::optional<std::string>>(const std::string& prompt,
                                                                      const std::optional<std::string>& start)>;

void set_folder_picker(FolderPicker picker);
Result<std::optional<std::string>> pick_folder(const std::string& prompt,
                                               const std::optional<std::string>& start = std::nullopt);

}  // namespace pexil::platform

namespace pexil::platform {
// The GTK folder chooser. `post` runs a function on the GTK main thread (the desktop shell's
// run_on_main); the picker waits for the user's answer on the calling thread.
FolderPicker make_gtk_folder_picker(std::function<void(std::function<void()>)> post);
}  // namespace pexil::platform
