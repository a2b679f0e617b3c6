// The VirtualBox subsystem's commands, bound as its object's member functions.
#include "pexil/base/json.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/virtualbox.hpp"

namespace pexil::virtualbox {

void VirtualBox::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("install_virtualbox", &VirtualBox::install_virtualbox, cmd::guarded);
  b.def("default_vm_name", &VirtualBox::default_vm_name);
  b.def("rename_vm", &VirtualBox::rename_vm, {"id", "name"});
  b.def("select_vm", &VirtualBox::select_vm, {"id"});
  b.def("vm_resources", &VirtualBox::vm_resources, {"id"});
  // Takes the operation guard itself, after its host probe.
  b.def("set_vm_resources", &VirtualBox::set_vm_resources, {"id", "cpus", "memMb"});
  b.def("precheck", &VirtualBox::precheck_report);
}

// The page shows the whole chain of a failed check as one message.
rt::Task<Result<json::Value>> VirtualBox::precheck_report() {
  auto r = co_await precheck::run_checks(hypervisor_);
  if (!r) co_return fail(r.error().chain());
  co_return precheck::to_json(*r);
}

}  // namespace pexil::virtualbox
