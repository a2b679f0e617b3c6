#include "pexil/virtualbox/commands.hpp"

#include "pexil/base/json.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/machine_list.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"

namespace pexil::virtualbox {

namespace {

rt::Task<Result<json::Value>> run_precheck() {
  PEXIL_CO_AWAIT(auto report, precheck::run_checks());
  co_return precheck::to_json(report);
}

}  // namespace

void register_commands() {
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
