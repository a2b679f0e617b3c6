// The start phase of the boot sequence against the simulated VirtualBox (with its machine
// agent) and computer, in virtual time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boot_run.hpp"
#include "boot_start.hpp"
#include "machine_stack.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/desktop/sidebar.hpp"
#include "pexil/platform/screen.hpp"
#include "pexil/platform/windows.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/display.hpp"
#include "pexil/vm/share.hpp"
#include "support/fake_handle.hpp"
#include "support/loopback.hpp"
#include "support/vbox_sim.hpp"
#include "support/waits.hpp"

namespace pexil::vm {
namespace {

using namespace std::chrono_literals;
using test::ctl;
using Args = std::vector<std::string>;

// A machine window of VirtualBox as the watcher sees it; records what was done to it.
class FakeWindows final : public platform::WindowSystem {
 public:
  std::optional<platform::TopWindow> find_window(std::string_view prefix) override {
    std::lock_guard<std::mutex> l(mu);
    searched.emplace_back(prefix);
    if (!window || !title.starts_with(prefix)) return std::nullopt;
    return window;
  }
  void restore(std::uint64_t) override { note("restore"); }
  void maximize(std::uint64_t) override { note("maximize"); }
  std::optional<platform::WindowRect> window_rect(std::uint64_t) override {
    return platform::WindowRect{10, 20, window->client_width.value_or(0), 700};
  }
  void resize(std::uint64_t, int w, int h) override { note("resize " + std::to_string(w) + "x" + std::to_string(h)); }
  void note(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    done.push_back(std::move(s));
  }

  std::mutex mu;
  std::string title;
  std::optional<platform::TopWindow> window;
  std::vector<std::string> searched;
  std::vector<std::string> done;
};

struct Outcome {
  Status status;
  std::chrono::nanoseconds elapsed{};
};

class BootStart : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    home = test::root_dir() / "home";
    stdfs::create_directories(home);
    test::set_env("USERPROFILE", home.string());
    test::set_env("XDG_CONFIG_HOME", (test::root_dir() / "config").string());
    platform::set_screen_probe([] { return std::optional<platform::ScreenInfo>(); });
    port_test = [](std::uint16_t) { return true; };
    stack.reset();
    stack = std::make_unique<test::MachineStack>(store(), api(), real_probes(net::Adapter(), net::LocalProxy()),
                                                 [this](std::uint16_t p) { return port_test(p); });
    platform::set_window_system(&windows);
    log::set_sink(app::log_events(app));
    cancel.store(false);
  }
  void TearDown() override {
    log::drop_sink();
    platform::set_window_system(nullptr);
    platform::set_screen_probe({});
    stack.reset();
    clocks.clear();  // what still sleeps on them ends with them
    test::unset_env("USERPROFILE");
    test::unset_env("XDG_CONFIG_HOME");
    SimTest::TearDown();
  }
  Display& display() { return stack->machines.display(); }

  // A powered-off machine with one processor whose agent answers as `agent` says.
  app::VmEntry machine(const std::string& id, const std::string& name, const std::string& agent) {
    const std::string m = "PEXIL-" + id;
    ctl({"add-machine", m, "--cpus", "1"});
    ctl({"set-behaviour", m, "agent", agent});
    return entry(id, name, m);
  }

  BootRun run_for(const app::VmEntry& v, bool fresh) {
    BootRun run;
    run.app = &app;
    run.progress = cmd::Progress(&app, nullptr);
    run.vbox = &stack->vbox;
    run.id = v.id;
    run.vm = v;
    run.stop = Stop{&cancel};
    run.fresh_boot = fresh;
    run.machines = &stack->machines;
    return run;
  }

  // Runs the phase in virtual time, moving the clock by `step` whenever something sleeps,
  // until the phase and the display tasks it started have ended. `at` is told the virtual
  // time before each move and may return a smaller step.
  Outcome drive(BootRun& run, std::chrono::nanoseconds step,
                std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> at = {}) {
    // A task the drain below leaves behind may still be on its way out of a wake-up: the
    // clock it holds lives until the test ends.
    ManualClock& clk = *clocks.emplace_back(std::make_unique<ManualClock>());
    set_clock(&clk);
    const auto t0 = clk.now();
    run.started_at = t0;
    auto fut = asio::co_spawn(rt::executor(), boot_start(run), asio::use_future);
    std::optional<std::chrono::nanoseconds> ended;
    while (!(ended && display().tasks_running() == 0)) {
      if (!ended && fut.wait_for(0s) == std::future_status::ready) ended = clk.now() - t0;
      if (clk.sleepers() > 0) {
        auto d = at ? at(clk.now() - t0) : step;
        clk.advance(d);
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
    test::drain_spawned(clk, step);
    set_clock(nullptr);
    return {fut.get(), *ended};
  }

  std::vector<std::string> log_lines(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == "log" && e.payload["level"] == level) out.push_back(e.payload["msg"].get<std::string>());
    return out;
  }
  bool logged(const std::string& level, const std::string& msg) {
    auto l = log_lines(level);
    return std::find(l.begin(), l.end(), msg) != l.end();
  }
  std::vector<std::string> progress_msgs() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == "progress")
        out.push_back(e.payload["sub"].get<std::string>() + ":" + e.payload["msg"].get<std::string>());
    return out;
  }
  static std::ptrdiff_t index_of(const std::vector<Args>& calls, const Args& want) {
    auto it = std::find(calls.begin(), calls.end(), want);
    return it == calls.end() ? -1 : it - calls.begin();
  }
  static void vbox(Args args) { test::vboxmanage(std::move(args)); }

  test::FakeHandle app;
  FakeWindows windows;
  std::atomic<bool> cancel{false};
  stdfs::path home;
  // The SSH port test the machines' object is handed (every port free unless a test says).
  std::function<bool(std::uint16_t)> port_test;
  std::unique_ptr<test::MachineStack> stack;
  std::vector<std::unique_ptr<ManualClock>> clocks;  // of drive, one per run
};

const std::vector<std::string> kWindowKeyOrder{
    "GUI/Fullscreen",          "GUI/Seamless",           "GUI/Scale",
    "GUI/AutoresizeGuest",     "GUI/ScaleFactor",        "GUI/LastNormalWindowPosition",
    "GUI/LastScaleWindowPosition", "GUI/LastGuestSizeHint", "GUI/MenuBar/Enabled",
    "GUI/StatusBar/Enabled",   "GUI/ShowMiniToolBar",    "GUI/MiniToolBarAutoHide",
    "GUI/MiniToolBarAlignment", "GUI/VirtualScreenToHostScreen"};

// A fresh boot of a powered-off machine in scaling mode on a host whose screen cannot be
// measured (the desktop names only its work area): every setting in its place and order, the
// state written, the machine started.
TEST_F(BootStart, FreshBootConfiguresStartsAndWaits) {
  platform::set_screen_probe([] { return std::optional<platform::ScreenInfo>({0, 0, 1.0, 0, 0, 1920, 1040}); });
  auto v = machine("0000aaa1", "My Box", R"({"scenario": "ready"})");
  v.display.reset_window = true;
  v.ssh_port = 2222;  // taken by the other machine since
  auto other = entry("0000aaa2", "Other", "PEXIL-0000aaa2");
  other.ssh_port = 2222;
  app::State s;
  s.vms = {v, other};
  save(s);
  vbox({"setextradata", v.machine, "PEXIL/DisplayFit", "0"});
  vbox({"setextradata", v.machine, "GUI/Fullscreen", "true"});
  test::clear_calls();
  app.focused = true;  // the client's window is in front when the machine starts

  auto run = run_for(v, true);
  // Nothing sleeps before the start: the first sleeper is the refocus task, by when the new
  // machine window has taken the focus (for good: focus requests do not bring it back).
  bool taken = false;
  auto out = drive(run, 20s, [&](std::chrono::nanoseconds) -> std::chrono::nanoseconds {
    if (!taken) app.set_focused(false);
    taken = true;
    return 20s;
  });
  ASSERT_TRUE(out.status) << out.status.error().chain();
  EXPECT_TRUE(run.ssh_ok);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"focus", "focus"}));

  const auto calls = test::vbox_calls();
  const auto& m = v.machine;
  // The window reset comes before anything else is configured.
  ASSERT_GE(calls.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(calls[i], (Args{"setextradata", m, kWindowKeyOrder[i]})) << i;
  EXPECT_TRUE(logged("INFO", "「My Box」已清掉 VirtualBox 记下的窗口和画面设置（恢复默认）"));

  // Unmeasurable screen: the guest's screen key deleted, 1920 by 1080 everywhere.
  EXPECT_GE(index_of(calls, {"guestproperty", "unset", m, "/pexil/host/screen"}), 0);
  EXPECT_GE(index_of(calls, {"guestproperty", "unset", m, "/pexil/host/display"}), 0);
  EXPECT_GE(index_of(calls, {"setextradata", m, "GUI/ScaleFactor"}), 0);
  const auto vbox_json = test::sim_store();
  const auto& sm = *test::sim_machine(vbox_json, m);
  const auto& ed = sm["extradata"];
  EXPECT_EQ(ed["GUI/LastGuestSizeHint"], "1920,1080");
  EXPECT_EQ(ed["GUI/Scale"], "true");
  EXPECT_EQ(ed["GUI/AutoresizeGuest"], "false");
  EXPECT_EQ(ed["GUI/RestrictedRuntimeViewMenuActions"], "ToggleMenuBar,ToggleStatusBar");
  EXPECT_EQ(ed["GUI/MiniToolBarAutoHide"], "false");
  EXPECT_FALSE(ed.contains("GUI/Fullscreen"));
  // Both position keys were unset: the 1920x1040 work area's rectangle.
  EXPECT_EQ(ed["GUI/LastNormalWindowPosition"], "220,104,1479,832,max");
  EXPECT_EQ(ed["GUI/LastScaleWindowPosition"], "220,104,1479,832,max");
  EXPECT_TRUE(logged("INFO", m + "：窗口 220,104,1479,832,max（GUI/LastNormalWindowPosition，屏幕可用区域 1920x1040）"));

  const auto& gp = sm["guest_properties"];
  EXPECT_EQ(gp["/pexil/host/platform"]["value"], "windows");
  for (const auto& [k, val] : std::vector<std::pair<std::string, std::string>>{
           {"--timesync-interval", "10000"}, {"--timesync-set-threshold", "2000"},
           {"--timesync-set-start", "1"}, {"--timesync-set-on-restore", "1"}}) {
    EXPECT_GE(index_of(calls, {"guestproperty", "set", m, "/VirtualBox/GuestAdd/VBoxService/" + k, val, "--flags",
                               "RDONLYGUEST"}),
              0)
        << k;
  }
  EXPECT_EQ(sm["settings"]["draganddrop"], "disabled");
  // 8 host cores (the probe's default), one processor, none chosen: 4.
  EXPECT_EQ(sm["cpus"], 4);
  EXPECT_TRUE(logged("INFO", m + "：CPU 1 → 4 核（已不在兼容模式）"));

  // The share: attached and remembered; the port: 2222 is the other machine's.
  const auto folder = (home / "PEXIL-Shared" / "My-Box").string();
  ASSERT_EQ(sm["shared_folders"].size(), 1u);
  EXPECT_EQ(sm["shared_folders"][0]["name"], "pexil-share");
  EXPECT_EQ(sm["shared_folders"][0]["hostpath"], folder);
  EXPECT_EQ(sm["shared_folders"][0]["mountpoint"], "/home/vmuser/Shared");
  EXPECT_EQ(sm["natpf1"]["ssh"], "ssh,tcp,127.0.0.1,2223,,22");
  const auto after = store().state();
  EXPECT_EQ(after.vms[0].share_dir, folder);
  EXPECT_EQ(after.vms[0].ssh_port, 2223);
  EXPECT_FALSE(after.vms[0].display.reset_window);
  EXPECT_EQ(after.vms[1].ssh_port, 2222);

  // Status keys cleared in order right before the start.
  const auto start = index_of(calls, {"startvm", m, "--type", "gui"});
  ASSERT_GE(start, 10);
  const Args cleared{"/pexil/status/agent", "/pexil/status/vpn", "/pexil/status/exit_ip", "/pexil/status/last_error",
                     "/pexil/status/stage", "/pexil/status/timing", "/pexil/status/caps", "/pexil/net/ready",
                     "/pexil/ctl/shutdown", "/pexil/ctl/sso_done"};
  for (std::size_t i = 0; i < cleared.size(); ++i)
    EXPECT_EQ(calls[start - 10 + i], (Args{"guestproperty", "unset", m, cleared[i]})) << i;

  // The share root pinned to the side bar once.
  auto marks = pexil::fs::read_file(desktop::bookmarks_path());
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, desktop::folder_uri(home / "PEXIL-Shared") + " PEXIL-Shared\n");
  EXPECT_TRUE(after.share_root_pinned);
  EXPECT_TRUE(logged("INFO", "已把共享文件夹固定到文件管理器左侧"));

  // After the agent: the guest can follow the window, so the next boot will; this boot keeps
  // scaling and gets the screen size as its video mode.
  EXPECT_EQ(test::sim_store()["machines"][0]["extradata"]["PEXIL/DisplayFit"], "1");
  EXPECT_TRUE(logged("INFO", m + "：下次开机起虚拟机画面跟着窗口走（1:1）"));
  EXPECT_GT(index_of(calls, {"controlvm", m, "setvideomodehint", "1920", "1080", "32"}), start);
  EXPECT_TRUE(windows.searched.empty());  // no watcher in scaling mode

  EXPECT_EQ(progress_msgs(), (std::vector<std::string>{"vm_start:正在启动虚拟机…",
                                                       "os_boot:等待虚拟机系统启动（通常 10–30 秒，慢的机器会久一些）…"}));
  EXPECT_TRUE(log_lines("WARN").empty()) << log_lines("WARN")[0];
}

// The screen follows the window only when every write of that mode took: one that fails is
// said, and the line that the screen follows the window is not.
TEST_F(BootStart, FitWindowModeIsNotClaimedWhenAWriteOfItFails) {
  int n = 0;
  for (const Args& failing : {Args{"guestproperty", "set", "", "/pexil/host/display"},
                              Args{"setextradata", "", "GUI/ScaleFactor"},
                              Args{"setextradata", "", "GUI/AutoresizeGuest"}}) {
    SCOPED_TRACE(failing.back());
    auto v = machine("0000ccc" + std::to_string(++n), "Fit", R"({"scenario": "ready", "caps": "host-core, fit-window"})");
    app::State s;
    s.vms = {v};
    s.share_root_pinned = true;
    save(s);
    Args rule = failing;
    std::replace(rule.begin(), rule.end(), std::string(), v.machine);
    test::add_fault(json::Value{{"args", rule}, {"exit", 1}, {"stderr", "VBoxManage: error: busy"}});
    auto run = run_for(v, true);
    auto out = drive(run, 2s);
    ASSERT_TRUE(out.status) << out.status.error().chain();
    EXPECT_FALSE(logged("INFO", v.machine + "：虚拟机画面跟着窗口走（1:1，不缩放）"));
    EXPECT_TRUE(logged("WARN", v.machine + "：虚拟机画面没能设成跟着窗口走"));
    const auto warns = log_lines("WARN");
    EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [&](const std::string& w) {
      return w.starts_with("设置显示（" + failing.back() + "）失败") && w.ends_with("busy");
    })) << "no warning names " << failing.back();
  }
}

// Fit-window mode on a measured screen: the scale hint removed before the scale is turned
// off, no work-area query for a machine that has both positions, no port forward when all
// 200 ports are taken (and the machine still starts), and the watcher nudges the window.
TEST_F(BootStart, FitWindowModeAndNoFreePort) {
  auto v = machine("0000bbb1", "Fit", R"({"scenario": "ready", "caps": "host-core, fit-window"})");
  v.display.vm_zoom = 125;
  app::State s;
  s.vms = {v};
  s.share_root_pinned = true;
  save(s);
  const auto& m = v.machine;
  vbox({"setextradata", m, "GUI/Scale", "true"});
  vbox({"setextradata", m, "GUI/LastNormalWindowPosition", "1,2,3,4"});
  vbox({"setextradata", m, "GUI/LastScaleWindowPosition", "1,2,3,4"});
  ctl({"set-behaviour", m, "video_mode", R"("1280,800,32")"});
  int measured = 0;
  platform::set_screen_probe([&] {
    ++measured;
    return std::optional<platform::ScreenInfo>({2560, 1440, 1.5, 0, 0, 2560, 1400});
  });
  port_test = ([](std::uint16_t) { return false; });
  windows.title = m + " [Running] - Oracle VirtualBox";
  windows.window = platform::TopWindow{7, false, true, 1600};
  test::clear_calls();

  auto run = run_for(v, true);
  auto out = drive(run, 2s);
  ASSERT_TRUE(out.status) << out.status.error().chain();
  EXPECT_FALSE(run.ssh_ok);

  const auto calls = test::vbox_calls();
  EXPECT_GE(index_of(calls, {"guestproperty", "set", m, "/pexil/host/screen", "2560x1440@1.88"}), 0);
  EXPECT_TRUE(logged("INFO", m + "：虚拟机分辨率跟宿主屏幕 2560x1440@1.88（字和图标大小 125%）"));
  EXPECT_GE(index_of(calls, {"guestproperty", "set", m, "/pexil/host/display", "fit"}), 0);
  EXPECT_TRUE(logged("INFO", m + "：虚拟机画面跟着窗口走（1:1，不缩放）"));
  const auto factor = index_of(calls, {"setextradata", m, "GUI/ScaleFactor", "1"});
  const auto read = index_of(calls, {"getextradata", m, "GUI/Scale"});
  const auto hint = index_of(calls, {"setextradata", m, "GUI/LastGuestSizeHint"});
  const auto scale = index_of(calls, {"setextradata", m, "GUI/Scale", "false"});
  EXPECT_GE(factor, 0);
  EXPECT_LT(factor, read);
  EXPECT_LT(read, hint);
  EXPECT_LT(hint, scale);
  EXPECT_GE(index_of(calls, {"setextradata", m, "GUI/AutoresizeGuest", "true"}), 0);
  EXPECT_EQ(measured, 1);  // the display's measure only: both positions were kept
  const auto after = test::sim_store();
  EXPECT_EQ(test::sim_machine(after, m)->at("extradata")["GUI/LastNormalWindowPosition"], "1,2,3,4");

  EXPECT_TRUE(logged("WARN", "宿主 ssh 没有开启：本机 2222 起的端口都被占用"));
  for (const auto& c : calls) EXPECT_FALSE(c.size() > 2 && c[0] == "modifyvm" && c[2] == "--natpf1");
  EXPECT_GE(index_of(calls, {"startvm", m, "--type", "gui"}), 0);
  EXPECT_EQ(store().state().vms[0].ssh_port, 0);

  // Pinned already: the side bar is not touched.
  EXPECT_FALSE(stdfs::exists(desktop::bookmarks_path()));
  // "host-core, fit-window" supports the mode that is on: nothing to store, no video mode.
  for (const auto& c : calls) {
    EXPECT_FALSE(c.size() > 2 && c[0] == "setextradata" && c[2] == "PEXIL/DisplayFit");
    EXPECT_FALSE(c.size() > 2 && c[0] == "controlvm" && c[2] == "setvideomodehint");
  }
  // The watcher: a maximised window 1600 wide for a guest 1280 wide is restored and
  // maximised again, once; the client's window was not in front, so no refocus.
  EXPECT_EQ(windows.done, (std::vector<std::string>{"restore", "maximize"}));
  EXPECT_EQ(windows.searched, (std::vector<std::string>{m + " "}));
  EXPECT_TRUE(logged("INFO", m + "：虚拟机宽 1280，和窗口不一样，让 VirtualBox 按窗口重新发一次尺寸"));
  EXPECT_TRUE(app.calls().empty());
}

// The reconnect path: the running machine is neither configured nor started, its status
// keys stay, and an agent that does not answer ends it after one 60-second period. The pin
// step runs here too: old per-machine pins are removed, the root is pinned.
TEST_F(BootStart, ReconnectTimesOutAfterSixtySecondsWithoutReset) {
  auto v = machine("0000ccc1", "Running", R"({"scenario": "never"})");
  ctl({"set-state", v.machine, "running"});
  ctl({"set-prop", v.machine, "/pexil/status/vpn", "up"});
  const auto old_pin = test::root_dir() / "old share";
  v.share_pinned = true;
  v.share_dir = old_pin.string();
  auto empty_pin = entry("0000ccc2", "Other", "PEXIL-0000ccc2");
  empty_pin.share_pinned = true;
  app::State s;
  s.vms = {v, empty_pin};
  save(s);
  ASSERT_TRUE(desktop::pin_to_home(old_pin, "old"));
  test::clear_calls();

  auto run = run_for(v, false);
  auto out = drive(run, 2s);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().wire(), "AGENT_TIMEOUT|虚拟机里的服务一直没有响应（已自动重试仍无效）");
  // The time-out falls at the limit; the failure report it starts checks the network in the
  // background on the same clock, which may move on a step or two while the boot returns.
  EXPECT_GE(out.elapsed, 60s);
  EXPECT_LT(out.elapsed, 180s);  // never the fresh boot's limit

  for (const auto& c : test::vbox_calls()) {
    EXPECT_NE(c[0], "startvm");
    EXPECT_NE(c[0], "setextradata");
    EXPECT_NE(c[0], "modifyvm");
    EXPECT_FALSE(c[0] == "controlvm" && c[2] == "reset");
    EXPECT_FALSE(c[0] == "guestproperty" && c[1] == "unset");
  }
  EXPECT_EQ(test::sim_store()["machines"][0]["guest_properties"]["/pexil/status/vpn"]["value"], "up");
  EXPECT_TRUE(log_lines("WARN").empty());

  auto marks = pexil::fs::read_file(desktop::bookmarks_path());
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, desktop::folder_uri(home / "PEXIL-Shared") + " PEXIL-Shared\n");
  const auto after = store().state();
  EXPECT_TRUE(after.share_root_pinned);
  EXPECT_FALSE(after.vms[0].share_pinned);
  EXPECT_FALSE(after.vms[1].share_pinned);
}

// An agent that keeps answering something else on a fresh boot: two resets, then the time-out
// after three full periods.
TEST_F(BootStart, HangingAgentIsResetTwiceThenTimesOut) {
  auto v = machine("0000ddd1", "Stuck", R"({"scenario": "never", "booting": "starting"})");
  app::State s;
  s.vms = {v};
  s.share_root_pinned = true;
  save(s);
  test::clear_calls();

  auto run = run_for(v, true);
  auto out = drive(run, 2s);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().wire(), "AGENT_TIMEOUT|虚拟机里的服务一直没有响应（已自动重试仍无效）");
  EXPECT_GE(out.elapsed, 540s);  // three full periods (see above for the margin)
  EXPECT_LT(out.elapsed, 720s);  // and no third reset
  EXPECT_EQ(test::count_calls({"controlvm", v.machine, "reset"}), 2u);
  EXPECT_EQ(log_lines("WARN"), (std::vector<std::string>{"「Stuck」开机 180 秒仍未就绪，自动重置（第 1/2 次）",
                                                         "「Stuck」开机 180 秒仍未就绪，自动重置（第 2/2 次）"}));
  auto p = progress_msgs();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[2], "os_boot:虚拟机开机卡住了，正在自动重置（第 1/2 次）…");
  EXPECT_EQ(p[3], "os_boot:虚拟机开机卡住了，正在自动重置（第 2/2 次）…");
}

// The cancel flag ends the agent wait within one poll, as CANCELLED, never as a time-out
// (the wait is the same on both paths; the reconnect path gets there sooner).
TEST_F(BootStart, CancelDuringAgentWait) {
  auto v = machine("0000eee1", "Cancel", R"({"scenario": "never"})");
  ctl({"set-state", v.machine, "running"});
  app::State s;
  s.vms = {v};
  s.share_root_pinned = true;
  save(s);
  auto run = run_for(v, false);
  std::optional<std::chrono::nanoseconds> set_at;
  auto out = drive(run, 2s, [&](std::chrono::nanoseconds t) -> std::chrono::nanoseconds {
    if (!set_at && t >= 30s) {
      cancel.store(true);
      set_at = t;
    }
    return set_at ? std::chrono::nanoseconds(100ms) : std::chrono::nanoseconds(2s);
  });
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().wire(), "CANCELLED|已取消");
  ASSERT_TRUE(set_at);
  EXPECT_LE(out.elapsed - *set_at, 2s);
  EXPECT_EQ(test::count_calls({"controlvm", v.machine, "reset"}), 0u);
}

// A failed start ends the phase with the tool's failure, before any agent wait.
TEST_F(BootStart, FailedStartEndsThePhase) {
  auto v = machine("0000fff1", "NoStart", R"({"scenario": "ready"})");
  app::State s;
  s.vms = {v};
  s.share_root_pinned = true;
  save(s);
  test::add_fault(json::Value::parse(R"({"args": ["startvm"], "exit": 1, "stderr": "VBoxManage: error: no hardware"})"));
  auto run = run_for(v, true);
  auto out = drive(run, 2s);
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().chain().find("no hardware"), std::string::npos);
  for (const auto& p : progress_msgs()) EXPECT_FALSE(p.starts_with("os_boot"));
}

// The watcher on its own: a window too wide is nudged by two pixels and back, one within
// 32 pixels of the guest is left alone, a minimised one is looked for in every round.
TEST_F(BootStart, VideoModeWatcherRounds) {
  const std::string m = "PEXIL-0000abcd";
  ctl({"add-machine", m, "--state", "running"});
  ctl({"set-behaviour", m, "video_mode", R"("1280,800,32")"});
  windows.title = m + " [Running] - Oracle VirtualBox";
  struct Case {
    const char* what;
    platform::TopWindow window;
    std::vector<std::string> done;
    std::size_t searches;
    bool logged;
  };
  const std::vector<Case> cases{
      {"too wide", {7, false, false, 1600}, {"resize 1598x700", "resize 1600x700"}, 1, true},
      {"too narrow, maximised", {7, false, true, 1000}, {"restore", "maximize"}, 1, true},
      {"within 32 pixels", {7, false, false, 1312}, {}, 1, false},
      {"minimised", {7, true, false, 1600}, {}, 4, false},
      {"width unknown", {7, false, false, std::nullopt}, {}, 4, false},
  };
  for (const auto& c : cases) {
    windows.window = c.window;
    windows.done.clear();
    windows.searched.clear();
    app.clear();
    ManualClock clk;
    set_clock(&clk);
    const auto t0 = clk.now();
    display().watch_video_mode(m);
    while (display().tasks_running() > 0) {
      if (clk.sleepers() > 0) clk.advance(1s);
      else std::this_thread::sleep_for(200us);
    }
    set_clock(nullptr);
    EXPECT_EQ(windows.done, c.done) << c.what;
    EXPECT_EQ(windows.searched.size(), c.searches) << c.what;
    EXPECT_EQ(logged("INFO", m + "：虚拟机宽 1280，和窗口不一样，让 VirtualBox 按窗口重新发一次尺寸"), c.logged) << c.what;
    EXPECT_LE(clk.now() - t0, 13s) << c.what;  // 4 rounds of 3 s and the nudge's pause
  }
}

TEST(BootStartParts, ProcessorTargets) {
  struct Case {
    std::uint32_t cores;
    bool hypervisor;
    std::uint32_t current;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases{{8, false, 1, 4},  {16, false, 1, 4},          {4, false, 1, 2},
                                {6, false, 1, 3},  {5, false, 1, 2},           {8, false, 2, std::nullopt},
                                {8, true, 2, 1},   {8, true, 4, 1},            {8, true, 1, std::nullopt},
                                {2, false, 1, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(cpu_target(c.cores, c.hypervisor, c.current), c.want)
        << c.cores << " cores, hypervisor " << c.hypervisor << ", " << c.current << " now";
}

TEST(BootStartParts, SshPortChoice) {
  auto all = [](std::uint16_t) { return true; };
  auto none = [](std::uint16_t) { return false; };
  auto busy = [](std::initializer_list<std::uint16_t> taken) {
    std::vector<std::uint16_t> t(taken);
    return [t](std::uint16_t p) { return std::find(t.begin(), t.end(), p) == t.end(); };
  };
  EXPECT_EQ(choose_ssh_port(2222, {2222}, all), 2223);        // another machine's
  EXPECT_EQ(choose_ssh_port(0, {}, all), 2222);
  EXPECT_EQ(choose_ssh_port(800, {}, all), 2222);             // below 1024: never reused
  EXPECT_EQ(choose_ssh_port(3000, {2222}, all), 3000);        // outside the range, kept
  EXPECT_EQ(choose_ssh_port(3000, {}, busy({3000, 2222})), 2223);
  EXPECT_EQ(choose_ssh_port(2300, {2222, 2223}, busy({2300})), 2224);
  EXPECT_EQ(choose_ssh_port(2222, {}, none), std::nullopt);
  std::vector<std::uint16_t> others;
  for (std::uint16_t p = 2222; p < 2422; ++p) others.push_back(p);
  EXPECT_EQ(choose_ssh_port(0, others, all), std::nullopt);
  others.pop_back();
  EXPECT_EQ(choose_ssh_port(0, others, all), 2421);

  app::VmEntry a, b, c;
  a.id = "a";
  a.ssh_port = 2222;
  b.id = "b";
  c.id = "c";
  c.ssh_port = 2300;
  EXPECT_EQ(other_ssh_ports({a, b, c}, "a"), (std::vector<std::uint16_t>{2300}));
  EXPECT_EQ(other_ssh_ports({a, b, c}, "b"), (std::vector<std::uint16_t>{2222, 2300}));
}

// A port is free unless another program listens on it: the connections a stopped machine
// closed (its side in FIN-WAIT, then TIME-WAIT for a minute) leave it free for its next start.
TEST(BootStartParts, PortFreeMeansBindable) {
  const int listener = test::loopback_socket(0, true);
  ASSERT_GE(listener, 0);
  const auto port = test::port_of(listener);
  EXPECT_FALSE(ssh_port_free(port));
  const int client = test::loopback_socket(port, false);
  ASSERT_GE(client, 0);
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // The machine's side closes first, as when it powers off.
  ::close(served);
  ::close(listener);
  EXPECT_TRUE(ssh_port_free(port));
  ::close(client);
  EXPECT_TRUE(ssh_port_free(port));
}

}  // namespace
}  // namespace pexil::vm
