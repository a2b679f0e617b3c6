#pragma once
// The VirtualBox subsystem's commands: install_virtualbox, default_vm_name, rename_vm,
// select_vm, vm_resources, set_vm_resources, precheck and list_vms.
namespace pexil::virtualbox {
void register_commands();
}  // namespace pexil::virtualbox
