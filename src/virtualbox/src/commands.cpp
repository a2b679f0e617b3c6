#include "pexil/virtualbox/commands.hpp"

#include "pexil/app/command.hpp"
#include "pexil/base/json.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/machine_list.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"

namespace pexil::virtualbox {

namespace {

rt::Task<cmd::Reply> install_virtualbox_body(cmd::Ctx ctx, cmd::Args) {
  co_return co_await commands::install_virtualbox(ctx.state, &ctx.app);
}

rt::Task<cmd::Reply> rename_vm_body(cmd::Ctx, cmd::Args a) {
  co_return co_await cmd_rename_vm(a.str("id"), a.str("name"));
}

rt::Task<cmd::Reply> select_vm_body(cmd::Ctx, cmd::Args a) { co_return co_await cmd_select_vm(a.str("id")); }

rt::Task<cmd::Reply> vm_resources_body(cmd::Ctx, cmd::Args a) { co_return co_await cmd_vm_resources(a.str("id")); }

rt::Task<cmd::Reply> set_vm_resources_body(cmd::Ctx ctx, cmd::Args a) {
  co_return co_await cmd_set_vm_resources(ctx.state, a.str("id"), a.u32("cpus"), a.u32("memMb"));
}

rt::Task<cmd::Reply> precheck_body(cmd::Ctx, cmd::Args) {
  auto r = co_await precheck::run_checks();
  if (!r) co_return fail(r.error().chain());
  co_return precheck::to_json(*r);
}

rt::Task<cmd::Reply> list_vms_body(cmd::Ctx ctx, cmd::Args) { co_return co_await list_vms(ctx.state); }

}  // namespace

void register_commands() {
  cmd::register_async("install_virtualbox", install_virtualbox_body);
  cmd::register_sync("default_vm_name", [](cmd::Ctx&, const cmd::Args&) { return cmd_default_vm_name(); });
  cmd::register_async("rename_vm", rename_vm_body);
  cmd::register_async("select_vm", select_vm_body);
  cmd::register_async("vm_resources", vm_resources_body);
  cmd::register_async("set_vm_resources", set_vm_resources_body);
  cmd::register_async("precheck", precheck_body);
  cmd::register_async("list_vms", list_vms_body);
}

}  // namespace pexil::virtualbox
