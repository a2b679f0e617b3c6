// The lifecycle commands' registration.
#include "commands_internal.hpp"
#include "lifecycle_internal.hpp"
#include "pexil/cmd/def.hpp"

namespace pexil::vm {

void register_lifecycle_commands() {
  cmd::def("stop_vm", &stop_vm);
  cmd::def("delete_vm", &delete_vm);
  cmd::def("reset_vm", &reset_vm);
  cmd::def("upgrade_vm", &upgrade_vm);
  cmd::def("display_prefs", &display_prefs);
  cmd::def("set_display_prefs", &set_display_prefs);
  cmd::def("reset_display_prefs", &reset_display_prefs);
}

}  // namespace pexil::vm
