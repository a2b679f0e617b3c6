#include "pexil/desktop/sidebar.hpp"

#include <fmt/format.h>

#include <functional>
#include <system_error>
#include <vector>

#include "pexil/base/fs.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/file_uri.hpp"

namespace pexil::desktop {
namespace {

constexpr std::string_view kNoHome = "没有家目录（HOME 和 XDG_CONFIG_HOME 都不是绝对路径），不写文件管理器的书签";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The address of a bookmark line: the text before the first space.
std::string_view line_uri(std::string_view line) { return line.substr(0, line.find(' ')); }

stdfs::path plain_folder(const stdfs::path& folder) {
  auto p = stdfs::absolute(folder).lexically_normal();
  // A folder path ends without a separator.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

// Whether a bookmark line names the folder. Addresses are compared by the path they name, so
// a line written with other escapes (another program's, an older one of ours) still matches.
bool names_folder(std::string_view line, const stdfs::path& folder) {
  auto p = platform::file_uri_path(line_uri(line));
  return p && plain_folder(*p) == folder;
}

// The file to replace: a bookmarks file that is a link (kept by a dotfile manager) stays a
// link, and its target is what gets rewritten.
stdfs::path write_through(stdfs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!stdfs::is_symlink(stdfs::symlink_status(p, ec))) break;
    auto to = stdfs::read_symlink(p, ec);
    if (ec) break;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

Result<std::string> read_bookmarks(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::exists(p, ec) && !ec) return std::string();
  auto text = fs::read_file(p);
  if (!text) return fail(text.error().context(fmt::format("读不了书签文件 {}", p.string())));
  return std::move(*text);
}

Status change_bookmarks(const std::function<std::string(std::string_view)>& edit) {
  const auto file = bookmarks_path();
  if (file.empty()) return fail(std::string(kNoHome));
  const auto path = write_through(file);
  auto old = read_bookmarks(path);
  if (!old) return fail(old.error());
  auto now = edit(*old);
  if (now == *old) return {};
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("创建文件夹失败：{}：{}", path.parent_path().string(), ec.message()));
  auto w = fs::write_atomic(path, now);
  if (!w) return fail(w.error().context(fmt::format("写入书签文件失败：{}", path.string())));
  return {};
}

}  // namespace

stdfs::path bookmarks_path() {
  // A relative folder would be wherever the client was started, and the temporary folder is
  // shared with other users, whose links there would have the user's own files rewritten.
  stdfs::path base;
  if (auto x = platform::getenv_nonempty("XDG_CONFIG_HOME"); x && x->front() == '/') base = *x;
  else if (auto h = platform::getenv_nonempty("HOME"); h && h->front() == '/') base = stdfs::path(*h) / ".config";
  else return {};
  return base / "gtk-3.0" / "bookmarks";
}

std::string folder_uri(const stdfs::path& folder) { return platform::file_uri(plain_folder(folder)); }

std::string pin_in_text(std::string_view text, const stdfs::path& folder, std::string_view label) {
  const auto plain = plain_folder(folder);
  for (auto line : lines_of(text))
    if (names_folder(line, plain)) return std::string(text);
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += folder_uri(plain);
  // A label is one line of text.
  std::string clean;
  for (char c : label) clean += (c == '\n' || c == '\r') ? ' ' : c;
  if (!clean.empty()) out += " " + clean;
  out += '\n';
  return out;
}

std::string unpin_in_text(std::string_view text, const stdfs::path& folder) {
  const auto plain = plain_folder(folder);
  bool found = false;
  std::string out;
  for (auto line : lines_of(text)) {
    if (names_folder(line, plain)) {
      found = true;
      continue;
    }
    out.append(line);
    out += '\n';
  }
  return found ? out : std::string(text);
}

Status pin_to_home(const stdfs::path& folder, std::string_view label) {
  const std::string l(label);
  return change_bookmarks([&](std::string_view t) { return pin_in_text(t, folder, l); });
}

Status unpin_from_home(const stdfs::path& folder) {
  return change_bookmarks([&](std::string_view t) { return unpin_in_text(t, folder); });
}

rt::Task<Status> spawn_pin(stdfs::path folder, std::string label) {
  auto job = [folder = std::move(folder), label = std::move(label)] { return pin_to_home(folder, label); };
  co_return co_await rt::blocking(std::move(job));
}

rt::Task<Status> spawn_unpin(stdfs::path folder) {
  auto job = [folder = std::move(folder)] { return unpin_from_home(folder); };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace pexil::desktop
