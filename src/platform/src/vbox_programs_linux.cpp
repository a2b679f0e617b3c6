/*
 * Finds an executable by name in the configured folder, then the absolute PATH entries, then two
 * folders below the given root. A candidate that is a script is also read: if it refers to
 * programs of the same name elsewhere and none of them exists, it is passed over and the search
 * goes on. A wrapper left behind without its program thus does not hide a working one further
 * down.
 */
#include "pexil/platform/vbox_programs.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::platform {

namespace {

namespace stdfs = std::filesystem;

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_word_break(char32_t cp) {
  return text::is_unicode_whitespace(cp) || cp == U'"' || cp == U'\'' || cp == U';';
}

// Words of one line, cut at Unicode white space, quotes and semicolons.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(line, i, cp);
    // Step over one undecodable byte so that the loop advances; the byte itself is kept in the
    // word.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (is_word_break(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.append(line.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Component by component, so "/usr//bin/x" names the same file as "/usr/bin/x".
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->empty() && ib->empty()) continue;
    if (*ia != *ib) return false;
  }
  return ia == a.end() && ib == b.end();
}

}  // namespace

bool vbox_wrapper_passes(const stdfs::path& candidate, std::string_view name) {
  auto data = fs::read_file(candidate);
  if (!data) return true;
  // Only files that start with "#!" are judged; others pass, as do unreadable ones.
  if (data->size() < 2 || (*data)[0] != '#' || (*data)[1] != '!') return true;
  const std::string content = text::to_utf8_lossy(*data);
  bool any_target = false;
  std::string_view rest = content;
  while (true) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    auto trimmed = text::trim_unicode(line);
    if (trimmed.empty() || trimmed.front() != '#') {
      for (const auto& w : words_of(line)) {
        // From exec "/usr/lib/virtualbox/VBoxManage" "$@" the second word is taken when the name
        // is VBoxManage.
        if (w.front() != '/' || std::string_view(w).substr(w.rfind('/') + 1) != name) continue;
        if (same_path(stdfs::path(w), candidate)) continue;
        any_target = true;
        if (is_file(stdfs::path(w))) return true;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A script that names no such path gives no ground for rejection.
  return !any_target;
}

std::optional<stdfs::path> find_vbox_program(std::string_view name, const stdfs::path& root) {
  std::vector<stdfs::path> dirs;
  if (auto v = getenv_nonempty(kVboxDirSetting)) dirs.emplace_back(*v);
  // Relative entries would name whatever the working folder holds.
  const std::string path = getenv("PATH").value_or("");
  for (std::size_t at = 0; at <= path.size();) {
    auto end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    // At the end of the string this reads the terminating zero, so an empty last entry is skipped.
    // From "/a:bin:" only "/a" is taken.
    if (path[at] == '/') dirs.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  dirs.push_back(root / "usr/bin");
  dirs.push_back(root / "usr/lib/virtualbox");
  for (const auto& d : dirs) {
    auto c = d / name;
    if (!is_file(c) || ::access(c.c_str(), X_OK) != 0) continue;
    if (vbox_wrapper_passes(c, name)) return c;
  }
  return std::nullopt;
}

}  // namespace pexil::platform
