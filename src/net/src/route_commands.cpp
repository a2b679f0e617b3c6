// The route commands: pin a route kind for a machine, and restart its core with the
// service's current airport node list.
#include <fmt/format.h>

#include "pexil/api/calls.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/provided.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/lantunnel.hpp"
#include "pexil/net/route_state.hpp"
#include "pexil/net/routes.hpp"
#include "pexil/net/startup.hpp"
#include "pexil/virtualbox/install.hpp"

namespace pexil::commands {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoSuchVm = "找不到这台虚拟机";
// How long set_net_route waits for the core to move to the pinned route before it leaves
// the outcome to the machine list (the page polls it).
constexpr auto kSwitchWait = 10s;
constexpr auto kSwitchPoll = 100ms;

// Waits for the supervisor's evaluation after a pin: the route moved (success), or an
// evaluation ended with the selector elsewhere (the switch failed; the old route stays).
rt::Task<Status> await_switch(AppState& app, std::string id, std::string kind, std::uint32_t switches_before) {
  const auto deadline = clock().now() + kSwitchWait;
  for (;;) {
    auto q = hostcore::core_info(app, id);
    auto st = co_await std::move(q);
    if (!st || st->error) co_return Status{};  // no core left to switch
    if (st->route == kind) co_return Status{};
    if (st->ok.has_value() && st->switches == switches_before)
      co_return fail(fmt::format("线路没有切换成功，仍走{}", hostcore::route_label(st->route)));
    if (clock().now() >= deadline) co_return Status{};
    co_await sleep_for(kSwitchPoll);
  }
}

}  // namespace

rt::Task<Status> set_net_route(AppState& app, std::string id, std::string route) {
  const auto kind = hostcore::parse_route_kind(route);
  if (!kind && route != "auto") co_return fail("未知的线路");
  std::string name;
  auto saved = update_state([&](State& s) -> Status {
    VmEntry* vm = find_vm(s.vms, id);
    if (!vm) return fail(std::string(kNoSuchVm));
    vm->route_pref = kind ? std::string(*kind) : std::string();
    name = vm->name;
    return {};
  });
  if (!saved) co_return std::unexpected(std::move(saved).error());

  std::optional<std::string> pin;
  if (kind) pin = std::string(*kind);
  auto before_q = hostcore::core_info(app, id);
  const auto before = co_await std::move(before_q);
  auto apply = hostcore::has_route(app, id, pin);
  const bool has_core = co_await std::move(apply);
  logbuf::info("core", fmt::format("「{}」线路改为{}", name, kind ? fmt::format("手动：{}", *kind) : std::string("自动")));

  // A live core that offers the route switches to it at once; say so when it could not.
  if (has_core && kind && before && !before->error && before->route != *kind) {
    bool offered = false;
    for (const auto& r : before->routes) offered = offered || r == *kind;
    if (offered) {
      auto wait = await_switch(app, id, std::string(*kind), before->switches);
      Status switched = co_await std::move(wait);
      if (!switched) {
        logbuf::warn("core", fmt::format("「{}」{}", name, switched.error().text()));
        co_return switched;
      }
    }
  }
  co_return Status{};
}

rt::Task<Status> airport_switch(AppState& app, std::string id) {
  PEXIL_CO_AWAIT(api::SessionPtr session, api::current_session(app));

  const State s = load_state();
  const VmEntry* found = find_vm(s.vms, id);
  if (!found) co_return fail(std::string(kNoSuchVm));
  const VmEntry vm = *found;

  auto fetch = api::device_airport(session, vm.device_id);
  PEXIL_CO_AWAIT(const auto nodes, std::move(fetch));

  auto find = hostcore::find_builtin_core(virtualbox::resource_dir());
  auto core_path = co_await std::move(find);
  if (!core_path) co_return fail("没有可用的内置内核");

  std::vector<hostcore::AirportRouteNode> list;
  for (const auto& n : nodes) list.push_back(hostcore::AirportRouteNode{n.name, n.id, n.outbound});

  hostcore::VmCoreParams params;
  {
    auto table = co_await net::routes(app).cores.lock();
    auto it = table->find(id);
    if (it == table->end() || !it->second) co_return fail("内核没有在运行");
    params = it->second->params;
    if (!params.airport) co_return fail("这台虚拟机没有机场线路");
    if (list.empty()) co_return fail("后台没有可用的机场节点");
    params.airport->nodes = std::move(list);
  }

  auto info_q = hostcore::core_info(app, id);
  const auto info = co_await std::move(info_q);
  std::optional<std::string> pin = info ? info->pin : std::nullopt;

  auto start = hostcore::start_vm_core(app, id, std::move(*core_path), std::move(params));
  PEXIL_CO_AWAIT(const std::uint16_t port, std::move(start));
  auto pinned = hostcore::has_route(app, id, pin);
  (void)co_await std::move(pinned);

  if (port != vm.core_port)
    logbuf::warn("core", fmt::format("换机场节点后内核端口变成了 {}：这台虚拟机需要点「重新连接」", port));
  net::routes(app).airport_gone.lock()->erase(id);
  logbuf::info("core", fmt::format("「{}」已换到新的机场节点列表（{} 个）", vm.name, nodes.size()));
  co_return Status{};
}

}  // namespace pexil::commands

namespace pexil::net {

bool airport_gone(AppState& app, std::string_view id) {
  auto set = routes(app).airport_gone.lock();
  return set->count(std::string(id)) != 0;
}

namespace {
Provided<MonitorSinks> g_monitor_sinks{"net::MonitorSinks"};
Provided<HostProxyHooks> g_host_proxy_hooks{"net::HostProxyHooks"};
}  // namespace

MonitorSinks& monitor_sinks() { return *g_monitor_sinks; }
HostProxyHooks& host_proxy_hooks() { return *g_host_proxy_hooks; }

void register_commands(MonitorSinks& sinks, HostProxyHooks& host_proxy) {
  g_monitor_sinks.provide(sinks);
  g_host_proxy_hooks.provide(host_proxy);
  cmd::def("set_net_route", &commands::set_net_route, {"id", "route"});
  cmd::def("airport_switch", &commands::airport_switch, {"id"});
  lantunnel::register_commands();
}

}  // namespace pexil::net
