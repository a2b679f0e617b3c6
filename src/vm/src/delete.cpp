// delete_vm: the machine leaves VirtualBox, the host, the service and the client state.
#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "lifecycle_internal.hpp"
#include "pexil/account/account.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/lifecycle.hpp"

namespace pexil::vm {

namespace stdfs = std::filesystem;

namespace {

// Shut down, unregister with files (the forced clean-up when VirtualBox refuses), the
// leftover folder and the data disk.
rt::Task<Status> remove_from_virtualbox(const virtualbox::Hypervisor& vbox, app::VmEntry vm) {
  // Not being able to ask, or to shut the machine down, ends the deletion before a file is
  // touched.
  PEXIL_CO_AWAIT(bool registered, vbox.registered(vm.machine));
  if (registered) {
    PEXIL_CO_AWAIT(std::ignore, vbox.shutdown(vm.machine));
    // Unregistering with --delete takes every attached disk along: a disk or disc image
    // of the user's, attached by hand, is taken off the machine first and so survives.
    // When it cannot be taken off, the forced clean-up (which leaves it) does the work.
    auto detached = co_await vbox.detach_foreign_media(vm.machine, vm.data_disk);
    Status gone = Status{};
    if (detached) {
      for (const auto& m : *detached) log::info("vm", "已从虚拟机上卸下（保留文件）：" + m);
      auto un = co_await vbox.unregister(vm.machine);
      gone = std::move(un);
    } else {
      // A failed detach takes the same road as a refused unregister: the normal removal is
      // skipped, as it would delete the user's disk.
      gone = std::unexpected(std::move(detached).error());
    }
    if (!gone) {
      log::warn("vm", "正常删除失败，改用强制清理：" + gone.error().chain());
      // Asked again because an unregister that reports failure may still have removed the machine;
      // the forced clean-up is only for one that is still listed.
      auto again = co_await vbox.registered(vm.machine);
      if (again && *again) {
        PEXIL_CO_AWAIT(std::ignore, vbox.force_delete(vm.machine, vm.data_disk));
      }
    }
  }
  // Runs for an unregistered machine too, so what an earlier, half-finished deletion left behind
  // goes as well.
  co_await vbox.remove_machine_folder(vm.machine);
  if (!vm.data_disk.empty()) {
    auto present = [file = stdfs::path(vm.data_disk)] {
      std::error_code ec;
      // Looks at the entry itself without following a link, so a link whose target is gone still
      // counts as present.
      const auto st = stdfs::symlink_status(file, ec);
      return !ec && stdfs::exists(st);
    };
    if (co_await rt::blocking(std::move(present))) {
      auto removed = co_await vbox.delete_disk(stdfs::path(vm.data_disk));
      (void)removed;
    }
  }
  co_return Status{};
}

// The order decides what a failure costs. While VirtualBox still holds the machine, an error ends
// the command with the entry in the state, so the user can try again. Trouble with the service
// afterwards only adds a warning, and the entry goes last.
rt::Task<Result<std::string>> delete_body(Machines& machines, std::string id) {
  const app::State st = machines.store().state();
  const auto* found = app::find_vm(st.vms, id);
  if (!found) co_return fail(std::string(app::kNoVm));
  const app::VmEntry vm = *found;
  const std::string email = st.email;

  if (machines.hypervisor().installed()) {
    PEXIL_CO_AWAIT(std::ignore, remove_from_virtualbox(machines.hypervisor(), vm));
  }
  co_await stop_vm_network(machines.net(), id);

  std::vector<std::string> warnings;
  // Without a device id there is no authorisation to remove, so being signed out brings no warning
  // either.
  if (!vm.device_id.empty()) {
    auto session = co_await machines.api().current_session();
    if (!session) {
      warnings.emplace_back("UNBIND_SIGNED_OUT|未登录，无法移除服务器上的网络授权，请联系管理员手动移除");
    } else {
      auto removed = co_await account::delete_device(*session, vm.device_id);
      if (!removed)
        warnings.push_back(
            fmt::format("UNBIND_FAILED|网络授权移除失败（{}），请联系管理员手动移除", removed.error().message()));
    }
  }

  auto forget = [email, id] {
    api::delete_credential(fmt::format("credential:{}:{}", email, id));
    api::delete_credential(fmt::format("relay:{}:{}", email, id));
    hostx::forget_vm_host_key(id);
  };
  co_await rt::blocking(std::move(forget));

  std::function<Status(app::State&)> write = [id](app::State& s) -> Status {
    std::erase_if(s.vms, [&id](const app::VmEntry& v) { return v.id == id; });
    // The selection moves only when it pointed at the deleted machine: with a, b and c listed,
    // deleting the selected b selects a. An empty list selects nothing.
    if (s.selected == id) s.selected = s.vms.empty() ? std::string() : s.vms.front().id;
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, machines.store().update(std::move(write)));

  log::warn("vm", fmt::format("已删除「{}」（订阅不受影响）", vm.name));
  if (warnings.empty()) co_return std::string("DELETED|已删除");
  std::string notice = "DELETED|已删除。注意：";
  // Each warning keeps its own "CODE|" prefix inside the notice; "；" goes between two warnings,
  // not before the first.
  for (std::size_t i = 0; i < warnings.size(); ++i) notice += (i ? "；" : "") + warnings[i];
  co_return notice;
}

}  // namespace

rt::Task<Result<std::string>> Machines::delete_vm(std::string id) {
  auto r = co_await delete_body(*this, std::move(id));
  if (!r) co_return std::unexpected(logged_failure("删除虚拟机失败：", std::move(r).error()));
  co_return r;
}

}  // namespace pexil::vm
