// The client route core of one boot: its start with the alternative-route and exit-relay
// forwarders, and the route switch after a failed connection.
#include <fmt/format.h>

#include <algorithm>

#include "boot_network.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state_async.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/route_state.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/vm/routes.hpp"

namespace pexil::vm {

namespace {

constexpr std::string_view kAltMethod = "2022-blake3-aes-128-gcm";

std::vector<std::string> display_forms(const std::vector<Upstream>& ups) {
  std::vector<std::string> out;
  for (const auto& u : ups) out.push_back(u.display());
  return out;
}

// The controller address of the machine's running core.
struct Controller {
  std::uint16_t port = 0;
  std::string secret;
  std::shared_ptr<rt::Guarded<hostcore::CoreStatus>> status;
};
rt::Task<std::optional<Controller>> controller_of(AppState& app, std::string id) {
  auto table = co_await net::routes(app).cores.lock();
  auto it = table->find(id);
  if (it == table->end() || !it->second) co_return std::nullopt;
  co_return Controller{it->second->controller_port, it->second->controller_secret, it->second->status};
}

}  // namespace

rt::Task<Result<CoreStarted>> start_route_core(BootRun& run, bool aead) {
  auto resources = virtualbox::resource_dir();
  auto find = hostcore::find_builtin_core(std::move(resources));
  auto core_path = co_await std::move(find);
  if (!core_path) co_return fail("没有可用的内置内核");
  if (run.config.servers.empty()) co_return fail("没有线路");
  const State state = run.machines->store().state();
  const VmEntry* vm = commands::find_vm(state.vms, run.id);
  if (!vm) co_return fail("找不到这台虚拟机");
  const std::uint16_t saved_core_port = vm->core_port;
  AppState& app = *run.state;
  const auto& gw = run.config.servers.front();

  CoreStarted out;
  hostcore::VmCoreParams p;

  // Alternative route through its own forwarder.
  auto alt = alt_upstreams(run.config);
  if (alt && run.config.alt && run.config.alt->method == kAltMethod) {
    auto start = forward::start_entry_forwarder(app, run.id + "#alt", *alt, forward::ForwarderSettings::alt(), 0);
    PEXIL_CO_AWAIT(auto alt_port, std::move(start));
    p.alt = hostcore::AltParams{alt_port, run.config.alt->key};
    out.fields.alt_upstreams = display_forms(*alt);
    out.fields.alt_key = run.config.alt->key;
  } else {
    auto stop = forward::stop_entry_forwarder(app, run.id + "#alt");
    co_await std::move(stop);
  }

  // Exit relay through its own forwarder; its password is kept for a later resumption.
  if (run.config.exit_relay) {
    const auto& relay = *run.config.exit_relay;
    auto ups = relay_upstreams(run.config.exit_relay);
    auto start = forward::start_entry_forwarder(app, run.id + "#relay", *ups, forward::ForwarderSettings::relay(), 0);
    PEXIL_CO_AWAIT(auto relay_port, std::move(start));
    // The credential store may wait on an unlock prompt: off the runtime's threads.
    auto keep = [entry = fmt::format("relay:{}:{}", run.email, run.id), password = relay.password]() -> Status {
      if (api::read_credential(entry) == password) return {};
      return api::write_credential(entry, password);
    };
    const Status kept = co_await rt::blocking(std::move(keep));
    if (!kept)
      logbuf::warn("core", fmt::format("出口直连中转的密码没存进系统凭据库（客户端重启后要重新连接才有这条路）：{}",
                                       redact_secret(kept.error(), relay.password).chain()));
    p.relay = hostcore::RelayParams{relay.username, relay_port, relay.password};
    out.fields.relay_upstream = ups->front().display();
    out.fields.relay_user = relay.username;
  } else {
    auto stop = forward::stop_entry_forwarder(app, run.id + "#relay");
    co_await std::move(stop);
  }

  if (!run.config.airport.empty()) {
    hostcore::AirportParams a;
    a.server = std::string(text::trim_unicode(gw.host));
    a.port = gw.port;
    for (const auto& n : run.config.airport) a.nodes.push_back(hostcore::AirportRouteNode{n.name, n.id, n.outbound});
    p.airport = std::move(a);
  }

  out.key = core_inbound_key(run.credential);
  p.core_key = out.key;
  p.uuid = run.credential;
  p.flow = gw.flow;
  p.server_name = gw.sni;
  p.public_key = gw.public_key;
  p.short_id = gw.short_id;
  p.fingerprint = gw.fingerprint;
  p.port = saved_core_port;
  p.fwd_port = run.fwd_port;
  p.core_aead = aead;

  auto start = hostcore::start_vm_core(app, run.id, std::move(*core_path), p);
  PEXIL_CO_AWAIT(auto port, std::move(start));
  // Every core of the machine takes the user's route, as the running one did.
  auto chosen = hostcore::apply_route_pref(app, run.id, vm->name, vm->route_pref);
  co_await std::move(chosen);
  out.port = port;
  out.fields.core_port = port;
  out.fields.core_aead = aead;
  out.fields.gw_flow = gw.flow;
  out.fields.gw_pbk = gw.public_key;
  out.fields.gw_sid = gw.short_id;
  out.fields.gw_fp = gw.fingerprint;
  for (auto k : hostcore::available_routes(p)) out.fields.core_routes.emplace_back(k);
  co_return out;
}

rt::Task<SwitchOutcome> switch_route(BootRun& run, NetRun& net) {
  AppState& app = *run.state;
  auto query = hostcore::core_info(app, run.id);
  auto info = co_await std::move(query);
  if (!info || info->error) co_return SwitchOutcome::fall_back;
  const std::string current = info->route.empty() ? std::string(hostcore::kReality) : info->route;
  if (std::find(net.tried_routes.begin(), net.tried_routes.end(), current) == net.tried_routes.end())
    net.tried_routes.push_back(current);

  auto ctl_query = controller_of(app, run.id);
  auto ctl = co_await std::move(ctl_query);
  if (ctl) {
    for (const auto& route : info->routes) {
      if (std::find(net.tried_routes.begin(), net.tried_routes.end(), route) != net.tried_routes.end()) continue;
      auto probe = hostcore::probe_delay(route, std::string(hostcore::CONNECTIVITY_TEST_URL), ctl->port, ctl->secret);
      auto delay = co_await std::move(probe);
      if (!delay) continue;
      auto select = hostcore::select_route(route, ctl->port, ctl->secret);
      auto selected = co_await std::move(select);
      if (!selected) continue;
      {
        auto st = ctl->status->lock();
        st->route = route;
        ++st->switches;
      }
      logbuf::warn("core", fmt::format("虚拟机「{}」这次没连上，外层连接换成 {}", run.id, hostcore::route_label(route)));
      const std::string_view to = hostcore::route_label(route);
      logbuf::warn("vpn", fmt::format("「{}」经{}没连上（vpn={} {}），自动换到{}再试", run.vm.name,
                                      hostcore::route_label(current), vpn_shown(net), net.last_error, to));
      run.progress.sub("vpn", "net_config", fmt::format("这条线路没连上，正在换到「{}」重试…", to));
      net.tried_routes.push_back(route);
      co_return SwitchOutcome::switched;
    }
  }
  // Nothing selected: fall back when the core itself found a working route (so the
  // trouble is the machine's side of core mode).
  if (info->ok == true) co_return SwitchOutcome::fall_back;
  co_return SwitchOutcome::neither;
}

}  // namespace pexil::vm
