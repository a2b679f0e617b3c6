// The front end's diagnostics commands: the switch, the unstable notice, the connection check,
// the latency measurements and the export.
#include "pexil/cmd/def.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netwatch.hpp"

namespace pexil::diag {

void register_commands() {
  cmd::def("diag_enabled", &diag_enabled);
  cmd::def("set_diag_enabled", &set_diag_enabled, {"on"});
  cmd::def("dismiss_unstable", &netwatch::dismiss_unstable, {"id"});
  cmd::def("check_connection", &conncheck::check_connection, {"id"});
  cmd::def("vm_latency", &commands::vm_latency, {"id"});
  cmd::def("vm_full_latency", &commands::vm_full_latency, {"id"});
  cmd::def("vm_gateway_exit_latency", &commands::vm_gateway_exit_latency, {"id"});
  cmd::def("export_diagnostics", &commands::export_diagnostics);
}

}  // namespace pexil::diag
