// The front end's diagnostics commands: the switch, the unstable notice, the connection check,
// the latency measurements and the export, bound as the diagnostics object's members.
#include "pexil/cmd/def.hpp"
#include "pexil/diag/diag.hpp"

namespace pexil::diag {

void Diagnostics::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("diag_enabled", &Diagnostics::enabled);
  b.def("set_diag_enabled", &Diagnostics::set_enabled, {"on"});
  b.def("dismiss_unstable", &Diagnostics::dismiss_unstable, {"id"});
  b.def("check_connection", &Diagnostics::check_connection, {"id"});
  b.def("vm_latency", &Diagnostics::vm_latency, {"id"});
  b.def("vm_full_latency", &Diagnostics::vm_full_latency, {"id"});
  b.def("vm_gateway_exit_latency", &Diagnostics::vm_gateway_exit_latency, {"id"});
  b.def("export_diagnostics", &Diagnostics::export_diagnostics);
}

}  // namespace pexil::diag
