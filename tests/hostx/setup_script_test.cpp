// The set-up script run by bash in a throwaway home, with stand-ins for the machine's ssh,
// sshfs and setsid; and the mount-line reader.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "../support/log_match.hpp"
#include "../support/loopback.hpp"
#include "../support/saved_env.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/process.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/session.hpp"
#include "handed.hpp"

namespace fs = std::filesystem;
using pexil::hostx::parse_mount_line;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(ParseMountLine, Table) {
  struct Case {
    std::string out, prefix;
    std::optional<std::string> want;
  } cases[] = {
      {"noise\nMOUNT=/a b\r\nMOUNT=/c\r\n", "MOUNT=", "/a b"},
      {"MOUNT=", "MOUNT=", ""},
      {"x MOUNT=/a\n", "MOUNT=", std::nullopt},
      {"MOUNT_FAIL=no sshfs\nREADY\n", "MOUNT=", std::nullopt},
      {"MOUNT_FAIL=no sshfs\nREADY\n", "MOUNT_FAIL=", "no sshfs"},
      {"", "MOUNT=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mount_line(c.out, c.prefix), c.want) << c.out;
}

class SetupScript : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    bin_ = dir_.path() / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fake("ssh", "exit 0");
    fake("setsid", "exit 0");  // the background preparation is not part of these cases
  }
  void fake(const std::string& name, const std::string& body) {
    std::ofstream(bin_ / name) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  pexil::hostx::SetupInputs inputs(std::string dir) {
    pexil::hostx::SetupInputs in;
    in.config = pexil::hostx::ssh_config_text(22023);
    in.identity = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
    in.known_hosts = pexil::hostx::known_hosts_line(22023, "ssh-ed25519 AAAAserver");
    in.cli_names = {"claude", "cc"};
    in.command = "";
    in.cli_key_line = "ssh-ed25519 AAAAlauncher pexil-host";
    in.dir = dir;
    in.vm_path = dir.empty() ? "/C:/Users/me" : pexil::hostx::to_vm_path(dir);
    in.mount_name = pexil::hostx::mount_name(dir);
    in.doc_plain = pexil::hostx::doc_block("C:\\w", in.vm_path, "");
    in.doc_mounted = pexil::hostx::doc_block("C:\\w", in.vm_path, pexil::hostx::mount_sentence(in.mount_name));
    return in;
  }
  pexil::proc::Output run(const pexil::hostx::SetupInputs& in) {
    pexil::proc::Spec s{"bash"};
    s.args = {"-s"};
    s.stdin_data = pexil::hostx::setup_script(in);
    s.env_add = {{"HOME", home_.string()}, {"PATH", bin_.string() + ":/usr/bin:/bin"}};
    s.timeout = std::chrono::seconds(60);
    auto r = pexil::proc::run(s);
    EXPECT_TRUE(r);
    return r ? *r : pexil::proc::Output{};
  }

  pexil::test::DataDir dir_;
  fs::path home_, bin_;
};

TEST_F(SetupScript, WritesEveryFileAndIsIdempotent) {
  auto in = inputs("");
  auto r = run(in);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "READY\n");  // no mount step without a chosen folder
  auto d = home_ / ".pexil/host";
  EXPECT_EQ(slurp(d / "config"), in.config);
  EXPECT_EQ(slurp(d / "identity"), in.identity);
  EXPECT_EQ(slurp(d / "command"), "claude");
  EXPECT_EQ(slurp(home_ / ".claude/keybindings.json"), std::string(pexil::hostx::keybindings_json()) + "\n");
  EXPECT_EQ(slurp(home_ / ".claude/CLAUDE.md"), in.doc_plain);
  EXPECT_EQ(slurp(home_ / ".ssh/authorized_keys"), in.cli_key_line + "\n");
  r = run(in);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(slurp(home_ / ".claude/CLAUDE.md"), in.doc_plain);
  EXPECT_EQ(slurp(home_ / ".ssh/authorized_keys"), in.cli_key_line + "\n");
  EXPECT_EQ(slurp(home_ / ".bashrc"), std::string(pexil::hostx::bashrc_path_line()) + "\n");
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(home_))
    EXPECT_EQ(e.path().filename().string().find(".pexil."), std::string::npos) << e.path();
}

TEST_F(SetupScript, StartsTheBackgroundPreparationAndDoesNotWaitForIt) {
  // The real setsid. The preparation puts ~/.local/bin first on its PATH, so the machine's
  // tools it uses stand in there: sshfs is installed, claude is not, and the record of the
  // situation it takes while installing (its findmnt) hangs until the test lets it go.
  fs::remove(bin_ / "setsid");
  auto local = home_ / ".local/bin";
  fs::create_directories(local);
  auto put = [&](const std::string& name, const std::string& body) {
    std::ofstream(local / name) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(local / name, fs::perms::owner_all);
  };
  put("sshfs", "exit 0");
  put("findmnt", "touch \"$HOME/installing\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done; exit 1");
  auto d = home_ / ".pexil/host";
  auto lock_free = [&] {
    auto r = pexil::proc::run({.program = "flock", .args = {"-n", (d / "prepare.lock").string(), "true"}});
    return r && r->exit_code == 0;
  };
  auto until = [](auto pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
  };
  auto r = run(inputs(""));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "READY\n");
  // The set-up has ended while the preparation installs on, holding its lock.
  ASSERT_TRUE(until([&] { return fs::exists(home_ / "installing"); }));
  EXPECT_EQ(slurp(d / "prepare.state"), "installing:Claude Code");
  EXPECT_FALSE(lock_free());
  std::ofstream(home_ / "go") << "";
  EXPECT_TRUE(until([&] { return slurp(d / "prepare.state") == "fail:Claude Code 没装上"; })) << slurp(d / "prepare.state");
  EXPECT_TRUE(until(lock_free));
  EXPECT_NE(slurp(d / "prepare.log").find("开始：要装 Claude Code"), std::string::npos);
}

TEST_F(SetupScript, ABlockWithoutItsEndMarkerIsLeftAloneAndReported) {
  fs::create_directories(home_ / ".claude");
  std::string broken = "mine\n<!-- pexil-hostx:start -->\nold block, end marker lost\nmore of mine\n";
  std::ofstream(home_ / ".claude/CLAUDE.md") << broken;
  std::ofstream(home_ / ".claude/keybindings.json") << "{\"bindings\":[]}";
  auto r = run(inputs(""));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(slurp(home_ / ".claude/CLAUDE.md"), broken);
  EXPECT_NE(r.out.find("PEXIL："), std::string::npos) << r.out;
  EXPECT_NE(slurp(home_ / ".codex/AGENTS.md").find("<!-- pexil-hostx:end -->"), std::string::npos);
  // An existing key-binding file is never changed; its missing Alt+V is noted.
  EXPECT_EQ(slurp(home_ / ".claude/keybindings.json"), "{\"bindings\":[]}");
  EXPECT_NE(slurp(home_ / ".pexil/host/session.log").find("没加 Alt+V"), std::string::npos);
}

TEST_F(SetupScript, MountStepQuotesTheFolderAndReportsFailures) {
  // sshfs records its arguments; the folder's name carries every shell character.
  fake("sshfs", "printf '%s\\n' \"$@\" >\"$HOME/sshfs.args\"; exit 0");
  std::string dir = "C:\\it's $(touch pwned) `x` \"q\"";
  auto in = inputs(dir);
  auto r = run(in);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string m = (home_ / "Host" / in.mount_name).string();
  EXPECT_EQ(parse_mount_line(r.out, "MOUNT="), m);
  auto args = slurp(home_ / "sshfs.args");
  EXPECT_NE(args.find("host:" + in.vm_path + "\n" + m + "\n"), std::string::npos) << args;
  EXPECT_FALSE(fs::exists(home_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_EQ(slurp(home_ / ".pexil/host/mount"), m);
  EXPECT_EQ(slurp(home_ / ".claude/CLAUDE.md"), in.doc_mounted);

  fake("sshfs", "echo 'fuse: device not found' >&2; exit 1");
  r = run(in);
  EXPECT_EQ(parse_mount_line(r.out, "MOUNT_FAIL="), "fuse: device not found ");
  EXPECT_FALSE(fs::exists(m));
  EXPECT_EQ(slurp(home_ / ".claude/CLAUDE.md"), in.doc_plain);
}

}  // namespace

namespace {

TEST(LauncherKey, MadeOnceReusedAndRemadeWhenUnusable) {
  pexil::test::DataDir d;
  pexil::test::HandedHostX handed(d.store());
  auto dir = pexil::hostx::hostx_dir();
  auto first = handed.hostx.ensure_vm_key();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->starts_with("ssh-ed25519 "));
  EXPECT_TRUE(first->ends_with(" pexil-host"));
  EXPECT_EQ(slurp(dir / "vm_key.pub"), *first + "\n");
  EXPECT_EQ(fs::status(dir / "vm_key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Trailing CR LF and blanks: reused as it is, trimmed.
  std::ofstream(dir / "vm_key.pub") << *first << " \r\n";
  EXPECT_EQ(handed.hostx.ensure_vm_key().value_or(""), *first);
  // A byte-order mark, another key type, or a missing private half: a new pair.
  for (const std::string& bad : {"\xEF\xBB\xBF" + *first, std::string("ssh-rsa AAAAB3Nza pexil-host\n")}) {
    std::ofstream(dir / "vm_key.pub") << bad;
    auto again = handed.hostx.ensure_vm_key();
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *first);
    first = again;
  }
  fs::remove(dir / "vm_key");
  auto remade = handed.hostx.ensure_vm_key();
  ASSERT_TRUE(remade);
  EXPECT_NE(*remade, *first);
  EXPECT_TRUE(fs::exists(dir / "vm_key"));
}

// The launchers are POSIX sh scripts of the user's own (shellcheck finds nothing in them), one
// per command name, all running the launcher script of the host-bridge folder.
TEST(Launchers, OneScriptPerNameAndTheLauncherScript) {
  pexil::test::DataDir d;
  pexil::test::HandedHostX handed(d.store());
  auto bin = pexil::hostx::bin_dir();
  fs::create_directories(bin);
  std::ofstream(bin / "old") << "x";
  fs::create_directories(bin / "kept-folder");
  handed.hostx.install_launchers();
  const auto script = pexil::hostx::hostx_dir() / "pexil-claude";
  EXPECT_EQ(slurp(bin / "claude"), "#!/bin/sh\n# PEXIL: open Claude Code from the VM in the current folder (files and "
                                   "commands stay on this computer)\nexec '" + script.string() + "' \"$@\"\n");
  EXPECT_EQ(slurp(bin / "cc"), slurp(bin / "claude"));
  EXPECT_FALSE(fs::exists(bin / "old"));
  EXPECT_TRUE(fs::exists(bin / "kept-folder"));
  for (const auto& f : {bin / "claude", bin / "cc", script})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_all) << f;
  auto text = slurp(script);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n# PEXIL："));
  // The launcher's ssh checks the machine's key against the pinned ones.
  EXPECT_NE(text.find("StrictHostKeyChecking=yes"), std::string::npos);
  EXPECT_EQ(text.find("StrictHostKeyChecking=no"), std::string::npos);
  EXPECT_TRUE(fs::exists(pexil::hostx::hostx_dir() / "vm_key"));
  auto checked = pexil::proc::run({.program = "shellcheck", .args = {"-s", "sh", (bin / "claude").string(), script.string()}});
  ASSERT_TRUE(checked) << checked.error().chain();
  EXPECT_EQ(checked->exit_code, 0) << checked->out;
  // A changed mode is put back even when the content is right.
  fs::permissions(bin / "cc", fs::perms::owner_read | fs::perms::owner_write);
  handed.hostx.install_launchers();
  EXPECT_EQ(fs::status(bin / "cc").permissions() & fs::perms::all, fs::perms::owner_all);
}

// The launcher's own steps before it reaches a machine, run as the user runs it (a command name
// in a folder); the machine list says which machines there are. The machine side is the sshd
// rig of the session tests. Ports in the list that nothing listens on show the choice.
TEST(Launchers, ChooseAMachineOrSayWhyNot) {
  pexil::test::DataDir d;
  pexil::test::HandedHostX handed(d.store());
  handed.hostx.install_launchers();
  const auto dir = pexil::hostx::hostx_dir();
  const auto work = d.path() / "my work";
  fs::create_directories(work);
  const pexil::test::RefusingPort refusing1, refusing2;
  const auto closed1 = refusing1.port(), closed2 = refusing2.port();
  auto run = [&](const std::string& vms, std::vector<std::string> args, std::string input = {}) {
    if (vms.empty()) fs::remove(dir / "vms.txt");
    else std::ofstream(dir / "vms.txt") << vms;
    auto r = pexil::proc::run({.program = (pexil::hostx::bin_dir() / "claude").string(),
                               .args = std::move(args),
                               .stdin_data = std::move(input),
                               .cwd = work,
                               .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : pexil::proc::Output{};
  };
  const std::string log_line = "日志：" + (dir / "cli.log").string() + "（虚拟机里：~/.pexil/host/session.log）\n";
  const std::string two = "甲 机\t" + std::to_string(closed1) + "\tok\n乙\t" + std::to_string(closed2) + "\tOK\n";
  struct Case {
    std::string vms;
    std::vector<std::string> args;
    std::string input, err_start, out;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}, "", "PEXIL [宿主·选虚拟机] 还没有开了本机执行的虚拟机：在 PEXIL 客户端里打开虚拟机的「本机执行」（客户端没在运行时这里也是空的）\n", ""},
           {"甲\t22022\twaiting\n", {"-p"}, "",
            "PEXIL [宿主·选虚拟机] 虚拟机「甲」的本机执行状态是 waiting，还没就绪：在 PEXIL 客户端里启动虚拟机，等「本机执行」显示已就绪（客户端日志里搜 hostx 看原因）\n", ""},
           {two, {"--vm", "丙"}, "", "PEXIL [宿主·选虚拟机] 没有叫「丙」、开了本机执行的虚拟机\n", ""},
           // The named machine, in any letter case; the pair is taken out of the tool's arguments.
           {"Box\t" + std::to_string(closed1) + "\tok\n", {"--VM", "box", "x"}, "",
            "PEXIL [宿主·连接虚拟机] ssh 连不上虚拟机（127.0.0.1:" + std::to_string(closed1) + "，", ""},
           // Two ready machines: the user picks one by its number.
           {two, {}, "2\n", "PEXIL [宿主·连接虚拟机] ssh 连不上虚拟机（127.0.0.1:" + std::to_string(closed2) + "，",
            "  1. 甲 机\n  2. 乙\n用哪台虚拟机（输入编号）: "},
           {two, {}, "3\n", "PEXIL [宿主·选虚拟机] 没有这个编号：3\n", "  1. 甲 机\n  2. 乙\n用哪台虚拟机（输入编号）: "},
           {two, {}, "a\n", "PEXIL [宿主·选虚拟机] 没有这个编号：a\n", "  1. 甲 机\n  2. 乙\n用哪台虚拟机（输入编号）: "},
           {two, {}, "0\n", "PEXIL [宿主·选虚拟机] 没有这个编号：0\n", "  1. 甲 机\n  2. 乙\n用哪台虚拟机（输入编号）: "},
       }) {
    auto r = run(c.vms, c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.err_start;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_TRUE(r.err.ends_with(log_line)) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto log = slurp(dir / "cli.log");
  EXPECT_NE(log.find("] 开始：文件夹 " + work.string() + "，参数 1 个，指定虚拟机 box\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] 虚拟机列表：甲 机=ok:" + std::to_string(closed1) + ", 乙=OK:" + std::to_string(closed2) + "\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("] 失败 [宿主·选虚拟机] 没有这个编号：a\n"), std::string::npos) << log;

  // Without the key: the client makes it again at its next start.
  fs::remove(dir / "vm_key");
  auto r = run("甲\t" + std::to_string(closed1) + "\tok\n", {});
  EXPECT_EQ(r.err, "PEXIL [宿主·密钥] 找不到登录虚拟机的密钥 " + (dir / "vm_key").string() + "：重启 PEXIL 客户端会重新生成\n" + log_line);
}

}  // namespace

namespace {

// The launcher folder on the search path of new sessions: a file of the client's own in the
// session environment folder (environment.d), written once, left out when this session
// already lists the folder, refused for a folder the file cannot carry.
class SessionPath : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (d_.path() / "config").c_str(), 1); }
  fs::path file() const { return d_.path() / "config/environment.d/61-pexil-path.conf"; }
  bool warned(std::string_view text) {
    for (const auto& e : pexil::log::recent(500))
      if (e.level == "WARN" && e.msg == text) return true;
    return false;
  }

  pexil::test::SavedEnv env_{"XDG_CONFIG_HOME", "PATH"};
  pexil::test::DataDir d_;
  pexil::test::HandedHostX handed_{d_.store()};
};

TEST_F(SessionPath, AddedOnceKeptWhenListedAndRefusedWhenItCannotBeWritten) {
  const auto bin = pexil::hostx::bin_dir().string();
  const std::string want =
      "# Written by PEXIL: its command names (the launcher folder) on the search path of new sessions.\n"
      "PATH=${PATH}:" + bin + "\n";
  handed_.hostx.install_launchers();
  EXPECT_EQ(slurp(file()), want);
  const auto written = fs::last_write_time(file());
  handed_.hostx.install_launchers();
  EXPECT_EQ(fs::last_write_time(file()), written);

  // This session already lists the folder (with a trailing "/"), and the file is not there.
  fs::remove(file());
  ::setenv("PATH", ("/usr/bin:" + bin + "/:/bin").c_str(), 1);
  handed_.hostx.install_launchers();
  EXPECT_FALSE(fs::exists(file()));

  // A data folder whose path the session manager would read as its own syntax.
  const auto odd = d_.path() / "it's $HOME";
  fs::create_directories(odd / "logs");
  ::setenv("PEXIL_DATA_DIR", odd.c_str(), 1);
  handed_.hostx.install_launchers();
  EXPECT_TRUE(warned("安装宿主命令 claude / cc 失败：改会话的 PATH 失败：这个文件夹的路径没法写进会话的 PATH：" +
                     (odd / "bin").string()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::exists(odd / "bin/claude"));
  // The line naming the host commands comes only once they are in place and on the path.
  EXPECT_TRUE(pexil::test::logged({.level = "INFO", .tag = "hostx", .text = "宿主命令：claude / cc（" + bin + "）",
                                   .match = pexil::test::LogText::whole}));
  EXPECT_FALSE(pexil::test::logged({.level = "INFO", .tag = "hostx",
                                    .text = "宿主命令：claude / cc（" + (odd / "bin").string() + "）",
                                    .match = pexil::test::LogText::whole}));
}

}  // namespace
