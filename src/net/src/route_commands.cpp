// The route commands: pin a route kind for a machine, and restart its core with the
// service's current airport node list.
#include <fmt/format.h>

#include "pexil/api/calls.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/net.hpp"

namespace pexil::net {

namespace {

constexpr std::string_view kNoSuchVm = "找不到这台虚拟机";

}  // namespace

rt::Task<Status> Net::set_net_route(std::string id, std::string route) {
  const auto kind = parse_route_kind(route);
  if (!kind && route != "auto") co_return fail_coded("ROUTE_UNKNOWN", "未知的线路");
  const std::string chosen = kind ? std::string(*kind) : std::string();
  auto previous = std::make_shared<std::string>();
  std::function<Status(app::State&)> pin_it = [id, chosen, previous](app::State& s) -> Status {
    app::VmEntry* vm = app::find_vm(s.vms, id);
    if (!vm) return fail(std::string(kNoSuchVm));
    *previous = vm->route_pref;
    vm->route_pref = chosen;
    return {};
  };
  auto write = store_.update(std::move(pin_it));
  auto saved = co_await std::move(write);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  const app::VmEntry* written = app::find_vm(saved->vms, id);
  const std::string name = written ? written->name : std::string();

  std::optional<std::string> pin;
  if (kind) pin = chosen;
  auto before_q = cores_.info(id);
  const auto before = co_await std::move(before_q);
  auto apply = cores_.pin_route(id, pin);
  const auto ticket = co_await std::move(apply);
  log::info("core", fmt::format("「{}」线路改为{}", name, kind ? fmt::format("手动：{}", *kind) : std::string("自动")));

  // A live core that offers the route switches to it at once: the answer waits for the
  // supervisor's outcome for this very pin (a controller call that times out included).
  const bool offered =
      before && !before->error && std::find(before->routes.begin(), before->routes.end(), chosen) != before->routes.end();
  if (!ticket || !kind || !offered || before->route == chosen) co_return Status{};
  auto outcome_q = Cores::pin_outcome(*ticket);
  const auto outcome = co_await std::move(outcome_q);
  if (!outcome || outcome->route == chosen) co_return Status{};  // switched, or no core left to switch

  // A failed switch leaves the previous route and choice in place, so that no later
  // evaluation switches behind the user's back after the failure was reported.
  auto restore = cores_.restore_pin(id, *ticket, before->pin);
  co_await std::move(restore);
  std::function<Status(app::State&)> unpin = [id, chosen, previous](app::State& s) -> Status {
    app::VmEntry* vm = app::find_vm(s.vms, id);
    if (vm && vm->route_pref == chosen) vm->route_pref = *previous;
    return {};
  };
  auto revert = store_.update(std::move(unpin));
  auto reverted = co_await std::move(revert);
  if (!reverted) log::warn("core", fmt::format("「{}」线路选择没能改回：{}", name, reverted.error().chain()));
  const std::string text = fmt::format("线路没有切换成功，仍走{}", route_label(outcome->route));
  log::warn("core", fmt::format("「{}」{}", name, text));
  co_return fail_coded("ROUTE_NOT_SWITCHED", text);
}

rt::Task<Status> Net::airport_switch(std::string id) {
  PEXIL_CO_AWAIT(api::SessionPtr session, api_.current_session());

  const app::State s = store_.state();
  const app::VmEntry* found = app::find_vm(s.vms, id);
  if (!found) co_return fail(std::string(kNoSuchVm));
  const app::VmEntry vm = *found;

  auto fetch = api::device_airport(session, vm.device_id);
  PEXIL_CO_AWAIT(const auto nodes, std::move(fetch));

  auto find = core_program_.find(app::resource_dir());
  auto core_path = co_await std::move(find);
  if (!core_path) co_return fail(no_core_error());

  std::vector<AirportRouteNode> list;
  for (const auto& n : nodes) list.push_back(AirportRouteNode{n.name, n.id, n.outbound});

  VmCoreParams params;
  {
    // Not held past here: the entry keeps its ports leased while anyone holds it.
    auto rec_q = cores_.record(id);
    const auto rec = co_await std::move(rec_q);
    if (!rec) co_return fail_coded("CORE_OFF", "内核没有在运行");
    params = rec->params;
  }
  if (!params.airport) co_return fail_coded("NO_AIRPORT", "这台虚拟机没有机场线路");
  if (list.empty()) co_return fail_coded("NO_NODES", "后台没有可用的机场节点");
  params.airport->nodes = std::move(list);

  auto info_q = cores_.info(id);
  const auto info = co_await std::move(info_q);
  std::optional<std::string> pin = info ? info->pin : std::nullopt;

  auto start = cores_.start(id, std::move(*core_path), std::move(params));
  PEXIL_CO_AWAIT(const std::uint16_t port, std::move(start));
  auto pinned = cores_.has_route(id, pin);
  (void)co_await std::move(pinned);

  if (port != vm.core_port) {
    // The new port is stored before the line that names it, as a resumption does: the
    // machine's record says where its core listens.
    std::function<Status(app::State&)> keep = [id, port](app::State& st) -> Status {
      if (app::VmEntry* v = app::find_vm(st.vms, id)) v->core_port = port;
      return {};
    };
    auto write = store_.update(std::move(keep));
    const auto kept = co_await std::move(write);
    log::warn("core", fmt::format("换机场节点后内核端口变成了 {}：这台虚拟机需要点「重新连接」", port));
    if (!kept) log::warn("core", fmt::format("「{}」新的内核端口没能记下：{}", vm.name, kept.error().chain()));
  }
  airport_gone_.lock()->erase(id);
  log::info("core", fmt::format("「{}」已换到新的机场节点列表（{} 个）", vm.name, nodes.size()));
  co_return Status{};
}

}  // namespace pexil::net
