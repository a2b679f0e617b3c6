#pragma once
// The machine list (list_vms) and the facts it reads from neighbouring subsystems.
//
// Route cores, LAN tunnels, the host bridge and the repeated-drop notices belong to other
// subsystems. The list reads them through the hooks in neighbours(); each subsystem
// replaces its hooks when it registers its commands. Until then a hook reports "nothing
// there" (no core, no tunnel entry, no session, no notice). Credentials come from the
// API client's credential store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
}

namespace pexil::virtualbox {

struct CoreSnapshot {
  std::vector<std::string> routes;
  std::string route;
  std::optional<bool> ok;
  std::optional<std::uint64_t> ms;
  std::string node;
  std::optional<std::string> failure;  // none while healthy
};

struct BridgeSnapshot {
  std::string status;
  std::string why;
  std::uint16_t port = 0;
  std::string mount;
  std::optional<std::uint64_t> active;
};

struct NoticeView {
  std::string reason;
  std::uint32_t count = 0;
  std::uint32_t mins = 0;
  std::optional<std::string> seg;
  std::optional<std::string> proxy;
  std::int64_t raised_at = 0;  // Unix seconds
  bool dismissed = false;
};

struct Neighbours {
  std::function<std::optional<CoreSnapshot>(std::string_view id)> core_info;
  std::function<std::optional<std::string>(std::string_view text)> parse_route_kind;
  // key: machine id + "/" + service id → (status, why)
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view key)> lan_status;
  std::function<std::vector<std::string>()> hostx_cli_names;
  std::function<std::optional<BridgeSnapshot>(std::string_view id)> hostx_session;
  std::function<std::optional<NoticeView>(AppState& state, std::string_view id)> unstable_notice;
  // The service no longer lists the node of the machine's airport route.
  std::function<bool(AppState& state, std::string_view id)> airport_gone;
  std::function<std::optional<std::string>(std::string_view entry)> read_credential;
  std::function<std::filesystem::path()> default_share_dir;
};
Neighbours& neighbours();

// Pure pieces of the list.
std::map<std::string, std::string> parse_status_properties(std::string_view out);
bool same_share_path(std::string_view a, std::string_view b);
std::string version_core(std::string_view v);

// The list (VmListReply). Concurrent calls share one build: a caller gets the reply of the
// first build that starts after its call (a build already under way may predate the change
// the caller wants to see), and callers waiting together share that one build.
rt::Task<json::Value> list_vms(AppState& state);
// Calls of list_vms under way now (tests wait on it).
std::size_t list_vms_callers();

}  // namespace pexil::virtualbox

namespace pexil::commands {
std::string format_host_port(std::string_view host, std::uint16_t port);
std::vector<std::uint32_t> parse_version(std::string_view v);
std::string status_value(const std::map<std::string, std::string>& props, std::string_view key);
}  // namespace pexil::commands
