// The bridge's commands: folder and name rules, saved settings, the folder picker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "../support/temp_dir.hpp"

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
           {"relative/x", "项目目录要写完整路径（比如 C:\\Users\\你\\project）", false},
           {proj.string() + "/missing", "这台电脑上没有这个文件夹：" + proj.string() + "/missing", false}}) {
    auto r = pexil::hostx::check_project_dir(c.in, PathStyle::Posix);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error().chain(), c.out) << c.in;
  }
  // Windows rules: a drive alone or a path from the current drive's root is not absolute.
  for (std::string in : {"D:", "C:project", "\\project"})
    EXPECT_EQ(pexil::hostx::check_project_dir(in, PathStyle::Windows).error().chain(),
              "项目目录要写完整路径（比如 C:\\Users\\你\\project）") << in;
  EXPECT_EQ(pexil::hostx::check_project_dir("C:\\Work", PathStyle::Windows).error().chain(),
            "这台电脑上没有这个文件夹：C:\\Work");  // absolute, but not on this computer
}

TEST(LauncherNames, ParsedAndLimited) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{{"", ""}, {"claude cc", ""}, {"  claude   cc ", ""}, {"cc claude", "cc claude"},
                                         {"a.b c_d e-f", "a.b c_d e-f"},
                                         {"a b c d e f", "命令名最多 5 个"},
                                         {"-x", "命令名「-x」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"},
                                         {".x", "命令名「.x」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"},
                                         {"a&b", "命令名「a&b」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"},
                                         {std::string(41, 'a'), "命令名「" + std::string(41, 'a') + "」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）"}}) {
    auto r = pexil::hostx::parse_names(c.in);
    EXPECT_EQ(r ? *r : r.error().chain(), c.out) << c.in;
  }
}

TEST(HostxSet, StoresSettingsAndRefusesWithoutSaving) {
  pexil::test::DataDir d;
  pexil::State s;
  pexil::VmEntry vm;
  vm.id = "vm1";
  vm.name = "工作机";
  s.vms.push_back(vm);
  ASSERT_TRUE(pexil::commands::save_state(s));
  auto proj = d.path() / "proj";
  fs::create_directories(proj);

  ASSERT_TRUE(pexil::hostx::set("vm1", true, " \"" + proj.string() + "/\" ", std::string(" claude "), std::string("claude cc")));
  auto st = pexil::commands::load_state();
  EXPECT_EQ(st.vms[0].hostx.dir, proj.string());
  EXPECT_EQ(st.vms[0].hostx.cmd, "");
  EXPECT_EQ(st.hostx_cli, "");

  ASSERT_TRUE(pexil::hostx::set("vm1", false, "", std::string("  my-agent --x "), std::string("cc")));
  st = pexil::commands::load_state();
  EXPECT_FALSE(st.vms[0].hostx.enabled);
  EXPECT_EQ(st.vms[0].hostx.dir, "");
  EXPECT_EQ(st.vms[0].hostx.cmd, "my-agent --x");
  EXPECT_EQ(st.hostx_cli, "cc");
  bool logged = false;
  for (const auto& e : pexil::logbuf::recent_entries(50))
    logged |= e.msg == "「工作机」本机执行：关，项目目录 （家目录）";
  EXPECT_TRUE(logged);

  // A null command keeps the stored one; refusals change nothing.
  ASSERT_TRUE(pexil::hostx::set("vm1", false, "", std::nullopt, std::nullopt));
  EXPECT_EQ(pexil::commands::load_state().vms[0].hostx.cmd, "my-agent --x");
  EXPECT_EQ(pexil::hostx::set("vm1", true, "", std::string("a\nb"), std::nullopt).error().chain(), "启动命令只能写一行");
  EXPECT_EQ(pexil::hostx::set("nope", true, "", std::nullopt, std::nullopt).error().chain(), "找不到这台虚拟机");
  EXPECT_EQ(pexil::hostx::set("vm1", true, "", std::nullopt, std::string("a b c d e f")).error().chain(), "命令名最多 5 个");
  EXPECT_FALSE(pexil::commands::load_state().vms[0].hostx.enabled);
}

TEST(HostxOpenTerminal, RefusesWithoutTheLauncher) {
  pexil::test::DataDir d;
  pexil::State s;
  pexil::VmEntry vm;
  vm.id = "vm1";
  vm.name = "x";
  s.vms.push_back(vm);
  ASSERT_TRUE(pexil::commands::save_state(s));
  // The launcher folder cannot be made: a file stands in its place.
  std::ofstream(d.path() / "bin") << "x";
  EXPECT_EQ(pexil::hostx::open_terminal("vm1", d.path().string()).error().chain(), "宿主命令 pexil-claude 没装好（看日志）");
  EXPECT_EQ(pexil::hostx::open_terminal("vm2", "").error().chain(), "找不到这台虚拟机");
}

// Here the console is the user's terminal emulator: it starts in the folder on the first
// launcher, with the machine's name as one argument (its double quotes dropped).
TEST(HostxOpenTerminal, OpensTheUsersTerminalOnTheLauncher) {
  pexil::test::DataDir d;
  pexil::State s;
  pexil::VmEntry vm;
  vm.id = "vm1";
  vm.name = "it's \"my\" vm";
  s.vms.push_back(vm);
  ASSERT_TRUE(pexil::commands::save_state(s));
  const auto proj = d.path() / "proj dir";
  const auto bin = d.path() / "fake-bin";
  fs::create_directories(proj);
  fs::create_directories(bin);
  // The launchers are installed once per process: this one may come from an earlier test's run.
  const auto launcher = pexil::hostx::cmd_path("claude");
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "x";
  const auto record = d.path() / "terminal.txt";
  std::ofstream(bin / "x-terminal-emulator") << "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" >\"$REC.tmp\" && mv \"$REC.tmp\" \"$REC\"\n";
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("REC", record.c_str(), 1);
  auto opened = pexil::hostx::open_terminal("vm1", proj.string());
  ASSERT_TRUE(opened) << opened.error().chain();
  // The terminal is not waited for: its record appears once it ran.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("REC");
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{proj.string(), "-e", launcher.string(), "--vm", "it's my vm"}));
}

TEST(HostxPickDir, AsksThePlatformDialog) {
  std::string asked;
  std::optional<std::string> answer = " /home/me/proj \n";
  pexil::platform::set_folder_picker([&](const std::string& prompt,
                                              const std::optional<std::string>&) -> pexil::Result<std::optional<std::string>> {
    asked = prompt;
    return answer;
  });
  auto r = pexil::rt::block_on(pexil::hostx::pick_dir("选 'project' 文件夹"));
  ASSERT_TRUE(r);
  EXPECT_EQ(asked, "选 'project' 文件夹");
  EXPECT_EQ(*r, std::optional<std::string>("/home/me/proj"));
  answer.reset();
  r = pexil::rt::block_on(pexil::hostx::pick_dir("p"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  pexil::platform::set_folder_picker(nullptr);
  EXPECT_FALSE(pexil::rt::block_on(pexil::hostx::pick_dir("p")));
}

}  // namespace
