// Phase 3 of the boot sequence: the mode for this boot (client route core or end to end),
// delivery of the network configuration, the VPN wait with route switches and the fall-back
// to end-to-end mode, the outcome, and the sign-on wait.
#include <fmt/format.h>

#include <algorithm>

#include "boot_network.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/net/net.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/report.hpp"
#include "pexil/vm/routes.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

// Carries a boot from the choice of network mode to a connected VPN or a coded failure.
// boot_network runs choose_mode, deliver_and_wait and outcome in that order, and they share one
// NetRun. The first step builds the property list in run.props, the second delivers it to the
// guest and polls the guest's status values, and the third turns what was read into the result. A
// failed connection in core mode can change the route or the whole mode and so allow one more
// delivery. The waits are bounded by steady-clock deadlines and end early when a stop is
// requested.
constexpr auto kTakenWait = 30s;
constexpr auto kTakenPoll = 500ms;
constexpr auto kConnectingWait = 4s;
constexpr auto kConnectingPoll = 300ms;
constexpr auto kVpnWait = 90s;
constexpr auto kVpnPoll = 2s;
constexpr auto kEarlyStopAfter = 8s;
constexpr std::uint64_t kEarlyStopFailures = 3;
constexpr auto kSkewWindow = 120s;
constexpr auto kSsoWait = 180s;
constexpr auto kSsoPoll = 3s;

constexpr std::string_view kNetGatewayUnreachable =
    "这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试";

// Truncates instead of rounding: 180.9 s gives 180.
long whole_seconds(Clk::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// Callers bind the result to a named local (the compiler rule of runtime.hpp).
rt::Task<std::string> status_of(const BootRun& run, std::string_view name) {
  auto read = read_guest_status(*run.vbox, run.vm.machine, std::string(name));
  std::string v = co_await std::move(read);
  co_return v;
}

// The agent's last error as it reported it (trimmed; the reader bounds its length and
// checks its UTF-8); empty when there is none ("-" or no value).
std::string reported_error(std::string_view raw) {
  if (!parse_last_error(raw).present) return {};
  return std::string(text::trim_unicode(raw));
}

// Codes are compared on the parsed form only.
std::string error_code_of(std::string_view raw) { return parse_last_error(raw).code; }

// Joins the parsed pairs with spaces, for example "dns=12 tls=80"; the result is empty when
// nothing was parsed.
std::string shown_timing(std::string_view raw) {
  std::string out;
  for (const auto& [name, ms] : parse_timing(raw)) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", name, ms);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Runs inside a store update. A machine that is no longer in the state is not an error: the update
// succeeds and changes nothing.
Status apply_mode(app::State& s, std::string_view id, const std::optional<ModeFields>& core) {
  app::VmEntry* vm = app::find_vm(s.vms, id);
  if (!vm) return {};
  // No core means end-to-end mode. Port 0 and an empty route list are what record that; the other
  // core fields keep their earlier values.
  if (!core) {
    vm->core_port = 0;
    vm->core_routes.clear();
    return {};
  }
  vm->core_port = core->core_port;
  vm->core_aead = core->core_aead;
  vm->gw_flow = core->gw_flow;
  vm->gw_pbk = core->gw_pbk;
  vm->gw_sid = core->gw_sid;
  vm->gw_fp = core->gw_fp;
  vm->alt_upstreams = core->alt_upstreams;
  vm->alt_key = core->alt_key;
  vm->relay_upstream = core->relay_upstream;
  vm->relay_user = core->relay_user;
  vm->core_routes = core->core_routes;
  return {};
}

// Steps 1 to 7: the list for this boot and the mode, written to the state.
rt::Task<Status> choose_mode(BootRun& run, NetRun& net) {
  // SSH password, when the host's port forward is in place.
  bool ssh_in_place = run.ssh_ok;
  // On a fresh boot the run's own flag tells whether the forward exists. Otherwise the saved
  // record decides, where port 0 means there is none.
  if (!run.fresh_boot) {
    const app::State s = run.machines->store().state();
    const app::VmEntry* vm = app::find_vm(s.vms, run.id);
    ssh_in_place = vm && vm->ssh_port != 0;
  }
  if (ssh_in_place) run.props.emplace_back(std::string(key::kSshPass), app::vm_ssh_password(run.credential));
  // Remembered so that deliver_and_wait tells the connector about the password only when the
  // delivered list really contained it.
  run.hands_password = ssh_in_place;

  // Sign-on gate.
  if (run.sso_gate_wanted) {
    const std::string automatic = co_await status_of(run, "sso_auto");
    // Stays false when no gate is wanted, and outcome then skips the sign-on wait.
    net.sso_auto = automatic == "1";
    if (net.sso_auto) {
      const std::string gate = co_await status_of(run, "sso_gate");
      if (gate == "1") run.props.emplace_back(std::string(key::kSsoGate), "1");
    }
  }

  run.progress.sub("vpn", "net_config", "正在配置网络…");
  // Must be taken after the password and gate are added and before build_ss_props replaces the
  // list. after_core_failure restores this copy, so the fall-back still carries both of them.
  net.end_to_end = run.props;

  std::optional<ModeFields> core;
  std::optional<std::string> core_line;
  // Core mode needs the forwarder, a configuration that asks for it, no local switch-off and a
  // loaded state. If one is missing, the boot goes on end to end.
  if (run.forwarder_on && run.config.host_core && !host_core_disabled() && run.state) {
    const std::string caps_text = co_await status_of(run, "caps");
    const Caps caps = parse_caps(caps_text);
    if (!caps.host_core) {
      log::info("vpn", "虚拟机里的服务还不支持客户端内核模式（等系统脚本热更新），这次用端到端模式");
    } else {
      // The method follows the same capability flag that is passed to start_route_core, so the
      // guest and the core agree on the cipher.
      const std::string method = caps.ss_aead ? "aes-128-gcm" : "2022-blake3-aes-128-gcm";
      auto start = start_route_core(run, caps.ss_aead);
      auto started = co_await std::move(start);
      // A core that does not start is no failure of the phase: core_mode stays false and run.props
      // is still the end-to-end list.
      if (!started) {
        log::warn("vpn", fmt::format("客户端内核没有起来，改用端到端模式：{}", started.error().chain()));
      } else {
        run.props = build_ss_props(run.props, started->port, started->key, method);
        net.core_mode = true;
        core = std::move(started->fields);
        core_line = fmt::format("「{}」用客户端内核模式连接（虚拟机连 10.0.2.2:{}，{}）", run.vm.name, core->core_port,
                                method);
      }
    }
  }
  // Ends a core left over from an earlier boot, and also one whose start got only part of the way.
  if (!net.core_mode && run.state) {
    auto stop = run.machines->net().cores().stop(run.id);
    co_await std::move(stop);
  }

  // The mode's line is written once the machine's record holds the mode.
  std::function<Status(app::State&, log::Pending&)> apply = [id = run.id, core, core_line](app::State& s,
                                                                                         log::Pending& told) {
    // The lambda holds copies of the id, the fields and the line, so it does not depend on this
    // function's locals when the store runs it.
    auto applied = apply_mode(s, id, core);
    if (applied && core_line) told.info("vpn", *core_line);
    return applied;
  };
  auto write = run.machines->store().update(std::move(apply));
  auto written = co_await std::move(write);
  // If the record cannot be written the phase fails here, before anything is delivered to the
  // guest.
  if (!written) co_return fail(written.error());
  co_return Status{};
}

rt::Task<std::optional<net::PathSummary>> forwarder_summary(const BootRun& run) {
  // Without a loaded state there is no summary. vpn_wait then has no early stop and the failure
  // base stays 0.
  if (!run.state) co_return std::nullopt;
  auto q = run.machines->net().forwarders().path_summary(run.id);
  co_return co_await std::move(q);
}

// Step 8.3: true when the guest removed /pexil/net/ready within the wait.
rt::Task<bool> taken_wait(const BootRun& run) {
  const auto deadline = clock().now() + kTakenWait;
  for (;;) {
    if (run.stop.requested()) co_return false;
    auto read = run.vbox->guest_property(run.vm.machine, std::string(key::kReady));
    auto v = co_await std::move(read);
    // The read comes before the deadline check, so a removal seen by the last poll still counts as
    // taken.
    if (!v) co_return true;
    if (clock().now() >= deadline) co_return false;
    // sleep_or_stop gives true when the stop came during the sleep, and the loop ends without
    // another read.
    if (co_await sleep_or_stop(clock(), kTakenPoll, run.stop)) co_return false;
  }
}

// Step 8.4: up to 4 s for the agent to say "connecting".
rt::Task<void> connecting_wait(const BootRun& run) {
  // vpn_wait settles on the first "failed" or "up" it reads, so this pause gives the agent time to
  // replace a value left from before. Reaching the deadline is not an error. A quick "up" does not
  // shorten the pause, but vpn_wait then sees it on its first read.
  const auto deadline = clock().now() + kConnectingWait;
  for (;;) {
    if (run.stop.requested()) co_return;
    const std::string v = co_await status_of(run, "vpn");
    if (v == "connecting") co_return;
    if (clock().now() >= deadline) co_return;
    if (co_await sleep_or_stop(clock(), kConnectingPoll, run.stop)) co_return;
  }
}

// Step 9: the VPN wait; fails only with the forwarder's early stop.
rt::Task<Status> vpn_wait(const BootRun& run, NetRun& net) {
  const auto began = clock().now();
  bool exit_seen = false;
  // Leaving by time or by a stop keeps net.vpn empty, since the caller reset it beforehand. The
  // caller checks for the stop itself.
  while (clock().now() - began < kVpnWait && !run.stop.requested()) {
    const std::string v = co_await status_of(run, "vpn");
    if (v == "failed" || v == "up") {
      net.vpn = v;
      break;
    }
    if (co_await sleep_or_stop(clock(), kVpnPoll, run.stop)) break;
    // The flag makes the exit step show once, and saves the extra status read on the later rounds.
    if (!exit_seen) {
      const std::string stage = co_await status_of(run, "stage");
      if (stage == "check-exit") {
        exit_seen = true;
        run.progress.sub("vpn", "exit", "正在检测出口…");
      }
    }
    auto summary = co_await forwarder_summary(run);
    // The failure count is compared with the base taken for this delivery. With a base of 5, the
    // wait ends early once 8 failures are counted, no connection is active and at least 8 s have
    // passed. An active connection may still succeed, so it holds the stop back.
    if (summary && summary->failed >= net.fwd_base + kEarlyStopFailures && summary->active == 0 &&
        clock().now() - began >= kEarlyStopAfter) {
      log::error("vpn", "虚拟机多次经转发器连接网关都失败，提前结束等待");
      co_await report_vpn_failure(run, "GATEWAY_UNREACHABLE", net.taken_at);
      co_return fail_coded("GATEWAY_UNREACHABLE", kNetGatewayUnreachable);
    }
  }
  co_return Status{};
}

// deliver sends the loop in deliver_and_wait round again and outcome ends it. An empty optional
// from after_core_failure leaves the decision to the normal check at the end of the loop.
enum class Next { deliver, outcome };

// Step 10: after the wait, in core mode without a connection: clock skew, pinned route,
// route switch or fall-back.
rt::Task<Result<std::optional<Next>>> after_core_failure(BootRun& run, NetRun& net) {
  // Clock skew is checked first because another route would meet the same refusal.
  if (auto skew = run.machines->net().cores().clock_skew().last()) {
    const auto now = clock().now();
    // Only a recent sighting explains this failure: one from 119 s ago counts, one from 120 s ago
    // does not. A sighting stamped later than now is ignored, which keeps the difference from
    // going negative.
    if (skew->seen_at <= now && now - skew->seen_at < kSkewWindow) {
      // The sign only says which side is ahead; the user needs the size.
      const auto diff = skew->diff_seconds < 0 ? -skew->diff_seconds : skew->diff_seconds;
      log::error("vpn", fmt::format("「{}」虚拟机的时间和本机差了 {} 秒，内核拒绝了它的连接（vpn={} {}），不换线路",
                                       run.vm.name, diff, vpn_shown(net), net.last_error));
      co_await report_vpn_failure(run, "VPN_FAILED", net.taken_at);
      co_return fail_coded("VPN_FAILED", fmt::format("网络没有连上：虚拟机的时间和这台电脑差了 {} 秒（多半是电脑睡眠过），"
                                                     "连接被拒绝。重启一次虚拟机就能恢复",
                                                     diff));
    }
  }

  {
    const app::State s = run.machines->store().state();
    const app::VmEntry* vm = app::find_vm(s.vms, run.id);
    if (vm) {
      // A preference that parses as a route kind is a pinned route. Any other value lets the
      // automatic switch below go on.
      if (auto kind = net::parse_route_kind(vm->route_pref)) {
        log::warn("vpn", fmt::format("「{}」固定的线路（{}）没连上（vpn={} {}），按用户的选择不自动换线路", run.vm.name,
                                        *kind, vpn_shown(net), net.last_error));
        // This is not a success: net.vpn is still not "up", so outcome reports the failure.
        co_return Next::outcome;
      }
    }
  }

  auto sw = switch_route(run, net);
  const SwitchOutcome outcome = co_await std::move(sw);
  if (outcome == SwitchOutcome::switched) {
    // Allows exactly one more delivery from here: after the second delivery the limit becomes 3.
    // The loop cannot be extended forever this way, since each switch adds a route to
    // tried_routes.
    net.limit = net.deliveries + 1;
    co_return Next::deliver;
  }
  if (outcome == SwitchOutcome::neither) co_return std::nullopt;

  log::warn("vpn", fmt::format("「{}」客户端内核模式没连上（vpn={} {}，试过 {}），退回端到端模式重试", run.vm.name,
                                  vpn_shown(net), net.last_error, joined(net.tried_routes, ",")));
  auto stop = run.machines->net().cores().stop(run.id);
  co_await std::move(stop);
  // Port 0 marks the saved record as end-to-end again. The record is looked up by id inside the
  // update, as the machine may be gone by then.
  std::function<Status(app::State&)> drop_port = [id = run.id](app::State& s) {
    if (app::VmEntry* vm = app::find_vm(s.vms, id)) vm->core_port = 0;
    return Status{};
  };
  auto write = run.machines->store().update(std::move(drop_port));
  auto written = co_await std::move(write);
  if (!written) co_return fail(written.error());
  // The next delivery must not send the guest to the core that was just stopped, so the list from
  // before the mode choice comes back.
  run.props = net.end_to_end;
  // With core_mode off, after_core_failure is not called again in this boot, so the fall-back
  // happens at most once.
  net.core_mode = false;
  net.limit = net.deliveries + 1;
  co_return Next::deliver;
}

// Steps 8 to 11: deliveries until one is settled; fails with the phase's coded failures.
rt::Task<Status> deliver_and_wait(BootRun& run, NetRun& net) {
  // The limit starts at 2, which gives one delivery and one repeat. A route switch or the
  // fall-back can raise it.
  while (net.deliveries < net.limit) {
    ++net.deliveries;
    if (net.deliveries >= 2) {
      const std::string stage_raw = co_await status_of(run, "stage");
      const std::string err_raw = co_await status_of(run, "last_error");
      const std::string stage = parse_stage(stage_raw).shown;
      const std::string err = reported_error(err_raw);
      log::warn("vpn", fmt::format("「{}」第一次下发配置没有结果（vpn={} stage={} last_error={}），重发一次", run.vm.name,
                                      vpn_shown(net), stage, err));
      run.progress.sub("vpn", "net_config", "网络配置没有生效，正在重试…");
      // The values of the previous attempt are removed, or the waits below could read an old
      // "failed" or error as the answer to the new delivery. They are logged first because they
      // are lost after this.
      for (std::string_view k : {"/pexil/status/vpn", "/pexil/status/last_error"}) {
        auto unset = unset_property(*run.vbox, run.vm.machine, std::string(k));
        co_await std::move(unset);
      }
    }
    // Delivers whatever run.props holds now, which is how a repeat after the fall-back sends the
    // end-to-end list.
    auto d = deliver(*run.vbox, run.vm.machine, run.props);
    PEXIL_CO_AWAIT(std::ignore, std::move(d));

    net.taken = co_await taken_wait(run);
    if (run.stop.requested()) co_return fail(cancelled_error());
    // If no delivery remains after this, net.taken is still false below the loop and the phase
    // fails with AGENT_TIMEOUT.
    if (!net.taken) {
      net.vpn.reset();
      continue;
    }
    net.taken_at = clock().now();
    if (run.hands_password) run.machines->hostx().connector().password_taken(run.id);
    run.progress.sub("vpn", "vpn", "正在连接 VPN…");
    co_await connecting_wait(run);
    if (run.stop.requested()) co_return fail(cancelled_error());
    auto base = co_await forwarder_summary(run);
    // The failures counted so far are subtracted later, so those of earlier deliveries do not
    // trigger the early stop. This read comes after connecting_wait, so failures during that pause
    // do not count either.
    net.fwd_base = base ? base->failed : 0;
    // Clears the result of an earlier delivery, since vpn_wait sets the value only when it reads a
    // final state.
    net.vpn.reset();
    auto waited = vpn_wait(run, net);
    PEXIL_CO_AWAIT(std::ignore, std::move(waited));

    if (run.stop.requested()) co_return fail(cancelled_error());
    const std::string raw_error = co_await status_of(run, "last_error");
    // Stored before after_core_failure runs, because its log lines and those of switch_route show
    // it.
    net.last_error = reported_error(raw_error);
    if (net.core_mode && net.vpn != "up" && run.state) {
      auto after = after_core_failure(run, net);
      PEXIL_CO_AWAIT(auto next, std::move(after));
      if (next == Next::deliver) continue;
      if (next == Next::outcome) co_return Status{};
    }

    const std::string stage = co_await status_of(run, "stage");
    // Neither a final state nor a stage word means the guest showed no sign of working on the
    // configuration, so it is sent again. A timeout with a stage word is settled, and outcome
    // reports it.
    const bool no_result = !net.vpn && parse_stage(stage).word.empty();
    // The agent itself says that the list it got was not complete, so another delivery may cure
    // it. Other failures are not repeated here.
    const bool incomplete = net.vpn == "failed" && error_code_of(raw_error) == "config_incomplete";
    if (no_result || incomplete) continue;
    co_return Status{};
  }
  if (!net.taken) {
    co_await report_vpn_failure(run, "AGENT_TIMEOUT", run.started_at);
    co_return fail_coded("AGENT_TIMEOUT", "虚拟机里的服务没有取走网络配置");
  }
  // Reached when the last delivery was taken but still gave no usable result. Success here only
  // means that the deliveries are over; outcome judges the connection.
  co_return Status{};
}

rt::Task<void> log_summary(const BootRun& run, const NetRun& net) {
  std::string pinned, offered;
  {
    // The state snapshot lives only in this block, and the two texts are copied out of it before
    // the awaits that follow.
    const app::State s = run.machines->store().state();
    if (const app::VmEntry* vm = app::find_vm(s.vms, run.id)) {
      if (auto kind = net::parse_route_kind(vm->route_pref)) pinned = fmt::format("（手动固定 {}）", *kind);
      offered = joined(vm->core_routes, ",");
    }
  }
  auto detect = run.machines->net().local_proxy().detect();
  const auto proxies = co_await std::move(detect);
  std::string via_proxy = "-";
  if (run.state) {
    auto q = run.machines->net().forwarders().using_local_proxy(run.id);
    // The outer value tells whether an answer exists and the inner one is the answer. Without an
    // answer the line shows "-".
    if (auto v = co_await std::move(q)) via_proxy = *v ? "是" : "否";
  }
  std::string tun;
  if (run.tun_adapter) tun = " TUN=" + *run.tun_adapter;
  std::string code, summary = "-";
  if (run.state) {
    auto c = run.machines->diag().route_code(run.id);
    code = co_await std::move(c);
    auto p = run.machines->diag().route_paths(run.id);
    summary = diag::route_summary_text(co_await std::move(p));
  }
  log::info("net", fmt::format("「{}」vpn={} 模式={} 线路={}{} 可选={} 本机代理端口={}{} 转发器={} 借道本机代理={}", run.vm.name,
                                  vpn_shown(net), net.core_mode ? "客户端内核" : "端到端", code,
                                  pinned, offered.empty() ? "-" : offered,
                                  proxies.empty() ? std::string("-") : std::to_string(proxies.front()), tun,
                                  summary, via_proxy));
}

// Step 13; the result is CANCELLED or success.
rt::Task<Status> sso_wait(const BootRun& run) {
  run.progress.sub("vpn", "sso", "正在等待 SSO 登录完成（虚拟机里的浏览器会自动打开登录页）…");
  const auto began = clock().now();
  bool cancelled = false;
  for (;;) {
    const auto waited = clock().now() - began;
    // A sign-on that takes too long is not a failure: the loop ends, the boot goes on and the user
    // can sign on by hand.
    if (waited >= kSsoWait) {
      log::warn("sso", fmt::format("等了 {} 秒 SSO 登录仍没有完成，先放行（可以点桌面上的「SSO 登录」手动再登）",
                                      whole_seconds(waited)));
      break;
    }
    // The sleep comes before the checks, so the first question to the service is asked after 3 s.
    if (run.stop.requested() || co_await sleep_or_stop(clock(), kSsoPoll, run.stop)) {
      cancelled = true;
      break;
    }
    std::string machine;
    {
      // The machine name is read afresh on each round and an empty name skips the state check.
      const app::State s = run.machines->store().state();
      if (const app::VmEntry* vm = app::find_vm(s.vms, run.id)) machine = vm->machine;
    }
    if (!machine.empty()) {
      auto read = run.vbox->state(machine);
      auto state = co_await std::move(read);
      // A machine that has stopped running ends the wait without an error. A failed read does not,
      // and the next round asks again.
      if (state && *state != "running") break;
    }
    // Without a session the service is not asked, so only the time limit, a stop or the machine's
    // state can end the loop.
    if (run.session) {
      auto ask = api::device_sso_done(run.session, run.device_id);
      auto done = co_await std::move(ask);
      if (done && *done) {
        log::info("sso", fmt::format("SSO 登录已完成（用时 {} 秒）", whole_seconds(clock().now() - began)));
        break;
      }
    }
  }
  // Written however the loop ended, cancellation included, and before the cancelled error is
  // returned. Its own failure is ignored because the boot's result does not depend on it.
  auto write = set_transient_property(*run.vbox, run.vm.machine, std::string(key::kCtlSsoDone), "1");
  (void)co_await std::move(write);
  if (cancelled) co_return fail(cancelled_error());
  co_return Status{};
}

// Step 12.
rt::Task<Status> outcome(BootRun& run, const NetRun& net) {
  if (net.taken) co_await log_summary(run, net);
  if (net.vpn == "up") {
    run.progress.report("vpn", 100.0, "VPN 已连接");
    diag::Diagnostics& d = run.machines->diag();
    // The count runs through rt::blocking, away from the runtime's threads, and its result decides
    // whether an upload is started.
    auto count = [&d] { return d.record_daily(diag::DailyCounter::Success); };
    // A finished day's statistics go out in the background: the boot does not wait for the service.
    if (co_await rt::blocking(std::move(count))) rt::spawn(d.upload(run.session));
    // The VPN is already up here, so from this point only a cancellation can make the phase fail.
    if (net.sso_auto) {
      auto wait = sso_wait(run);
      Status signed_on = co_await std::move(wait);
      co_return signed_on;
    }
    co_return Status{};
  }
  const std::string stage_raw = co_await status_of(run, "stage");
  const std::string timing_raw = co_await status_of(run, "timing");
  const std::string stage = parse_stage(stage_raw).shown;
  const std::string timing = shown_timing(timing_raw);
  log::warn("vpn", fmt::format("「{}」没连上：vpn={} stage={} timing={}", run.vm.name, vpn_shown(net), stage, timing));
  // Read again for the final message, so it shows what the agent reports now and not the value
  // stored during the delivery.
  const std::string raw = co_await status_of(run, "last_error");
  const std::string err = reported_error(raw);
  const std::string text = err.empty() ? std::string() : app::failure_text(err);
  std::string suffix;
  // Without a reported error the suffix stays empty and the user sees only the general sentence.
  if (!text.empty()) {
    log::error("vpn", fmt::format("{}（{}）", text, err));
    suffix = "：" + text;
  }
  // The hint needs both signs: a TUN adapter on this computer and the agent's own code for an
  // unreachable exit.
  if (run.tun_adapter && error_code_of(raw) == "exit_unreachable")
    suffix += fmt::format("。检测到本机开着 TUN 类代理（{}），它可能干扰了连接：请在代理软件里给网关服务器设置直连，或暂时关闭 TUN 模式后重试",
                          *run.tun_adapter);
  // An empty net.vpn means no final state was read, so every case but "failed" is reported as a
  // timeout.
  const bool failed = net.vpn == "failed";
  co_await report_vpn_failure(run, failed ? "VPN_FAILED" : "VPN_TIMEOUT", run.started_at);
  if (failed) co_return fail_coded("VPN_FAILED", "网络没有连上" + suffix);
  co_return fail_coded("VPN_TIMEOUT", "等待 VPN 连接超时" + suffix);
}

}  // namespace

rt::Task<Status> boot_network(BootRun& run) {
  // Lives in this coroutine's frame and is passed to the steps by reference, so each step must be
  // awaited before this function ends.
  NetRun net;
  auto mode = choose_mode(run, net);
  PEXIL_CO_AWAIT(std::ignore, std::move(mode));
  auto delivered = deliver_and_wait(run, net);
  // A failure up to here already carries its final error, so outcome runs only when the deliveries
  // were settled.
  PEXIL_CO_AWAIT(std::ignore, std::move(delivered));
  auto settled = outcome(run, net);
  Status result = co_await std::move(settled);
  co_return result;
}

}  // namespace pexil::vm
