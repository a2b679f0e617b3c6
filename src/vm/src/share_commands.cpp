// The shared-folder commands: check, change (with the move of the old items), pick, open.
#include <fmt/format.h>

#include <exception>

#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/share.hpp"
#include "pexil/vm/share_rules.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/app/store.hpp"

namespace pexil::vm {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

Result<json::Value> Machines::share_check(std::string id, std::string path) {
  // Applies the same target and folder rules as change_share_dir, but leaves the machine's shared
  // folder and its stored entry as they are. The file work runs directly in this call, not on the
  // blocking pool.
  return check_share(store_.state(), id, path);
}

rt::Task<Result<json::Value>> Machines::change_share_dir(cmd::Ctx& ctx, std::string id, std::string path,
                                                         bool move_old_files) {
  // The order of the steps matters: the rules are checked, then VirtualBox is changed, then the
  // store, and only then are files moved. A refused folder therefore leaves the machine's setting
  // alone, and the old items stay put until the new location is stored.
  if (!vbox_.installed()) co_return fail("未检测到 VirtualBox");
  const app::State state = store_.state();
  const auto* found = app::find_vm(state.vms, id);
  if (!found) co_return fail(std::string(app::kNoVm));
  const app::VmEntry vm = *found;
  {
    auto vm_state = co_await vbox_.state(vm.machine);
    // Only these two states count as off, so a saved or paused machine is refused, as is a failed
    // state query.
    if (!vm_state || (*vm_state != "poweroff" && *vm_state != "aborted")) co_return fail_coded("NEED_POWEROFF", "请先关机，再修改共享文件夹");
  }
  // Runs on the blocking pool, so it owns copies of what it reads. The settled path it returns,
  // with links resolved, is what gets registered and stored.
  auto rules = [vms = state.vms, vm, path]() -> Result<stdfs::path> {
    auto target = PEXIL_TRY(resolve_target(vms, vm, path));
    PEXIL_TRY(validate_dir(vms, vm, target));
    return settled(target);
  };
  PEXIL_CO_AWAIT(const auto target, rt::blocking(std::move(rules)));
  const std::string old = vm.share_dir;
  std::string share_name(kShareName), mount(kShareMountPoint);
  bool removed = false;
  {
    PEXIL_CO_AWAIT(const auto folders, vbox_.shared_folders(vm.machine));
    if (std::ranges::find(folders, share_name, &virtualbox::SharedFolder::name) != folders.end()) {
      PEXIL_CO_AWAIT(std::ignore, vbox_.remove_shared_folder(vm.machine, share_name));
      // Remembered so that the old folder is put back only if this call took it away.
      removed = true;
    }
  }
  {
    auto host = target.string();
    auto added = co_await vbox_.add_shared_folder(vm.machine, share_name, std::move(host), mount);
    if (!added) {
      // Puts the old folder back under the same name. The caller is given the error of the failed
      // add, not that of this step.
      if (removed && !old.empty()) {
        auto back = co_await vbox_.add_shared_folder(vm.machine, share_name, old, mount);
        (void)back;
      }
      co_return fail(added.error().context("SHARE_KEPT|修改共享文件夹失败，还是原来的位置"));
    }
  }
  // Only this machine's folder is written, into the state as it is now.
  std::function<Status(app::State&)> record = [id, folder = target.string()](app::State& s) -> Status {
    // Looked up again because the machine may have been removed from the state while this
    // coroutine waited.
    auto* v = app::find_vm(s.vms, id);
    if (!v) return fail(std::string(app::kNoVm));
    v->share_dir = folder;
    return {};
  };
  auto saved = co_await store_.update(std::move(record));
  if (!saved) co_return fail(saved.error());
  log::info("vm", fmt::format("「{}」共享文件夹改为：{}（原来是 {}）", vm.name, target.string(), old));
  MoveResult result;
  // A machine without an earlier folder has nothing to move.
  if (move_old_files && !old.empty()) {
    auto progress = ctx.progress;
    auto job = [old_dir = stdfs::path(old), target, progress]() -> Result<MoveResult> {
      // One event per whole percent, not per item: a folder of many small files would
      // otherwise flood the page.
      std::uint64_t last_pct = 101;
      // Turns an exception from the file work or the progress callback into an error result, so
      // the caller handles both kinds of failure alike.
      try {
        return move_files(old_dir, target, [&](std::uint64_t done, std::uint64_t total, const std::string& name) {
          // Whole percent by integer division: of 300 items, 1 and 2 both give 0 and send one
          // event, and 3 gives 1. An empty total counts as 100. last_pct starts at 101, a value no
          // percentage here reaches, so the first call is sent.
          const std::uint64_t pct = total ? done * 100 / total : 100;
          if (pct == last_pct) return;
          last_pct = pct;
          json::Value p = json::Value::object();
          p["step"] = "share_move";
          p["pct"] = pct;
          p["done"] = done;
          p["total"] = total;
          p["msg"] = fmt::format("正在搬文件（{}/{}）：{}", done, total, name);
          progress.emit(p);
        });
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    };
    // The new location is already stored here, so a failed move does not undo the change of
    // folder.
    PEXIL_CO_AWAIT(auto moved, rt::blocking(std::move(job)));
    result = std::move(moved);
    log::info("vm", fmt::format("搬文件：{} 项搬过去，{} 项同名没搬，{} 项出错", result.moved,
                                   result.conflicts.size(), result.failed.size()));
  }
  // Without a move this is the initial MoveResult, so the page gets the same JSON shape either
  // way.
  co_return to_json(result);
}

rt::Task<Result<json::Value>> Machines::set_share_dir(cmd::Ctx ctx, std::string id, std::string path, bool moveFiles) {
  // The actual work; this wrapper logs a failure with its whole chain and returns that chain as
  // the error text.
  auto r = co_await change_share_dir(ctx, std::move(id), std::move(path), moveFiles);
  if (!r) {
    const auto text = r.error().chain();
    log::warn("vm", "修改共享文件夹失败：" + text);
    co_return fail(text);
  }
  co_return std::move(*r);
}

Result<std::optional<std::string>> Machines::pick_share_dir(std::string id, std::string title) {
  const auto state = store_.state();
  std::optional<std::string> start;
  if (const auto* vm = app::find_vm(state.vms, id); vm && !vm->share_dir.empty()) {
    // The dialog starts in the parent, so the current folder is visible as an entry there. If the
    // parent no longer exists, no starting place is given.
    auto parent = stdfs::path(vm->share_dir).parent_path();
    std::error_code ec;
    if (stdfs::is_directory(parent, ec)) start = parent.string();
  }
  auto picked = platform::pick_folder(title, start);
  if (!picked) return fail(picked.error());
  return std::move(*picked);
}

Status Machines::open_share_dir(std::string id) {
  const auto state = store_.state();
  const auto* vm = app::find_vm(state.vms, id);
  if (!vm) return fail(std::string(app::kNoVm));
  if (vm->share_dir.empty()) return fail_coded("SHARE_NONE", "这台虚拟机还没有共享文件夹，关机后重新启动一次就会自动加上");
  std::error_code ec;
  // Recreates a folder that was deleted in the meantime, so there is something to open; an
  // existing one is no error.
  stdfs::create_directories(vm->share_dir, ec);
  if (ec) return fail(ec.message());
  if (auto st = platform::open_folder(vm->share_dir); !st) return fail(st.error().chain());
  return {};
}


}  // namespace pexil::vm
