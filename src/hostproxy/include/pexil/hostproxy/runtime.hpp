#pragma once
// The host proxy's in-memory record (owned by the HostProxy object) with the node list it
// caches, and what works on the record alone.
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

namespace pexil::hostproxy {

class TunHelper;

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
  std::unique_ptr<net::CoreProcess> core;  // the system-proxy take's core
  std::unique_ptr<TunHelper> helper;             // the TUN take's elevated helper (and its core)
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
// also the status error. A service without the endpoint (404) fails with
// "HP_OLD|后台还不支持代理服务".
rt::Task<Result<HostProxyState>> fetch_nodes(HostProxyRuntime& hp, api::SessionPtr session);

// The refusal of a service that does not allow the proxy: "HP_<REASON>|代理服务现在不能用（<reason>）".
Error not_allowed_error(const std::string& reason);

// Who asks for a start: the user switching the proxy on, which points the system proxy at it;
// or the client restarting a running proxy by itself (rules or node list changed, its core
// ended), which keeps the user's snapshot and leaves a system proxy that another program has
// taken meanwhile as it is (the status says so and hp_retake takes it back).
enum class StartBy { User, Restart };

rt::Task<bool> is_running(HostProxyRuntime& hp);

// A TCP port free on 127.0.0.1 now (bound to port 0, read, closed), or the system's error.
Result<std::uint16_t> free_local_port();

}  // namespace pexil::hostproxy
