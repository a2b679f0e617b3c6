// The client route core of one boot: its start with the alternative-route and exit-relay
// forwarders, and the route switch after a failed connection.
#include <fmt/format.h>

#include <algorithm>

#include "boot_network.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/net.hpp"
#include "pexil/app/state.hpp"
#include "pexil/vm/routes.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

namespace {

// Brings up the client route core for one boot and moves it to another route when a connection
// through it has failed. start_route_core starts the two optional forwarders first and the core
// last, because the core's parameters carry the ports that the forwarders return. It changes no
// machine record itself: the fields to save go back to the caller in CoreStarted. switch_route
// works on a core that is already running, probes the routes it offers and selects the first that
// answers. Its memory between calls is tried_routes in NetRun, so a route it has selected once is
// not selected again in the same boot.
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
  std::shared_ptr<rt::Guarded<net::CoreStatus>> status;
};
// Gives nullopt when the cores hold no record for the machine. The status pointer is shared with
// that record, so what switch_route writes through it is seen by the other holders.
rt::Task<std::optional<Controller>> controller_of(net::Cores& cores, std::string id) {
  auto got = cores.record(std::move(id));
  const auto rec = co_await std::move(got);
  if (!rec) co_return std::nullopt;
  co_return Controller{rec->controller_port, rec->controller_secret, rec->status};
}

}  // namespace

rt::Task<Result<CoreStarted>> start_route_core(BootRun& run, bool aead) {
  auto resources = app::resource_dir();
  net::Net& routes = run.machines->net();
  auto find = routes.core_program().find(std::move(resources));
  auto core_path = co_await std::move(find);
  if (!core_path) co_return fail("没有可用的内置内核");
  if (run.config.servers.empty()) co_return fail("没有线路");
  // A snapshot held by value. vm points into it, so it must outlive the last use of vm, which
  // comes after several awaits near the end.
  const app::State state = run.machines->store().state();
  const app::VmEntry* vm = app::find_vm(state.vms, run.id);
  if (!vm) co_return fail(std::string(app::kNoVm));
  const std::uint16_t saved_core_port = vm->core_port;
  const auto& gw = run.config.servers.front();

  CoreStarted out;
  net::VmCoreParams p;

  // Alternative route through its own forwarder.
  auto alt = alt_upstreams(run.config);
  // A configured alternative with another method is treated like none at all: the else branch then
  // stops a forwarder that an earlier start may have left under this id.
  if (alt && run.config.alt && run.config.alt->method == kAltMethod) {
    auto start = routes.forwarders().start(run.id + "#alt", *alt, net::ForwarderSettings::alt(), 0);
    PEXIL_CO_AWAIT(auto alt_port, std::move(start));
    // The core is given the port that the forwarder returned, so the forwarder has to be running
    // before these parameters can be filled.
    p.alt = net::AltParams{alt_port, run.config.alt->key};
    out.fields.alt_upstreams = display_forms(*alt);
    out.fields.alt_key = run.config.alt->key;
  } else {
    auto stop = routes.forwarders().stop(run.id + "#alt");
    co_await std::move(stop);
  }

  // Exit relay through its own forwarder; its password is kept for a later resumption.
  if (run.config.exit_relay) {
    const auto& relay = *run.config.exit_relay;
    auto ups = relay_upstreams(run.config.exit_relay);
    auto start = routes.forwarders().start(run.id + "#relay", *ups, net::ForwarderSettings::relay(), 0);
    PEXIL_CO_AWAIT(auto relay_port, std::move(start));
    // The credential store may wait on an unlock prompt: off the runtime's threads.
    auto keep = [entry = fmt::format("relay:{}:{}", run.email, run.id), password = relay.password]() -> Status {
      // Reading first avoids a write when the stored password is already the same.
      if (api::read_credential(entry) == password) return {};
      return api::write_credential(entry, password);
    };
    const Status kept = co_await rt::blocking(std::move(keep));
    // A failed save does not stop the boot, because the core gets the password straight from the
    // configuration below.
    if (!kept)
      log::warn("core", fmt::format("出口直连中转的密码没存进系统凭据库（客户端重启后要重新连接才有这条路）：{}",
                                       redact_secret(kept.error(), relay.password).chain()));
    p.relay = net::RelayParams{relay.username, relay_port, relay.password};
    out.fields.relay_upstream = ups->front().display();
    out.fields.relay_user = relay.username;
  } else {
    auto stop = routes.forwarders().stop(run.id + "#relay");
    co_await std::move(stop);
  }

  // The airport parameters take their server and port from the first server of the list, the same
  // one that supplies the gateway keys below.
  if (!run.config.airport.empty()) {
    net::AirportParams a;
    a.server = std::string(text::trim_unicode(gw.host));
    a.port = gw.port;
    for (const auto& n : run.config.airport) a.nodes.push_back(net::AirportRouteNode{n.name, n.id, n.outbound});
    p.airport = std::move(a);
  }

  // Has to run after the alternative, relay and airport parts are set and before p.core_key is
  // read into the result.
  net::fill_route_core(p, run.credential, net::CoreGateway{gw.flow, gw.sni, gw.public_key, gw.short_id, gw.fingerprint},
                       saved_core_port, run.fwd_port, aead);
  out.key = p.core_key;

  // p is passed without a move because available_routes still reads it after the start.
  auto start = routes.cores().start(run.id, std::move(*core_path), p);
  PEXIL_CO_AWAIT(auto port, std::move(start));
  // Every core of the machine takes the user's route, as the running one did.
  auto chosen = routes.cores().apply_route_pref(run.id, vm->name, vm->route_pref);
  co_await std::move(chosen);
  // The port that the core really got, which may differ from the saved one. choose_mode hands it
  // to the guest and apply_mode saves it, so the next start passes it in as saved_core_port.
  out.port = port;
  out.fields.core_port = port;
  out.fields.core_aead = aead;
  out.fields.gw_flow = gw.flow;
  out.fields.gw_pbk = gw.public_key;
  out.fields.gw_sid = gw.short_id;
  out.fields.gw_fp = gw.fingerprint;
  // The offered routes are worked out from the same parameters the core was started with, so they
  // match its configuration.
  for (auto k : net::available_routes(p)) out.fields.core_routes.emplace_back(k);
  co_return out;
}

rt::Task<SwitchOutcome> switch_route(BootRun& run, NetRun& net) {
  net::Cores& cores = run.machines->net().cores();
  auto query = cores.info(run.id);
  auto info = co_await std::move(query);
  // Without a usable core there is nothing to switch, so end-to-end mode is the only way on.
  if (!info || info->error) co_return SwitchOutcome::fall_back;
  const std::string current = info->route.empty() ? std::string(net::kReality) : info->route;
  // The route that just failed counts as tried. After an earlier switch it is normally in the list
  // already, hence the check against duplicates.
  if (std::find(net.tried_routes.begin(), net.tried_routes.end(), current) == net.tried_routes.end())
    net.tried_routes.push_back(current);

  auto ctl_query = controller_of(cores, run.id);
  auto ctl = co_await std::move(ctl_query);
  if (ctl) {
    // With routes A, B, C and A tried, a B that does not answer is passed over and C is selected,
    // leaving A and C as tried. B is not marked, so a later call probes it again.
    for (const auto& route : info->routes) {
      if (std::find(net.tried_routes.begin(), net.tried_routes.end(), route) != net.tried_routes.end()) continue;
      auto probe = net::probe_delay(route, std::string(net::CONNECTIVITY_TEST_URL), ctl->port, ctl->secret);
      auto delay = co_await std::move(probe);
      if (!delay) continue;
      auto select = net::select_route(route, ctl->port, ctl->secret);
      auto selected = co_await std::move(select);
      if (!selected) continue;
      {
        // The inner block releases the lock before the logging and progress calls that follow.
        auto st = ctl->status->lock();
        st->route = route;
        ++st->switches;
      }
      log::warn("core", fmt::format("虚拟机「{}」这次没连上，外层连接换成 {}", run.id, net::route_label(route)));
      const std::string_view to = net::route_label(route);
      log::warn("vpn", fmt::format("「{}」经{}没连上（vpn={} {}），自动换到{}再试", run.vm.name,
                                      net::route_label(current), vpn_shown(net), net.last_error, to));
      run.progress.sub("vpn", "net_config", fmt::format("这条线路没连上，正在换到「{}」重试…", to));
      net.tried_routes.push_back(route);
      co_return SwitchOutcome::switched;
    }
  }
  // Nothing selected: fall back when the core itself found a working route (so the
  // trouble is the machine's side of core mode).
  if (info->ok == true) co_return SwitchOutcome::fall_back;
  // Also reached when no controller was found and the core reports no working route. The caller
  // then judges the delivery as it would any other.
  co_return SwitchOutcome::neither;
}

}  // namespace pexil::vm
