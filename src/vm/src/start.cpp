// The start and reconnect commands and the running count.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/vm/start.hpp"

namespace pexil::vm {

namespace {

// Two commands bring a machine up through boot_vm, and both first go through prepare, which yields
// a session and a copy of the machine's record. start_body then adds checks that reconnect_body
// leaves out: whether the machine already runs, how many machines run, and whether VirtualBox
// still has it registered. start_vm and reconnect_vm wrap these bodies, make the command
// cancellable and log the error chain of a failure before handing it back.
Error need_virtualbox() { return Error::coded("NEED_VIRTUALBOX", "未检测到 VirtualBox"); }

// What start and reconnect both need before the boot: the session and the machine, with
// VirtualBox there.
struct Prepared {
  std::shared_ptr<api::ApiSession> session;
  app::VmEntry vm;
};

rt::Task<Result<Prepared>> prepare(Machines& machines, const std::string& id) {
  PEXIL_CO_AWAIT(auto session, machines.api().current_session());
  Prepared p;
  p.session = std::move(session);
  if (!machines.hypervisor().installed()) co_return std::unexpected(need_virtualbox());
  const app::State st = machines.store().state();
  const app::VmEntry* vm = app::find_vm(st.vms, id);
  if (!vm) co_return fail(std::string(app::kNoVm));
  // Copied because vm points into st, a local snapshot that ends with this coroutine.
  p.vm = *vm;
  co_return p;
}

}  // namespace

rt::Task<Status> Machines::start_body(cmd::Ctx ctx, std::string id) {
  PEXIL_CO_AWAIT(auto p, prepare(*this, id));
  auto running = co_await vbox_.running();
  // A failed query counts as an empty list, so it does not stop the start; the checks below still
  // apply.
  const std::vector<std::string> names = running ? std::move(*running) : std::vector<std::string>{};
  if (std::ranges::find(names, p.vm.machine) != names.end()) {
    // The machine's own window; a failure to open it is no failure of the command.
    vbox_.open_window(p.vm.machine);
    co_return Status{};
  }
  auto vms = store_.state().vms;
  auto counted = co_await vbox_.count_running(std::move(vms));
  // Tested after the already-running case, so a running machine's window opens even at the limit.
  // Were kRunLimit 3, a count of 2 would pass and 3 would be refused.
  if (counted >= kRunLimit) co_return std::unexpected(run_limit_error());
  PEXIL_CO_AWAIT(const bool known, vbox_.registered(p.vm.machine));
  if (!known) co_return fail_coded("VM_MISSING", "这台虚拟机在 VirtualBox 里已不存在，可以删除后重新创建");
  PEXIL_CO_AWAIT(std::ignore, boot_vm(&ctx.app, ctx.state, std::move(p.session), std::move(id), ctx.stop));
  ctx.progress.report("done", 100.0, "已就绪");
  co_return Status{};
}

rt::Task<Status> Machines::reconnect_body(cmd::Ctx ctx, std::string id) {
  PEXIL_CO_AWAIT(auto p, prepare(*this, id));
  log::info("vpn", fmt::format("重新连接「{}」", p.vm.name));
  // id is moved only at this last use, since prepare borrowed it by reference.
  PEXIL_CO_AWAIT(std::ignore, boot_vm(&ctx.app, ctx.state, std::move(p.session), std::move(id), ctx.stop));
  ctx.progress.report("done", 100.0, "VPN 已重新连接");
  co_return Status{};
}

Error run_limit_error() { return Error::coded("RUN_LIMIT", fmt::format("最多同时运行 {} 台", kRunLimit)); }

rt::Task<Status> Machines::start_vm(cmd::Ctx ctx, std::string id) {
  ctx.begin_cancellable();
  auto r = co_await start_body(ctx, std::move(id));
  if (!r) log::error("start", r.error().chain());
  co_return r;
}

rt::Task<Status> Machines::reconnect_vm(cmd::Ctx ctx, std::string id) {
  ctx.begin_cancellable();
  auto r = co_await reconnect_body(ctx, std::move(id));
  if (!r) log::error("vpn", r.error().chain());
  co_return r;
}



}  // namespace pexil::vm
