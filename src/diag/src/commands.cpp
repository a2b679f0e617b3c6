// The front end's diagnostics commands: the switch and the unstable notice.
#include "pexil/cmd/def.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netwatch.hpp"

namespace pexil::diag {

namespace {
bool diag_enabled_cmd() { return diag_enabled(); }
Status set_diag_enabled_cmd(bool on) {
  set_diag_enabled(on);
  return {};
}
Status dismiss_unstable_cmd(AppState& state, std::string id) {
  netwatch::dismiss_unstable(state, std::move(id));
  return {};
}
}  // namespace

void register_commands() {
  cmd::def("diag_enabled", &diag_enabled_cmd);
  cmd::def("set_diag_enabled", &set_diag_enabled_cmd);
  cmd::def("dismiss_unstable", &dismiss_unstable_cmd);
}

}  // namespace pexil::diag
