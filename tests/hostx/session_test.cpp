// The bridge's session side against a real machine: Debian's OpenSSH sshd run by sim/machine/sshd-rig
// on a loopback port, with vmuser's own home, so the set-up script, the launcher and the
// teardown really run in bash and the machine's own ssh and sshfs come back through the forward.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <netinet/tcp.h>

#include "../support/log_watch.hpp"
#include "../support/off_runtime.hpp"
#include "../support/saved_env.hpp"
#include "../support/sshd_rig.hpp"
#include "../support/stall_relay.hpp"
#include "../support/temp_dir.hpp"
#include "bridge_rig.hpp"
#include "handed.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/vm_ssh.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/platform/launch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexil::proc::Output;
using pexil::proc::Spec;

namespace {

using pexil::test::eventually;
using pexil::test::free_port;
using pexil::test::logged;
using pexil::test::Rig;
using pexil::test::slurp;

std::string enc(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "x";
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                 static_cast<unsigned char>(s[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

class BridgeSession : public pexil::test::BridgeOnRig {};

// A machine list the host commands cannot be given is said, and no line claims the bridge
// ready for them: the launchers would not find the machine.
TEST_F(BridgeSession, AListNotWrittenIsSaidAndNoReadyLineClaimsIt) {
  fs::create_directories(pexil::hostx::hostx_dir() / "vms.txt");  // no file can be renamed onto it
  pexil::test::LogWatch<int> watch([](const pexil::log::Entry& e) { return e.tag == "hostx"; }, [] { return 0; });
  hx().ensure_session(kId);
  ASSERT_TRUE(eventually([&] { return ready(); })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
  EXPECT_TRUE(eventually([&] { return watch.at("本机执行的虚拟机列表没写上").has_value(); }));
  // The bridge's last line, after its task has ended: a ready line would have come before it.
  save([](pexil::app::VmEntry& v) { v.hostx.enabled = false; });
  ASSERT_TRUE(eventually([&] { return watch.at("本机执行已关闭").has_value(); }));
  EXPECT_FALSE(watch.at("本机执行已就绪").has_value());
}

TEST_F(BridgeSession, ComesUpServesTheMachineSurvivesARestartAndTearsDown) {
  // Files of the user's own that the bridge must keep.
  fs::create_directories(home() / ".ssh");
  std::ofstream(home() / ".ssh/authorized_keys") << "ssh-ed25519 AAAAuserkey me@laptop\n";
  std::ofstream(home() / ".bashrc") << "alias ll='ls -l'\n";
  fs::create_directories(home() / ".claude");
  std::ofstream(home() / ".claude/CLAUDE.md") << "# mine\nkeep this\n";
  fs::create_directories(home() / ".local/bin");
  std::ofstream(home() / ".local/bin/printargs") << "#!/bin/bash\nfor a; do printf '[%s]' \"$a\"; done; echo; pwd\n";
  fs::permissions(home() / ".local/bin/printargs", fs::perms::owner_all);

  // Whoever acts on the bridge's lines finds what they say: at the ready line the record and
  // vms.txt say "ok"; at the teardown's line neither lists the machine any more.
  auto vms = [] { return slurp(pexil::hostx::hostx_dir() / "vms.txt"); };
  pexil::test::LogWatch<std::pair<std::string, std::string>> watch(
      [](const pexil::log::Entry& e) { return e.tag == "hostx"; },
      [&] {
        auto s = hx().session_of(kId);
        return std::pair{s ? s->status : std::string("(no record)"), vms()};
      });
  hx().ensure_session(kId);
  hx().ensure_session(kId);  // one task only
  ASSERT_TRUE(eventually([&] { return ready(); })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
  auto rec = *hx().session_of(kId);
  EXPECT_GE(rec.port, 22022);
  EXPECT_LE(rec.port, 22031);
  EXPECT_TRUE(rec.active);

  // vms.txt: one line, the tab in the name turned into a blank.
  auto line = "测试 机\t" + std::to_string(rig_->port()) + "\tok\n";
  EXPECT_TRUE(eventually([&] { return vms() == line; })) << vms();
  // The line follows the state it tells of, on the bridge's own thread: wait for the line.
  EXPECT_TRUE(eventually([&] { return watch.at("本机执行已就绪").has_value(); }));
  EXPECT_EQ(watch.at("本机执行已就绪"), std::optional(std::pair{std::string("ok"), line}));
  // The launchers' known_hosts holds the pinned machine key for the forwarded port.
  EXPECT_EQ(slurp(pexil::hostx::hostx_dir() / "known_hosts"),
            "[127.0.0.1]:" + std::to_string(rig_->port()) + " " + pexil::hostx::pinned_host_key(kId).value_or("") + "\n");

  // The files are installed, with their modes.
  auto d = home() / ".pexil/host";
  EXPECT_EQ(slurp(d / "config"), pexil::hostx::ssh_config_text(rec.port));
  EXPECT_EQ(slurp(d / "command"), "printargs --first");
  EXPECT_TRUE(slurp(d / "known_hosts").starts_with("[127.0.0.1]:" + std::to_string(rec.port) + " ssh-ed25519 "));
  auto mode = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(d / "identity"), 0600u);
  EXPECT_EQ(mode(d / "claude-session"), 0755u);
  EXPECT_EQ(mode(home() / ".local/bin/hostx"), 0755u);
  EXPECT_EQ(slurp(d / "clip/xsel"), slurp(d / "clip/xclip"));
  auto keys = slurp(home() / ".ssh/authorized_keys");
  EXPECT_TRUE(keys.starts_with("ssh-ed25519 AAAAuserkey me@laptop\nssh-ed25519 ")) << keys;
  EXPECT_TRUE(keys.ends_with(" pexil-host\n"));
  auto claude_md = slurp(home() / ".claude/CLAUDE.md");
  EXPECT_TRUE(claude_md.starts_with("# mine\nkeep this\n\n<!-- pexil-hostx:start -->")) << claude_md;
  EXPECT_TRUE(fs::exists(home() / ".codex/AGENTS.md"));
  EXPECT_TRUE(fs::exists(home() / ".claude/keybindings.json"));

  // The remote listener: the machine's own ssh reaches our server, which runs on this host
  // in the working directory.
  rig_->trust_host_key();
  auto r = rig_->login(launcher_key(), {".local/bin/hostx 'echo from-host; pwd'"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "from-host\n" + work_.string() + "\n");

  // The host launcher's road: claude-session with encoded arguments; the quoting survives.
  std::vector<std::string> args = {".pexil/host/claude-session", enc(work_.string()), enc(work_.string()), enc("-p"),
                                   enc("a b"), enc("it's \"q\""), enc("$HOME;`id`"), enc("")};
  r = rig_->login(launcher_key(), {[&] {
                    std::string line;
                    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
                    return line;
                  }()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[--first][-p][a b][it's \"q\"][$HOME;`id`][]\n")) << r.out << r.err;

  // A round after sshd restarts: the connection drops, the next round sets up anew.
  rig_->stop();
  ASSERT_TRUE(eventually([&] { return !ready(); }));
  EXPECT_EQ(hx().session_of(kId)->status, "error");
  EXPECT_TRUE(eventually([] { return logged({.text = "本机执行："}); }));
  rig_->start();
  ASSERT_TRUE(eventually([&] { return ready(); })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
  r = rig_->login(launcher_key(), {".local/bin/hostx 'echo again'"});
  EXPECT_EQ(r.out, "again\n") << r.err;
  // Set up twice: one block, one PATH line, one launcher key line.
  claude_md = slurp(home() / ".claude/CLAUDE.md");
  EXPECT_EQ(claude_md.find("<!-- pexil-hostx:start -->"), claude_md.rfind("<!-- pexil-hostx:start -->"));
  auto bashrc = slurp(home() / ".bashrc");
  EXPECT_EQ(bashrc.find("# pexil-hostx-path"), bashrc.rfind("# pexil-hostx-path"));
  keys = slurp(home() / ".ssh/authorized_keys");
  EXPECT_EQ(keys.find(" pexil-host"), keys.rfind(" pexil-host"));

  // Teardown: disabling removes exactly the bridge's files.
  save([](pexil::app::VmEntry& v) { v.hostx.enabled = false; });
  ASSERT_TRUE(eventually([this] { return !hx().task_running(kId); }));
  // The line comes once the record is gone, after the task's end. The watch hears a line
  // after the log's ring holds it: wait for the watch.
  EXPECT_TRUE(eventually([&] { return watch.at("本机执行已关闭").has_value(); }));
  EXPECT_TRUE(logged({.text = "本机执行已关闭，虚拟机里的配置已删除"}));
  EXPECT_EQ(watch.at("本机执行已关闭"), std::optional(std::pair{std::string("(no record)"), std::string()}));
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(home() / ".local/bin/hostx"));
  EXPECT_TRUE(fs::exists(home() / ".local/bin/printargs"));
  EXPECT_EQ(slurp(home() / ".ssh/authorized_keys"), "ssh-ed25519 AAAAuserkey me@laptop\n");
  EXPECT_EQ(slurp(home() / ".bashrc"), "alias ll='ls -l'\n");
  EXPECT_EQ(slurp(home() / ".claude/CLAUDE.md").find("pexil-hostx"), std::string::npos);
  EXPECT_TRUE(slurp(home() / ".claude/CLAUDE.md").starts_with("# mine\nkeep this\n"));
  EXPECT_FALSE(hx().session_of(kId));
  EXPECT_TRUE(eventually([&] { return vms().empty(); })) << vms();
}

// The host launcher as the user runs it, in a folder of theirs, reaching the machine's session
// launcher through the real sshd: the arguments arrive unchanged, the machine works in that
// folder, its stage failures come back with their codes, and a key the machine does not know
// is reported as such. And the machine's host commands run in the user's login shell.
TEST_F(BridgeSession, TheLauncherOpensTheAgentInTheCurrentFolder) {
  fs::create_directories(home() / ".local/bin");
  std::ofstream(home() / ".local/bin/printargs")
      << "#!/bin/bash\nfor a; do printf '[%s]' \"$a\"; done; echo; printf '%s\\n' \"$PEXIL_HOST_CWD\"\n";
  fs::permissions(home() / ".local/bin/printargs", fs::perms::owner_all);
  hx().ensure_session(kId);
  ASSERT_TRUE(eventually([&] { return ready(); })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
  const auto dir = pexil::hostx::hostx_dir();
  ASSERT_TRUE(eventually([&] { return slurp(dir / "vms.txt").ends_with("\tok\n"); }));
  hx().install_launchers();
  auto launch = [&](std::vector<std::string> args) {
    auto r = pexil::proc::run({.program = (pexil::hostx::bin_dir() / "claude").string(),
                               .args = std::move(args),
                               .cwd = work_,
                               .timeout = 120s});
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : Output{};
  };

  auto r = launch({"-p", "a b", "it's \"q\"", "$HOME;`id`", ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[--first][-p][a b][it's \"q\"][$HOME;`id`][]\n" + work_.string() + "\n")) << r.out << r.err;
  auto log = slurp(dir / "cli.log");
  EXPECT_NE(log.find("] 开始：文件夹 " + work_.string() + "，参数 5 个\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] 用虚拟机 测试 机，ssh 端口 " + std::to_string(rig_->port()) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] 结束：退出码 0，"), std::string::npos) << log;

  // Check mode, the option in capitals and the machine named: every stage passes.
  r = launch({"--PEXIL-CHECK", "--vm", "测试 机"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("全部正常。"), std::string::npos) << r.out;

  // A stage of the machine's session launcher fails: its code and line come through.
  std::ofstream(home() / ".pexil/host/command") << "no-such-tool\n";
  r = launch({});
  EXPECT_EQ(r.exit_code, 84);
  EXPECT_NE(r.err.find("PEXIL [虚拟机·启动命令] 虚拟机里找不到命令 no-such-tool"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("日志：" + (dir / "cli.log").string() + "（虚拟机里：~/.pexil/host/session.log）\n")) << r.err;
  EXPECT_NE(slurp(dir / "cli.log").find("] 虚拟机里的阶段失败，退出码 84（虚拟机里看 ~/.pexil/host/session.log）\n"),
            std::string::npos);

  // The machine's host commands run in this user's login shell, with its start files.
  const auto profile_home = data_.path() / "host-home";
  fs::create_directories(profile_home);
  std::ofstream(profile_home / ".profile") << "PEXIL_FROM_PROFILE=login; export PEXIL_FROM_PROFILE\n";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", profile_home.c_str(), 1);
  rig_->trust_host_key();
  auto host = rig_->login(launcher_key(), {".local/bin/hostx 'printf \"[%s]\" \"$PEXIL_FROM_PROFILE\" \"$0\"; exit 6'"});
  EXPECT_EQ(host.exit_code, 6) << host.err;
  EXPECT_EQ(host.out, "[login][" + pexil::platform::login_shell().string() + "]");
  host = rig_->login(launcher_key(), {"ssh -F ~/.pexil/host/config host-script"}, "cd \"$HOME\" && pwd\nfalse\n");
  EXPECT_EQ(host.exit_code, 1);
  EXPECT_EQ(host.out, profile_home.string() + "\n");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");

  // A launcher key the machine does not know.
  auto other = pexil::hostx::generate_ed25519();
  ASSERT_TRUE(other);
  std::ofstream(launcher_key()) << other->private_key;
  r = launch({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("PEXIL [宿主·登录虚拟机] 虚拟机连上了，但不认这台电脑的密钥（127.0.0.1:" +
                                std::to_string(rig_->port()) + "）：")) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST_F(BridgeSession, AChangedHostKeyIsRefused) {
  hx().ensure_session(kId);
  ASSERT_TRUE(eventually([&] { return ready(); }));
  auto pinned = pexil::hostx::pinned_host_key(kId);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned + "\n", slurp(rig_->dir() / "host_key.pub").substr(0, pinned->size()) + "\n");
  // Someone else answers on the port: a machine with another host key.
  rig_->stop();
  fs::remove(rig_->dir() / "host_key");
  fs::remove(rig_->dir() / "host_key.pub");
  rig_->start();
  ASSERT_TRUE(eventually([&] {
    auto s = hx().session_of(kId);
    return s && s->status == "error" && s->why.starts_with("HX_HOST_KEY_CHANGED|虚拟机的 ssh 主机密钥和第一次连接时记下的不一样");
  })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
  EXPECT_EQ(pexil::hostx::pinned_host_key(kId), pinned);  // the pin stays
}

// A machine's host key that cannot be kept: without its pin the next connection would trust
// whatever answers on the port, so this one sends no password and fails with its code.
TEST_F(BridgeSession, AHostKeyThatCannotBePinnedGetsNoPassword) {
  // The pins' folder cannot be made: a file holds its name.
  fs::create_directories(pexil::hostx::hostx_dir());
  std::ofstream(pexil::hostx::hostx_dir() / "vm_host_keys") << "";
  hx().ensure_session(kId);
  ASSERT_TRUE(eventually([&] {
    auto s = hx().session_of(kId);
    return s && (s->status == "error" || s->status == "ok");
  }));
  EXPECT_EQ(hx().session_of(kId)->status, "error");
  EXPECT_EQ(hx().session_of(kId)->why,
            "VM_HOST_KEY_UNSAVED|记不下虚拟机的 ssh 主机密钥，为安全起见不连接：Not a directory (os error 20)");
  EXPECT_FALSE(pexil::hostx::pinned_host_key(kId));
  // The machine saw the connection end before any login.
  ASSERT_TRUE(eventually([&] { return rig_->count("[preauth]") > 0; }));
  EXPECT_EQ(rig_->count("password"), 0u);
}

TEST_F(BridgeSession, AWrongPasswordAndAMachineThatIsOffAreReported) {
  ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kId,
                           "3f1c7a56-9b3e-4d21-a8f0-5c6e7d8f9a0b"));
  hx().ensure_session(kId);
  ASSERT_TRUE(eventually([&] {
    auto s = hx().session_of(kId);
    return s && s->status == "error";
  }));
  // The page reads the status's reason by its code.
  EXPECT_EQ(hx().session_of(kId)->why, "VM_SSH_REFUSED|虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）");
  // The same error round after round is logged once.
  ASSERT_TRUE(eventually([&] { return rig_->count("Failed password") >= 3; }));
  std::size_t warned = 0;
  for (const auto& e : pexil::log::recent(500))
    if (e.msg.find("本机执行：虚拟机的 ssh 登录被拒绝") != std::string::npos) ++warned;
  EXPECT_EQ(warned, 1u);
  // A credential that is not a version-4 UUID gives no password: waiting, not an error.
  ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kId, "not-a-uuid"));
  ASSERT_TRUE(eventually([&] {
    auto s = hx().session_of(kId);
    return s && s->status == "waiting";
  }));
  EXPECT_EQ(hx().session_of(kId)->why, "VM_NOT_RUNNING|虚拟机没在运行");
  auto line = "测试 机\t" + std::to_string(rig_->port()) + "\twaiting\n";
  EXPECT_TRUE(eventually([&] { return slurp(pexil::hostx::hostx_dir() / "vms.txt") == line; }));

  // Disabling while the machine is off ends the task without any connection to it.
  handed_->up = false;
  auto logins = rig_->count("Connection from");
  save([](pexil::app::VmEntry& v) { v.hostx.enabled = false; });
  ASSERT_TRUE(eventually([this] { return !hx().task_running(kId); }));
  EXPECT_FALSE(hx().session_of(kId));
  EXPECT_TRUE(eventually([&] { return slurp(pexil::hostx::hostx_dir() / "vms.txt").empty(); }));
  EXPECT_EQ(rig_->count("Connection from"), logins);
  // No task starts for a disabled machine without a record, nor for an unknown one.
  hx().ensure_session(kId);
  hx().ensure_session("ffffffff");
  EXPECT_FALSE(hx().task_running(kId));
  EXPECT_FALSE(hx().task_running("ffffffff"));
}

// The machine connection that the bridge and the LAN tunnels share, through a relay that can
// fall silent as a paused machine does.
TEST_F(BridgeSession, MachineConnectionCountsUnansweredKeepAlivesAndSendsSmallPacketsAtOnce) {
  pexil::test::StallRelay relay(rig_->port());
  hx().connector().timing().keepalive = 100ms;
  pexil::hostx::VmConnInfo info;
  info.name = last_.name;
  info.machine = last_.machine;
  info.password = pexil::app::vm_ssh_password(kCredential);
  info.ssh_port = static_cast<std::uint16_t>(relay.port());
  auto conn = hx().connector().connect(kId, info, nullptr);
  ASSERT_TRUE(conn) << conn.error().chain();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt((*conn)->socket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);

  // Quiet intervals with keep-alives that the machine answers: the connection stays, and a
  // request of our own after them gets its own answer, not a keep-alive's.
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE((*conn)->serve_for(250ms)) << round;
    auto granted = (*conn)->listen(static_cast<std::uint16_t>(free_port()));
    EXPECT_TRUE(granted) << round << ": " << (granted ? "" : granted.error().chain());
  }

  // The machine falls silent: dropped once three keep-alives in a row went unanswered.
  relay.silence();
  auto t0 = std::chrono::steady_clock::now();
  bool up = true;
  while (up && std::chrono::steady_clock::now() - t0 < 30s) up = (*conn)->serve_for(50ms);
  EXPECT_FALSE(up);
  EXPECT_TRUE((*conn)->silent());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

// Whatever ends a connection to the machine, the client keeps no socket to its port: a login
// that went nowhere, a connection let go, one the machine ended. (A socket left open shows in
// CLOSE-WAIT once the machine's side closes.)
TEST_F(BridgeSession, NoConnectionLeavesASocketToTheMachine) {
  const auto port = static_cast<std::uint16_t>(rig_->port());
  auto& connector = hx().connector();
  pexil::hostx::VmConnInfo info;
  info.ssh_port = port;
  info.password = "not-its-password";
  for (int i = 0; i < 3; ++i) {
    auto refused = connector.connect(kId, info, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）");
    EXPECT_EQ(pexil::test::own_sockets_to(port), 0u) << i;
  }
  EXPECT_TRUE(eventually([&] { return rig_->count("Failed password for vmuser") == 3; }));

  info.password = pexil::app::vm_ssh_password(kCredential);
  auto conn = connector.connect(kId, info, nullptr);
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(pexil::test::own_sockets_to(port), 1u);
  (*conn)->disconnect();
  conn->reset();
  EXPECT_EQ(pexil::test::own_sockets_to(port), 0u);

  // Served, then ended by the machine.
  auto again = connector.connect(kId, info, nullptr);
  ASSERT_TRUE(again) << again.error().chain();
  auto served = connector.serve(std::move(*again));
  ASSERT_TRUE(served);
  rig_->stop();
  EXPECT_TRUE(eventually([&] { return (*served)->ended(); }));
  EXPECT_TRUE(eventually([&] { return pexil::test::own_sockets_to(port) == 0; }));
}

TEST_F(BridgeSession, ASilentMachineIsDroppedAndTheBridgeSetUpAgain) {
  pexil::test::StallRelay relay(rig_->port());
  hx().connector().timing().keepalive = 100ms;
  save([&](pexil::app::VmEntry& v) { v.ssh_port = static_cast<std::uint16_t>(relay.port()); });
  hx().ensure_session(kId);
  ASSERT_TRUE(eventually([&] { return ready(); })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
  relay.silence();
  ASSERT_TRUE(eventually([] { return logged({.text = "本机执行：和虚拟机的 ssh 连接断开了：虚拟机那边连续 3 次没有回应保活"}); }));
  // The next round connects anew (new connections pass the relay) and the bridge is back.
  ASSERT_TRUE(eventually([&] { return ready(); })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
}

}  // namespace
