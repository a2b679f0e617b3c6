#pragma once
// hostproxy.json: the host proxy's persisted settings, which also carry the main window's
// close choice. Readers take the fields they need; writers change only their own fields and
// write every other member back as it was read.
#include <cstdint>
#include <filesystem>
#include <string>

#include "pexil/base/json.hpp"

namespace pexil::hostproxy {

inline constexpr std::uint16_t kDefaultPort = 7899;

struct HostProxySettings {
  bool on = false;         // the user left the host proxy switched on
  std::string take;        // "sys", "tun" or "" (read as "sys")
  std::uint16_t port = 0;  // 0 means kDefaultPort
  std::string close;       // "", "tray" or "quit"
  // Read only here; written by the host proxy service.
  bool has_saved = false;  // a system-proxy snapshot waits to be put back
  bool env_set = false;    // the user's proxy variables were written by the client
  // The whole document in its key order, members this build does not know included.
  json::Value doc = json::Value::object();
};

std::filesystem::path settings_path();
// Never fails: a missing, unreadable or malformed file gives the defaults.
HostProxySettings load_settings();
// Logs WARN `proxy` on failure and returns normally.
void save_settings(const HostProxySettings& s);

inline std::uint16_t effective_port(const HostProxySettings& s) { return s.port ? s.port : kDefaultPort; }

}  // namespace pexil::hostproxy
