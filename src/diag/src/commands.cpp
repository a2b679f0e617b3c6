// The front end's diagnostics commands: the switch and the unstable notice.
#include "pexil/cmd/def.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netwatch.hpp"

namespace pexil::diag {

void register_commands() {
  cmd::def("diag_enabled", &diag_enabled);
  cmd::def("set_diag_enabled", &set_diag_enabled, {"on"});
  cmd::def("dismiss_unstable", &netwatch::dismiss_unstable, {"id"});
}

}  // namespace pexil::diag
