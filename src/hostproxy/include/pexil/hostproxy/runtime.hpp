#pragma once
// The host proxy's in-memory record (its AppState slot: state.slot<HostProxyRuntime>()), the
// node list it caches, and the operations that start and stop the proxy.
//
// Two locks: `members` (held only for a copy or a short update, never across a wait) and
// `running` (an asynchronous lock a task may hold across waits: a start holds it for its whole
// length). A task that needs both takes `running` first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pexil/api/records.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil {
struct AppState;
}
namespace pexil::app {
class AppHandle;
}
namespace pexil::net {
class HostProxyHooks;
}
namespace pexil::tun {
class TunHelper;
}

namespace pexil::hostproxy {

// What the service says about the host proxy (/api/host-proxy).
struct HostProxyState {
  bool allowed = false;
  std::string reason;
  std::vector<std::string> block_domains;
  std::vector<api::AirportNode> nodes;  // in the service's order; equal ids are all kept
};

// The proxy that serves now. Dropping it ends it: the core process is killed.
struct RunningProxy {
  enum class Take { Sys, Tun };
  Take take = Take::Sys;
  std::uint64_t run_id = 0;  // tells this run from a later one
  std::unique_ptr<net::CoreProcess> core;        // the system-proxy take's core
  std::unique_ptr<tun::TunHelper> helper;        // the TUN take's elevated helper (and its core)
  std::vector<std::int64_t> node_ids;  // of the nodes its configuration was built from
  std::uint16_t ctl_port = 0;
  std::string secret;
  std::uint16_t port = 0;  // the mixed (HTTP and SOCKS) listener on 127.0.0.1
  // Set once the run is dropped, before its core is ended: the core's watcher then knows the
  // end was asked for and leaves the record alone.
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  // The system-proxy take's core ended by itself: how ("exit code: 3", "signal: 9"). The
  // host proxy's watcher starts the proxy again at its next look.
  rt::Guarded<std::optional<std::string>> core_end;

  RunningProxy();
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;
  ~RunningProxy();
};

struct HostProxyRuntime {
  struct Members {
    std::string err;                        // the status error text
    std::optional<HostProxyState> nodes;    // the last node list fetched
    std::optional<std::chrono::steady_clock::time_point> nodes_at;
    std::optional<std::chrono::steady_clock::time_point> refresh_at;
    std::map<std::int64_t, std::uint32_t> latency;  // the last latency test, ms (0: no answer)
    std::set<std::int64_t> prefer_pub;              // nodes whose public-DNS twin won it
  };
  rt::Guarded<Members> members;
  rt::AsyncMutexOf<std::unique_ptr<RunningProxy>> running;
};

// Replaces the status error ("CODE|message", a bare code, or empty for none).
void set_error(HostProxyRuntime& hp, std::string text);

// The reply of /api/host-proxy: the record read leniently (any fault gives the default
// record) and the nodes read element by element.
HostProxyState read_host_proxy_state(const json::Value& reply);
// Asks the service for the node list and caches it. Before the first success a failure is
// also the status error ("HP_OLD|…" for a service without the endpoint).
rt::Task<Result<HostProxyState>> fetch_nodes(HostProxyRuntime& hp, api::SessionPtr session);

// The refusal of a service that does not allow the proxy: "HP_<REASON>|代理服务现在不能用（<reason>）".
Error not_allowed_error(const std::string& reason);

// Checks, then starts; saves `on` true after a successful start.
rt::Task<Status> enable_host_proxy(HostProxyRuntime& hp, api::SessionPtr session,
                                   std::optional<std::filesystem::path> resource_dir);
// Who asks for a start: the user switching the proxy on, which points the system proxy at it;
// or the client restarting a running proxy by itself (rules or node list changed, its core
// ended), which keeps the user's snapshot and leaves a system proxy that another program has
// taken meanwhile as it is (the status says so and hp_retake takes it back).
enum class StartBy { User, Restart };
// Brings the core up in the saved take (or reconfigures it), replacing any running one.
rt::Task<Status> start_host_proxy(HostProxyRuntime& hp, std::filesystem::path core_path, HostProxyState state,
                                  StartBy by = StartBy::User);
// Stops the running host proxy, if there is one, and puts the system proxy back (on the
// blocking pool); with `persist` the saved settings say "off" afterwards, without it they
// are left alone. Never fails for the caller.
rt::Task<void> stop_host_proxy(HostProxyRuntime& hp, bool persist);
rt::Task<bool> is_running(HostProxyRuntime& hp);

// Supervises a running host proxy for the life of the process: a cycle every 5 s.
rt::Task<void> watch_task(app::AppHandle* app, AppState& state);
// One cycle: the TUN helper and its core looked at, the node list refreshed about every
// 300 s, the proxy started again on a changed list or a core's end, stopped when the service
// withdraws it or the helper has gone; "hp-changed" when the cycle ends with it stopped.
rt::Task<void> watch_cycle(app::AppHandle* app, AppState& state);

// The subsystem's start at setup (main thread): the watcher of a running host proxy.
void start(app::AppHandle& app, AppState& state);
// Registers hp_enable, hp_set, hp_status and hp_test.
void register_commands();

}  // namespace pexil::hostproxy

namespace pexil::util {
// A TCP port free on 127.0.0.1 now (bound to port 0, read, closed), or the system's error.
Result<std::uint16_t> free_local_port();
}  // namespace pexil::util

namespace pexil::commands {
// Brings the host proxy back after a login when the user had left it on: the system-proxy
// take is enabled again; the TUN take is switched off and left to the user (it would need
// elevation at every start). Emits "hp-changed" in every case.
rt::Task<void> tun_resume_task(app::AppHandle* app, AppState& state);
}  // namespace pexil::commands
