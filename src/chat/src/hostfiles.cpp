// Host files for the composer: listing a host project folder for "@" mentions and reading one
// dropped or picked file. Read only; nothing is written, logged or remembered.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/vm/guest.hpp"

namespace pexil::chat {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 20000;
constexpr std::uint64_t kMaxRead = 31457280;  // 30 MiB

bool skipped_folder(std::string_view name) {
  static constexpr std::string_view kSkip[] = {".git",  "node_modules", "target", "dist",        "build",  "out",
                                               ".next", ".nuxt",        ".venv",  "venv",        "__pycache__",
                                               ".gradle", ".idea",      ".vscode", ".cache",     "coverage"};
  if (std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip)) return true;
  return name.starts_with(".") && name != ".github" && name != ".claude";
}

// What the page names is read as the system finds it, links followed; only an absolute path
// is taken (nothing is relative to this process's folder), and never one holding a NUL, which
// the system would cut short.
bool usable_path(std::string_view p) { return p.starts_with('/') && p.find('\0') == std::string_view::npos; }

// The path's last component, also when it ends in "/" (empty for the root and "..").
std::string name_of(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  while (p.ends_with("/.")) {
    p.remove_suffix(2);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  }
  auto slash = p.rfind('/');
  auto last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == "." || last == "..") return {};
  return text::to_utf8_lossy(last);
}

std::unexpected<Error> too_big(std::string_view name) {
  return fail_coded("HF_BIG", std::string(name) + " 太大了（超过 30 MB）");
}

}  // namespace

json::Value list_host_files(std::string dir) {
  fs::path root(dir);
  struct stat st {};
  if (!usable_path(dir) || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return json::Value{{"files", json::Value::array()}, {"error", "notdir"}};
  auto files = json::Value::array();
  bool more = false;
  std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [path, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(path, ec), end;
    if (ec) continue;
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());  // bytewise: upper case before lower case
    std::vector<std::pair<fs::path, std::string>> subs;
    for (const auto& n : names) {
      auto full = path / n;
      auto rel = prefix.empty() ? text::to_utf8_lossy(n) : prefix + "/" + text::to_utf8_lossy(n);
      struct stat ls {};
      if (::lstat(full.c_str(), &ls) != 0 || S_ISLNK(ls.st_mode)) continue;
      if (S_ISDIR(ls.st_mode)) {
        if (!skipped_folder(n)) subs.emplace_back(full, rel);
        continue;
      }
      files.push_back(rel);
    }
    if (files.size() > kMaxFiles) {
      files.erase(files.begin() + kMaxFiles, files.end());
      more = true;
      break;
    }
    for (auto s = subs.rbegin(); s != subs.rend(); ++s) stack.push_back(std::move(*s));
  }
  return json::Value{{"files", std::move(files)}, {"more", more}};
}

Result<json::Value> read_host_file(std::string path) {
  fs::path p(path);
  auto name = name_of(path);
  if (!usable_path(path)) return fail_coded("HF_PATH", "读不了 " + name + "：只读这台电脑上的绝对路径");
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail_coded("HF_READ", "读不了 " + name + "：" + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return json::Value{{"name", name}, {"path", path}, {"dir", true}};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRead) return too_big(name);
  auto ext = text::to_lower_ascii(p.extension().string());
  std::string mime = ext == ".png"                      ? "image/png"
                     : ext == ".jpg" || ext == ".jpeg"  ? "image/jpeg"
                     : ext == ".gif"                    ? "image/gif"
                     : ext == ".bmp"                    ? "image/bmp"
                     : ext == ".webp"                   ? "image/webp"
                     : ext == ".heic" || ext == ".heif" ? "image/heic"
                     : ext == ".pdf"                    ? "application/pdf"
                                                        : "";
  std::ifstream f(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  if (!f && !f.eof()) return fail_coded("HF_READ", "读不了 " + name + "：" + std::strerror(errno));
  // Read no more than was allowed, also when the file grew meanwhile.
  if (bytes.size() > kMaxRead) return too_big(name);
  if (!mime.empty())
    return json::Value{{"name", name}, {"path", path}, {"mime", mime}, {"b64", vm::base64_encode(bytes)},
                       {"size", bytes.size()}};
  if (text::valid_utf8(bytes) && bytes.find('\0') == std::string::npos)
    return json::Value{{"name", name}, {"path", path}, {"text", bytes}, {"size", bytes.size()}};
  return json::Value{{"name", name}, {"path", path}, {"binary", true}, {"size", static_cast<std::uint64_t>(st.st_size)}};
}

}  // namespace pexil::chat
