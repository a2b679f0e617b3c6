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
#include "pexil/virtualbox/disks.hpp"
#include "pexil/virtualbox/lifecycle.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"
#include "pexil/app/store.hpp"
#include "pexil/vm/lifecycle.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

// Points "pexil-share" at the machine's own folder again after a restore.
rt::Task<Status> reapply_custom_share(std::filesystem::path tool, std::string machine, std::string share_dir) {
  std::vector<std::string> args{"showvminfo", machine, "--machinereadable"};
  PEXIL_CO_AWAIT(auto out, virtualbox::run_vboxmanage(tool, std::move(args)));
  const std::string name(virtualbox::kShareName);
  auto current = virtualbox::shared_folder_host_path(out, name);
  if (current && *current == share_dir) co_return Status{};
  const auto names = virtualbox::share_mapping_names(out);
  if (std::find(names.begin(), names.end(), name) != names.end()) {
    PEXIL_CO_AWAIT(std::ignore, virtualbox::remove_shared_folder(tool, machine, name));
  }
  auto mk = [dir = std::filesystem::path(share_dir)] { return fs::create_dirs(dir); };
  PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(mk)));
  co_return co_await virtualbox::attach_share(std::move(tool), std::move(machine), std::move(share_dir));
}


namespace {

rt::Task<Status> reset_body(app::State st, net::Net& routes, std::string id) {
  auto tool = virtualbox::vboxmanage_path();
  if (!tool) co_return fail(std::string(kNoVirtualBox));
  const auto* found = app::find_vm(st.vms, id);
  if (!found) co_return fail(std::string(app::kNoVm));
  const app::VmEntry vm = *found;
  log::warn("vm", fmt::format("「{}」恢复出厂", vm.name));
  PEXIL_CO_AWAIT(std::ignore, virtualbox::shutdown_vm(*tool, vm.machine));
  co_await stop_vm_network(routes, id);
  std::string snapshot = "factory";
  PEXIL_CO_AWAIT(std::ignore, virtualbox::restore_snapshot(*tool, vm.machine, std::move(snapshot)));
  // The restored system makes itself a new SSH host key: the bridge pins it afresh.
  hostx::forget_vm_host_key(id);
  if (!vm.share_dir.empty()) {
    auto shared = co_await reapply_custom_share(*tool, vm.machine, vm.share_dir);
    if (!shared) log::warn("vm", "恢复出厂后改回共享文件夹位置失败：" + shared.error().chain());
  }
  if (!vm.data_disk.empty()) {
    const std::filesystem::path disk(vm.data_disk);
    PEXIL_CO_AWAIT(std::ignore, virtualbox::detach_disk(*tool, vm.machine));
    PEXIL_CO_AWAIT(std::ignore, virtualbox::delete_medium(*tool, disk));
    PEXIL_CO_AWAIT(std::ignore, virtualbox::create_data_disk(*tool, disk, virtualbox::kDataDiskMb));
    PEXIL_CO_AWAIT(std::ignore, virtualbox::attach_disk(*tool, vm.machine, disk));
  }
  co_return Status{};
}

}  // namespace

rt::Task<Status> Machines::reset_vm(app::AppState&, std::string id) {
  app::State st = store_.state();
  auto r = co_await reset_body(std::move(st), net_, std::move(id));
  if (!r) co_return std::unexpected(logged_failure("恢复出厂失败：", std::move(r).error()));
  co_return Status{};
}

}  // namespace pexil::vm
