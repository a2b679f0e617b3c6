// Fusion windows: the launch's pure pieces, and the whole launch against the test machine
// (sshd rig with Debian's Xpra server and xfce4-terminal) onto a private host display.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>

#include "support/vbox_sim.hpp"
// After the sims' helpers, whose fs is the project's own.
#include "chat/handed.hpp"
#include "support/command.hpp"
#include "support/fake_handle.hpp"
#include "support/log_match.hpp"
#include "support/private_x.hpp"
#include "fusion_desktop.hpp"
#include "support/private_bus.hpp"
#include "support/sshd_rig.hpp"
#include "lifecycle_internal.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/fusion.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/platform/top_windows.hpp"
#include "pexil/vm/lifecycle.hpp"
#include "../vm/machine_stack.hpp"

namespace {

namespace fs = std::filesystem;
namespace fusion = pexil::chat;
using namespace std::chrono_literals;
using pexil::json::Value;
using pexil::test::eventually;
using pexil::test::logged;
using pexil::test::slurp;

TEST(FusionPieces, ClientOptionsTitleAndScaling) {
  auto args = fusion::xpra_args("Dev", 1, 1.0f);
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(args[0], "--splash=no");
  EXPECT_EQ(args[15], "--notifications=no");
  EXPECT_EQ(args[16], "--border=#B93B2E,3");
  EXPECT_EQ(args[17], "--title=@title@ · Dev");

  struct Case {
    std::uint32_t scale;
    float host;
    std::vector<std::string> tail;  // what follows the title
  } cases[] = {
      {1, 1.0f, {}},           {1, 1.0005f, {}},
      {1, 1.25f, {"--desktop-scaling=1.25"}}, {1, 1.1f, {"--desktop-scaling=1.1"}},
      {1, 0.75f, {"--desktop-scaling=0.75"}}, {0, 2.0f, {"--desktop-scaling=2"}},
      {2, 2.0f, {"--opengl=yes"}},            {2, 3.0f, {"--opengl=yes", "--desktop-scaling=1.5"}},
  };
  for (const auto& c : cases) {
    auto a = fusion::xpra_args("Dev", c.scale, c.host);
    std::vector<std::string> tail(a.begin() + 18, a.end());
    EXPECT_EQ(tail, c.tail) << c.scale << " " << c.host;
  }

  // Control characters go, and the name is cut after 40 characters (not bytes).
  EXPECT_EQ(fusion::title_suffix("a\tb\nc\x7f" "d"), " · abcd");
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "机";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "机";
  EXPECT_EQ(fusion::title_suffix(fifty), " · " + forty);
  EXPECT_EQ(fusion::title_suffix("x\xc2\x85y"), " · xy");  // U+0085 is a control character
}

TEST(FusionPieces, MachineOutputsAndStatus) {
  auto e = fusion::parse_check("opts=zoom,frame\nxpra = 3.1\nnoise\nclaude=\nxpra=yes\n");
  EXPECT_EQ(e.at("opts"), "zoom,frame");
  EXPECT_EQ(e.at("xpra"), "yes");  // a later line replaces an earlier one
  EXPECT_EQ(e.at("claude"), "");
  EXPECT_FALSE(e.contains("noise"));

  struct PortCase {
    const char* out;
    std::optional<std::uint16_t> port;
  } ports[] = {
      {"windows=1\nport=14600\n", 14600}, {"  port=+14601  \n", 14601}, {"port=65536\n", std::nullopt},
      {"port=\n", std::nullopt},          {"port=12ab\n", std::nullopt}, {"port=1\nport=2\n", 1},
      {"windows=0\n", std::nullopt},
  };
  for (const auto& c : ports) EXPECT_EQ(fusion::parse_ensure_port(c.out), c.port) << c.out;

  struct MissingCase {
    const char* out;
    const char* tool;
  } missing[] = {
      {"bash: line 1: sudo: command not found\n", "sudo"},
      {"Reading package lists...\nsh: 1: exec: /usr/local/bin/apt: not found", "apt"},
      {"sudo: /usr/local/bin/apt: command not found\n\n", "apt"},
      {"E: Unable to locate package claude-desktop\n", ""},
      {"bash: line 1: sudo: command not found\nE: something else\n", ""},
      {"", ""},
  };
  for (const auto& c : missing) EXPECT_EQ(fusion::missing_command(c.out), c.tool) << c.out;

  struct LogCase {
    const char* log;
    bool window;
  } logs[] = {
      {"2026 client running, 1 window\n", true},   {"x running, 12 windows\r\n", true},
      {"x running, 0 windows\n", false},           {"x running, +2 windows\n", true},
      {"x running, two windows\n", false},         {"x running, 99999999999 windows\n", false},
      {"running, 3 windows and more\n", false},    {"", false},
  };
  for (const auto& c : logs) EXPECT_EQ(fusion::log_shows_window(c.log), c.window) << c.log;

  EXPECT_EQ(fusion::exit_status_text(0), "exit code: 0");
  EXPECT_EQ(fusion::exit_status_text(3), "exit code: 3");
  EXPECT_EQ(fusion::exit_status_text(0xC000013Au), "exit code: 0xc000013a");
  EXPECT_EQ(fusion::short_decimal(1.0, 2), "1");
  EXPECT_EQ(fusion::short_decimal(1.25, 2), "1.25");
  EXPECT_EQ(fusion::short_decimal(1.5, 2), "1.5");
  EXPECT_EQ(fusion::app_label("claude"), "Claude Desktop");
  EXPECT_EQ(fusion::app_label("Claude"), "终端");
}

TEST(FusionPieces, SessionPasswordsAreFreshUnbiasedLettersAndDigits) {
  std::set<std::string> seen;
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    auto p = fusion::session_password();
    ASSERT_EQ(p.size(), 32u);
    for (char c : p) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
      counts[c]++;
    }
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(counts.size(), 56u);
  // 64000 draws over 56 characters: about 1143 each (a standard deviation of 34). A byte-modulo
  // draw would give the alphabet's first 32 characters 5/4 of the others' share: compared as
  // two groups, that bias stands some 30 deviations out, while a fair draw never fails.
  const std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  double first = 0, rest = 0;
  for (std::size_t i = 0; i < alphabet.size(); ++i) (i < 32 ? first : rest) += counts[alphabet[i]];
  const double ratio = (first / 32) / (rest / 24);
  EXPECT_GT(ratio, 0.95);
  EXPECT_LT(ratio, 1.05);
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 900) << c;
    EXPECT_LT(n, 1400) << c;
  }
}

// Two launches (of two programs) install the script at the same time: each writes a copy of
// its own and moves it into place, so both succeed and the installed script is whole.
TEST(FusionPieces, ScriptInstallsSideBySide) {
  char tmpl[] = "/tmp/pexil-fusion-install-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const auto dir = home / ".pexil" / "fusion";
  const std::string script(fusion::fusion_script_text());
  const auto half = script.size() / 2;
  auto spec = [&] {
    pexil::proc::Spec s{"bash", {"-c", fusion::fusion_script_install_command()}};
    s.env_add = {{"HOME", home.string()}};
    return s;
  };
  // The first one stops half-way through its copy.
  auto first = pexil::proc::Child::start(spec(), {.in = pexil::proc::Stdio::Pipe, .out = pexil::proc::Stdio::Pipe});
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->write_stdin(std::string_view(script).substr(0, half)));
  auto half_written = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename() != "pexil-fusion" && e.path().filename() != "pexil-fusion.sha" &&
          fs::file_size(e.path(), ec) == half)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(half_written, 30s));
  // The second one runs whole meanwhile.
  auto s2 = spec();
  s2.stdin_data = script;
  auto second = pexil::proc::run(s2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0) << second->err;
  EXPECT_EQ(pexil::text::trim(second->out), "installed");
  ASSERT_TRUE(first->write_stdin(std::string_view(script).substr(half)));
  first->close_stdin();
  std::string out;
  {
    const int fd = first->release_stdout();
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  auto done = first->wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_EQ(pexil::text::trim(out), "installed");
  EXPECT_EQ(slurp(dir / "pexil-fusion"), script);
  EXPECT_EQ(pexil::text::trim(slurp(dir / "pexil-fusion.sha")), fusion::fusion_script_hash());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pexil-fusion", "pexil-fusion.sha"}));
  // Installed: the next run reads its input and says so.
  auto again = spec();
  again.stdin_data = script;
  auto same = pexil::proc::run(again);
  ASSERT_TRUE(same);
  EXPECT_EQ(pexil::text::trim(same->out), "same");
  fs::remove_all(home);
}

// The test machine shares the host's /tmp: an X server of its sessions killed with the machine
// leaves its lock behind, naming a process id of the machine's own namespace.
void remove_session_locks() {
  std::error_code ec;
  for (auto n : {"100", "101"}) {
    fs::remove(fs::path("/tmp") / (std::string(".X") + n + "-lock"), ec);
    fs::remove(fs::path("/tmp/.X11-unix") / (std::string("X") + n), ec);
  }
}

// Load averages (1, 5, 15 minutes), for the reports.
std::string load_average() {
  auto l = slurp("/proc/loadavg");
  std::istringstream in(l);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// What the terminals on a display run ("pid name in folder" each): their shells, for a failure
// to say whether the keys had a shell to go to and whether its "cd" came.
std::vector<std::string> terminal_children(std::string_view display) {
  std::vector<std::pair<std::string, std::string>> parent_of;  // pid, parent pid
  std::set<std::string> terminals;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return std::isdigit(c); })) continue;
    const auto stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    parent_of.emplace_back(pid, ppid);
    if (pexil::text::trim(slurp(e.path() / "comm")) != "xfce4-terminal") continue;
    if (slurp(e.path() / "environ").find(fmt::format("DISPLAY={}", display) + '\0') != std::string::npos)
      terminals.insert(pid);
  }
  std::vector<std::string> out;
  for (const auto& [pid, ppid] : parent_of)
    if (terminals.contains(ppid))
      out.push_back(pid + " " + std::string(pexil::text::trim(slurp(fs::path("/proc") / pid / "comm"))) + " in " +
                    fs::read_symlink(fs::path("/proc") / pid / "cwd", ec).string());
  return out;
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

constexpr const char* kId = "f5a1";
constexpr const char* kMachine = "PEXIL-f5a1";
constexpr const char* kCredential = "8e2b4c6d-1a3f-4e5b-9c7d-0f1e2d3c4b5a";

class FusionRig : public pexil::test::SimTest {
 protected:
  void SetUp() override {
    if (!pexil::proc::which("Xvfb") || !pexil::proc::which("xpra") || !pexil::proc::which("xfce4-terminal") ||
        !pexil::proc::which("xdotool"))
      GTEST_SKIP() << "Xvfb, xpra, xfce4-terminal or xdotool missing";
    SimTest::SetUp();
    remove_session_locks();
    pexil::rt::start();
    pexil::platform::set_credential_store(&store_);
    ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kId, kCredential));
    rig_ = std::make_unique<pexil::test::Rig>(pexil::test::free_port(), pexil::app::vm_ssh_password(kCredential));
    rig_->start();
    auto x = pexil::test::start_private_x();
    ASSERT_TRUE(x) << x.error().chain();
    xvfb_ = std::move(x->server);
    display_ = x->display;
    pexil::test::set_env("DISPLAY", display_);
    pexil::test::ctl({"add-machine", kMachine, "--state", "running"});
    pexil::app::State s;
    s.email = "me@example.com";
    auto v = entry(kId, "Dev", kMachine);
    v.ssh_port = static_cast<std::uint16_t>(rig_->port());
    s.vms.push_back(v);
    save(s);
    handed_.emplace(store(), api());
  }
  void TearDown() override {
    if (!rig_) return;
    handed_->fusion->close(kId);
    rig_.reset();  // every process of the machine ends with it
    remove_session_locks();
    EXPECT_TRUE(pexil::rt::wait_spawned(60s));
    handed_.reset();
    xvfb_.kill_tree();
    (void)xvfb_.wait();
    pexil::platform::set_credential_store(nullptr);
  }
  pexil::cmd::Reply launch(const std::string& which) {
    return handed_->run(state_, page_, "fusion_launch", Value{{"id", kId}, {"which", which}});
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : page_.take())
      if (e.name == "fusion-progress") {
        EXPECT_EQ(e.payload["id"], kId);
        out.push_back(e.payload["msg"].get<std::string>());
      }
    return out;
  }
  // The terminal's window (the rig has no input method, so the session may also show a note).
  std::optional<pexil::platform::ShownWindow> window() {
    auto ws = pexil::platform::TopWindows::open();
    if (!ws) return std::nullopt;
    for (auto& w : ws->shown())
      if (w.title.starts_with("Terminal") && w.title.ends_with(" · Dev")) return w;
    return std::nullopt;
  }
  std::uint32_t client_pid() {
    const auto t = handed_->fusion->entries();
    auto it = t.find({kId, "terminal"});
    return it == t.end() ? 0 : it->second;
  }
  // The windows on the screen, front last, and the ends of the terminal client's log and of
  // the machine's session log.
  std::string screen_trail() {
    auto tree = pexil::proc::run({.program = "xwininfo", .args = {"-root", "-tree", "-int"},
                                  .env_add = {{"DISPLAY", display_}}});
    auto end_of = [](const fs::path& f) {
      auto log = slurp(f);
      if (log.size() > 4000) log.erase(0, log.size() - 4000);
      return log;
    };
    return (tree ? tree->out : std::string("no window tree")) + "--- client log\n" +
           end_of(data / "fusion" / fmt::format("{}-terminal.log", kId)) + "--- session log\n" +
           end_of(rig_->home() / ".pexil" / "fusion" / "terminal-server.log");
  }
  // The machine's Xpra server of the terminal (display :100).
  std::string server_pids() {
    auto r = pexil::proc::run({.program = "pgrep", .args = {"-f", "^/usr/bin/python3 /usr/bin/xpra start :100 "}});
    return r ? r->out : std::string();
  }

  // The size of the terminal's window in the machine's own display (:100); the host's is in
  // screen_trail's window tree.
  std::optional<std::pair<int, int>> machine_terminal_size() {
    const auto xauthority = (rig_->home() / ".Xauthority").string();
    auto r = pexil::proc::run({.program = "xwininfo",
                               .args = {"-root", "-tree"},
                               .env_add = {{"DISPLAY", ":100"}, {"XAUTHORITY", xauthority}}});
    if (!r || !r->success()) return std::nullopt;
    static const std::regex line(R"re("Terminal - [^"]*": \([^)]*\)\s+(\d+)x(\d+)[+-])re");
    std::smatch m;
    if (!std::regex_search(r->out, m, line)) return std::nullopt;
    return std::pair{std::stoi(m[1]), std::stoi(m[2])};
  }

  pexil::platform::MemoryCredentialStore store_;
  std::optional<pexil::test::HandedChat> handed_;  // on the store made at SimTest's set-up
  std::unique_ptr<pexil::test::Rig> rig_;
  pexil::proc::Child xvfb_;
  std::string display_;
  pexil::app::AppState state_;
  pexil::test::FakeHandle page_;
};

TEST_F(FusionRig, TerminalWindowShowsTypesIntoTheMachineIsReusedAndClosesWithTheMachine) {
  // The chat records its clients in the table of the machines that stop the machine below.
  pexil::test::MachineStack machines(store(), api());
  handed_.emplace(store(), api(), nullptr, pexil::chat::Timing{}, machines.machines.fusion_clients());
  // A second press while the launch runs (another page of the client) is refused at once;
  // the first launch goes on undisturbed.
  std::optional<pexil::cmd::Reply> clash;
  std::thread other([&] {
    if (eventually([&] { return logged({"INFO", "fusion", "正在连接虚拟机，准备打开终端…"}); }, 60s))
      clash = launch("terminal");
  });
  auto first = launch("terminal");
  other.join();
  ASSERT_TRUE(clash.has_value());
  ASSERT_FALSE(*clash);
  EXPECT_EQ(clash->error().chain(), "终端正在打开，请稍候");
  // A cold machine (its Xpra server's first start, nothing of it cached yet) can keep the
  // session's start past the launch's 60 seconds. The session goes on starting, and the next
  // launch, a user's second try, finds it: once, and the first one's story is printed.
  if (!first && first.error().chain().starts_with("虚拟机里的命令超时")) {
    auto log = slurp(rig_->home() / ".pexil" / "fusion" / "terminal-server.log");
    if (log.size() > 6000) log.erase(0, log.size() - 6000);
    std::cerr << "first launch timed out (load " << load_average() << "); the end of the session's log:\n"
              << log << std::endl;
    (void)progress();
    first = launch("terminal");
  }
  ASSERT_TRUE(first) << first.error().chain();
  // A loaded machine may take the client past the launch's 40 seconds: then it says so and
  // the window follows.
  const std::set<std::string> replies = {"终端已经打开", "终端还在打开，窗口出来要再等一会儿"};
  EXPECT_TRUE(replies.contains(first->get<std::string>())) << first->get<std::string>();
  EXPECT_EQ(progress(), (std::vector<std::string>{"正在连接虚拟机，准备打开终端…", "正在打开终端…"}));
  ASSERT_TRUE(eventually([&] { return window().has_value(); }, 120s));
  const auto pid1 = client_pid();
  ASSERT_NE(pid1, 0u);
  const auto server = server_pids();
  ASSERT_FALSE(server.empty());
  // The session password is private to this user and kept only while the client runs.
  const auto run_dir = data / "fusion" / "run";
  std::vector<fs::path> pass;
  for (const auto& f : fs::directory_iterator(run_dir)) pass.push_back(f.path());
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(fs::status(pass[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(logged({"INFO", "fusion", "融合脚本已更新到虚拟机（" + fusion::fusion_script_hash() + "）"}));

  // Keys typed into the host window run in the machine's terminal.
  auto w = window();
  ASSERT_TRUE(w);
  const auto id = std::to_string(w->id);
  // Real key events (XTEST) into the focused window; the terminal starts in "/".
  auto typed = pexil::proc::run({.program = "xdotool",
                                 .args = {"windowfocus", "--sync", id, "type", "--delay", "40", "cd\ntouch typed\n"},
                                 .env_add = {{"DISPLAY", display_}}});
  ASSERT_TRUE(typed && typed->success());
  EXPECT_TRUE(eventually([&] { return fs::exists(rig_->home() / "typed"); }, 30s))
      << "the terminal runs [" << listed(terminal_children(":100")) << "] (load "
      << load_average() << ")\n" << screen_trail();

  // A second launch replaces the client and reuses the machine's session.
  auto second = launch("terminal");
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_TRUE(replies.contains(second->get<std::string>())) << second->get<std::string>();
  EXPECT_EQ(server_pids(), server);
  const auto pid2 = client_pid();
  EXPECT_NE(pid2, pid1);
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid1), 0) != 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return logged({"INFO", "fusion", "融合模式窗口已关闭（终端，"}); }, 10s));
  EXPECT_EQ(client_pid(), pid2);  // the old client's end left the newer entry alone
  EXPECT_TRUE(logged({"INFO", "fusion", "融合脚本已更新到虚拟机"}));

  // Stopping the machine ends its client: the window goes, with its password file.
  pexil::test::ctl({"set-state", kMachine, "poweroff"});
  auto stopped = pexil::rt::block_on(machines.machines.stop_vm(kId));
  (void)stopped;
  EXPECT_TRUE(eventually([&] { return !window().has_value(); }, 20s));
  EXPECT_TRUE(eventually([&] { return client_pid() == 0 && fs::is_empty(run_dir); }, 20s));
}

// The host desktop with a reparenting window manager (openbox) and Fcitx 5 (a stand-in on a
// private session bus). The session's frame colour is the border the client draws inside its
// window, which the manager's frame cannot cover; while the session's window is in front, the
// host's input method is closed, once each time it is found open.
TEST_F(FusionRig, FrameShowsUnderAWindowManagerAndTheHostInputMethodIsClosed) {
  if (!pexil::proc::which("openbox") || !pexil::proc::which("dbus-daemon"))
    GTEST_SKIP() << "openbox or dbus-daemon missing";
  // Its complaints, if any, go to the test's output.
  auto wm = pexil::proc::Child::start({.program = "openbox", .args = {"--sm-disable"}, .env_add = {{"DISPLAY", display_}}},
                                      {.err = pexil::proc::Stdio::Inherit});
  ASSERT_TRUE(wm) << wm.error().chain();
  struct EndWm {
    pexil::proc::Child& c;
    ~EndWm() {
      c.kill_tree();
      (void)c.wait();
    }
  } end_wm{*wm};
  std::optional<pexil::proc::Output> wm_ended;
  auto managing = [&] {
    if ((wm_ended = wm->try_wait())) return true;
    auto r = pexil::proc::run({.program = "xprop", .args = {"-root", "_NET_SUPPORTING_WM_CHECK"},
                               .env_add = {{"DISPLAY", display_}}});
    return r && r->out.find("window id") != std::string::npos;
  };
  ASSERT_TRUE(eventually(managing)) << "the window manager never took the screen (load " << load_average() << ")";
  ASSERT_FALSE(wm_ended) << "the window manager ended: exit " << wm_ended->exit_code << ", signal " << wm_ended->signal;
  auto bus = pexil::test::start_private_bus();
  ASSERT_TRUE(bus) << bus.error().chain();
  struct EndBus {
    pexil::proc::Child& c;
    ~EndBus() {
      pexil::test::unset_env("DBUS_SESSION_BUS_ADDRESS");
      c.kill_tree();
      (void)c.wait();
    }
  } end_bus{bus->daemon};
  pexil::test::set_env("DBUS_SESSION_BUS_ADDRESS", bus->address);
  pexil::test::FcitxStandIn fcitx(bus->address);
  ASSERT_TRUE(fcitx.owned());
  fcitx.set_state(2);  // composing, as the user left it in another window

  auto r = launch("terminal");
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(eventually([&] { return window().has_value(); }, 120s));
  const auto w = *window();

  // The session's window in front (the session may show a note window of its own, placed
  // over it): the host's input method is closed, once; then it stays closed without more calls.
  auto to_front = [&] {
    auto r = pexil::proc::run({.program = "xdotool", .args = {"windowactivate", "--sync", std::to_string(w.id)},
                               .env_add = {{"DISPLAY", display_}}});
    return r && r->success();
  };
  ASSERT_TRUE(to_front());
  ASSERT_TRUE(eventually([&] { return fcitx.deactivations() == 1; }, 20s));
  const int asked = fcitx.state_calls();
  ASSERT_TRUE(eventually([&] { return fcitx.state_calls() >= asked + 3; }, 20s));
  EXPECT_EQ(fcitx.deactivations(), 1);

  // The frame: the frame colour (as the client blends it) in the two outermost pixels of every
  // edge. Where the machine's window is smaller than the host window (a maximised terminal keeps
  // to whole character cells), the client's margin round it is part of the frame; without
  // OpenGL (none on the computer, or its probe timed out) the client draws its 3-pixel border
  // moved by the margin and clipped to the picture, so an edge can keep only a 2-pixel margin.
  auto reddish = [](std::uint32_t px) {
    const int red = static_cast<int>(px >> 16), green = static_cast<int>((px >> 8) & 0xFF),
              blue = static_cast<int>(px & 0xFF);
    return red >= 0x50 && red * 2 > green * 5 && red * 2 > blue * 5;
  };
  std::optional<pexil::test::WindowPixels> px;
  auto framed = [&] {
    if (!to_front()) return false;
    px = pexil::test::grab_window(display_, w.id);
    if (!px || px->width < 20 || px->height < 20) return false;
    const int mx = px->width / 2, my = px->height / 2;
    for (int d = 0; d < 2; ++d)
      if (!reddish(px->at(mx, d)) || !reddish(px->at(mx, px->height - 1 - d)) || !reddish(px->at(d, my)) ||
          !reddish(px->at(px->width - 1 - d, my)))
        return false;
    return true;
  };
  // The limit only turns a hang into a failure, which shows what covered the window, what X
  // knows of it (mapped, its depth and visual, the properties its client and the window
  // manager set) and what its client said.
  auto said = [&](std::string program, std::vector<std::string> args) {
    auto r = pexil::proc::run({.program = program, .args = std::move(args), .env_add = {{"DISPLAY", display_}}});
    return r ? r->out : program + ": " + r.error().chain() + "\n";
  };
  // The three outermost pixels in the middle of each edge.
  auto edges = [&] {
    const int mx = px->width / 2, my = px->height / 2, w1 = px->width - 1, h1 = px->height - 1;
    return fmt::format("top {:06x} {:06x} {:06x}, bottom {:06x} {:06x} {:06x}, left {:06x} {:06x} {:06x}, right "
                       "{:06x} {:06x} {:06x}",
                       px->at(mx, 0), px->at(mx, 1), px->at(mx, 2), px->at(mx, h1), px->at(mx, h1 - 1),
                       px->at(mx, h1 - 2), px->at(0, my), px->at(1, my), px->at(2, my), px->at(w1, my),
                       px->at(w1 - 1, my), px->at(w1 - 2, my));
  };
  auto in_machine = [&] {
    auto s = machine_terminal_size();
    return s ? fmt::format("{}x{}", s->first, s->second) : std::string("not found");
  };
  const auto wid = std::to_string(w.id);
  EXPECT_TRUE(eventually(framed, 120s)) << (px ? edges() : std::string("no picture of the window"))
                                        << " (the terminal in the machine: " << in_machine() << "; load "
                                        << load_average() << ")\n"
                                        << said("xwininfo", {"-stats", "-id", wid}) << said("xprop", {"-id", wid})
                                        << screen_trail();
  ASSERT_TRUE(px);
  EXPECT_TRUE(px->reparented);

  // Opened again by the user: closed again.
  fcitx.set_state(2);
  EXPECT_TRUE(eventually([&] { return fcitx.deactivations() == 2; }, 20s));
}

// Claude Desktop missing in the machine: the launch installs it through sudo and apt
// (stand-ins in the machine's /usr/local/bin), quoting apt's lines at most every 3 seconds
// and 80 characters each.
TEST_F(FusionRig, AgentDesktopIsInstalledOnFirstUse) {
  rig_->stop();
  const auto bin = rig_->dir() / "local-bin";
  fs::create_directories(bin);
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(bin / name) << body;
    fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  };
  script("sudo", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$HOME/sudo-calls\"\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n");
  std::string long_line;
  for (int i = 0; i < 45; ++i) long_line += "获取";
  script("apt", "#!/bin/sh\nprintf '%s\\n' '" + long_line +
                    "' 'Reading package lists...' '' 'E: no such package here' 'E: stand-in'\n"
                    "exit \"$(cat \"$HOME/apt-exit\")\"\n");
  rig_->start();
  std::string cut;
  for (int i = 0; i < 40; ++i) cut += "获取";
  const std::vector<std::string> installing = {"正在连接虚拟机，准备打开Claude Desktop…",
                                               "第一次用要先在虚拟机里安装 Claude Desktop…",
                                               "正在安装 Claude Desktop：" + cut};

  std::ofstream(rig_->home() / "apt-exit") << "100";
  auto failed = launch("claude");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "安装 Claude Desktop 失败：Reading package lists...\nE: no such package here\nE: stand-in");
  EXPECT_EQ(progress(), installing);
  EXPECT_EQ(slurp(rig_->home() / "sudo-calls"), "-n /usr/local/bin/apt install -y claude-desktop\n");

  // Installed (says apt): the launch goes on to the session, which finds no program to start.
  std::ofstream(rig_->home() / "apt-exit") << "0";
  auto missing = launch("claude");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(logged({"INFO", "fusion", "已在虚拟机里装好 claude-desktop"}));
  EXPECT_TRUE(missing.error().chain().starts_with("虚拟机里没能打开Claude Desktop：")) << missing.error().chain();
  EXPECT_NE(missing.error().chain().find("没有安装：claude"), std::string::npos) << missing.error().chain();
  auto steps = installing;
  steps.push_back("正在打开Claude Desktop…");
  EXPECT_EQ(progress(), steps);
}

// Anything running as the machine's user can make the installed script (its digest file
// unchanged) print without end: an answer cut at the output limit is refused, at whichever
// step the launch reads it, and nothing is started on what was kept of it.
TEST_F(FusionRig, AnAnswerCutAtTheOutputLimitIsRefused) {
  const auto dir = rig_->home() / ".pexil" / "fusion";
  fs::create_directories(dir);
  std::ofstream(dir / "pexil-fusion")
      << "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  check) printf 'opts=zoom,frame\\nxpra=yes\\nterminal=1\\n' ;;\n"
         "  ensure) printf 'port=6001\\nwindows=0\\n' ;;\n"
         "  *) exit 1 ;;\n"
         "esac\n"
         "[ \"$1\" = \"$(cat \"$HOME/long\")\" ] && head -c 34603008 /dev/zero | tr '\\0' '#'\n"
         "exit 0\n";
  std::ofstream(dir / "pexil-fusion.sha") << fusion::fusion_script_hash() << "\n";
  for (const auto& d : {rig_->home() / ".pexil", dir, dir / "pexil-fusion"})
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  struct Case {
    std::string step, head;
  } cases[] = {{"check", "opts=zoom,frame\nxpra=yes\nterminal=1\n"}, {"ensure", "port=6001\nwindows=0\n"}};
  for (const auto& c : cases) {
    std::ofstream(rig_->home() / "long", std::ios::trunc) << c.step;
    auto r = launch("terminal");
    ASSERT_FALSE(r) << c.step;
    const std::string wire = r.error().wire();
    EXPECT_TRUE(wire.starts_with(fmt::format(
        "VM_RUN_LONG|虚拟机里的对话组件输出太多（{} 字节，超过 32 MB），没有用它（", c.head.size() + 34603008)))
        << wire;
    EXPECT_NE(wire.find("pexil-fusion\" " + c.step), std::string::npos) << wire;
    EXPECT_EQ(client_pid(), 0u) << c.step;
    (void)progress();
  }
}

TEST_F(FusionRig, RefusalsComeBeforeAnyConnection) {
  struct Case {
    std::string which;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"Terminal", [] {}, "不认识的软件：Terminal"},
      {"terminal", [] { pexil::test::ctl({"set-state", kMachine, "poweroff"}); }, "VM_NOT_RUNNING|虚拟机没在运行，请先启动虚拟机"},
      {"terminal",
       [&] {
         pexil::test::ctl({"set-state", kMachine, "running"});
         auto s = store().state();
         s.vms[0].ssh_port = 0;
         save(s);
       },
       "还连不上这台虚拟机，可能还没开好机或系统版本太旧，请稍后再试"},
      // The headless host on a computer without a desktop: no window could show.
      {"terminal",
       [] {
         pexil::test::unset_env("DISPLAY");
         pexil::test::unset_env("WAYLAND_DISPLAY");
       },
       "NO_DISPLAY|客户端所在的电脑没有能显示窗口的桌面，融合模式的窗口打不开"},
  };
  for (auto& c : cases) {
    c.setup();
    auto r = launch(c.which);
    ASSERT_FALSE(r) << c.which;
    EXPECT_EQ(r.error().wire(), c.error);
    EXPECT_TRUE(progress().empty()) << c.error;
  }
  pexil::test::set_env("DISPLAY", display_);
  auto bad = handed_->run(state_, page_, "fusion_launch", Value{{"id", "nope"}, {"which", "terminal"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().wire(), "NO_VM|找不到这台虚拟机");
  EXPECT_TRUE(logged({"WARN", "fusion", "融合模式打开失败：NO_VM|找不到这台虚拟机"}));
}

// A page that notes when each event reaches it; with the log's "log" events that dates the
// launch's steps from outside.
class StampedPage : public pexil::test::FakeHandle {
 public:
  void emit(std::string_view event, const Value& payload) override {
    if (event == "log" || event == "fusion-progress") {
      std::lock_guard lk(mu_);
      stamps_.emplace_back(std::chrono::steady_clock::now(), payload.value("msg", std::string()));
    }
    FakeHandle::emit(event, payload);
  }
  // When the first message starting with `prefix` arrived after `since`.
  std::optional<std::chrono::steady_clock::time_point> when(std::string_view prefix,
                                                            std::chrono::steady_clock::time_point since) {
    std::lock_guard lk(mu_);
    for (const auto& [t, msg] : stamps_)
      if (t >= since && msg.starts_with(prefix)) return t;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> stamps_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The bench (bench/fusion_launch.sh runs it by hand): from fusion_launch to the terminal's
// window mapped on the host, against `xpra attach` of the same running session with the same
// options and password. Rounds alternate which side goes first; the figure is the median of
// the rounds' paired ratios.
TEST_F(FusionRig, DISABLED_BenchLaunchAgainstPlainAttach) {
  using Clock = std::chrono::steady_clock;
  const char* env_rounds = std::getenv("PEXIL_BENCH_ROUNDS");
  const int rounds = env_rounds ? std::max(1, std::atoi(env_rounds)) : 7;
  StampedPage page;
  pexil::log::set_sink(pexil::app::log_events(page));
  // The clients' ends log after this body (at the tear-down): not into the page gone by then.
  struct Unset {
    ~Unset() { pexil::log::drop_sink(); }
  } unset;
  auto launch_on = [&](const std::string& which) {
    return handed_->run(state_, page, "fusion_launch", Value{{"id", kId}, {"which", which}});
  };
  // One X connection per wait, looked at every 2 ms: the same watch times both sides.
  auto wait_window = [&](Clock::time_point t0) -> std::optional<double> {
    auto ws = pexil::platform::TopWindows::open();
    if (!ws) return std::nullopt;
    while (Clock::now() - t0 < 120s) {
      for (auto& w : ws->shown())
        if (w.title.starts_with("Terminal") && w.title.ends_with(" · Dev"))
          return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  };
  auto gone = [&] { return eventually([&] { return !window().has_value(); }, 30s); };
  auto help = pexil::proc::run({.program = "xpra", .args = {"--help"}});
  ASSERT_TRUE(help);
  std::vector<std::string> same_options;
  for (auto& o : fusion::xpra_args("Dev", 1, 1.0f))
    if (help->out.find(o.substr(0, o.find('=')) + "=") != std::string::npos) same_options.push_back(o);

  struct Phases {
    double connect = 0, machine = 0, client = 0;  // to the progress "正在打开终端…", the client's start, the window
  };
  auto ours = [&]() -> std::optional<std::pair<double, Phases>> {
    const auto t0 = Clock::now();
    std::optional<double> seen;
    std::thread watch([&] { seen = wait_window(t0); });
    auto r = launch_on("terminal");
    watch.join();
    EXPECT_TRUE(r) << r.error().chain();
    if (!r || !seen) return std::nullopt;
    auto ms = [&](std::optional<Clock::time_point> t) {
      return t ? std::chrono::duration<double, std::milli>(*t - t0).count() : -1.0;
    };
    Phases p;
    p.connect = ms(page.when("正在打开终端", t0));
    p.machine = ms(page.when("「Dev」融合模式打开终端", t0));
    p.client = *seen;
    handed_->fusion->close(kId);
    EXPECT_TRUE(gone());
    return std::pair{*seen, p};
  };
  auto plain = [&]() -> std::optional<double> {
    // By hand: the session's own password and port, the same client options.
    const auto pass = rig_->dir() / "bench.pass";
    std::ofstream(pass) << slurp(rig_->home() / ".pexil/fusion/terminal.auth");
    pexil::proc::Spec s{"xpra"};
    s.args = {"attach", "tcp://127.0.0.1:14600/", "--password-file=" + pass.string()};
    s.args.insert(s.args.end(), same_options.begin(), same_options.end());
    const auto t0 = Clock::now();
    auto c = pexil::proc::Child::start(s, {.out = pexil::proc::Stdio::Null, .err = pexil::proc::Stdio::Null});
    EXPECT_TRUE(c);
    if (!c) return std::nullopt;
    auto seen = wait_window(t0);
    c->kill_tree();
    (void)c->wait();
    EXPECT_TRUE(gone());
    return seen;
  };

  // Once each untimed: the machine's session starts, and both sides' files are in the cache.
  ASSERT_TRUE(ours());
  ASSERT_TRUE(plain());
  const auto load_before = load_average();
  std::vector<double> a, b, ratio, connect, machine;
  for (int i = 0; i < rounds; ++i) {
    std::optional<std::pair<double, Phases>> x;
    std::optional<double> y;
    if (i % 2 == 0) {
      x = ours();
      y = plain();
    } else {
      y = plain();
      x = ours();
    }
    ASSERT_TRUE(x && y) << "round " << i;
    a.push_back(x->first);
    b.push_back(*y);
    ratio.push_back(x->first / *y);
    connect.push_back(x->second.connect);
    machine.push_back(x->second.machine);
    std::printf("round %d (%s first): launch %.0f ms (steps 1-9 %.0f, to the client's start %.0f), attach %.0f ms, "
                "ratio %.2f\n",
                i + 1, i % 2 == 0 ? "launch" : "attach", x->first, x->second.connect, x->second.machine, *y,
                x->first / *y);
  }
  std::printf("fusion_launch to window: median %.0f ms (steps 1-9 %.0f, to the client's start %.0f)\n", median(a),
              median(connect), median(machine));
  std::printf("xpra attach to window:   median %.0f ms\n", median(b));
  std::printf("paired ratio launch/attach: median %.2f (min %.2f, max %.2f; aim <= 1.2)\n", median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  std::printf("load average before %s, after %s (%u cores)\n", load_before.c_str(), load_average().c_str(),
              std::thread::hardware_concurrency());
}

}  // namespace
