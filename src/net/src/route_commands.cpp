// The route commands: pin a route kind for a machine, and restart its core with the
// service's current airport node list.
#include <fmt/format.h>

#include "pexil/api/calls.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/state_async.hpp"
#include "pexil/app/util.hpp"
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

constexpr std::string_view kNoSuchVm = "找不到这台虚拟机";

}  // namespace

rt::Task<Status> set_net_route(AppState& app, std::string id, std::string route) {
  const auto kind = hostcore::parse_route_kind(route);
  if (!kind && route != "auto") co_return fail("未知的线路");
  const std::string chosen = kind ? std::string(*kind) : std::string();
  auto previous = std::make_shared<std::string>();
  std::function<Status(State&)> pin_it = [id, chosen, previous](State& s) -> Status {
    VmEntry* vm = find_vm(s.vms, id);
    if (!vm) return fail(std::string(kNoSuchVm));
    *previous = vm->route_pref;
    vm->route_pref = chosen;
    return {};
  };
  auto write = update_state_async(std::move(pin_it));
  auto saved = co_await std::move(write);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  const VmEntry* written = find_vm(saved->vms, id);
  const std::string name = written ? written->name : std::string();

  std::optional<std::string> pin;
  if (kind) pin = chosen;
  auto before_q = hostcore::core_info(app, id);
  const auto before = co_await std::move(before_q);
  auto apply = hostcore::pin_route(app, id, pin);
  const auto ticket = co_await std::move(apply);
  logbuf::info("core", fmt::format("「{}」线路改为{}", name, kind ? fmt::format("手动：{}", *kind) : std::string("自动")));

  // A live core that offers the route switches to it at once: the answer waits for the
  // supervisor's outcome for this very pin (a controller call that times out included).
  const bool offered =
      before && !before->error && std::find(before->routes.begin(), before->routes.end(), chosen) != before->routes.end();
  if (!ticket || !kind || !offered || before->route == chosen) co_return Status{};
  auto outcome_q = hostcore::pin_outcome(*ticket);
  const auto outcome = co_await std::move(outcome_q);
  if (!outcome || outcome->route == chosen) co_return Status{};  // switched, or no core left to switch

  // A failed switch leaves the previous route and choice in place, so that no later
  // evaluation switches behind the user's back after the failure was reported.
  auto restore = hostcore::restore_pin(app, id, *ticket, before->pin);
  co_await std::move(restore);
  std::function<Status(State&)> unpin = [id, chosen, previous](State& s) -> Status {
    VmEntry* vm = find_vm(s.vms, id);
    if (vm && vm->route_pref == chosen) vm->route_pref = *previous;
    return {};
  };
  auto revert = update_state_async(std::move(unpin));
  auto reverted = co_await std::move(revert);
  if (!reverted) logbuf::warn("core", fmt::format("「{}」线路选择没能改回：{}", name, reverted.error().chain()));
  const std::string text = fmt::format("线路没有切换成功，仍走{}", hostcore::route_label(outcome->route));
  logbuf::warn("core", fmt::format("「{}」{}", name, text));
  co_return fail(text);
}

rt::Task<Status> airport_switch(AppState& app, std::string id) {
  PEXIL_CO_AWAIT(api::SessionPtr session, api::current_session(app));

  const State s = co_await load_state_async();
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
