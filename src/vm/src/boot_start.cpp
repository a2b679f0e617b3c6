// The start phase of the boot sequence: on a fresh boot the machine's VirtualBox settings,
// its shared folder and SSH port forward, then the start; on both paths the side-bar pin of
// the share root, the wait for the machine's agent (with resets of a machine that hangs)
// and the display mode the guest supports.
#include "boot_start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "boot_run.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/text.hpp"
#include "pexil/desktop/sidebar.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/platform/screen.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/vm/display.hpp"
#include "pexil/vm/guest.hpp"
#include "pexil/vm/share.hpp"

namespace pexil::vm {

// Brings a machine from its recorded settings to an agent that answers. boot_start runs
// prepare_and_start only when `run.fresh_boot` is set; the preparing steps log their failures and
// go on, so of that part only the start itself can fail the boot, and after it the agent wait.
// Steps read the machine's entry afresh from the store, since update_vm changes the store and not
// `run.vm`. For the SSH forward, choose_ssh_port weighs the saved port, the other machines' ports
// and a probe; ssh_port_free tests a port by binding and listening on loopback, without reserving
// it.
bool ssh_port_free(std::uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 1) == 0;
}

// The machine's own entry is left out, or its saved port would count as taken by another. Port 0
// means none was assigned yet.
std::vector<std::uint16_t> other_ssh_ports(const std::vector<app::VmEntry>& vms, std::string_view id) {
  std::vector<std::uint16_t> out;
  for (const auto& v : vms)
    if (v.id != id && v.ssh_port != 0) out.push_back(v.ssh_port);
  return out;
}

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 2> kPositionKeys{"GUI/LastNormalWindowPosition", "GUI/LastScaleWindowPosition"};

// The two larger values are milliseconds: the guest compares its clock every 10 s, and a drift
// above 2 s is corrected by setting the clock instead of slowly adjusting it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTimeSync{{
    {"--timesync-interval", "10000"},
    {"--timesync-set-threshold", "2000"},
    {"--timesync-set-start", "1"},
    {"--timesync-set-on-restore", "1"},
}};

// The limit applies to each attempt. A fresh boot with 2 resets waits up to 3 × 180 = 540 s before
// it fails; a reconnect gets one attempt of 60 s.
constexpr std::chrono::seconds kFreshAgentLimit{180};
constexpr std::chrono::seconds kReconnectAgentLimit{60};
constexpr std::chrono::seconds kAgentPoll{2};
constexpr int kMaxResets = 2;

// A failed query counts as not off, so callers leave the machine's settings alone. Saved states
// are not off either.
bool off_state(const Result<std::string>& state) {
  return state && (*state == "aborted" || *state == "poweroff");
}

rt::Task<Result<std::string>> machine_state(const BootRun& run) {
  auto r = co_await run.vbox->state(run.vm.machine);
  co_return r;
}

// A state change written afresh; a failed write only costs the remembered setting.
rt::Task<void> update_vm(const BootRun& run, std::function<void(app::VmEntry&)> change) {
  std::function<Status(app::State&)> fn = [id = run.id, change = std::move(change)](app::State& s) -> Status {
    // An entry that is gone is no error: the change is skipped and the update still succeeds.
    if (auto* v = app::find_vm(s.vms, id)) change(*v);
    return {};
  };
  auto write = run.machines->store().update(std::move(fn));
  auto r = co_await std::move(write);
  (void)r;
}

// Returns a copy, because a pointer into the local snapshot would dangle once this coroutine ends.
rt::Task<std::optional<app::VmEntry>> current_entry(const BootRun& run) {
  const app::State s = run.machines->store().state();
  if (const auto* v = app::find_vm(s.vms, run.id)) co_return *v;
  co_return std::nullopt;
}

// ---- fresh boot, steps in order ----

rt::Task<void> reset_window(BootRun& run) {
  auto entry = co_await current_entry(run);
  if (!entry || !entry->display.reset_window) co_return;
  const auto& m = run.vm.machine;
  for (auto key : kWindowKeys) {
    std::string k(key);
    auto r = co_await run.vbox->clear_extra_data(m, std::move(k));
    (void)r;
  }
  // Dropped whatever the single clears returned, so one request leads to one reset and not to a
  // reset at every boot.
  std::function<void(app::VmEntry&)> done = [](app::VmEntry& v) { v.display.reset_window = false; };
  co_await update_vm(run, std::move(done));
  log::info("display", fmt::format("「{}」已清掉 VirtualBox 记下的窗口和画面设置（恢复默认）", run.vm.name));
}

// Sets up one of two modes. With `fit` the guest's resolution follows the window at 1:1; without
// it the window scales a guest picture of the host screen's size, or 1920x1080 when the screen
// could not be measured. Each mode also undoes what the other one wrote, since the values persist
// between boots.
rt::Task<void> display_settings(BootRun& run) {
  const auto& m = run.vm.machine;
  Display& display = run.machines->display();
  const auto screen = co_await display.measure_host_screen();
  const std::uint32_t width = screen.valid ? screen.width : 1920, height = screen.valid ? screen.height : 1080;
  const std::string size = fmt::format("{},{}", width, height);
  {
    auto machine = m;
    const app::Prefs prefs = zoom_prefs(run.machines->store().state(), run.id);
    co_await display.push_host_screen(std::move(machine), prefs);
  }
  const virtualbox::Hypervisor& vbox = *run.vbox;
  const bool fit = co_await display_fit(vbox, m);

  std::string display_key(key::kHostDisplay), scale_factor = "GUI/ScaleFactor";
  // The screen follows the window only when every write of that mode took.
  bool fit_set = fit;
  if (fit) {
    std::string fit_value = "fit";
    auto r = co_await vbox.set_guest_property(m, std::move(display_key), std::move(fit_value));
    if (!r) {
      log::warn("vm", fmt::format("设置显示（{}）失败：{}", key::kHostDisplay, r.error().chain()));
      fit_set = false;
    }
    std::string one = "1";
    auto s = co_await vbox.set_extra_data(m, std::move(scale_factor), std::move(one));
    if (!s) {
      log::warn("vm", fmt::format("设置显示（GUI/ScaleFactor）失败：{}", s.error().chain()));
      fit_set = false;
    }
    std::string scale_key = "GUI/Scale";
    auto scale = co_await vbox.extra_data(m, std::move(scale_key));
    // "true" here is left over from a boot in scaled mode, which also stored the host screen's
    // size as the guest size hint. That hint is removed so it does not carry over into fit mode.
    // The check must come before the loop below, which overwrites GUI/Scale with "false".
    if (scale && *scale == "true") {
      std::string hint = "GUI/LastGuestSizeHint";
      auto h = co_await vbox.clear_extra_data(m, std::move(hint));
      (void)h;
    }
  } else {
    auto r = co_await vbox.unset_guest_property(m, std::move(display_key));
    (void)r;
    auto s = co_await vbox.clear_extra_data(m, std::move(scale_factor));
    (void)s;
  }

  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  if (fit) pairs = {{"GUI/Scale", "false"}, {"GUI/AutoresizeGuest", "true"}};
  else pairs = {{"GUI/Scale", "true"}, {"GUI/AutoresizeGuest", "false"}, {"GUI/LastGuestSizeHint", size}};
  // Marks where the mode's own pairs end: 2 for fit, 3 for scaling. A failed write at a later
  // index, such as the menu bar, is logged but does not clear `fit_set`.
  const std::size_t mode_pairs = pairs.size();
  pairs.insert(pairs.end(), {{"GUI/MenuBar/Enabled", "true"},
                             {"GUI/StatusBar/Enabled", "true"},
                             {"GUI/RestrictedRuntimeViewMenuActions", "ToggleMenuBar,ToggleStatusBar"},
                             {"GUI/ShowMiniToolBar", "true"},
                             {"GUI/MiniToolBarAutoHide", "false"}});
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, value] = pairs[i];
    std::string k(key), v(value);
    auto r = co_await vbox.set_extra_data(m, std::move(k), std::move(v));
    if (!r) {
      log::warn("vm", fmt::format("设置显示（{}）失败（不影响使用）：{}", key, r.error().chain()));
      if (i < mode_pairs) fit_set = false;
    }
  }
  // Said once the window's settings that make it so are in place; not claimed otherwise.
  if (fit_set) log::info("vm", fmt::format("{}：虚拟机画面跟着窗口走（1:1，不缩放）", m));
  else if (fit) log::warn("vm", fmt::format("{}：虚拟机画面没能设成跟着窗口走", m));

  // The window's first position: only for keys VirtualBox has no value for yet.
  std::vector<std::string_view> unset;
  for (auto key : kPositionKeys) {
    std::string k(key);
    auto r = co_await vbox.extra_data(m, std::move(k));
    // A failed read is treated like a missing value, so the position is written in that case too.
    // A position VirtualBox already remembers is kept.
    if (!r || !*r) unset.push_back(key);
  }
  if (unset.empty()) co_return;
  auto desk = co_await rt::blocking([] { return platform::primary_screen(); });
  // Without a usable screen area no position can be computed, and the placement is left to
  // VirtualBox.
  if (!desk || desk->area_width < 1 || desk->area_height < 1) co_return;
  const auto value = window_position(desk->area_x, desk->area_y, desk->area_width, desk->area_height);
  for (auto key : unset) {
    std::string k(key);
    auto r = co_await vbox.set_extra_data(m, std::move(k), value);
    if (r)
      log::info("vm", fmt::format("{}：窗口 {}（{}，屏幕可用区域 {}x{}）", m, value, key, desk->area_width,
                                     desk->area_height));
  }
}

rt::Task<void> guest_settings(BootRun& run) {
  const auto& m = run.vm.machine;
  const virtualbox::Hypervisor& vbox = *run.vbox;
  {
    auto r = co_await vbox.modify(m, {.no_drag_and_drop = true});
    if (!r) log::warn("vm", "关闭拖放失败：" + r.error().chain());
  }
  {
    std::string key(key::kHostPlatform), platform = "windows";
    auto r = co_await vbox.set_guest_property(m, std::move(key), std::move(platform));
    if (!r) log::warn("vm", "告诉虚拟机主机平台失败（按键映射可能不生效）：" + r.error().chain());
  }
  for (const auto& [name, value] : kTimeSync) {
    std::string key = fmt::format("/VirtualBox/GuestAdd/VBoxService/{}", name), v(value);
    // The flag lets the guest read these properties but not change them.
    auto r = co_await vbox.set_guest_property(m, std::move(key), std::move(v), virtualbox::PropertyFlags::guest_read_only);
    if (!r) log::warn("vm", fmt::format("设置虚拟机时间同步（{}）失败：{}", name, r.error().chain()));
  }
}

rt::Task<void> resources(BootRun& run) {
  const auto entry = co_await current_entry(run);
  const std::uint32_t cpus = entry ? entry->res_cpus : 0, mem = entry ? entry->res_mem_mb : 0;
  // Values set in the record win over the automatic choice, and 0 means not set. With only the
  // memory set, it is applied and the CPU count is still chosen automatically below; with a CPU
  // count set, the method ends here.
  if (cpus != 0 || mem != 0) co_await run.machines->virtualbox().apply_resources(run.vm.machine, cpus, mem);
  if (cpus != 0) co_return;

  auto info = co_await virtualbox::precheck::system_info();
  if (!info) co_return;
  const auto current = co_await run.vbox->cpus(run.vm.machine);
  if (!current) co_return;
  const auto target = cpu_target(info->cores, info->hypervisor, *current);
  if (!target) co_return;
  // Asked right before the change, because the CPU count can only be modified while the machine is
  // off and the queries above took time.
  auto state = co_await machine_state(run);
  if (!off_state(state)) co_return;
  const auto& m = run.vm.machine;
  auto r = co_await run.vbox->modify(m, {.cpus = *target});
  if (!r) {
    log::warn("vm", fmt::format("{}：调整 CPU 数失败：{}", m, r.error().chain()));
    co_return;
  }
  log::info("vm", fmt::format("{}：CPU {} → {} 核（{}）", m, *current, *target,
                                 info->hypervisor ? "处理器的虚拟化被 KVM 占用时只用 1 核" : "已不在兼容模式"));
}

rt::Task<void> shared_folder(BootRun& run) {
  const auto entry = co_await current_entry(run);
  // A recorded folder means the share was set up at an earlier boot, so this runs until it
  // succeeds once.
  if (!entry || !entry->share_dir.empty()) co_return;
  auto state = co_await machine_state(run);
  if (!off_state(state)) co_return;
  auto machine = run.vm.machine;
  auto name = run.vm.name;
  std::vector<stdfs::path> taken;
  // This machine has no folder at this point, so the list holds only folders of other machines.
  for (const auto& v : run.machines->store().state().vms)
    if (!v.share_dir.empty()) taken.emplace_back(v.share_dir);
  auto r = co_await ensure_vm_share(*run.vbox, std::move(machine), std::move(name), std::move(taken));
  if (!r) {
    log::warn("vm", fmt::format("「{}」添加共享文件夹失败（不影响使用）：{}", run.vm.name, r.error().chain()));
    co_return;
  }
  std::function<void(app::VmEntry&)> keep = [folder = *r](app::VmEntry& v) { v.share_dir = folder; };
  co_await update_vm(run, std::move(keep));
}

rt::Task<void> ssh_forward(BootRun& run) {
  // Cleared first, so each early exit below leaves it false. It becomes true only after the
  // forward was added.
  run.ssh_ok = false;
  const app::State state = run.machines->store().state();
  const auto others = other_ssh_ports(state.vms, run.id);
  const auto* entry = app::find_vm(state.vms, run.id);
  const std::uint16_t saved = entry ? entry->ssh_port : 0;
  const Machines& machines = *run.machines;
  // The probe is the machines' own port_free, passed as a function so that choose_ssh_port itself
  // touches no socket.
  const auto port = choose_ssh_port(saved, others, [&machines](std::uint16_t p) { return machines.port_free(p); });
  if (!port) {
    log::warn("vm", "宿主 ssh 没有开启：本机 2222 起的端口都被占用");
    co_return;
  }
  const auto& m = run.vm.machine;
  {
    // Rule names must be unique on the adapter, so a rule from an earlier boot would make the add
    // fail, and it may carry an old port. The result is ignored because on a first boot there is
    // nothing to remove.
    std::string name = "ssh";
    auto r = co_await run.vbox->remove_port_forward(m, std::move(name));
    (void)r;
  }
  virtualbox::PortForward ssh{"ssh", "127.0.0.1", *port, 22};
  auto r = co_await run.vbox->add_port_forward(m, std::move(ssh));
  if (!r) {
    log::warn("vm", "宿主 ssh 没有开启（设置端口转发失败）：" + r.error().chain());
    co_return;
  }
  run.ssh_ok = true;
  // The machine's SSH server may answer before its agent has the password: logins wait for it.
  run.machines->hostx().connector().password_coming(run.id);
  if (*port != saved) {
    std::function<void(app::VmEntry&)> keep = [p = *port](app::VmEntry& v) { v.ssh_port = p; };
    co_await update_vm(run, std::move(keep));
  }
}

rt::Task<Status> start_machine(BootRun& run) {
  run.progress.sub("boot", "vm_start", "正在启动虚拟机…");
  // Has to be read before the start, because the new machine window can take the front. The
  // refocus runs only if the main window was in front and the start succeeded.
  const bool in_front = main_window_in_front(run.app);
  PEXIL_CO_AWAIT(std::ignore, run.vbox->start(run.vm.machine, true));
  if (in_front) run.machines->display().spawn_window_refocus(run.app);
  co_return Status{};
}

// The order matters. reset_window comes first, or it could clear what display_settings writes.
// resources and shared_folder change only a machine that is off, so they must come before
// start_machine.
rt::Task<Status> prepare_and_start(BootRun& run) {
  co_await reset_window(run);
  co_await display_settings(run);
  co_await guest_settings(run);
  co_await resources(run);
  co_await shared_folder(run);
  co_await ssh_forward(run);
  co_await clear_before_start(*run.vbox, run.vm.machine);
  co_return co_await start_machine(run);
}

// ---- both paths ----

rt::Task<void> pin_share_root(BootRun& run) {
  const app::State state = run.machines->store().state();
  // One mark for the whole application, not per machine: once the root is pinned, later boots of
  // any machine skip this step. The loop below therefore goes over all machines' old pins.
  if (state.share_root_pinned) co_return;
  for (const auto& v : state.vms) {
    if (!v.share_pinned || v.share_dir.empty()) continue;
    std::filesystem::path folder = v.share_dir;
    auto r = co_await desktop::spawn_unpin(std::move(folder));
    if (!r) log::warn("vm", "取消固定共享文件夹失败（不影响使用）：" + r.error().chain());
  }
  bool pinned = false;
  auto root = default_share_dir();
  auto make_root = [root] {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // The return value of create_directories is no use here: it is false for a folder that already
    // exists. Only the error code tells a failure.
    return !ec;
  };
  if (co_await rt::blocking(std::move(make_root))) {
    std::string label(kShareRootName);
    auto r = co_await desktop::spawn_pin(std::move(root), std::move(label));
    if (r) {
      log::info("vm", "已把共享文件夹固定到文件管理器左侧");
      pinned = true;
    } else {
      log::warn("vm", "固定共享文件夹到左侧失败（不影响使用）：" + r.error().chain());
    }
  }
  // The unpinned marks are kept even when the root could not be made: those folders are
  // no longer pinned.
  std::function<Status(app::State&)> marks = [pinned](app::State& s) -> Status {
    for (auto& v : s.vms) v.share_pinned = false;
    // Set only after a successful pin, so a failure is tried again at the next boot.
    if (pinned) s.share_root_pinned = true;
    return {};
  };
  auto write = run.machines->store().update(std::move(marks));
  auto w = co_await std::move(write);
  (void)w;
  (void)run;
}

rt::Task<Status> wait_for_agent(BootRun& run) {
  run.progress.sub("boot", "os_boot", "等待虚拟机系统启动（通常 10–30 秒，慢的机器会久一些）…");
  const auto limit = run.fresh_boot ? kFreshAgentLimit : kReconnectAgentLimit;
  int resets = 0;
  for (;;) {
    // Taken anew in each round, which gives the machine the full limit again after a reset.
    const auto begun = clock().now();
    while (clock().now() - begun < limit && !run.stop.requested()) {
      std::string name = "agent";
      const auto value = co_await read_guest_status(*run.vbox, run.vm.machine, std::move(name));
      const auto state = parse_agent_state(value);
      // Both states show that the agent is running, which is all this phase needs. Any other
      // value, including an empty one, keeps the polling going.
      if (state == AgentState::ready || state == AgentState::waiting) co_return Status{};
      // Leaves only the inner loop. The check after it tells a requested stop from a limit that
      // ran out, so a cancelled boot neither resets the machine nor reports a timeout.
      if (co_await sleep_or_stop(clock(), kAgentPoll, run.stop)) break;
    }
    if (run.stop.requested()) co_return fail(cancelled_error());
    // Only a machine started by this boot is reset. One that was already running when the boot
    // began goes straight to the failure, as a reset would cut off whatever runs in it.
    if (run.fresh_boot && resets < kMaxResets) {
      ++resets;
      log::warn("vm", fmt::format("「{}」开机 {} 秒仍未就绪，自动重置（第 {}/{} 次）", run.vm.name, limit.count(),
                                     resets, kMaxResets));
      run.progress.sub("boot", "os_boot",
                                    fmt::format("虚拟机开机卡住了，正在自动重置（第 {}/{} 次）…", resets, kMaxResets));
      PEXIL_CO_AWAIT(std::ignore, run.vbox->reset(run.vm.machine));
      continue;
    }
    co_await report_vpn_failure(run, "AGENT_TIMEOUT", run.started_at);
    co_return fail_coded("AGENT_TIMEOUT", "虚拟机里的服务一直没有响应（已自动重试仍无效）");
  }
}

rt::Task<void> display_after_agent(BootRun& run) {
  const auto& m = run.vm.machine;
  const virtualbox::Hypervisor& vbox = *run.vbox;
  const bool fit = co_await display_fit(vbox, m);
  std::string name = "caps";
  const auto caps = co_await read_guest_status(vbox, m, std::move(name));
  const bool read = !caps.empty();
  const bool supported = read && caps_contains(caps, "fit-window");
  // Writes the mode for the next boot only if it differs from the present one. With fit on and no
  // "fit-window" among the capabilities, "0" is written; with fit off and the capability present,
  // "1". Capabilities that could not be read count as unsupported, which changes something only
  // when fit is on.
  if ((!read && fit) || (read && supported != fit)) {
    std::string key = "PEXIL/DisplayFit", value = supported ? "1" : "0";
    auto r = co_await vbox.set_extra_data(m, std::move(key), std::move(value));
    if (r)
      log::info("vm", fmt::format("{}：下次开机起{}", m,
                                     supported ? "虚拟机画面跟着窗口走（1:1）" : "回到缩放模式（虚拟机不支持跟着窗口走）"));
  }
  // The mode of this boot stays as display_settings chose it, even if the value above just
  // changed. In scaled mode the guest is asked once for the host screen's size instead.
  if (fit) {
    run.machines->display().watch_video_mode(m);
    co_return;
  }
  const auto screen = co_await run.machines->display().measure_host_screen();
  auto r = co_await vbox.video_mode_hint(m, screen.valid ? screen.width : 1920, screen.valid ? screen.height : 1080);
  if (!r) log::warn("vm", "设置虚拟机分辨率失败（不影响使用）：" + r.error().chain());
}

}  // namespace

// Returns the count to set, or nothing to leave the machine as it is. With `hypervisor` set, a
// machine with 2 or more CPUs goes down to 1. Without it only a machine with exactly 1 CPU is
// raised, so larger counts stay: 4 host cores give 2, 6 give 3, and 12 give min(6, 4) = 4.
std::optional<std::uint32_t> cpu_target(std::uint32_t host_cores, bool hypervisor, std::uint32_t current) {
  if (hypervisor) return current >= 2 ? std::optional<std::uint32_t>(1) : std::nullopt;
  if (current != 1) return std::nullopt;
  return std::min<std::uint32_t>(host_cores >= 6 ? host_cores / 2 : 2, 4);
}

std::optional<std::uint16_t> choose_ssh_port(std::uint16_t saved, const std::vector<std::uint16_t>& others,
                                             const std::function<bool(std::uint16_t)>& is_free) {
  auto other = [&](std::uint16_t p) { return std::find(others.begin(), others.end(), p) != others.end(); };
  // The saved port is preferred, so the address stays the same between boots. The bound of 1024
  // rejects both 0 (none saved) and privileged ports. The other machines' ports are compared
  // separately, because the port of a machine that is off would look free to the probe.
  if (saved >= 1024 && !other(saved) && is_free(saved)) return saved;
  // The counter is wider than a port, so the sum and the comparison cannot wrap around at 65535.
  for (std::uint32_t p = kSshFirstPort; p < kSshFirstPort + kSshPortCount; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (!other(port) && is_free(port)) return port;
  }
  return std::nullopt;
}

rt::Task<Status> boot_start(BootRun& run) {
  if (run.fresh_boot) {
    PEXIL_CO_AWAIT(std::ignore, prepare_and_start(run));
  }
  co_await pin_share_root(run);
  PEXIL_CO_AWAIT(std::ignore, wait_for_agent(run));
  // Must follow the agent wait, because the capabilities it reads are published from inside the
  // guest.
  co_await display_after_agent(run);
  co_return Status{};
}

}  // namespace pexil::vm
