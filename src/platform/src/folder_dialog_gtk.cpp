#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "pexil/platform/folder_dialog.hpp"

namespace pexil::platform {

FolderPicker make_gtk_folder_picker(std::function<void(std::function<void()>)> post) {
  return [post = std::move(post)](const std::string& prompt,
                                  const std::optional<std::string>& start) -> Result<std::optional<std::string>> {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = done->get_future();
    post([prompt, start, done] {
      GtkFileChooserNative* d = gtk_file_chooser_native_new(prompt.c_str(), nullptr,
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
      if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start->c_str());
      std::optional<std::string> chosen;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
          chosen = f;
          g_free(f);
        }
      }
      g_object_unref(d);
      done->set_value(std::move(chosen));
    });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("文件夹对话框没有打开");
    }
  };
}

}  // namespace pexil::platform
