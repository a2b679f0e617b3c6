// upgrade_vm: a fresh clone of the current template takes over the machine's data disk.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "lifecycle_internal.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/images/images.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/vm/lifecycle.hpp"
#include "pexil/vm/share.hpp"

namespace pexil::vm {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kMigrationWait = 180s;
constexpr auto kMigrationPoll = 2s;

struct Upgrade {
  Machines& machines;
  cmd::Ctx& ctx;
  const virtualbox::Hypervisor& vbox;
  app::VmEntry vm;  // as read at the start; the state itself changes only through the store's update
};

bool holds(const Result<std::optional<std::string>>& slot, const std::string& disk) {
  return slot && *slot && virtualbox::same_path(**slot, disk);
}

// The machine moves the user's files onto a new data disk in one headless run.
rt::Task<Result<std::string>> migrate(Upgrade& u) {
  const auto disk = app::data_disk_path(u.vm.id);
  u.ctx.progress.report("migrate", std::nullopt, "正在把虚拟机里的文件迁到数据盘（会在后台开一次机，约 1 分钟）…");
  PEXIL_CO_AWAIT(std::ignore, u.vbox.create_disk(disk, kDataDiskMb));

  auto run = [&]() -> rt::Task<Status> {
    PEXIL_CO_AWAIT(std::ignore, u.vbox.attach_disk(u.vm.machine, disk));
    PEXIL_CO_AWAIT(std::ignore, u.vbox.start(u.vm.machine, false));
    std::optional<std::string> answer;
    const auto deadline = clock().now() + kMigrationWait;
    for (;;) {
      if (u.ctx.cancel.load()) break;
      std::string key = "/pexil/status/data_disk";
      auto v = co_await u.vbox.guest_property(u.vm.machine, std::move(key));
      if (v && (*v == "mounted" || *v == "none")) {
        answer = *v;
        break;
      }
      if (clock().now() >= deadline) break;
      co_await sleep_for(kMigrationPoll);
    }
    PEXIL_CO_AWAIT(std::ignore, u.vbox.shutdown(u.vm.machine));
    if (!answer) co_return fail_coded("MIGRATE_TIMEOUT", "等待虚拟机迁移文件超时");
    if (*answer == "none") co_return fail_coded("NO_DATA_DISK", "虚拟机没有用上数据盘（系统版本太旧，不支持数据盘）");
    co_return Status{};
  };
  auto moved = co_await run();
  if (!moved) {
    auto down = co_await u.vbox.shutdown(u.vm.machine);
    (void)down;
    auto detached = co_await u.vbox.detach_disk(u.vm.machine);
    (void)detached;
    // delete_medium keeps a disk that VirtualBox still has attached.
    auto removed = co_await u.vbox.delete_disk(disk);
    (void)removed;
    co_return std::unexpected(Error("MIGRATE_FAILED|迁移文件失败，虚拟机没有任何改动", std::move(moved).error()));
  }
  const std::string id = u.vm.id, path = disk.string();
  std::function<Status(app::State&)> record = [id, path](app::State& s) -> Status {
    if (auto* vm = app::find_vm(s.vms, id)) vm->data_disk = path;
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, u.machines.store().update(std::move(record)));
  co_return path;
}

// The new clone takes the data disk, the share and its factory snapshot, and the record is
// switched to it; only then is anything unregistered.
rt::Task<Status> swap(Upgrade& u, const std::string& clone, const std::string& disk, const std::string& version) {
  PEXIL_CO_AWAIT(std::ignore, u.vbox.detach_disk(u.vm.machine));
  PEXIL_CO_AWAIT(std::ignore, u.vbox.attach_disk(clone, disk));
  if (!u.vm.share_dir.empty()) {
    auto mk = [dir = stdfs::path(u.vm.share_dir)] { return fs::create_dirs(dir); };
    PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(mk)));
    std::string name(kShareName), mount(kShareMountPoint);
    PEXIL_CO_AWAIT(std::ignore, u.vbox.add_shared_folder(clone, std::move(name), u.vm.share_dir, std::move(mount)));
  }
  std::string snapshot = "factory";
  PEXIL_CO_AWAIT(std::ignore, u.vbox.take_snapshot(clone, std::move(snapshot)));
  const std::string id = u.vm.id;
  std::function<Status(app::State&)> record = [id, clone, version, disk](app::State& s) -> Status {
    if (auto* vm = app::find_vm(s.vms, id)) {
      vm->machine = clone;
      vm->image_version = version;
      vm->data_disk = disk;
      vm->fwd_ready = false;
    }
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, u.machines.store().update(std::move(record)));
  co_return Status{};
}

// The old machine gets its data disk back. The clone goes only once its data slot is
// empty and the disk is on the old machine: unregistering it with its files would
// otherwise take the disk along.
rt::Task<void> roll_back(Upgrade& u, const std::string& clone, const std::string& disk) {
  auto off = co_await u.vbox.detach_disk(clone);
  (void)off;
  auto old_slot = co_await u.vbox.data_disk(u.vm.machine);
  if (!old_slot || !*old_slot) {
    auto back = co_await u.vbox.attach_disk(u.vm.machine, disk);
    if (!back) log::warn("upgrade", "数据盘没能挂回旧虚拟机：" + back.error().chain());
    old_slot = co_await u.vbox.data_disk(u.vm.machine);
  }
  auto new_slot = co_await u.vbox.data_disk(clone);
  if (holds(old_slot, disk) && new_slot && !*new_slot) {
    auto gone = co_await u.vbox.unregister(clone);
    if (!gone) log::warn("upgrade", fmt::format("新虚拟机 {} 没删掉：{}", clone, gone.error().chain()));
  } else {
    log::warn("upgrade", fmt::format("数据盘不在旧虚拟机上，保留新虚拟机 {}（数据盘 {}）", clone, disk));
  }
}

// The old machine goes once its data slot is empty. A slot that cannot be read leaves it
// registered (a warning: the new system is in place); a disk still in it fails the command,
// the old machine kept, for it would go with the machine's files.
rt::Task<Status> remove_old_machine(Upgrade& u, const std::string& disk) {
  auto old_slot = co_await u.vbox.data_disk(u.vm.machine);
  if (old_slot && *old_slot)
    co_return fail("UPGRADE_OLD_KEPT|旧虚拟机上还挂着数据盘，没有删除旧虚拟机（" + u.vm.machine + "），请联系客服处理");
  Status gone = Status{};
  if (!old_slot) {
    gone = std::unexpected(std::move(old_slot).error());
  } else {
    // A user's own disk or disc image on the old machine is taken off, not deleted with it.
    auto kept = co_await u.vbox.detach_foreign_media(u.vm.machine, disk);
    if (kept) {
      auto un = co_await u.vbox.unregister(u.vm.machine);
      gone = std::move(un);
    } else {
      gone = std::unexpected(std::move(kept).error());
    }
  }
  if (!gone)
    log::warn("upgrade", fmt::format("旧虚拟机 {} 没删掉（不影响使用，可以在 VirtualBox 里手动删）：{}", u.vm.machine,
                                        gone.error().chain()));
  co_return Status{};
}

rt::Task<Result<std::string>> upgrade_body(Machines& machines, cmd::Ctx& ctx, const std::string& id) {
  PEXIL_CO_AWAIT(auto session, machines.api().current_session());
  if (!machines.hypervisor().installed()) co_return fail(std::string(kNoVirtualBox));
  auto st = machines.store().state();
  const auto* found = app::find_vm(st.vms, id);
  if (!found) co_return fail(std::string(app::kNoVm));
  Upgrade u{machines, ctx, machines.hypervisor(), *found};

  PEXIL_CO_AWAIT(bool registered, u.vbox.registered(u.vm.machine));
  if (!registered) co_return fail_coded("VM_MISSING", "这台虚拟机在 VirtualBox 里已不存在，可以删除后重新创建");
  PEXIL_CO_AWAIT(auto vmstate, u.vbox.state(u.vm.machine));
  // A paused or stuck machine still holds its disks.
  if (virtualbox::machine_up(vmstate)) co_return fail_coded("NEED_POWEROFF", "请先关闭这台虚拟机，再更新系统");

  ctx.progress.report("precheck", std::nullopt, "正在检查新版本…");
  PEXIL_CO_AWAIT(auto sys, virtualbox::precheck::system_info());
  images::PrepareFlags flags;
  flags.cancel = &ctx.cancel;
  PEXIL_CO_AWAIT(std::ignore, machines.images().prepare_vm_image(ctx.progress, session, sys, st, std::move(flags)));
  const std::string version = st.image_version;
  const std::string old_version = u.vm.image_version.empty() ? std::string("未知") : u.vm.image_version;
  if (!u.vm.image_version.empty() && u.vm.image_version == version)
    co_return fail_coded("UP_TO_DATE", "已经是最新的系统版本（" + version + "）");
  log::info("upgrade", fmt::format("「{}」系统更新：{} → {}", u.vm.name, old_version, version));

  std::string disk = u.vm.data_disk;
  if (disk.empty()) {
    PEXIL_CO_AWAIT(disk, migrate(u));
  }

  ctx.progress.report("import", std::nullopt, "正在换上新的系统…");
  const std::string clone = "PEXIL-" + u.vm.id + "-" + unix_secs_text();
  std::string source(images::kTemplateName);
  PEXIL_CO_AWAIT(std::ignore, u.vbox.clone(std::move(source), clone));

  auto swapped = co_await swap(u, clone, disk, version);
  if (!swapped) {
    co_await roll_back(u, clone, disk);
    co_return std::unexpected(Error("UPGRADE_RESTORED|更新系统失败，已还原，虚拟机没有任何改动", std::move(swapped).error()));
  }

  // The record points at the new clone now: whatever becomes of the old machine below,
  // the switch's clean-up runs.
  auto removed = co_await remove_old_machine(u, disk);
  co_await stop_vm_network(machines.net(), id);
  // A new system disk comes with a new SSH host key: the bridge pins it afresh.
  auto forget = [id] { hostx::forget_vm_host_key(id); };
  co_await rt::blocking(std::move(forget));
  if (!removed) co_return std::unexpected(std::move(removed).error());
  ctx.progress.report("done", 100.0, "系统已更新");
  co_return version;
}

}  // namespace

rt::Task<Result<std::string>> Machines::upgrade_vm(cmd::Ctx ctx, std::string id) {
  auto r = co_await upgrade_body(*this, ctx, id);
  if (!r) {
    log::error("upgrade", r.error().chain());
    co_return r;
  }
  log::info("upgrade", "系统已更新到 " + *r);
  co_return r;
}

}  // namespace pexil::vm
