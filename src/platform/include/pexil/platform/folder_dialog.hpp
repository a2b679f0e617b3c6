#pragma once
// The system's folder and save dialogs. The desktop shell installs their implementations at
// start; tests install fakes. Without one, asking for a folder fails with a clear error and
// there is no save dialog (the caller saves to its own folder and tells the user where).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::platform {

// The chosen folder, nothing when the dialog was cancelled, or an error. `start` is the
// folder the dialog opens in, when there is one.
using FolderPicker = std::function<Result<std::optional<std::string>>(const std::string& prompt,
                                                                      const std::optional<std::string>& start)>;

void set_folder_picker(FolderPicker picker);
Result<std::optional<std::string>> pick_folder(const std::string& prompt,
                                               const std::optional<std::string>& start = std::nullopt);

// One entry of a save dialog's file types: its name and its extensions (without the dot).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Where to save a new file: the path chosen (the user confirmed replacing an existing file),
// or nothing when the dialog was cancelled. It opens in `folder` (the system's choice when
// empty) with `name` filled in, offering `filters` when there are any; an empty `prompt`
// leaves the system's own title.
using SavePicker = std::function<Result<std::optional<std::string>>(
    const std::string& prompt, const std::string& folder, const std::string& name,
    const std::vector<FileFilter>& filters)>;

void set_save_picker(SavePicker picker);
bool has_save_picker();
Result<std::optional<std::string>> pick_save_path(const std::string& prompt, const std::string& folder,
                                                  const std::string& name,
                                                  const std::vector<FileFilter>& filters = {});

}  // namespace pexil::platform

namespace pexil::platform {
// The GTK folder chooser. `post` runs a function on the GTK main thread (the desktop shell's
// run_on_main); the picker waits for the user's answer on the calling thread.
FolderPicker make_gtk_folder_picker(std::function<void(std::function<void()>)> post);
// The GTK save dialog, in the same way.
SavePicker make_gtk_save_picker(std::function<void(std::function<void()>)> post);
}  // namespace pexil::platform
