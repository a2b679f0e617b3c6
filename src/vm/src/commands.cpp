// The machines' commands, bound as the object's member functions.
#include "pexil/cmd/def.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

// Each def ties the name a caller sends to a member function. The braced names go with the
// member's parameters by position, leaving out a cmd::Ctx: for create_vm, "planId" fills plan_id
// and "allowVirtualboxInstall" fills allow_virtualbox_install. Reordering a member's parameters
// without its list here would hand over the wrong values, and the first three of create_vm share
// one type, so the compiler would not notice.
void Machines::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("list_vms", &Machines::list_vms);
  b.def("start_vm", &Machines::start_vm, {"id"}, cmd::guarded);
  b.def("reconnect_vm", &Machines::reconnect_vm, {"id"}, cmd::guarded);
  b.def("create_vm", &Machines::create_vm, {"name", "planId", "subscriptionId", "allowVirtualboxInstall"},
        cmd::guarded);
  b.def("stop_vm", &Machines::stop_vm, {"id"}, cmd::guarded);
  b.def("delete_vm", &Machines::delete_vm, {"id"}, cmd::guarded);
  b.def("reset_vm", &Machines::reset_vm, {"id"}, cmd::guarded);
  b.def("upgrade_vm", &Machines::upgrade_vm, {"id"}, cmd::guarded);
  b.def("display_prefs", &Machines::display_prefs, {"id"});
  b.def("set_display_prefs", &Machines::set_display_prefs, {"id", "vmZoom", "fusionZoom"});
  b.def("reset_display_prefs", &Machines::reset_display_prefs, {"id"});
  b.def("share_check", &Machines::share_check, {"id", "path"}, cmd::blocking);
  b.def("set_share_dir", &Machines::set_share_dir, {"id", "path", "moveFiles"}, cmd::guarded);
  b.def("pick_share_dir", &Machines::pick_share_dir, {"id", "title"}, cmd::blocking);
  b.def("open_share_dir", &Machines::open_share_dir, {"id"}, cmd::blocking);
}

}  // namespace pexil::vm
