// The front end's diagnostics switch.
#include "pexil/cmd/def.hpp"
#include "pexil/diag/diag.hpp"

namespace pexil::diag {

namespace {
bool diag_enabled_cmd() { return diag_enabled(); }
Status set_diag_enabled_cmd(bool on) {
  set_diag_enabled(on);
  return {};
}
}  // namespace

void register_commands() {
  cmd::def("diag_enabled", &diag_enabled_cmd);
  cmd::def("set_diag_enabled", &set_diag_enabled_cmd);
}

}  // namespace pexil::diag
