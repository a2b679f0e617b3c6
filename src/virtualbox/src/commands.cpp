#include "pexil/virtualbox/commands.hpp"

#include "pexil/base/json.hpp"
#include "pexil/base/provided.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/machine_list.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"

namespace pexil::virtualbox {

namespace {

// The page shows the whole chain of a failed check as one message.
rt::Task<Result<json::Value>> run_precheck() {
  auto r = co_await precheck::run_checks();
  if (!r) co_return fail(r.error().chain());
  co_return precheck::to_json(*r);
}

Provided<MachineFacts> g_machine_facts{"virtualbox::MachineFacts"};
Provided<InstallerSources> g_installer_sources{"virtualbox::InstallerSources"};
Provided<const api::ReleaseCheck> g_vbox_release_check{"api::ReleaseCheck of virtualbox"};

}  // namespace

MachineFacts& machine_facts() { return *g_machine_facts; }
InstallerSources& installer_sources() { return *g_installer_sources; }
const api::ReleaseCheck& release_check() { return *g_vbox_release_check; }

void register_commands(MachineFacts& facts, InstallerSources& installer, const api::ReleaseCheck& releases) {
  g_machine_facts.provide(facts);
  g_installer_sources.provide(installer);
  g_vbox_release_check.provide(releases);
  cmd::def("install_virtualbox", &commands::install_virtualbox, cmd::guarded);
  cmd::def("default_vm_name", &cmd_default_vm_name);
  cmd::def("rename_vm", &cmd_rename_vm, {"id", "name"}, cmd::blocking);
  cmd::def("select_vm", &cmd_select_vm, {"id"}, cmd::blocking);
  cmd::def("vm_resources", &cmd_vm_resources, {"id"});
  // Takes the operation guard itself, after its host probe.
  cmd::def("set_vm_resources", &cmd_set_vm_resources, {"id", "cpus", "memMb"});
  cmd::def("precheck", &run_precheck);
  cmd::def("list_vms", &list_vms);
}

}  // namespace pexil::virtualbox
