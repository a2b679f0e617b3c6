#include "pexil/platform/folder_dialog.hpp"

#include <mutex>

namespace pexil::platform {
namespace {
std::mutex mu;
FolderPicker& current() {
  static FolderPicker p;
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
  if (!p) return fail("这台电脑上没有可用的文件夹对话框");
  return p(prompt, start);
}

}  // namespace pexil::platform
