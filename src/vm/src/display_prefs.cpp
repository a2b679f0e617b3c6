// The machine display preferences: display_prefs, set_display_prefs, reset_display_prefs.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "lifecycle_internal.hpp"
#include "pexil/app/store.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/json.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/display.hpp"
#include "pexil/vm/lifecycle.hpp"

namespace pexil::vm {

namespace {

// The check and the "zooms" list in the reply use this one table, so a size added here is both
// accepted and offered. commands::push_host_screen keeps its own copy and treats a size missing
// from it as 100%.
constexpr std::array<std::uint16_t, 6> kZooms{75, 100, 125, 150, 175, 200};

bool allowed(std::uint16_t z) { return std::find(kZooms.begin(), kZooms.end(), z) != kZooms.end(); }
// A stored 0, which is what a reset leaves, and a size no longer in the table are both shown as
// 100; the state itself keeps the stored number.
std::uint16_t shown(std::uint16_t z) { return allowed(z) ? z : 100; }

json::Value reply(const app::Prefs& p) {
  json::Value v = json::Value::object();
  v["vm_zoom"] = shown(p.vm_zoom);
  v["fusion_zoom"] = shown(p.fusion_zoom);
  json::Value zooms = json::Value::array();
  for (auto z : kZooms) zooms.push_back(z);
  v["zooms"] = std::move(zooms);
  return v;
}

}  // namespace

// The new scale reaches a running machine now; one that is off takes it at its next start.
rt::Task<void> Machines::tell_running_machine(std::string id) {
  if (!vbox_.installed()) co_return;
  const app::State st = store_.state();
  const auto* vm = app::find_vm(st.vms, id);
  if (!vm) co_return;
  // Name and preferences come from one snapshot of the state. Both callers save before they call
  // this, so the snapshot already holds the new sizes.
  const std::string machine = vm->machine;
  const app::Prefs prefs = vm->display;
  auto running = co_await vbox_.running();
  // A failed query counts as "not running" and is not reported: the preferences are saved by now,
  // so the command itself has succeeded.
  if (!running || std::find(running->begin(), running->end(), machine) == running->end()) co_return;
  co_await display_.push_host_screen(machine, prefs);
}

// Changes the machine's Prefs in the state; the machine's name and the new Prefs. The
// machine missing is its own message; a failed write gets the command's prefix.
rt::Task<Result<std::pair<std::string, app::Prefs>>> Machines::change_prefs(std::string id, std::string failed,
                                                                       std::function<void(app::Prefs&)> fn) {
  // The change is handed to the store as a std::function, so its results travel through shared
  // pointers: the lambda and this coroutine both keep them alive, however often the function is
  // copied. The flag tells a missing machine from a failed write, since both come back as a
  // failure of update.
  auto out = std::make_shared<std::pair<std::string, app::Prefs>>();
  auto missing = std::make_shared<bool>(false);
  std::function<Status(app::State&)> change = [id, fn, out, missing](app::State& s) -> Status {
    auto* vm = app::find_vm(s.vms, id);
    if (!vm) {
      *missing = true;
      return fail(std::string(app::kNoVm));
    }
    // The edit runs first, so the pair taken next holds the preferences as changed.
    fn(vm->display);
    *out = {vm->name, vm->display};
    return {};
  };
  auto saved = co_await store_.update(std::move(change));
  if (!saved && *missing) co_return std::unexpected(std::move(saved).error());
  if (!saved) co_return fail(failed + saved.error().chain());
  co_return *out;
}

// An id that is not in the state gives the reply for default preferences, not an error.
json::Value Machines::display_prefs(std::string id) {
  const app::State st = store_.state();
  const auto* vm = app::find_vm(st.vms, id);
  return reply(vm ? vm->display : app::Prefs{});
}

// Both sizes are checked before the state is touched, so one bad size changes neither. The push to
// a running machine comes after the save and returns nothing, so a machine that is off does not
// turn a saved change into a failure.
rt::Task<Result<json::Value>> Machines::set_display_prefs(std::string id, std::uint16_t vm_zoom,
                                                          std::uint16_t fusion_zoom) {
  for (auto z : {vm_zoom, fusion_zoom})
    if (!allowed(z)) co_return fail(fmt::format("不支持的大小：{}%", z));
  std::function<void(app::Prefs&)> set = [vm_zoom, fusion_zoom](app::Prefs& p) {
    p.vm_zoom = vm_zoom;
    p.fusion_zoom = fusion_zoom;
  };
  PEXIL_CO_AWAIT(auto changed, change_prefs(id, "保存显示设置失败：", std::move(set)));
  log::info("display", fmt::format("「{}」显示设置：虚拟机 {}%，融合模式 {}%", changed.first, vm_zoom, fusion_zoom));
  co_await tell_running_machine(id);
  co_return reply(changed.second);
}

// Stores 0 rather than 100, which keeps "never chosen" apart from a chosen 100%; the reply shows
// 100 for both. reset_window stays set in the saved state, and set_display_prefs leaves it alone.
rt::Task<Result<json::Value>> Machines::reset_display_prefs(std::string id) {
  std::function<void(app::Prefs&)> reset = [](app::Prefs& p) {
    p.vm_zoom = 0;
    p.fusion_zoom = 0;
    p.reset_window = true;
  };
  PEXIL_CO_AWAIT(auto changed, change_prefs(id, "恢复默认失败：", std::move(reset)));
  log::info("display", fmt::format("「{}」显示设置恢复默认（下次开机前清掉 VirtualBox 记下的窗口和画面设置）",
                                      changed.first));
  co_await tell_running_machine(id);
  co_return reply(changed.second);
}

}  // namespace pexil::vm
