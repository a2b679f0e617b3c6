#include "pexil/desktop/sidebar.hpp"

#include <fmt/format.h>

#include <functional>
#include <system_error>
#include <vector>

#include "pexil/base/fs.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::sidebar {
namespace {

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

Result<std::string> read_bookmarks(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::exists(p, ec) && !ec) return std::string();
  auto text = fs::read_file(p);
  if (!text) return fail(text.error().context(fmt::format("读不了书签文件 {}", p.string())));
  return std::move(*text);
}

Status change_bookmarks(const std::function<std::string(std::string_view)>& edit) {
  const auto path = bookmarks_path();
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
  stdfs::path base;
  if (auto x = platform::getenv_nonempty("XDG_CONFIG_HOME")) base = *x;
  else if (auto h = platform::getenv_nonempty("HOME")) base = stdfs::path(*h) / ".config";
  else base = stdfs::path(platform::temp_dir()) / ".config";
  return base / "gtk-3.0" / "bookmarks";
}

std::string folder_uri(const stdfs::path& folder) {
  std::string out = "file://";
  for (unsigned char c : stdfs::absolute(folder).lexically_normal().string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  // A folder path ends without a separator.
  while (out.size() > 8 && out.back() == '/') out.pop_back();
  return out;
}

std::string pin_in_text(std::string_view text, const stdfs::path& folder, std::string_view label) {
  const auto uri = folder_uri(folder);
  for (auto line : lines_of(text))
    if (line_uri(line) == uri) return std::string(text);
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += uri;
  // A label is one line of text.
  std::string clean;
  for (char c : label) clean += (c == '\n' || c == '\r') ? ' ' : c;
  if (!clean.empty()) out += " " + clean;
  out += '\n';
  return out;
}

std::string unpin_in_text(std::string_view text, const stdfs::path& folder) {
  const auto uri = folder_uri(folder);
  bool found = false;
  std::string out;
  for (auto line : lines_of(text)) {
    if (line_uri(line) == uri) {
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

}  // namespace pexil::sidebar
