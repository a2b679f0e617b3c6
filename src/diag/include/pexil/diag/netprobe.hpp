#pragma once
// What this computer's own network does to the traffic for the service's gateway: the hop
// probes (name lookup, TCP, TLS, the machine's exit) and the environment around them (a proxy
// program, a TUN adapter, the desktop proxy, fake-ip resolution, open local proxy ports),
// with one advice code and a direct rule for the user's proxy program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/address.hpp>

#include "pexil/api/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/netprobe.hpp"
#include "pexil/platform/sysproxy.hpp"

namespace pexil::diag {

// The bounded connects and their failure kinds come from the routes (pexil/net/netprobe.hpp).
using net::connect_addr;
using net::connect_timeout;
using net::ConnectEnd;
using net::ConnectState;
using net::io_error_kind;
using net::PendingConnect;
using net::probe_local_port;
using net::time_left;

// What the probes read of this computer and the deployment's outside addresses; the client
// uses host_sources(), tests stand in for the computer.
struct Sources {
  net::Adapter adapter;  // the physical adapter bound connects leave by
  std::function<std::vector<std::string>()> processes;
  std::function<std::optional<platform::DesktopProxy>()> desktop_proxy;
  std::function<Result<std::vector<asio::ip::address>>(const std::string& host, std::uint16_t port)> resolve;
  std::vector<std::uint16_t> ports;  // the local ports a proxy program usually listens on
  std::string reach_test_addr;       // "a.b.c.d:port" that never answers
  std::string ca_file;               // the deployment's extra trust anchors, or empty
};
// This computer's own (its physical adapter as the routes know it), with the deployment's
// addresses of `settings`.
Sources host_sources(const api::Settings& settings, net::Adapter adapter);

// The gateway entry to probe.
struct ProbeTarget {
  std::string host;
  std::string sni;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// One hop: id "dns", "tcp", "tls" or "exit"; level "ok", "warn", "fail" or "skip".
struct Hop {
  std::string id;
  std::string level;
  std::string code;
  std::optional<std::uint32_t> ms;
  bool operator==(const Hop&) const = default;
};

struct ConnectOutcome {
  bool performed = false;
  std::optional<std::string> code;  // none: it succeeded
  std::uint32_t ms = 0;
  bool operator==(const ConnectOutcome&) const = default;
};

struct GatewayProbe {
  std::string exit_state;
  std::string gw_kind;   // "ip", "domain", or empty: nothing probed
  std::string dns_code;  // "", "skip", "ok", "fake_ip" or "fail"
  std::optional<std::uint32_t> dns_ms;
  std::string resolved;  // the address connected to; empty for a fake-ip one
  ConnectOutcome bypass_connect;
  ConnectOutcome plain_connect;
  bool plain_reach = false;
  bool bypass_reach = false;
  ConnectOutcome handshake;
  bool operator==(const GatewayProbe&) const = default;
};

struct NetProxy {
  std::string app;
  std::string tun;
  std::string sys_proxy;  // "none", "local", "remote" or "pac"
  bool fake_ip = false;
  std::vector<std::uint16_t> ports;
  bool operator==(const NetProxy&) const = default;
};

struct NetEnv {
  NetProxy proxy;
  std::vector<Hop> hops;
  std::string stuck;
  std::string advice;
  std::string rule_kind;
  std::string rule;
  std::string gw;
  std::string gw_kind;
  bool operator==(const NetEnv&) const = default;
};

json::Value to_json(const NetEnv& e);

// ---- hop probes -----------------------------------------------------------------------

struct Hops {
  std::vector<Hop> hops;  // dns, tcp, tls, exit
  std::string stuck;      // the first failing hop's id, or empty
};
Hops hops_of(const GatewayProbe& g);

// Never fails: every failure is a code of the hop where it happened.
rt::Task<GatewayProbe> run_probes(Sources src, std::string exit_state, std::optional<ProbeTarget> target);

enum class LookupState : std::uint8_t { Found, Failed, TimedOut };
struct Lookup {
  LookupState state = LookupState::Failed;
  std::vector<asio::ip::address> addrs;  // in the resolver's order
};
// The resolver of `src`, bounded by 3 seconds from the call.
rt::Task<Lookup> lookup_timeout(Sources src, std::string host, std::uint16_t port);

// A connect bound to the physical interface (past another program's TUN routes); Unavailable
// when no such interface is known.
rt::Task<ConnectEnd> connect_bypass(net::Adapter adapter, asio::ip::tcp::endpoint to);
// The same bounded by `limit` from this call, the interface lookup included.
struct PendingBypass {
  asio::ip::tcp::endpoint to;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
PendingBypass connect_bypass_timeout(const asio::ip::tcp::endpoint& to, std::chrono::milliseconds limit);
rt::Task<ConnectEnd> connect_bypass_addr(net::Adapter adapter, PendingBypass pending);

// Connects within 1.5 s to the address that never answers (`src.reach_test_addr`), bound to
// the physical adapter when `bypass`; true only when it connected.
rt::Task<bool> reach_test(Sources src, bool bypass);

// The code of a failed TLS handshake: "cert", "reset", "timeout" or "other".
std::string_view tls_error_kind(std::error_code ec);
// A name that may stand in a certificate check: a DNS name or an IP address text.
bool valid_server_name(std::string_view name);

// ---- the environment --------------------------------------------------------------------

// The local ports a proxy program usually listens on.
std::vector<std::uint16_t> proxy_ports();

rt::Task<NetEnv> probe_network_env(Sources src, std::string exit_state, std::optional<ProbeTarget> target,
                                   std::optional<std::string> tun, std::string service_host);

// The names of the running programs, as `src` lists them.
rt::Task<std::vector<std::string>> list_processes(Sources src);
// The id of the proxy program among the process names, or empty.
std::string find_proxy_app(const std::vector<std::string>& names);
// "none", "local", "remote" or "pac".
std::string sys_proxy_kind(const std::optional<platform::DesktopProxy>& p);
bool is_proxied(const NetProxy& p);
bool in_fake_range(const asio::ip::address& a);

std::string advice_of(const GatewayProbe& g, const Hops& h, bool proxied);
std::string rule_kind_of(std::string_view app, std::string_view tun);
// The direct rule for `rule_kind` (empty parts leave their lines out).
std::string rule_text(std::string_view rule_kind, std::string_view resolved, std::string_view domain, bool fake_ip);

struct Event;
// The network fields of an event from a probe's result; `tun` only when still empty.
void net_event(Event& e, const NetEnv& env);
// The one-line summary the checks log.
std::string net_summary(const NetEnv& env);
}  // namespace pexil::diag
