// The lifecycle commands' registration.
#include "commands_internal.hpp"
#include "lifecycle_internal.hpp"
#include "pexil/cmd/def.hpp"

namespace pexil::vm {

// The names in braces stand for the function's parameters after any context, so their order has to
// follow the signature. The commands that stop, delete, reset or upgrade are registered with
// cmd::guarded, the display ones without.
void register_lifecycle_commands() {
  cmd::def("stop_vm", &stop_vm, {"id"}, cmd::guarded);
  cmd::def("delete_vm", &delete_vm, {"id"}, cmd::guarded);
  cmd::def("reset_vm", &reset_vm, {"id"}, cmd::guarded);
  cmd::def("upgrade_vm", &upgrade_vm, {"id"}, cmd::guarded);
  cmd::def("display_prefs", &display_prefs, {"id"});
  cmd::def("set_display_prefs", &set_display_prefs, {"id", "vmZoom", "fusionZoom"});
  cmd::def("reset_display_prefs", &reset_display_prefs, {"id"});
}

}  // namespace pexil::vm
