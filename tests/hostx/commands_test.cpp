// The bridge's commands: folder and name rules, saved settings, the folder picker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../support/command.hpp"
#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "../support/waits.hpp"
#include "handed.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/platform/folder_dialog.hpp"

namespace fs = std::filesystem;
using pexil::hostx::PathStyle;

namespace {

TEST(ProjectDir, RulesOnBothPathStyles) {
  pexil::test::DataDir d;
  auto proj = d.path() / "proj";
  fs::create_directories(proj);
  struct Case { std::string in; std::string out; bool ok; };
  for (const auto& c : std::vector<Case>{
           {"", "", true}, {"  \"\" ", "", true},
           {" \"\"" + proj.string() + "/\"", proj.string(), true},
           {proj.string() + "//", proj.string(), true},
           {"/", "/", true},
           {"relative/x", "HX_DIR_NOT_FULL|项目目录要写完整路径（比如 C:\\Users\\你\\project）", false},
           {proj.string() + "/missing", "HX_DIR_MISSING|这台电脑上没有这个文件夹：" + proj.string() + "/missing", false}}) {
    auto r = pexil::hostx::check_project_dir(c.in, PathStyle::Posix);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error().chain(), c.out) << c.in;
  }
  // Windows rules: a drive alone or a path from the current drive's root is not absolute.
  for (std::string in : {"D:", "C:project", "\\project"})
    EXPECT_EQ(pexil::hostx::check_project_dir(in, PathStyle::Windows).error().chain(),
              "HX_DIR_NOT_FULL|项目目录要写完整路径（比如 C:\\Users\\你\\project）") << in;
  EXPECT_EQ(pexil::hostx::check_project_dir("C:\\Work", PathStyle::Windows).error().chain(),
            "HX_DIR_MISSING|这台电脑上没有这个文件夹：C:\\Work");  // absolute, but not on this computer
}

TEST(LauncherNames, ParsedAndLimited) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{{"", ""}, {"claude cc", ""}, {"  claude   cc ", ""}, {"cc claude", "cc claude"},
                                         {"a.b c_d e-f", "a.b c_d e-f"},
                                         {"a b c d e f", "HX_NAMES_MAX|命令名最多 5 个"},
                                         {"-x", "HX_NAME_BAD|命令名「-x」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"},
                                         {".x", "HX_NAME_BAD|命令名「.x」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"},
                                         {"a&b", "HX_NAME_BAD|命令名「a&b」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"},
                                         {std::string(41, 'a'), "HX_NAME_BAD|命令名「" + std::string(41, 'a') + "」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"}}) {
    auto r = pexil::hostx::parse_names(c.in);
    EXPECT_EQ(r ? *r : r.error().chain(), c.out) << c.in;
  }
}

// The commands through the registry the bridge binds them into, on a store of their own.
class HostxCommands : public ::testing::Test {
 protected:
  void SetUp() override { pexil::rt::start(); }
  void put(std::vector<pexil::app::VmEntry> vms) {
    pexil::app::State s;
    s.vms = std::move(vms);
    ASSERT_TRUE(pexil::test::put_state(d_.store(), s));
  }
  static pexil::app::VmEntry vm(std::string id, std::string name) {
    pexil::app::VmEntry v;
    v.id = std::move(id);
    v.name = std::move(name);
    return v;
  }
  pexil::cmd::Reply run(const std::string& name, pexil::json::Value args) {
    return pexil::test::run_command(handed_.registry, state_, app_, name, std::move(args));
  }
  pexil::app::State stored() { return d_.store().state(); }

  pexil::test::DataDir d_;
  pexil::test::HandedHostX handed_{d_.store()};
  pexil::app::AppState state_;
  pexil::test::FakeHandle app_;
};

pexil::json::Value set_args(std::string id, bool enabled, std::string dir, pexil::json::Value cmd,
                            pexil::json::Value cli) {
  return pexil::json::Value{{"id", std::move(id)}, {"enabled", enabled}, {"dir", std::move(dir)},
                            {"cmd", std::move(cmd)}, {"cli", std::move(cli)}};
}

TEST_F(HostxCommands, SetStoresSettingsAndRefusesWithoutSaving) {
  put({vm("vm1", "工作机")});
  auto proj = d_.path() / "proj";
  fs::create_directories(proj);
  handed_.up = false;  // the machine is off: the session waits

  auto r = run("hostx_set", set_args("vm1", true, " \"" + proj.string() + "/\" ", " claude ", "claude cc"));
  ASSERT_TRUE(r) << r.error().chain();
  auto st = stored();
  EXPECT_EQ(st.vms[0].hostx.dir, proj.string());
  EXPECT_EQ(st.vms[0].hostx.cmd, "");
  EXPECT_EQ(st.hostx_cli, "");
  EXPECT_TRUE(pexil::test::eventually([&] { return handed_.hostx.task_running("vm1"); }));

  ASSERT_TRUE(run("hostx_set", set_args("vm1", false, "", "  my-agent --x ", "cc")));
  st = stored();
  EXPECT_FALSE(st.vms[0].hostx.enabled);
  EXPECT_EQ(st.vms[0].hostx.dir, "");
  EXPECT_EQ(st.vms[0].hostx.cmd, "my-agent --x");
  EXPECT_EQ(st.hostx_cli, "cc");
  EXPECT_EQ(handed_.hostx.configured_names(), std::vector<std::string>{"cc"});
  bool logged = false;
  for (const auto& e : pexil::log::recent(50))
    logged |= e.msg == "「工作机」本机执行：关，项目目录 （家目录）";
  EXPECT_TRUE(logged);
  // Switched off, the session ends and its record goes.
  EXPECT_TRUE(pexil::test::eventually([&] { return !handed_.hostx.task_running("vm1"); }));
  EXPECT_FALSE(handed_.hostx.session_of("vm1"));

  // A null command keeps the stored one; refusals change nothing.
  ASSERT_TRUE(run("hostx_set", set_args("vm1", false, "", nullptr, nullptr)));
  EXPECT_EQ(stored().vms[0].hostx.cmd, "my-agent --x");
  EXPECT_EQ(run("hostx_set", set_args("vm1", true, "", "a\nb", nullptr)).error().chain(), "HX_CMD_ONE_LINE|启动命令只能写一行");
  EXPECT_EQ(run("hostx_set", set_args("nope", true, "", nullptr, nullptr)).error().chain(), "找不到这台虚拟机");
  EXPECT_EQ(run("hostx_set", set_args("vm1", true, "", nullptr, "a b c d e f")).error().chain(), "HX_NAMES_MAX|命令名最多 5 个");
  EXPECT_FALSE(stored().vms[0].hostx.enabled);
}

// The bridge's end ends its sessions' tasks, however long their pauses: nothing of it runs on
// after it is gone.
TEST_F(HostxCommands, TheBridgesEndEndsItsSessionTasks) {
  auto v = vm("vm1", "x");
  v.hostx.enabled = true;
  put({v});
  auto timing = pexil::test::quick_timing();
  timing.waiting_pause = std::chrono::hours(1);
  pexil::virtualbox::Hypervisor vbox;
  auto bridge = std::make_unique<pexil::hostx::HostX>(d_.store(), vbox, timing, [](const std::string&) { return false; });
  bridge->ensure_session("vm1");
  ASSERT_TRUE(pexil::test::eventually([&] {
    auto s = bridge->session_of("vm1");
    return s && s->status == "waiting";
  }));
  bridge.reset();
  EXPECT_TRUE(pexil::rt::wait_spawned(pexil::test::kHangGuard));
}

TEST_F(HostxCommands, OpenTerminalRefusesWithoutTheLauncher) {
  put({vm("vm1", "x")});
  // The launcher folder cannot be made: a file stands in its place.
  std::ofstream(d_.path() / "bin") << "x";
  auto r = run("hostx_open_terminal", {{"id", "vm1"}, {"dir", d_.path().string()}});
  EXPECT_EQ(r.error().chain(), "宿主命令 pexil-claude 没装好（看日志）");
  EXPECT_EQ(run("hostx_open_terminal", {{"id", "vm2"}, {"dir", ""}}).error().chain(), "找不到这台虚拟机");
}

// Here the console is the user's terminal emulator: it starts in the folder on the first
// launcher, with the machine's name as one argument (its double quotes dropped).
TEST_F(HostxCommands, OpenTerminalOpensTheUsersTerminalOnTheLauncher) {
  auto v = vm("vm1", "it's \"my\" vm");
  v.hostx.enabled = true;
  put({v});
  // The launcher needs the bridge at once: the terminal opens once the bridge is ready.
  handed_.hostx.set_ready("vm1", 22022, "", nullptr);
  const auto proj = d_.path() / "proj dir";
  const auto bin = d_.path() / "fake-bin";
  fs::create_directories(proj);
  fs::create_directories(bin);
  const auto launcher = pexil::hostx::cmd_path("claude");
  const auto record = d_.path() / "terminal.txt";
  std::ofstream(bin / "x-terminal-emulator") << "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" >\"$REC.tmp\" && mv \"$REC.tmp\" \"$REC\"\n";
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("REC", record.c_str(), 1);
  auto opened = run("hostx_open_terminal", {{"id", "vm1"}, {"dir", proj.string()}});
  ASSERT_TRUE(opened) << opened.error().chain();
  // The launchers were installed on the way.
  EXPECT_TRUE(fs::exists(launcher));
  // The terminal is not waited for: its record appears once it ran.
  EXPECT_TRUE(pexil::test::eventually([&] { return fs::exists(record); }));
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("REC");
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{proj.string(), "-e", launcher.string(), "--vm", "it's my vm"}));

  // With the bridge off nothing opens: the launcher would end at once.
  v.hostx.enabled = false;
  put({v});
  fs::remove(record);
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto off = run("hostx_open_terminal", {{"id", "vm1"}, {"dir", proj.string()}});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().wire(), "HX_NOT_READY|本机执行还没就绪: 这台虚拟机的本机执行没有开启");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(HostxCommands, PickDirAsksThePlatformDialog) {
  std::string asked;
  std::optional<std::string> answer = " /home/me/proj \n";
  pexil::platform::set_folder_picker([&](const std::string& prompt,
                                         const std::optional<std::string>&) -> pexil::Result<std::optional<std::string>> {
    asked = prompt;
    return answer;
  });
  auto r = run("hostx_pick_dir", {{"prompt", "选 'project' 文件夹"}});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(asked, "选 'project' 文件夹");
  EXPECT_EQ(*r, "/home/me/proj");
  answer.reset();
  r = run("hostx_pick_dir", {{"prompt", "p"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  pexil::platform::set_folder_picker(nullptr);
  EXPECT_FALSE(run("hostx_pick_dir", {{"prompt", "p"}}));
}

}  // namespace
