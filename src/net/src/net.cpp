// The routes' object: what it owns, its commands and its start.
#include "pexil/net/net.hpp"

#include "monitor.hpp"
#include "pexil/app/store.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::net {

// cores_ is handed forwarders_ and own_cores_, so those two have to be constructed before it.
Net::Net(app::Store& store, api::Service& api, app::AppState& state, MonitorSinks& sinks, HostProxyHooks& host_proxy,
         hostx::Connector& connector, const virtualbox::Hypervisor& vbox, NetOptions options)
    : store_(store),
      api_(api),
      state_(state),
      sinks_(sinks),
      host_proxy_(host_proxy),
      vbox_(vbox),
      core_program_(std::move(options.core_digest)),
      forwarders_(Adapter(std::move(options.adapter)), LocalProxy(), options.kernel_copy),
      cores_(forwarders_, own_cores_),
      lan_(store, connector, options.lan),
      monitor_(std::make_unique<Monitor>()) {}

// Defined here because monitor.hpp makes Monitor a complete type, which deleting it through
// monitor_ requires.
Net::~Net() = default;

void Net::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("set_net_route", &Net::set_net_route, {"id", "route"});
  b.def("airport_switch", &Net::airport_switch, {"id"});
  cmd::Binder lan(registry, lan_);
  lan.def("lan_add", &LanTunnels::lan_add, {"id", "name", "target", "vmPort"});
  lan.def("lan_set_enabled", &LanTunnels::lan_set_enabled, {"id", "svc", "enabled"});
  lan.def("lan_remove", &LanTunnels::lan_remove, {"id", "svc"});
}

// The system proxy is put back before the routes resume. A throw from that job is swallowed, so it
// can't keep resume_routes from running.
rt::Task<void> Net::startup_recovery() {
  try {
    co_await rt::blocking([this] { host_proxy_.restore_system_proxy(); });
  } catch (...) {
    // Its outcome, a failure of the job included, is not looked at.
  }
  co_await resume_routes();
}

void Net::stop() { own_cores_.end_all(); }

// Recovery and monitor are separate tasks, so the first cycle may find no forwarders yet; it then
// just clears its records. The monitor keeps this pointer in an endless loop, so the handle must
// outlive it.
void Net::start(app::AppHandle& app) {
  rt::spawn(startup_recovery());
  rt::spawn(run_monitor(&app));
  for (const auto& vm : store_.state().vms) lan_.start(vm.id);
}

// airport_check fills this set, and takes an id out once its node is listed again or its core
// leaves the airport route.
bool Net::airport_gone(std::string_view id) const { return airport_gone_.lock()->count(std::string(id)) != 0; }

}  // namespace pexil::net
