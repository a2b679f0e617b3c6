// First phase of the boot: the machine's record, its saved state, the device registration,
// the entry forwarder, the property list, the sign-on gate, the record of what the service
// gave, the gateway check and whether the machine already runs.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "boot_run.hpp"
#include "gateway_check.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/net.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/credential.hpp"
#include "pexil/vm/routes.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

namespace {

// Carries one boot from the stored record to a machine that may be started or reconnected.
// boot_register runs the steps in a fixed order and passes results on through the shared BootRun:
// the credential feeds the registration, its reply gives the configuration, and the configuration
// decides whether a forwarder runs and which properties are built. Store changes go through update
// on the live state, while reads use snapshots. A failed registration, forwarder, property list,
// record write or gateway check ends the boot; a failed discard, announcement fetch or sign-on
// query is logged and the boot goes on.
constexpr std::string_view kGatewayUnreachable =
    "这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试";


rt::Task<Result<std::string>> vm_state(const BootRun& run) { co_return co_await run.vbox->state(run.vm.machine); }

// Step 2: a saved state this VirtualBox cannot restore is dropped (the disks stay as they are).
rt::Task<void> discard_saved_state(const BootRun& run) {
  // A state that cannot be read is treated like one that needs no discarding, so the boot goes on
  // either way. Running this first matters to start_forwarder, which reads the state again and
  // only changes settings of a machine that is off.
  auto st = co_await vm_state(run);
  if (!st || (*st != "saved" && *st != "aborted-saved")) co_return;
  log::warn("vm", fmt::format("「{}」处于已保存状态（{}）：这个版本的 VirtualBox 恢复不了，丢弃保存的状态后重新开机（磁盘数据不受影响）",
                                 run.vm.name, *st));
  auto r = co_await run.vbox->discard_state(run.vm.machine);
  if (!r) {
    log::error("vm", fmt::format("丢弃保存的状态失败：{}", r.error().chain()));
    co_return;
  }
  // The page hears "discarded" once it is.
  run.progress.report("boot", std::nullopt,
                            "上次保存的虚拟机状态无法恢复，已丢弃并重新开机（磁盘里的数据不受影响）…");
}

// Reads the credential from `run` on each call, so a second call after take_credential(run, true)
// sends the renewed one. The arguments are copied first and the copies moved, which leaves `run`
// intact for that retry.
rt::Task<Result<api::DeviceReply>> register_once(const BootRun& run) {
  auto session = run.session;
  auto name = device_name(run.vm.name);
  auto credential = run.credential;
  auto plan = run.vm.plan_id;
  auto sub = run.vm.subscription_id;
  co_return co_await api::register_device(std::move(session), std::move(name), std::move(credential), std::move(plan),
                                          std::move(sub));
}

// The credential store is reached on the blocking pool.
rt::Task<Status> take_credential(BootRun& run, bool renew) {
  // The job owns copies of the email and id because it runs on another thread; the result reaches
  // `run.credential` only after the await, back in this coroutine.
  auto job = [email = run.email, id = run.id, renew] { return device_credential(email, id, renew); };
  PEXIL_CO_AWAIT(run.credential, rt::blocking(std::move(job)));
  co_return Status{};
}

// Steps 4 to 6: registration, with one renewal of a credential the service refuses.
rt::Task<Result<api::DeviceReply>> register_with_renewal(BootRun& run) {
  run.progress.sub("config", "config", "正在向服务器获取网络配置…");
  PEXIL_CO_AWAIT(std::ignore, take_credential(run, false));
  auto reply = co_await register_once(run);
  // Only these two codes lead to a renewal, and there is no loop: a second refusal is returned as
  // the failure. Other errors, such as a lost connection, keep the stored credential.
  if (!reply && (has_code(reply.error().text(), "INVALID_CREDENTIAL") || has_code(reply.error().text(), "CONFLICT"))) {
    PEXIL_CO_AWAIT(std::ignore, take_credential(run, true));
    log::warn("device", fmt::format("「{}」的设备凭证不可用，已重新生成", run.vm.name));
    reply = co_await register_once(run);
  }
  // The error passes through redact_secret with the credential now in use before it goes any
  // further, since its text can end up in logs and on the page.
  if (!reply) co_return check_device_reply(fail(redact_secret(reply.error(), run.credential)));
  co_return reply;
}

// What step 7 leaves for the record of step 10.
struct ForwarderRecord {
  std::uint16_t port = 0;
  std::vector<Upstream> upstreams;
  bool ready = false;
};

// Step 7, for a configuration whose gateways are reached through the host.
rt::Task<Result<ForwarderRecord>> start_forwarder(BootRun& run, std::vector<Upstream> upstreams) {
  // `vm` points into the snapshot `st`, so the two saved values are copied out and `st` has to
  // stay in scope as long as the pointer is used.
  const app::State st = run.machines->store().state();
  const app::VmEntry* vm = app::find_vm(st.vms, run.id);
  if (!vm) co_return fail(std::string(app::kNoVm));
  const std::uint16_t saved_port = vm->fwd_port;
  const bool was_ready = vm->fwd_ready;

  PEXIL_CO_AWAIT(const std::string state, vm_state(run));
  bool ready = false;
  // The loopback option is changed only while the machine is off. A running machine passes only if
  // its record says an earlier boot already set the option (`fwd_ready`); otherwise it needs a
  // shutdown and a new start.
  if (state == "aborted" || state == "aborted-saved" || state == "poweroff") {
    auto r = co_await run.vbox->modify(run.vm.machine, {.reach_host_loopback = true});
    if (!r)
      co_return fail(Error::coded(
          "FORWARDER", fmt::format("无法打开虚拟机访问宿主回环的选项（需要 VirtualBox 7）：{}", r.error().chain())));
    ready = true;
  } else if (was_ready) {
    ready = true;
  } else {
    co_return fail(Error::coded(
        "NEED_RESTART", "这台虚拟机是旧版本启动的，还不能隐藏线路入口地址。请先关机，再启动一次"));
  }

  if (!run.state) co_return fail(Error::coded("FORWARDER", "入口转发器启动失败：没有应用状态"));
  // The list is copied for the forwarder because the original is moved into the returned record
  // below. The saved port is handed over as the wish, but the port that counts is the one start
  // returns.
  auto key = run.id;
  auto list = upstreams;
  auto started = co_await run.machines->net().forwarders().start(std::move(key), std::move(list),
                                                                 net::ForwarderSettings::main(), saved_port);
  if (!started)
    co_return fail(Error::coded("FORWARDER",
                                               fmt::format("入口转发器启动失败：{}", started.error().chain())));
  co_return ForwarderRecord{*started, std::move(upstreams), ready};
}

// Step 9: the service still waits for this device's sign-on.
rt::Task<bool> sso_pending(const BootRun& run) {
  // Every doubt reads as "not pending": no URL, a blank or unacceptable one, or a failed query all
  // give false, so the sign-on gate is raised only when the service clearly answers that it is not
  // done.
  if (!run.config.sso_url) co_return false;
  const auto url = text::trim_unicode(*run.config.sso_url);
  if (url.empty() || !https_url_ok(url)) co_return false;
  auto session = run.session;
  auto device = run.device_id;
  auto done = co_await api::device_sso_done(std::move(session), std::move(device));
  if (!done) {
    log::warn("sso", fmt::format("查询单点登录状态失败：{}", done.error().chain()));
    co_return false;
  }
  co_return !*done;
}

// Step 10: the notices join the list; the machine's record takes what the service gave.
rt::Task<Status> record_configuration(BootRun& run, const std::optional<ForwarderRecord>& fwd) {
  auto session = run.session;
  auto anns = co_await api::announcements(std::move(session));
  if (!anns) log::warn("vm", fmt::format("读取公告失败：{}", anns.error().chain()));
  // Stands in for the announcements when the fetch failed, so the notice properties are still
  // built from the exit country.
  const std::vector<api::Announcement> none;
  for (auto& p : build_notice_props(run.config.exit.country, anns ? *anns : none)) run.props.push_back(std::move(p));

  const api::Gateway* first = run.config.servers.empty() ? nullptr : &run.config.servers.front();
  const auto& c = run.config;
  const bool core_allowed = run.core_allowed;
  const std::string id = run.id;
  const std::string device = run.device_id;
  // Captures by reference, which holds because this coroutine's frame stays alive while update is
  // awaited. The entry is looked up again in the state passed in, since the machine may have been
  // removed since step 1.
  auto apply = [&](app::State& st) -> Status {
    app::VmEntry* vm = app::find_vm(st.vms, id);
    if (!vm) return fail(std::string(app::kNoVm));
    if (fwd) record_forwarder(st.vms, id, fwd->port, fwd->upstreams, fwd->ready);
    vm->device_id = device;
    vm->exit_country = c.exit.country;
    vm->exit_city = text::first_chars(text::trim_unicode(c.exit.city), 48);
    vm->exit_ip = c.exit.ip.value_or("");
    vm->gw_sni = first_gateway_sni(first).value_or("");
    vm->gw_region = first_gateway_region(first).value_or("");
    // Filled only while empty, so a list recorded by an earlier boot is not overwritten here.
    if (core_allowed && vm->core_routes.empty()) vm->core_routes = route_kinds(c);
    return {};
  };
  std::function<Status(app::State&)> fn = apply;
  PEXIL_CO_AWAIT(const app::State written, run.machines->store().update(std::move(fn)));
  if (const app::VmEntry* vm = app::find_vm(written.vms, id)) run.vm = *vm;
  co_return Status{};
}

// Step 12: which endpoints the check tries, by the route the machine is pinned to.
rt::Task<std::vector<Upstream>> check_endpoints(const BootRun& run, const std::vector<Upstream>& forwarder_list) {
  if (run.core_allowed) {
    const app::State st = run.machines->store().state();
    const app::VmEntry* vm = app::find_vm(st.vms, run.id);
    const auto kind = vm ? net::parse_route_kind(vm->route_pref) : std::nullopt;
    if (kind == net::kAirport) co_return std::vector<Upstream>{};
    // A pinned route the service no longer offers is checked like the others.
    if (kind == net::kExitRelay) {
      if (auto relay = relay_upstreams(run.config.exit_relay)) co_return *relay;
    }
    if (kind == net::kRealityAlt) {
      const auto kinds = route_kinds(run.config);
      if (std::find(kinds.begin(), kinds.end(), net::kRealityAlt) != kinds.end())
        co_return alt_upstreams(run.config).value_or(std::vector<Upstream>{});
    }
  }
  co_return forwarder_list;
}

}  // namespace

rt::Task<Status> boot_register(BootRun& run) {
  // Step 1.
  {
    const app::State st = run.machines->store().state();
    const app::VmEntry* vm = app::find_vm(st.vms, run.id);
    if (!vm) co_return fail(std::string(app::kNoVm));
    run.vm = *vm;
    run.email = st.email;
    // Start of the time that report_vpn_failure counts from, here and in the agent wait of the
    // next phase.
    run.started_at = clock().now();
  }

  // Steps 2 and 3.
  co_await discard_saved_state(run);
  std::string close_key = "GUI/RestrictedCloseActions", close_value = "SaveState";
  (void)co_await run.vbox->set_extra_data(run.vm.machine, std::move(close_key), std::move(close_value));

  // Steps 4 to 6.
  PEXIL_CO_AWAIT(api::DeviceReply reply, register_with_renewal(run));
  // Both fields must be set before the later steps: sso_pending asks by `device_id`, and the
  // forwarder, properties and record all read `config`.
  run.device_id = std::move(reply.device_id);
  run.config = std::move(reply.config);

  // Step 7.
  const auto upstreams = gateway_upstreams(run.config.servers);
  std::optional<ForwarderRecord> fwd;
  // Cleared before the branch, so a configuration without gateway upstreams leaves both off.
  // `core_allowed` can become true only together with a started forwarder.
  run.forwarder_on = false;
  run.core_allowed = false;
  if (upstreams) {
    PEXIL_CO_AWAIT(auto rec, start_forwarder(run, *upstreams));
    run.fwd_port = rec.port;
    run.forwarder_on = true;
    fwd = std::move(rec);
    run.core_allowed = run.config.host_core && !host_core_disabled();
  }

  // Step 8.
  auto props = build_reality_props(run.config, run.credential, run.forwarder_on, run.fwd_port);
  if (!props) co_return fail(std::move(props).error());
  run.props = std::move(*props);

  // Step 9.
  run.sso_gate_wanted = co_await sso_pending(run);

  // Step 10.
  PEXIL_CO_AWAIT(std::ignore, record_configuration(run, fwd));

  const HostNetProbes probes = run.machines->probes();

  // Step 11.
  const api::Gateway* first = run.config.servers.empty() ? nullptr : &run.config.servers.front();
  run.tun_adapter.reset();
  if (!first_gateway_host(first).value_or("").empty()) {
    auto query = probes.tun_adapter;
    std::optional<std::string> found;
    // An exception from the probe counts as no adapter found. The result is informative, so it
    // must not end the boot.
    try {
      found = co_await rt::blocking(std::move(query));
    } catch (const std::exception&) {
      found.reset();
    }
    if (found) {
      run.tun_adapter = std::move(found);
      log::info("vpn", fmt::format("检测到本机的 TUN 类代理（{}）：入口转发器会绕开它、直接连网关服务器", *run.tun_adapter));
    }
  }

  // Step 12.
  const std::vector<Upstream> fwd_list = upstreams.value_or(std::vector<Upstream>{});
  auto endpoints = co_await check_endpoints(run, fwd_list);
  if (!endpoints.empty()) {
    run.progress.sub("boot", "net_check", "正在检查到网关服务器的网络…");
    auto check = check_gateway(std::move(endpoints), probes, run.stop);
    const GatewayVerdict verdict = co_await std::move(check);
    // A cancelled check returns without a failure report; only a real unreachable verdict is
    // reported before the boot fails.
    if (verdict == GatewayVerdict::cancelled) co_return fail(cancelled_error());
    if (verdict == GatewayVerdict::unreachable) {
      log::error("vpn", "宿主连不上网关服务器（TCP 探测 6 秒内全部失败）");
      co_await report_vpn_failure(run, "GATEWAY_UNREACHABLE", run.started_at);
      co_return fail(Error::coded("GATEWAY_UNREACHABLE", kGatewayUnreachable));
    }
  }

  // Step 13.
  PEXIL_CO_AWAIT(const std::string state, vm_state(run));
  // Anything other than "running" takes the full preparation and start, including a state that is
  // neither off nor running.
  run.fresh_boot = state != "running";
  co_return Status{};
}

}  // namespace pexil::vm
