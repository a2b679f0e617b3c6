/*
 * Keeps one folder picker and one save picker for the whole process behind a single mutex; the
 * setters install them and the pick functions call them, or fail when none is set. A pick copies
 * the picker under the lock and calls it after release, because an open dialog can wait on the
 * user for long and must not block the other functions here.
 */
#include "pexil/platform/folder_dialog.hpp"

#include <mutex>

namespace pexil::platform {
namespace {
std::mutex mu;
FolderPicker& current() {
  static FolderPicker p;
  return p;
}
SavePicker& current_save() {
  static SavePicker p;
  return p;
}
}  // namespace

void set_folder_picker(FolderPicker picker) {
  std::lock_guard lk(mu);
  current() = std::move(picker);
}

Result<std::optional<std::string>> pick_folder(const std::string& prompt, const std::optional<std::string>& start) {
  FolderPicker p;
  {
    std::lock_guard lk(mu);
    p = current();
  }
  if (!p) return fail("NO_FOLDER_DIALOG|这台电脑上没有可用的文件夹对话框");
  return p(prompt, start);
}

void set_save_picker(SavePicker picker) {
  std::lock_guard lk(mu);
  current_save() = std::move(picker);
}

bool has_save_picker() {
  std::lock_guard lk(mu);
  return static_cast<bool>(current_save());
}

Result<std::optional<std::string>> pick_save_path(const std::string& prompt, const std::string& folder,
                                                  const std::string& name, const std::vector<FileFilter>& filters) {
  SavePicker p;
  {
    std::lock_guard lk(mu);
    p = current_save();
  }
  if (!p) return fail("这台电脑上没有可用的保存对话框");
  return p(prompt, folder, name, filters);
}

}  // namespace pexil::platform
