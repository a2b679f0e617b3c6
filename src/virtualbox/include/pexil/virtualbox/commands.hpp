#pragma once
// The VirtualBox subsystem's commands: install_virtualbox, default_vm_name, rename_vm,
// select_vm, vm_resources, set_vm_resources, precheck and list_vms.
namespace pexil::api {
class ReleaseCheck;
}

namespace pexil::virtualbox {
class MachineFacts;
class InstallerSources;
// Registers the commands and keeps what the machine list and the installation need of the
// subsystems above this one.
void register_commands(MachineFacts& facts, InstallerSources& installer, const api::ReleaseCheck& releases);
}  // namespace pexil::virtualbox
