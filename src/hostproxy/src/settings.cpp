/*
 * Keeps the host proxy's settings in one JSON file and sorts what it finds there into four states,
 * each of which still yields a settings object. Plain loads read without the lock, while every
 * save and update takes it. A change that depends on the present contents goes through
 * update_settings_if, which holds the lock from the read to the write. Writing refuses settings
 * marked unreadable and otherwise replaces the file atomically.
 */
#include "pexil/hostproxy/settings.hpp"

#include <fmt/format.h>

#include <mutex>

#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"

namespace pexil::hostproxy {

namespace {

// One writer at a time in this process: a read, change and write is never interleaved with
// another one's.
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

enum class FileState { Missing, Unreadable, Broken, Good };

struct Loaded {
  FileState state = FileState::Missing;
  HostProxySettings settings;
};

// What can be kept of a file that breaks the rules: the snapshot and the variables flag, each
// when it reads by itself.
void salvage(std::string_view text, HostProxySettings& s) {
  auto node = json::parse_node(text);
  if (!node || node->kind != json::Node::Object) return;
  const json::Node* saved = nullptr;
  const json::Node* env_set = nullptr;
  // Counted because the node tree can list a key twice: a snapshot given two times is ambiguous,
  // so neither copy is kept.
  int saved_count = 0, env_count = 0;
  for (std::size_t i = 0; i < node->keys.size(); ++i) {
    if (node->keys[i] == "saved") saved = &node->items[i], ++saved_count;
    if (node->keys[i] == "env_set") env_set = &node->items[i], ++env_count;
  }
  if (saved && saved_count == 1)
    if (auto v = json::from_node<std::optional<Saved>>(*saved)) s.saved = std::move(*v);
  if (env_set && env_count == 1)
    if (auto v = json::from_node<bool>(*env_set)) s.env_set = *v;
}

Loaded read_settings_file() {
  Loaded out;
  const auto path = settings_path();
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return out;
  auto text = fs::read_file(path);
  if (!text) {
    out.state = FileState::Unreadable;
    // The mark travels with the defaults, so a caller that loads, edits and saves them is refused
    // in write_settings instead of replacing contents nobody could read.
    out.settings.unreadable = true;
    return out;
  }
  auto read = json::read<HostProxySettings>(*text);
  if (read) {
    out.state = FileState::Good;
    out.settings = std::move(*read);
    return out;
  }
  out.state = FileState::Broken;
  // The result is the defaults plus whatever salvage could keep, still in state Broken.
  salvage(*text, out.settings);
  return out;
}

Status write_settings(const HostProxySettings& s) {
  if (s.unreadable) return fail("读不了原来的设置文件，没有覆盖它");
  const auto path = settings_path();
  (void)fs::create_dirs(path.parent_path());
  // A file that breaks the rules is kept aside rather than overwritten.
  if (read_settings_file().state == FileState::Broken) {
    if (auto moved = fs::set_aside(path, "bad"))
      log::warn("proxy", fmt::format("代理服务设置文件无法读取，已另存为 {}", moved->string()));
  }
  return fs::write_atomic(path, settings_text(s));
}

}  // namespace

std::filesystem::path settings_path() { return app::data_dir() / "hostproxy.json"; }

std::string settings_text(const HostProxySettings& s) { return json::pretty_record(s); }

HostProxySettings load_settings() { return read_settings_file().settings; }

Status save_settings_checked(const HostProxySettings& s) {
  std::lock_guard<std::mutex> l(settings_lock());
  auto w = write_settings(s);
  if (!w) log::warn("proxy", "保存代理服务设置失败：" + w.error().chain());
  return w;
}

void save_settings(const HostProxySettings& s) { (void)save_settings_checked(s); }

Result<HostProxySettings> update_settings(const std::function<void(HostProxySettings&)>& change) {
  return update_settings_if([&](HostProxySettings& s) {
    change(s);
    return true;
  });
}

// The callback runs with the lock held, and the mutex is not recursive: calling a save or update
// function from inside it would lock the mutex twice on one thread.
Result<HostProxySettings> update_settings_if(const std::function<bool(HostProxySettings&)>& change) {
  std::lock_guard<std::mutex> l(settings_lock());
  auto s = read_settings_file().settings;
  // False skips the write, yet the caller gets the object with whatever the callback did to it.
  if (!change(s)) return s;
  auto w = write_settings(s);
  if (!w) {
    log::warn("proxy", "保存代理服务设置失败：" + w.error().chain());
    return std::unexpected(std::move(w).error());
  }
  return s;
}

Status require_saved(Result<HostProxySettings> written) {
  if (!written) return fail(Error("SETTINGS_WRITE|保存设置失败", std::move(written).error()));
  return {};
}

}  // namespace pexil::hostproxy
