// The chat's helpers on this computer: saving a conversation, opening a project file in the
// editor, the folder picker, the tray badge and notifications. Dialogs and programs go
// through the platform layer; nothing here touches a window itself.
#include <filesystem>

#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "pexil/platform/launch.hpp"

namespace pexil::chat {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kExportNameChars = 80;

bool unfit_in_name(char32_t c) {
  return std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos || c <= 0x1F ||
         (c >= 0x7F && c <= 0x9F);
}

// `path` as the page names a file in a project folder: relative, with no root, drive or
// other prefix and no ".." (either separator counts, as on the machine's host).
bool inside_relative(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\') || path.find('\0') != std::string_view::npos) return false;
  bool first = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(at, end - at);
    if (part == "..") return false;
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
      return false;
    first = false;
    at = end + 1;
  }
  return true;
}

bool starts_with_folder(const stdfs::path& file, const stdfs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> Chat::chat_export(std::string name, std::string text) {
  const std::vector<platform::FileFilter> filters{{"Markdown", {"md"}}};
  auto chosen = platform::pick_save_path("", "", export_file_name(name), filters);
  if (!chosen) return fail(std::move(chosen).error());
  if (!*chosen) return std::optional<std::string>();
  if (auto w = pexil::fs::write_atomic(**chosen, text); !w) return fail(std::move(w).error());
  return std::optional<std::string>(text::to_utf8_lossy(**chosen));
}

Result<std::optional<std::string>> Chat::chat_pick_dir(std::string title, std::optional<std::string> start) {
  std::error_code ec;
  // A start folder that is gone leaves the dialog where the system puts it.
  if (start && !stdfs::is_directory(*start, ec)) start.reset();
  auto picked = platform::pick_folder(title, start);
  if (!picked) return fail(std::move(picked).error());
  if (!*picked) return std::optional<std::string>();
  return std::optional<std::string>(text::to_utf8_lossy(**picked));
}

Status Chat::chat_badge(cmd::Ctx& ctx, std::uint32_t n, std::vector<std::pair<std::string, std::string>> items) {
  attention_.badge(ctx.app, n, items);
  return {};
}

Status Chat::chat_notify(cmd::Ctx& ctx, std::string title, std::string body, bool sound) {
  return attention_.notify(ctx.app, title, body, sound);
}

Status Chat::chat_open_file(std::string dir, std::string path, std::optional<std::uint32_t> line) {
  return open_project_file(std::move(dir), std::move(path), line);
}

json::Value Chat::chat_files(std::string dir) { return list_host_files(std::move(dir)); }

Result<json::Value> Chat::chat_read_file(std::string path) { return read_host_file(std::move(path)); }

std::string export_file_name(std::string_view title) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; n < kExportNameChars && i < title.size(); ++n) {
    char32_t c = 0;
    auto len = text::decode_utf8(title, i, c);
    if (len == 0) len = 1, c = 0xFFFD;
    if (unfit_in_name(c)) out += '_';
    else out.append(title.substr(i, len));
    i += len;
  }
  std::string name(text::trim_unicode(out));
  if (name.empty()) name = "chat";
  return name + ".md";
}

Status open_project_file(std::string dir, std::string path, std::optional<std::uint32_t> line) {
  std::error_code ec;
  // A relative folder would be taken from wherever the client happens to run.
  if (dir.empty() || dir.find('\0') != std::string::npos || !stdfs::path(dir).is_absolute() ||
      !stdfs::is_directory(dir, ec))
    return fail("找不到项目文件夹");
  if (!inside_relative(path)) return fail("只能打开项目文件夹里的文件");
  auto file = stdfs::canonical(stdfs::path(dir) / path, ec);
  if (ec) return fail("找不到文件 " + path);
  auto folder = stdfs::canonical(dir, ec);
  if (ec) return fail(proc::os_error_text(ec.value()));
  // A link inside the folder may lead out of it.
  if (!starts_with_folder(file, folder)) return fail("只能打开项目文件夹里的文件");
  auto target = file.string() + ":" + std::to_string(line.value_or(1));
  if (auto editor = platform::vscode_path())
    if (platform::open_in_vscode(*editor, target)) return {};
  if (auto shown = platform::reveal_file(file); !shown) return fail(shown.error().chain());
  return {};
}

}  // namespace pexil::chat
