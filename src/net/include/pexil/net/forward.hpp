#pragma once
// Entry forwarders: loopback TCP relays from a machine (or its route core) to one of the
// gateway's entries, directly or through the user's local proxy, with their statistics; and
// the two things of this computer they look at, its physical adapter and its local proxy.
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
#include <unordered_map>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/net/netprobe.hpp"  // io_error_kind, which the relay counts failures by

namespace pexil::net {

class RelayPools;

struct Upstream {
  std::string host;
  std::string addr;  // a literal IP tried first, or empty
  std::uint16_t port = 0;
  bool operator==(const Upstream&) const = default;
  // "host:port", then "@addr" when addr is set.
  std::string display() const;
};
Upstream from_entry(const app::UpstreamEntry& e);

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
  // Addresses the upstreams' names resolved to ("host:port" -> literal addresses), kept
  // while the upstream is listed, and the number of lookups made.
  rt::Guarded<std::map<std::string, std::vector<std::string>>> resolved;
  std::atomic<std::uint64_t> lookups{0};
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

void record_failure(ForwarderState& st, std::string_view kind);

// This computer's physical network adapter: its index, kept 15 s and then refreshed in the
// background while the kept one is still answered, and its name. A handle: copies share one
// cache, so tasks that outlive their caller may hold one.
class Adapter {
 public:
  // The two blocking queries behind it.
  struct Queries {
    std::function<std::optional<std::uint32_t>()> index;
    std::function<std::optional<std::string>(std::uint32_t)> name;
  };
  // The platform's.
  static Queries system();

  explicit Adapter(Queries queries = system());

  rt::Task<std::optional<std::uint32_t>> index() const;
  rt::Task<std::optional<std::string>> name() const;
  // Asks again now.
  rt::Task<std::optional<std::uint32_t>> refresh() const;
  // Fills the cache in the background.
  void warm() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

using LocalProxyPorts = std::vector<std::uint16_t>;

// The user's own proxy on this computer: the system proxy setting's port, then every common
// proxy port that accepts a connection; the answer is kept 30 s. A handle like Adapter.
class LocalProxy {
 public:
  LocalProxy();
  rt::Task<LocalProxyPorts> detect() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// The table of entry forwarders, by key (a machine id, "<id>#alt" or "<id>#relay").
class Forwarders {
 public:
  // `kernel_copy` false moves relayed bytes through buffers only (never through pipes).
  Forwarders(Adapter adapter, LocalProxy local_proxy, bool kernel_copy = true);
  Forwarders(const Forwarders&) = delete;
  Forwarders& operator=(const Forwarders&) = delete;

  // The forwarder's port. A running forwarder of `key` is kept (its upstreams replaced);
  // `requested` is tried first when not 0.
  rt::Task<Result<std::uint16_t>> start(std::string key, std::vector<Upstream> upstreams, ForwarderSettings settings,
                                        std::uint16_t requested);
  rt::Task<void> stop(std::string key);
  rt::Task<void> stop_all();
  rt::Task<std::optional<ForwarderInfo>> info(std::string key);
  rt::Task<std::vector<std::string>> keys();
  rt::Task<std::optional<std::map<std::string, std::uint64_t>>> failure_stats(std::string key);
  rt::Task<std::optional<PathSummary>> path_summary(std::string key);
  rt::Task<std::optional<std::map<std::string, std::uint64_t>>> path_counts(std::string key);
  rt::Task<std::optional<bool>> using_local_proxy(std::string key);
  // Every forwarder starts again from its first upstream, directly.
  rt::Task<void> reset_paths();
  // The forwarder's shared state (outages, last failure, counters), also of one that ended.
  rt::Task<std::shared_ptr<ForwarderState>> state(std::string key);
  // The state of a forwarder whose accept task still runs.
  rt::Task<std::shared_ptr<ForwarderState>> running_state(std::string key);

  const Adapter& adapter() const { return adapter_; }
  const LocalProxy& local_proxy() const { return local_proxy_; }

 private:
  struct Entry;
  Adapter adapter_;
  LocalProxy local_proxy_;
  std::shared_ptr<RelayPools> pools_;
  rt::AsyncMutexOf<std::unordered_map<std::string, std::shared_ptr<Entry>>> table_;
};

// Probes over a bare list of upstreams.
rt::Task<std::optional<std::chrono::milliseconds>> probe_upstream(Adapter adapter, std::chrono::milliseconds budget,
                                                                  std::vector<Upstream> list, std::uint16_t own_port);
rt::Task<bool> gateway_reachable(Adapter adapter, LocalProxy local_proxy, std::vector<Upstream> list);

}  // namespace pexil::net
