#pragma once
// hostproxy.json: the host proxy's persisted settings, which also carry the main window's
// close choice. Every reader reads the whole file afresh; a writer changes only its own
// fields (update_settings re-reads, changes and writes under one lock, so two writers never
// lose each other's fields).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"

namespace pexil::hostproxy {

inline constexpr std::uint16_t kDefaultPort = 7899;

// One desktop proxy service's snapshot: the proxy kinds, each [kind, in force, host, port],
// and its bypass list.
struct MacSvc {
  std::string name;
  std::vector<std::tuple<std::string, bool, std::string, std::string>> kinds;
  std::vector<std::string> bypass;
  bool operator==(const MacSvc&) const = default;
};

// The user's own system-proxy values, taken before the client first replaced them.
struct Saved {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> pac;
  std::vector<MacSvc> mac;
  bool operator==(const Saved&) const = default;
};

// One user domain rule: a domain suffix and where it goes ("direct" or "proxy").
struct UserRule {
  std::string domain;
  std::string out;
  bool operator==(const UserRule&) const = default;
};

struct HostProxySettings {
  bool on = false;             // the user wants the host proxy on
  std::string mode;            // "rule", "global", "direct"; anything else reads as "rule"
  std::string pick;            // "auto" or a node id in decimal; empty reads as "auto"
  std::uint16_t port = 0;      // 0 means kDefaultPort
  bool cli_env = false;        // the user's proxy variables are wanted while on
  bool intro_done = false;     // the introduction is not shown again
  std::string close;           // the main window's close choice: "tray", "quit" or ask
  std::optional<Saved> saved;  // what to put back when the client lets go of the system proxy
  bool env_set = false;        // the client wrote the user's proxy variables
  std::vector<UserRule> rules;
  bool no_builtin = false;     // the built-in direct list is off
  std::string take;            // "tun", or anything else for the system proxy

  // Not part of the file: the file exists but could not be read at all (an I/O error), so a
  // save of this record must not replace it.
  bool unreadable = false;
  bool operator==(const HostProxySettings& o) const {
    return std::tie(on, mode, pick, port, cli_env, intro_done, close, saved, env_set, rules, no_builtin, take) ==
           std::tie(o.on, o.mode, o.pick, o.port, o.cli_env, o.intro_done, o.close, o.saved, o.env_set, o.rules,
                    o.no_builtin, o.take);
  }
};

std::filesystem::path settings_path();
// Never fails: a missing or unreadable file gives the defaults. A file that reads but breaks
// the rules gives the defaults too, except that its snapshot (`saved`) and `env_set` are kept
// when they read by themselves: what must be put back for the user is never forgotten.
HostProxySettings load_settings();
// Writes the whole record (two-space indentation, every key in order) by atomic replacement;
// a file that exists but broke the rules is first kept aside. Logs WARN `proxy` on failure.
void save_settings(const HostProxySettings& s);
// The same, reporting the failure too.
Status save_settings_checked(const HostProxySettings& s);
// Reads, changes and writes under the process's one settings lock; the settings as written.
Result<HostProxySettings> update_settings(const std::function<void(HostProxySettings&)>& change);
// The same, writing only when `change` returns true.
Result<HostProxySettings> update_settings_if(const std::function<bool(HostProxySettings&)>& change);
// A write a command makes for the user, as its answer: success, or the coded error
// "SETTINGS_WRITE|保存设置失败" with the cause. The file, and every later read of it, then
// stays as it was.
Status require_saved(Result<HostProxySettings> written);
// The file's text for a record.
std::string settings_text(const HostProxySettings& s);

inline std::uint16_t effective_port(const HostProxySettings& s) { return s.port ? s.port : kDefaultPort; }
inline bool tun_take(const HostProxySettings& s) { return s.take == "tun"; }

}  // namespace pexil::hostproxy

template <>
struct pexil::json::PositionalRecord<pexil::hostproxy::MacSvc> : std::true_type {};
template <>
struct pexil::json::PositionalRecord<pexil::hostproxy::Saved> : std::true_type {};
template <>
struct pexil::json::PositionalRecord<pexil::hostproxy::UserRule> : std::true_type {};
template <>
struct pexil::json::PositionalRecord<pexil::hostproxy::HostProxySettings> : std::true_type {};

PEXIL_JSON_RECORD(pexil::hostproxy::MacSvc, "MacSvc", required("name", &pexil::hostproxy::MacSvc::name),
                  required("kinds", &pexil::hostproxy::MacSvc::kinds),
                  required("bypass", &pexil::hostproxy::MacSvc::bypass));
PEXIL_JSON_RECORD(pexil::hostproxy::Saved, "Saved", optional("enable", &pexil::hostproxy::Saved::enable),
                  optional("server", &pexil::hostproxy::Saved::server),
                  optional("bypass", &pexil::hostproxy::Saved::bypass),
                  optional("pac", &pexil::hostproxy::Saved::pac), optional("mac", &pexil::hostproxy::Saved::mac));
PEXIL_JSON_RECORD(pexil::hostproxy::UserRule, "UserRule", required("domain", &pexil::hostproxy::UserRule::domain),
                  required("out", &pexil::hostproxy::UserRule::out));
PEXIL_JSON_RECORD(pexil::hostproxy::HostProxySettings, "HostProxySettings",
                  optional("on", &pexil::hostproxy::HostProxySettings::on),
                  optional("mode", &pexil::hostproxy::HostProxySettings::mode),
                  optional("pick", &pexil::hostproxy::HostProxySettings::pick),
                  optional("port", &pexil::hostproxy::HostProxySettings::port),
                  optional("cli_env", &pexil::hostproxy::HostProxySettings::cli_env),
                  optional("intro_done", &pexil::hostproxy::HostProxySettings::intro_done),
                  optional("close", &pexil::hostproxy::HostProxySettings::close),
                  optional("saved", &pexil::hostproxy::HostProxySettings::saved),
                  optional("env_set", &pexil::hostproxy::HostProxySettings::env_set),
                  optional("rules", &pexil::hostproxy::HostProxySettings::rules),
                  optional("no_builtin", &pexil::hostproxy::HostProxySettings::no_builtin),
                  optional("take", &pexil::hostproxy::HostProxySettings::take));
