#pragma once
// The machine list's pieces (list_vms itself is VirtualBox's) and the facts it reads from the
// subsystems above this one.
//
// Route cores, LAN tunnels, the host bridge and the repeated-drop notices belong to those
// subsystems. The list reads them through MachineFacts, whose implementation the composition
// root hands to VirtualBox's constructor. Credentials come from the API client's
// credential store.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {

class Hypervisor;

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

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;
  // The machine's route core, none when it has none (end-to-end mode).
  virtual rt::Task<std::optional<CoreSnapshot>> route_core(app::AppState& state, std::string id) = 0;
  // The canonical route kind of a text, none when it is no route kind.
  virtual std::optional<std::string> parse_route_kind(std::string_view text) = 0;
  // key: machine id + "/" + service id → (status, why)
  virtual std::optional<std::pair<std::string, std::string>> lan_status(std::string_view key) = 0;
  // The host command names of the bridge, the same for every machine.
  virtual std::vector<std::string> hostx_cli_names() = 0;
  virtual std::optional<BridgeSnapshot> hostx_session(std::string_view id) = 0;
  virtual std::optional<NoticeView> unstable_notice(app::AppState& state, std::string_view id) = 0;
  // The service no longer lists the node of the machine's airport route.
  virtual bool airport_gone(app::AppState& state, std::string_view id) = 0;
};

// What the agent inside a machine writes under /pexil/status/ is untrusted: every host
// read of it is bounded and checked here.
// Longest status value the host keeps; a longer one reads as no value.
inline constexpr std::size_t kMaxStatusBytes = 4096;
// The bound and UTF-8 rule applied to one raw value.
std::optional<std::string> accept_status_value(std::string_view raw);
// All /pexil/status/* values of a machine in one enumerate call (either output format);
// values that fail accept_status_value are left out.
rt::Task<Result<std::map<std::string, std::string>>> enumerate_status(const Hypervisor& vbox, std::string machine);

bool same_share_path(std::string_view a, std::string_view b);
std::string version_core(std::string_view v);

std::string format_host_port(std::string_view host, std::uint16_t port);
std::vector<std::uint32_t> parse_version(std::string_view v);
std::string status_value(const std::map<std::string, std::string>& props, std::string_view key);
}  // namespace pexil::virtualbox
