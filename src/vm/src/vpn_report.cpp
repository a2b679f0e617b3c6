// The report of a failed connection attempt: counted in the day's statistics and, with
// diagnostics on, described in a "vpn_fail" event that the net check task completes,
// queues and uploads after the boot sequence has returned.
#include <chrono>

#include "boot_run.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/vm/report.hpp"
#include "vpn_report.hpp"

namespace pexil::vm {

// Data for a failed attempt flows from the BootRun through describe_vpn_failure, which collects
// timing, forwarder facts and the agent's report into an event plus the inputs of the net check.
// report_vpn_failure then hands both to a spawned task and does not wait for it. An empty result
// means diagnostics are off, though the failure has been counted by then.
rt::Task<std::optional<VpnFailure>> describe_vpn_failure(diag::Diagnostics& diag, app::AppState* state, app::State st,
                                                        const virtualbox::Hypervisor& vbox, std::string machine,
                                                        std::string id, std::string code,
                                                        std::chrono::steady_clock::time_point since,
                                                        std::optional<std::string> tun) {
  // Counted before the diagnostics switch is read, and the result is dropped so that a failed
  // count does not end the report.
  auto count = [&diag] { return diag.record_daily(diag::DailyCounter::Failure); };
  (void)co_await rt::blocking(std::move(count));
  if (!diag::diag_enabled()) co_return std::nullopt;

  VpnFailure out;
  auto& ev = out.event;
  ev = diag::new_event("vpn_fail", code);
  const auto elapsed = clock().now() - since;
  // A start time later than now gives 0 instead of wrapping in the unsigned cast; 4.9 seconds is
  // truncated to 4.
  ev.secs = elapsed.count() > 0
                ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                : 0;
  if (tun) ev.tun = diag::sanitize_name(*tun);

  if (state) {
    auto facts = diag.forwarder_facts(id, ev);
    co_await std::move(facts);
  }

  auto read = read_agent_report(vbox, machine);
  auto agent = co_await std::move(read);
  ev.agent_err = std::move(agent.agent_err);
  ev.stage = std::move(agent.stage);
  ev.timing = std::move(agent.timing);
  ev.image = std::move(agent.image);

  out.check.exit_state = std::move(agent.exit);
  out.check.vm_name = std::move(machine);
  out.check.vm_id = id;
  // The net check gets the adapter name as given, while the event above holds the sanitized one.
  out.check.tun = std::move(tun);
  out.check.service_host = diag::url_host_of(st.server_url);
  // A machine no longer in the snapshot leaves target at its default.
  if (const auto* vm = app::find_vm(st.vms, id)) out.check.target = diag::first_upstream(*vm);
  co_return out;
}

// run is held by reference, so it must outlive this coroutine.
rt::Task<void> report_vpn_failure(const BootRun& run, std::string_view code,
                                  std::chrono::steady_clock::time_point since) {
  try {
    app::AppState* state = run.state;
    diag::Diagnostics& diag = run.machines->diag();
    auto op = describe_vpn_failure(diag, state, run.machines->store().state(), *run.vbox, run.vm.machine, run.id,
                                   std::string(code), since, run.tun_adapter);
    auto found = co_await std::move(op);
    if (!found) co_return;
    rt::spawn(diag.net_check(run.session, std::move(found->event), std::move(found->check)));
  } catch (...) {
    // The report never turns into a failure of its own.
  }
}

}  // namespace pexil::vm
