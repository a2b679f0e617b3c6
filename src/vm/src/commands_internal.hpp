#pragma once
// Registration of each group of machine commands (register.cpp calls them all).

namespace pexil::vm {

void register_start_commands();  // start_vm, reconnect_vm, create_vm

}  // namespace pexil::vm
