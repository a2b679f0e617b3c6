#include "pexil/hostproxy/settings.hpp"

#include <fmt/format.h>

#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"

namespace pexil::hostproxy {

namespace {

// Every key the file holds, in the order the file is written.
json::Value default_doc() {
  json::Value d = json::Value::object();
  d["on"] = false;
  d["mode"] = "";
  d["pick"] = "";
  d["port"] = 0;
  d["cli_env"] = false;
  d["intro_done"] = false;
  d["close"] = "";
  d["saved"] = nullptr;
  d["env_set"] = false;
  d["rules"] = json::Value::array();
  d["no_builtin"] = false;
  d["take"] = "";
  return d;
}

bool has_duplicates(const json::Node& n) {
  if (n.kind == json::Node::Object) {
    for (std::size_t i = 0; i < n.keys.size(); ++i)
      for (std::size_t j = i + 1; j < n.keys.size(); ++j)
        if (n.keys[i] == n.keys[j]) return true;
  }
  for (const auto& x : n.items)
    if (has_duplicates(x)) return true;
  return false;
}

bool is_text(const json::Value& v) { return v.is_string(); }
bool is_flag(const json::Value& v) { return v.is_boolean(); }

// The shape checks of the members the application core relies on; a fault anywhere makes
// the whole file read as the defaults.
bool members_ok(const json::Value& d) {
  for (const char* k : {"on", "cli_env", "intro_done", "env_set", "no_builtin"})
    if (!is_flag(d[k])) return false;
  for (const char* k : {"mode", "pick", "close", "take"})
    if (!is_text(d[k])) return false;
  const auto& port = d["port"];
  if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535) return false;
  if (!d["saved"].is_null() && !d["saved"].is_object() && !d["saved"].is_array()) return false;
  if (!d["rules"].is_array()) return false;
  return true;
}

}  // namespace

std::filesystem::path settings_path() { return commands::data_dir() / "hostproxy.json"; }

HostProxySettings load_settings() {
  HostProxySettings s;
  s.doc = default_doc();
  auto text = fs::read_file(settings_path());
  if (!text) return s;
  auto node = json::parse_node(*text);
  if (!node || node->kind != json::Node::Object || has_duplicates(*node)) return s;
  json::Value doc = default_doc();
  const json::Value read = json::to_generic(*node);
  for (auto it = read.begin(); it != read.end(); ++it) doc[it.key()] = *it;
  if (!members_ok(doc)) return s;
  s.doc = std::move(doc);
  s.on = s.doc["on"].get<bool>();
  s.take = s.doc["take"].get<std::string>();
  s.port = static_cast<std::uint16_t>(s.doc["port"].get<std::int64_t>());
  s.close = s.doc["close"].get<std::string>();
  s.has_saved = !s.doc["saved"].is_null();
  s.env_set = s.doc["env_set"].get<bool>();
  return s;
}

void save_settings(const HostProxySettings& s) {
  json::Value doc = s.doc.is_object() ? s.doc : default_doc();
  doc["on"] = s.on;
  doc["take"] = s.take;
  doc["port"] = s.port;
  doc["close"] = s.close;
  auto path = settings_path();
  std::error_code ec;
  (void)fs::create_dirs(path.parent_path());
  // A file that exists but does not read is kept aside rather than overwritten.
  if (std::filesystem::exists(path, ec)) {
    auto old = fs::read_file(path);
    auto node = old ? json::parse_node(*old) : Result<json::Node>(std::unexpected(old.error()));
    if (!node || node->kind != json::Node::Object) {
      if (auto moved = fs::set_aside(path, "bad"))
        logbuf::warn("proxy", fmt::format("代理服务设置文件无法读取，已另存为 {}", moved->string()));
    }
  }
  auto w = fs::write_atomic(path, json::pretty(doc));
  if (!w) logbuf::warn("proxy", "保存代理服务设置失败：" + w.error().chain());
}

}  // namespace pexil::hostproxy
