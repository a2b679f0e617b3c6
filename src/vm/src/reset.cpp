// reset_vm: back to the factory snapshot, the own share folder and a new empty data disk.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "lifecycle_internal.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/app/store.hpp"
#include "pexil/vm/lifecycle.hpp"
#include "pexil/vm/share.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

// Points "pexil-share" at the machine's own folder again after a restore.
rt::Task<Status> reapply_custom_share(const virtualbox::Hypervisor& vbox, std::string machine, std::string share_dir) {
  PEXIL_CO_AWAIT(const auto folders, vbox.shared_folders(machine));
  const std::string name(kShareName);
  const auto current = std::ranges::find(folders, name, &virtualbox::SharedFolder::name);
  // An entry that already has the right path is left alone, so a repeated call changes nothing.
  // The paths are compared as plain strings.
  if (current != folders.end() && current->host_path == share_dir) co_return Status{};
  if (current != folders.end()) {
    // The old entry goes first because the same name is added again below.
    PEXIL_CO_AWAIT(std::ignore, vbox.remove_shared_folder(machine, name));
  }
  // Creating the folder is blocking file work. The lambda owns its own copy of the path, as
  // share_dir itself is moved into the last call.
  auto mk = [dir = std::filesystem::path(share_dir)] { return fs::create_dirs(dir); };
  PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(mk)));
  std::string mount(kShareMountPoint);
  co_return co_await vbox.add_shared_folder(std::move(machine), name, std::move(share_dir), std::move(mount));
}


namespace {

rt::Task<Status> reset_body(app::State st, const virtualbox::Hypervisor& vbox, net::Net& routes, std::string id) {
  if (!vbox.installed()) co_return fail(std::string(kNoVirtualBox));
  const auto* found = app::find_vm(st.vms, id);
  if (!found) co_return fail(std::string(app::kNoVm));
  const app::VmEntry vm = *found;
  log::warn("vm", fmt::format("「{}」恢复出厂", vm.name));
  // VirtualBox does not restore a snapshot on a running machine, so the shutdown has to succeed
  // first.
  PEXIL_CO_AWAIT(std::ignore, vbox.shutdown(vm.machine));
  co_await stop_vm_network(routes, id);
  std::string snapshot = "factory";
  PEXIL_CO_AWAIT(std::ignore, vbox.restore_snapshot(vm.machine, std::move(snapshot)));
  // The restored system makes itself a new SSH host key: the bridge pins it afresh.
  hostx::forget_vm_host_key(id);
  if (!vm.share_dir.empty()) {
    auto shared = co_await reapply_custom_share(vbox, vm.machine, vm.share_dir);
    // Only logged: the system is already restored at this point, and the data disk still has to be
    // renewed.
    if (!shared) log::warn("vm", "恢复出厂后改回共享文件夹位置失败：" + shared.error().chain());
  }
  if (!vm.data_disk.empty()) {
    const std::filesystem::path disk(vm.data_disk);
    // The disk must be detached before it can be deleted, since VirtualBox keeps a medium that a
    // machine still uses. The new disk gets the same path, so the stored data_disk entry stays
    // right. Everything on the old disk is lost.
    PEXIL_CO_AWAIT(std::ignore, vbox.detach_disk(vm.machine));
    PEXIL_CO_AWAIT(std::ignore, vbox.delete_disk(disk));
    PEXIL_CO_AWAIT(std::ignore, vbox.create_disk(disk, kDataDiskMb));
    PEXIL_CO_AWAIT(std::ignore, vbox.attach_disk(vm.machine, disk));
  }
  co_return Status{};
}

}  // namespace

rt::Task<Status> Machines::reset_vm(std::string id) {
  // reset_body works on this copy of the state and writes nothing back to the store: the name,
  // share folder and disk path of the entry hold after a reset as before.
  app::State st = store_.state();
  auto r = co_await reset_body(std::move(st), vbox_, net_, std::move(id));
  if (!r) co_return std::unexpected(logged_failure("恢复出厂失败：", std::move(r).error()));
  co_return Status{};
}

}  // namespace pexil::vm
