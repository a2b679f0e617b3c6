#pragma once
// Registration of each group of machine commands (register.cpp calls them all).

namespace pexil::vm {

// stop_vm, delete_vm, reset_vm, upgrade_vm and the display preferences (lifecycle.cpp).
void register_lifecycle_commands();
void register_share_commands();
void register_start_commands();  // start_vm, reconnect_vm, create_vm

}  // namespace pexil::vm
