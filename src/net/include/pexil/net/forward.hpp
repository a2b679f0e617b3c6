#pragma once
// Entry forwarders: loopback TCP relays from a machine (or its route core) to one of the
// gateway's entries, directly or through the user's local proxy, with their statistics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/net/netprobe.hpp"  // io_error_kind, which the relay counts failures by

namespace pexil {
struct AppState;
}
namespace pexil::net::aio {
class TaskHandle;
}

namespace pexil::forward {

struct Upstream {
  std::string host;
  std::string addr;  // a literal IP tried first, or empty
  std::uint16_t port = 0;
  bool operator==(const Upstream&) const = default;
  // "host:port", then "@addr" when addr is set.
  std::string display() const;
};
Upstream from_entry(const UpstreamEntry& e);

struct ForwarderSettings {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds connect_budget{8000};
  std::chrono::milliseconds idle_timeout{14'400'000};
  std::uint64_t max_connections = 1024;
  bool no_local_proxy = false;
  static ForwarderSettings main() { return {}; }
  static ForwarderSettings alt() { return {}; }
  static ForwarderSettings relay() {
    ForwarderSettings s;
    s.no_local_proxy = true;
    return s;
  }
};

struct ForwarderState {
  ForwarderSettings settings;
  std::chrono::steady_clock::time_point created;
  rt::Guarded<std::vector<Upstream>> upstreams;
  std::atomic<std::uint64_t> current{0};
  std::atomic<std::uint64_t> active{0}, accepted{0}, rejected{0}, failed{0};
  std::atomic<std::uint64_t> via_bound{0}, via_default{0}, via_proxy{0};
  std::atomic<std::uint64_t> proxy_until_ms{0};
  rt::Guarded<std::map<std::string, std::uint64_t>> failures;
  std::atomic<std::uint64_t> outage_logged_ms{0};
  std::atomic<std::uint64_t> outages{0};
  rt::Guarded<std::string> last_failure{std::string("other")};
  std::uint16_t port = 0;
  // Connections in use (permits taken).
  std::atomic<std::uint64_t> permits{0};
  // Whole milliseconds since `created`.
  std::uint64_t age_ms() const;
};

struct ForwarderInfo {
  std::uint16_t port = 0;
  std::uint64_t active = 0, accepted = 0, rejected = 0, failed = 0;
};
struct PathSummary {
  std::uint64_t active = 0, accepted = 0, rejected = 0, failed = 0;
};

rt::Task<Result<std::uint16_t>> start_entry_forwarder(AppState& app, std::string key, std::vector<Upstream> upstreams,
                                                      ForwarderSettings settings, std::uint16_t requested_port);
rt::Task<void> stop_entry_forwarder(AppState& app, std::string key);
rt::Task<void> stop_all_forwarders(AppState& app);
rt::Task<std::optional<ForwarderInfo>> forwarder_info(AppState& app, std::string key);
rt::Task<std::vector<std::string>> forwarder_keys(AppState& app);
rt::Task<std::optional<std::map<std::string, std::uint64_t>>> failure_stats(AppState& app, std::string key);
rt::Task<std::optional<PathSummary>> path_summary(AppState& app, std::string key);
rt::Task<std::optional<std::map<std::string, std::uint64_t>>> path_counts(AppState& app, std::string key);
rt::Task<std::optional<bool>> using_local_proxy(AppState& app, std::string key);
rt::Task<void> reset_paths(AppState& app);
// The forwarder's shared state, for the route monitor (outages, last failure).
rt::Task<std::shared_ptr<ForwarderState>> forwarder_state(AppState& app, std::string key);

void record_failure(ForwarderState& st, std::string_view kind);

// Probes over a bare list of upstreams.
rt::Task<std::optional<std::chrono::milliseconds>> probe_upstream(std::chrono::milliseconds budget,
                                                                 std::vector<Upstream> list, std::uint16_t own_port);
rt::Task<bool> gateway_reachable(std::vector<Upstream> list);

// The physical adapter (cached 15 s, refreshed in the background).
rt::Task<std::optional<std::uint32_t>> physical_ifindex();
rt::Task<std::optional<std::string>> physical_adapter_name();
void warm_physical_ifindex();
rt::Task<std::optional<std::uint32_t>> refresh_physical_ifindex();
void reset_adapter_caches_for_tests();
// Tests stand in for the two blocking adapter queries; empty functions restore the platform's.
void set_adapter_queries_for_tests(std::function<std::optional<std::uint32_t>()> index,
                                   std::function<std::optional<std::string>(std::uint32_t)> name);

}  // namespace pexil::forward

namespace pexil::net {

struct Forwarder {
  std::shared_ptr<forward::ForwarderState> state;
  std::shared_ptr<aio::TaskHandle> task;
};

}  // namespace pexil::net
