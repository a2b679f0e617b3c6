/*
 * Makes pickers that show a native GTK dialog and block the caller until the user answers. Each
 * call copies its arguments into a builder function, hands it to `post` to run on the GTK thread,
 * and gets the answer back through a promise. A picker must therefore not be called on the GTK
 * thread when `post` queues its work, since the wait would hold up the very thread that has to
 * answer.
 */
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "pexil/platform/folder_dialog.hpp"

namespace pexil::platform {

namespace {

using Post = std::function<void(std::function<void()>)>;

// Runs the chooser `make` builds on the GTK main thread and waits here for the user's answer.
Result<std::optional<std::string>> ask_chooser(const Post& post, std::function<GtkFileChooserNative*()> make,
                                               const char* not_opened) {
  // Shared because std::function needs a copyable callable, while a promise can only be moved.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  post([make = std::move(make), done] {
    GtkFileChooserNative* d = make();
    std::optional<std::string> chosen;
    // Any response other than accept leaves `chosen` empty, so a cancelled dialog is a successful
    // result holding nullopt, not an error.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        chosen = f;
        g_free(f);
      }
    }
    // The dialog is released before the answer is sent, so the caller does not resume while it is
    // still held.
    g_object_unref(d);
    done->set_value(std::move(chosen));
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(not_opened);
  }
}

}  // namespace

FolderPicker make_gtk_folder_picker(Post post) {
  return [post = std::move(post)](const std::string& prompt,
                                  const std::optional<std::string>& start) -> Result<std::optional<std::string>> {
    auto make = [prompt, start] {
      GtkFileChooserNative* d = gtk_file_chooser_native_new(prompt.c_str(), nullptr,
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
      if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start->c_str());
      return d;
    };
    return ask_chooser(post, make, "FOLDER_DIALOG|文件夹对话框没有打开");
  };
}

SavePicker make_gtk_save_picker(Post post) {
  return [post = std::move(post)](const std::string& prompt, const std::string& folder, const std::string& name,
                                  const std::vector<FileFilter>& filters) -> Result<std::optional<std::string>> {
    auto make = [prompt, folder, name, filters] {
      // A null title lets GTK use its default one.
      GtkFileChooserNative* d = gtk_file_chooser_native_new(prompt.empty() ? nullptr : prompt.c_str(), nullptr,
                                                            GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* c = GTK_FILE_CHOOSER(d);
      for (const auto& f : filters) {
        GtkFileFilter* g = gtk_file_filter_new();
        gtk_file_filter_set_name(g, f.name.c_str());
        // Extensions come without a dot: "png" becomes the pattern "*.png".
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(g, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(c, g);  // the chooser takes the floating reference
      }
      gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
      gtk_file_chooser_set_create_folders(c, TRUE);
      if (!folder.empty()) gtk_file_chooser_set_current_folder(c, folder.c_str());
      // Only suggests a name; the file need not exist.
      gtk_file_chooser_set_current_name(c, name.c_str());
      return d;
    };
    return ask_chooser(post, make, "保存对话框没有打开");
  };
}

}  // namespace pexil::platform
