// The chat against a real machine: Debian's OpenSSH sshd (sim/machine/sshd-rig) with vmuser's
// home, the chat host program the client installs and the stand-in agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "chat/handed.hpp"
#include "support/command.hpp"
#include "support/saved_env.hpp"
#include "support/fake_handle.hpp"
#include "support/log_match.hpp"
#include "support/sshd_rig.hpp"
#include "support/stall_relay.hpp"
#include "support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/platform/credentials.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexil::json::Value;
using pexil::test::eventually;
using pexil::test::logged;
using pexil::test::slurp;

constexpr const char* kId = "c4a7e2d1";
constexpr const char* kCredential = "2f1c7a56-9b3e-4d21-a8f0-5c6e7d8f9a0b";
constexpr const char* kSid = "0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9b";
constexpr const char* kSid2 = "5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// The page: "chat-ev" lines per session, kept without copying the whole record each look.
class Page : public pexil::test::FakeHandle {
 public:
  void emit(std::string_view event, const Value& payload) override {
    if (event != "chat-ev") return FakeHandle::emit(event, payload);
    std::lock_guard lk(mu);
    auto& s = sessions[payload["sid"].get<std::string>()];
    for (const auto& l : payload["lines"]) s.lines.push_back(l.get<std::string>());
    s.events++;
    if (payload["end"].get<bool>()) s.ends++;
    EXPECT_LE(payload["lines"].size(), 1u << 16);
  }
  struct Seen {
    std::vector<std::string> lines;
    int events = 0;
    int ends = 0;
  };
  Seen seen(const std::string& sid) {
    std::lock_guard lk(mu);
    return sessions[sid];
  }
  std::size_t count(const std::string& sid) {
    std::lock_guard lk(mu);
    return sessions[sid].lines.size();
  }
  int ends(const std::string& sid) {
    std::lock_guard lk(mu);
    return sessions[sid].ends;
  }
  std::mutex mu;
  std::map<std::string, Seen> sessions;
};

class ChatRig : public ::testing::Test {
 protected:
  void SetUp() override {
    pexil::rt::start();
    pexil::platform::set_credential_store(&store_);
    ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kId, kCredential));
    rig_ = std::make_unique<pexil::test::Rig>(pexil::test::free_port(), pexil::app::vm_ssh_password(kCredential));
    rig_->start();
    rig_->install_chat(false);
    pexil::app::State s;
    s.email = "me@example.com";
    auto v = machine();
    v.hostx.enabled = false;
    v.hostx.dir = "/work/proj";
    s.vms.push_back(v);
    ASSERT_TRUE(pexil::test::put_state(data_.store(), s));
  }
  // The test's machine as the store holds it.
  pexil::app::VmEntry machine() const {
    pexil::app::VmEntry v;
    v.id = kId;
    v.name = "对话机";
    v.machine = "PEXIL-c4a7e2d1";
    v.ssh_port = static_cast<std::uint16_t>(rig_->port());
    return v;
  }
  void TearDown() override {
    for (auto sid : {kSid, kSid2}) {
      (void)run("chat_detach", {{"id", kId}, {"sid", sid}});
      (void)run("chat_stop", {{"id", kId}, {"sid", sid}});
    }
    pexil::rt::block_on(chat().drop_vm_connection(kId));
    rig_.reset();
    EXPECT_TRUE(pexil::rt::wait_spawned(60s));
    pexil::platform::set_credential_store(nullptr);
  }
  pexil::cmd::Reply run(const std::string& name, Value args) { return handed_.run(state_, page_, name, std::move(args)); }
  pexil::chat::Chat& chat() { return handed_.chat; }
  fs::path chat_dir() const { return rig_->home() / ".pexil/chat"; }
  static Value start_opts(const std::string& text) {
    return Value{{"cwd", "~/proj"},
                 {"first", {{"type", "user"}, {"uuid", "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f"},
                            {"message", {{"role", "user"}, {"content", text}}}}}};
  }
  // The session's output file as the page must have received it: every non-blank line.
  std::vector<std::string> out_lines(const std::string& sid) {
    std::vector<std::string> v;
    std::string all = slurp(chat_dir() / (sid + ".out"));
    std::size_t at = 0;
    while (at < all.size()) {
      auto nl = all.find('\n', at);
      if (nl == std::string::npos) break;
      auto line = all.substr(at, nl - at);
      if (line.find_first_not_of(" \t\r") != std::string::npos) v.push_back(line);
      at = nl + 1;
    }
    return v;
  }

  pexil::test::DataDir data_;
  pexil::platform::MemoryCredentialStore store_;
  std::unique_ptr<pexil::test::Rig> rig_;
  pexil::app::AppState state_;
  Page page_;
  // The machine's tests ask nothing of the tray.
  pexil::test::HandedChat handed_{data_.store(), data_.api()};
};

TEST_F(ChatRig, OneConnectionInstallsTheProgramOnceAndRunsItsSubcommands) {
  // Two commands at once with nothing cached: one login, one install.
  auto a = std::async(std::launch::async, [&] { return run("chat_status", {{"id", kId}}); });
  auto b = std::async(std::launch::async, [&] { return run("chat_list", {{"id", kId}}); });
  auto status = a.get();
  auto list = b.get();
  ASSERT_TRUE(status) << status.error().chain();
  ASSERT_TRUE(list) << list.error().chain();
  EXPECT_EQ(rig_->count("Accepted password"), 1u);
  const auto& h = pexil::chat::program_digest();
  EXPECT_EQ(slurp(chat_dir() / "pexil-chat.sha"), h + "\n");
  EXPECT_EQ(slurp(chat_dir() / "pexil-chat"), std::string(pexil::chat::program_text()));
  EXPECT_EQ(pexil::test::count_logged({.level = "INFO", .tag = "chat", .text = "对话组件已更新到虚拟机（" + h + "）"}), 1u);
  EXPECT_EQ((*status)["hostx_on"], false);
  EXPECT_EQ((*status)["hostx_dir"], "/work/proj");
  EXPECT_EQ((*status)["home"].get<std::string>().empty(), false);
  EXPECT_TRUE(list->is_array());

  // A connection the machine ended is replaced; the marker matches, so nothing is rewritten.
  pexil::rt::block_on(chat().drop_vm_connection(kId));
  auto again = run("chat_list", {{"id", kId}});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(rig_->count("Accepted password"), 2u);
  EXPECT_EQ(pexil::test::count_logged({.tag = "chat", .text = "对话组件已更新"}), 1u);

  // The program's own refusal comes back as its error line; ours come before anything runs.
  auto refused = run("chat_revert", {{"id", kId}, {"sid", kSid2}, {"path", "a.txt"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "PEXIL [虚拟机·对话] #nosess 找不到会话记录");
  // In the activity log, once however often it comes again.
  const pexil::test::LogLine noted{.level = "WARN", .tag = "chat",
                                   .text = "虚拟机里的对话组件没能完成 revert：PEXIL [虚拟机·对话] #nosess 找不到会话记录"};
  EXPECT_EQ(pexil::test::count_logged(noted), 1u);
  ASSERT_FALSE(run("chat_revert", {{"id", kId}, {"sid", kSid2}, {"path", "a.txt"}}));
  EXPECT_EQ(pexil::test::count_logged(noted), 1u);
  struct Case {
    const char* cmd;
    Value args;
    const char* text;
  } cases[] = {
      {"chat_history", {{"id", kId}, {"sid", "bad"}, {"leaf", ""}}, "会话编号不对"},
      {"chat_history", {{"id", kId}, {"sid", kSid}, {"leaf", ""}}, "消息编号不对"},
      {"chat_history", {{"id", kId}, {"sid", kSid}, {"leaf", std::string(81, 'a')}}, "消息编号不对"},
      {"chat_history", {{"id", kId}, {"sid", kSid}, {"leaf", "a_b"}}, "消息编号不对"},
      {"chat_x", {{"id", kId}, {"op", "Usage"}, {"arg", Value::object()}}, "不认识的操作"},
      {"chat_send", {{"id", kId}, {"sid", kSid}, {"line", ""}}, "消息格式不对"},
      {"chat_send", {{"id", kId}, {"sid", kSid}, {"line", "{\"a\":1} x"}}, "消息格式不对"},
      {"chat_start", {{"id", kId}, {"sid", kSid}, {"opts", {{"host", "/no/such/folder"}}}},
       "这台电脑上找不到文件夹 /no/such/folder"},
      {"chat_start", {{"id", kId}, {"sid", kSid}, {"opts", {{"fork_from", "x"}}}}, "会话编号不对"},
      {"chat_status", {{"id", "nosuchvm"}}, "NO_VM|找不到这台虚拟机"},
  };
  auto before = rig_->count("Starting session");
  for (const auto& c : cases) {
    auto r = run(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd << " " << pexil::json::dump(c.args);
    EXPECT_EQ(r.error().wire(), c.text) << c.cmd << " " << pexil::json::dump(c.args);
  }
  EXPECT_EQ(rig_->count("Starting session"), before);  // none of them reached the machine
  EXPECT_TRUE(logged({.level = "WARN", .tag = "chat", .text = "会话启动失败：这台电脑上找不到文件夹 /no/such/folder"}));
  // The longest leaf is taken: the machine answers, here that it has no record of the session.
  auto longest = run("chat_history", {{"id", kId}, {"sid", kSid}, {"leaf", std::string(80, 'a')}});
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error().chain(),
            "PEXIL [虚拟机·对话] #lost 虚拟机上没有这个会话的记录（系统更新后可能会这样），新建一个会话继续");
}

// How many times the long runs below go through: PEXIL_WHOLE_RUNS (50 shows a loaded
// machine's rare losses; the default keeps the suite short).
int whole_runs() {
  const char* v = std::getenv("PEXIL_WHOLE_RUNS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

// The process's resident memory (VmRSS) or its peak since the last reset (VmHWM), in KiB.
long status_kib(std::string_view field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

TEST_F(ChatRig, CommandOutputArrivesWholeWithItsExitStatus) {
  auto conn = pexil::rt::block_on(chat().vm_connection(kId));
  ASSERT_TRUE(conn) << conn.error().chain();
  // A reader that falls behind, first while the machine sends 50 MB (the client must not let
  // it run ahead without end), then at the end (the channel ends while the client still
  // holds the output's tail for it): every byte and the status still come. 50 MB is five
  // times what every window and buffer on the way holds together.
  {
    constexpr std::size_t kBytes = 50000000, kLines = kBytes / 17;
    std::size_t lines = 0;
    auto slow = [&lines](std::string_view) {
      ++lines;
      if ((lines < 1000000 || lines > kLines - 60000) && lines % 200 == 0) std::this_thread::sleep_for(1ms);
    };
    auto r = pexil::rt::block_on(pexil::chat::run_in_vm(
        *conn, fmt::format("yes 0123456789abcdef | head -c {}; exit 7", kBytes), std::nullopt, 600s, slow));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 7u);
    EXPECT_EQ(r->bytes, kBytes);
    EXPECT_EQ(lines, kLines);
  }
  // A 3.3 MB transcript read back through the script runner, against the program's own
  // answer on this computer; and 128 MiB from /dev/zero, counted past the kept part (32 MiB).
  const std::string sid = "3d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  {
    auto dir = rig_->home() / ".claude/projects/-home-vmuser-proj";
    fs::create_directories(dir);
    std::ofstream t(dir / (sid + ".jsonl"));
    std::string parent = "null";
    for (int i = 0; i < 2000; ++i) {
      auto uuid = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
      auto kind = i % 2 ? "assistant" : "user";
      t << fmt::format(R"({{"parentUuid": {}, "type": "{}", "uuid": "{}", "sessionId": "{}", "timestamp": )"
                       R"("2025-03-04T05:06:07.000Z", "message": {{"role": "{}", "content": "{} {}"}}}})",
                       parent, kind, uuid, sid, kind, i, std::string(1600, 'x'))
        << "\n";
      parent = "\"" + uuid + "\"";
    }
  }
  pexil::proc::Spec local{std::string(PEXIL_SOURCE_DIR) + "/vm/chat/pexil-chat"};
  local.args = {"history", sid, "0"};
  local.env_add = {{"HOME", rig_->home().string()}};
  auto mine = pexil::proc::run(local);
  ASSERT_TRUE(mine && mine->success());
  ASSERT_GT(mine->out.size(), 3300000u);
  const auto want = pexil::chat::json_lines(mine->out);
  ASSERT_EQ(want.size(), 2000u);
  const std::string zero = "head -c 134217728 /dev/zero";
  int whole_history = 0, whole_zero = 0;
  for (int i = 0; i < whole_runs(); ++i) {
    auto h = run("chat_history", {{"id", kId}, {"sid", sid}});
    EXPECT_TRUE(h) << h.error().chain();
    if (h && *h == want) ++whole_history;
    auto z = pexil::rt::block_on(pexil::chat::run_in_vm(*conn, zero, std::nullopt, 600s));
    EXPECT_TRUE(z) << z.error().chain();
    if (z && z->status == 0 && z->bytes == (1u << 27)) ++whole_zero;
    if (z) {
      // What is kept is bounded and says so.
      EXPECT_TRUE(z->cut);
      EXPECT_LT(z->output.size(), pexil::chat::kMaxOutput + 200);
      EXPECT_TRUE(z->output.ends_with("…（输出太长，只留了前 33554432 字节，共 134217728 字节）"));
    }
  }
  EXPECT_EQ(whole_history, whole_runs());
  EXPECT_EQ(whole_zero, whole_runs());
  std::printf("whole: transcript %d of %d, 128 MiB %d of %d\n", whole_history, whole_runs(), whole_zero, whole_runs());
}

TEST_F(ChatRig, AProgramThatPrintsWithoutEndIsCutAndItsErrorsClipped) {
  ASSERT_TRUE(run("chat_list", {{"id", kId}}));
  // Anything running as the machine's user can replace the program: here with one that
  // prints 256 MiB and ends well, then one whose error line has no end.
  const auto prog = chat_dir() / "pexil-chat";
  const std::string original = slurp(prog);
  auto replace = [&](const std::string& script) {
    std::ofstream(prog, std::ios::trunc) << "#!/bin/sh\n" << script << "\n";
  };
  replace("head -c 268435456 /dev/zero | tr '\\0' a; exit 0");
  // The peak is measured on a second run: the first also fills the allocator's caches (and, in
  // the sanitizer build, its quarantine of freed memory, up to 256 MiB), which no later run
  // adds to.
  ASSERT_FALSE(run("chat_list", {{"id", kId}}));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const long before = status_kib("VmRSS:");
  auto r = run("chat_list", {{"id", kId}});
  const long peak = status_kib("VmHWM:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(),
            "VM_RUN_LONG|虚拟机里的对话组件输出太多（268435456 字节，超过 32 MB），没有用它（~/.pexil/chat/pexil-chat list）");
  EXPECT_LT(peak - before, 160 * 1024) << "KiB";  // the kept 32 MiB and its copies, not 256 MiB
  std::printf("memory: the client grew by %ld MiB at most for 256 MiB of output\n", (peak - before) / 1024);
  replace("printf 'PEXIL [虚拟机·对话] #x '; head -c 100000 /dev/zero | tr '\\0' b; echo; exit 1");
  r = run("chat_list", {{"id", kId}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("PEXIL [虚拟机·对话] #x bbb")) << r.error().chain().substr(0, 100);
  EXPECT_TRUE(r.error().chain().ends_with("…（共 100029 字节）")) << r.error().chain().substr(1900);
  EXPECT_LT(r.error().chain().size(), pexil::chat::kMaxErrorText + 40);
  replace("head -c 100000 /dev/zero | tr '\\0' c; exit 3");
  r = run("chat_list", {{"id", kId}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().ends_with("…（共 100000 字节）"));
  EXPECT_LT(r.error().chain().size(), pexil::chat::kMaxErrorText + 40);
  std::ofstream(prog, std::ios::trunc) << original;
}

TEST_F(ChatRig, AMachineWithAnotherHostKeyIsRefusedBeforeThePasswordGoes) {
  ASSERT_TRUE(run("chat_list", {{"id", kId}}));
  auto pinned = pexil::hostx::pinned_host_key(kId);
  ASSERT_TRUE(pinned);
  pexil::rt::block_on(chat().drop_vm_connection(kId));
  rig_->stop();
  fs::remove(rig_->dir() / "host_key");
  fs::remove(rig_->dir() / "host_key.pub");
  rig_->start();
  // The page gets the refusal by its code, with both keys' fingerprints as OpenSSH shows them;
  // the log says them once, however often the page asks.
  pexil::proc::Spec kg{"ssh-keygen"};
  kg.args = {"-l", "-E", "sha256", "-f", (rig_->dir() / "host_key.pub").string()};
  auto listed = pexil::proc::run(kg);
  ASSERT_TRUE(listed && listed->success());
  const auto new_fp = pexil::text::split_whitespace(listed->out).at(1);
  const auto old_fp = pexil::hostx::host_key_fingerprint(*pinned);
  ASSERT_TRUE(old_fp.starts_with("SHA256:") && old_fp != new_fp) << old_fp;
  for (int i = 0; i < 2; ++i) {
    auto r = run("chat_list", {{"id", kId}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "VM_HOST_KEY_CHANGED") << r.error().chain();
    EXPECT_TRUE(r.error().message().ends_with("记下的 " + old_fp + "，现在的 " + std::string(new_fp)))
        << r.error().chain();
  }
  EXPECT_EQ(
      pexil::test::count_logged({.level = "WARN",
                                 .tag = "hostx",
                                 .text = "ssh 主机密钥变了：记下的 " + old_fp + "，现在的 " + std::string(new_fp)}),
      1u);
  EXPECT_EQ(rig_->count("Accepted password"), 0u);
  EXPECT_EQ(rig_->count("Failed password"), 0u);
  EXPECT_EQ(pexil::hostx::pinned_host_key(kId), pinned);

  // Trusting takes the key whose fingerprint the user was shown, nothing else.
  auto wrong = pexil::hostx::trust_changed_host_key(kId, old_fp);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(pexil::hostx::pinned_host_key(kId), pinned);
  EXPECT_FALSE(pexil::hostx::trust_changed_host_key("other", new_fp));
  auto trusted = pexil::hostx::trust_changed_host_key(kId, new_fp);
  ASSERT_TRUE(trusted) << trusted.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .tag = "hostx", .text = old_fp + " → " + std::string(new_fp)}));
  EXPECT_FALSE(pexil::hostx::changed_host_key(kId));
  auto again = run("chat_list", {{"id", kId}});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(pexil::hostx::host_key_fingerprint(pexil::hostx::pinned_host_key(kId).value_or("")), new_fp);
}

// First boot: the machine's SSH server answers before its agent has set the password the boot
// hands it. The chat's login waits for the hand-over instead of trying a password the machine
// does not know yet, and a refusal just after it (the agent sets the password a moment after
// taking it) is tried again on a new connection: the first connection succeeds, and the
// refused one leaves no socket behind.
TEST_F(ChatRig, TheFirstLoginWaitsForThePasswordTheBootHandsTheMachine) {
  auto& connector = handed_.connector;
  const auto port = static_cast<std::uint16_t>(rig_->port());
  rig_->set_password("-");
  connector.password_coming(kId);
  const auto text = std::string("虚拟机 ") + kId + " 还在开机：登录等它收到密码";
  const pexil::test::LogLine waits{.tag = "hostx", .text = text};
  const auto before = pexil::test::count_logged(waits);
  auto status = std::async(std::launch::async, [&] { return run("chat_status", {{"id", kId}}); });
  ASSERT_TRUE(eventually([&] { return pexil::test::count_logged(waits) > before; }));
  EXPECT_EQ(rig_->count("Connection from"), 0u);

  // The machine takes the password; its agent sets it once the first login was refused.
  connector.password_taken(kId);
  ASSERT_TRUE(eventually([&] { return rig_->count("Failed password for vmuser") == 1; }));
  rig_->set_password(pexil::app::vm_ssh_password(kCredential));
  auto r = status.get();
  ASSERT_TRUE(r) << r.error().wire();
  EXPECT_EQ(rig_->count("Accepted password for vmuser"), 1u);
  EXPECT_EQ(pexil::test::own_sockets_to(port), 1u);  // the chat's connection, and no other
}

// The waits are bounded: a boot that ends without handing the password lets a waiting login go
// (refused at once: no password was just taken, so nothing is retried), and one still coming
// past the connect limit fails clearly without a login tried.
TEST_F(ChatRig, ALoginWaitsForAPasswordOnlyWhileTheBootMayHandIt) {
  auto& connector = handed_.connector;
  const auto port = static_cast<std::uint16_t>(rig_->port());
  rig_->set_password("-");
  connector.password_coming(kId);
  const pexil::test::LogLine waits{.tag = "hostx", .text = "还在开机：登录等它收到密码"};
  const auto before = pexil::test::count_logged(waits);
  auto status = std::async(std::launch::async, [&] { return run("chat_status", {{"id", kId}}); });
  ASSERT_TRUE(eventually([&] { return pexil::test::count_logged(waits) > before; }));
  connector.password_not_coming(kId);
  auto refused = status.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().wire(), "VM_LOGIN_REFUSED|虚拟机没让登录，可能刚开机还没准备好，请稍后再试");
  EXPECT_TRUE(eventually([&] { return rig_->count("Failed password for vmuser") == 1; }));
  EXPECT_EQ(pexil::test::own_sockets_to(port), 0u);

  connector.password_coming(kId);
  connector.timing().connect_limit = 200ms;
  const auto dialled = rig_->count("Connection from");
  auto starting = run("chat_status", {{"id", kId}});
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().wire(), "VM_STARTING|虚拟机还在开机，还没收到登录密码，请稍等");
  EXPECT_EQ(rig_->count("Connection from"), dialled);
  EXPECT_EQ(pexil::test::own_sockets_to(port), 0u);
  connector.password_not_coming(kId);
}

TEST_F(ChatRig, StreamsTwoSessionsAndReplaysExactlyAcrossCutConnections) {
  // The long session: 100,000 lines from the agent while its connection is cut again and again.
  ASSERT_TRUE(run("chat_start", {{"id", kId}, {"sid", kSid}, {"opts", start_opts("sim:lines 100000")}}));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "chat", .text = "会话启动：ok started，"}));
  // A second session on the same machine at the same time, answered on its own channel.
  ASSERT_TRUE(run("chat_start", {{"id", kId}, {"sid", kSid2}, {"opts", start_opts("你好")}}));
  ASSERT_TRUE(eventually([&] {
    auto s = page_.seen(kSid2);
    return std::any_of(s.lines.begin(), s.lines.end(),
                       [](const std::string& l) { return l.find("收到：你好") != std::string::npos; });
  }));

  std::mt19937 rnd(std::random_device{}());
  auto seed = rnd();
  rnd.seed(seed);
  auto sink = std::make_shared<pexil::chat::Sink>(pexil::chat::Sink{&page_});
  for (int cut = 0; cut < 5; ++cut) {
    // Never past the agent's last line: a cut that waits for a line that never comes would pass
    // by the wait's guard.
    const auto at = std::min<std::size_t>(page_.count(kSid) + 1 + rnd() % 20000, 100000);
    ASSERT_TRUE(eventually([&] { return page_.count(kSid) >= at || page_.ends(kSid) > cut; }))
        << "seed " << seed << ", lines " << page_.count(kSid) << " of " << at;
    auto ends = page_.ends(kSid);
    if (ends > cut) break;  // the session ended first
    pexil::rt::block_on(chat().drop_vm_connection(kId));
    ASSERT_TRUE(eventually([&] { return page_.ends(kSid) == ends + 1; })) << "seed " << seed;
    // The other session's channel went with the connection too.
    auto st = pexil::rt::block_on(chat().attach_session(sink, kId, kSid));
    ASSERT_TRUE(st) << st.error().chain();
  }
  // The agent finishes; then the session is stopped and its last lines arrive.
  // Looked for in what the output file gained since the last look: reading its tens of MB every
  // few milliseconds took a core from the client on a small computer.
  const std::string result = "\"type\":\"result\"";
  std::size_t looked = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(chat_dir() / (std::string(kSid) + ".out"), std::ios::binary);
    const auto from = looked > result.size() ? looked - result.size() : 0;
    f.seekg(static_cast<std::streamoff>(from));
    std::string more(std::istreambuf_iterator<char>(f), {});
    looked = from + more.size();
    return more.find(result) != std::string::npos;
  }));
  ASSERT_TRUE(run("chat_stop", {{"id", kId}, {"sid", kSid}}));
  auto ends = page_.ends(kSid);
  ASSERT_TRUE(pexil::rt::block_on(chat().attach_session(sink, kId, kSid)));
  ASSERT_TRUE(eventually([&] { return page_.ends(kSid) > ends; }));
  auto want = out_lines(kSid);
  auto got = page_.seen(kSid).lines;
  ASSERT_GT(want.size(), 100000u);
  ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i << ", seed " << seed;

  // Detach keeps the cursor: attaching again forwards nothing new. Reset forgets it: all again.
  ASSERT_TRUE(run("chat_detach", {{"id", kId}, {"sid", kSid}}));
  ends = page_.ends(kSid);
  ASSERT_TRUE(run("chat_attach", {{"id", kId}, {"sid", kSid}}));
  ASSERT_TRUE(eventually([&] { return page_.ends(kSid) > ends; }));
  EXPECT_EQ(page_.count(kSid), want.size());
  ASSERT_TRUE(run("chat_reset", {{"id", kId}, {"sid", kSid}}));
  EXPECT_FALSE(chat().cursors().get(kId, kSid));
  ends = page_.ends(kSid);
  ASSERT_TRUE(run("chat_attach", {{"id", kId}, {"sid", kSid}}));
  ASSERT_TRUE(eventually([&] { return page_.ends(kSid) > ends; }));
  EXPECT_EQ(page_.count(kSid), 2 * want.size());
}

// An attach whose channel request gets no answer in time is refused by its code, and the
// silent connection under it is replaced: the next attach logs in again and goes through.
TEST_F(ChatRig, AnUnansweredAttachReplacesItsConnection) {
  pexil::test::StallRelay relay(rig_->port());
  ASSERT_TRUE(pexil::test::change_state(data_.store(), [&](pexil::app::State& s) -> pexil::Status {
    s.vms[0].ssh_port = static_cast<std::uint16_t>(relay.port());
    return {};
  }));
  pexil::test::HandedChat quick(data_.store(), data_.api(), nullptr, {.attach_limit = 2s});
  auto run_quick = [&](const std::string& name) { return quick.run(state_, page_, name, {{"id", kId}, {"sid", kSid}}); };
  ASSERT_TRUE(quick.run(state_, page_, "chat_start", {{"id", kId}, {"sid", kSid}, {"opts", start_opts("你好")}}));
  ASSERT_TRUE(run_quick("chat_detach"));
  const auto logins = rig_->count("Accepted password");
  relay.silence();
  auto r = run_quick("chat_attach");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "VM_CONN_TIMEOUT|连接虚拟机超时");
  EXPECT_TRUE(logged({.level = "WARN", .tag = "chat", .text = "连接会话输出超时，换一条新的 ssh 连接"}));
  r = run_quick("chat_attach");
  ASSERT_TRUE(r) << r.error().wire();
  EXPECT_EQ(rig_->count("Accepted password"), logins + 1);
  ASSERT_TRUE(run_quick("chat_detach"));
  pexil::rt::block_on(quick.chat.drop_vm_connection(kId));
  EXPECT_TRUE(pexil::rt::wait_spawned(60s));
}

// The machine goes down with the session's process and comes up again: the page hears that the
// watch of its sessions ended, for a session it saw running may be gone; the old session's
// next prompt, which the page then sends with a start, gets a fresh process that answers it.
TEST_F(ChatRig, AMachineThatWentDownEndsTheWatchAndAStartAnswersItsOldSession) {
  auto answered = [&](std::string_view text) {
    return eventually([&] {
      auto s = page_.seen(kSid);
      return std::any_of(s.lines.begin(), s.lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  };
  auto watch_said = [&](bool ended) {
    auto evs = page_.events();
    return std::any_of(evs.begin(), evs.end(), [&](const auto& e) {
      return e.name == "chat-states" && e.payload.value("ended", false) == ended;
    });
  };
  ASSERT_TRUE(run("chat_start", {{"id", kId}, {"sid", kSid}, {"opts", start_opts("你好")}}));
  ASSERT_TRUE(answered("收到：你好"));
  ASSERT_TRUE(run("chat_watch", {{"id", kId}}));
  ASSERT_TRUE(eventually([&] { return watch_said(false); }));
  EXPECT_FALSE(watch_said(true));
  auto ends = page_.ends(kSid);
  rig_->stop();
  ASSERT_TRUE(eventually([&] { return watch_said(true) && page_.ends(kSid) > ends; }));
  rig_->start();
  Value opts{{"cwd", "~/proj"},
             {"first", {{"type", "user"}, {"uuid", "8c9d0e1f-2a3b-4c5d-9e6f-7a8b9c0d1e2f"},
                        {"message", {{"role", "user"}, {"content", "还在吗"}}}}}};
  auto r = run("chat_start", {{"id", kId}, {"sid", kSid}, {"opts", opts}});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(answered("收到：还在吗"));
}

// A session on this computer's files runs its launcher in the machine, which reaches this
// computer through the host bridge at once. A prompt sent the moment the machine runs, while
// the bridge's next round is still far off (its pauses are an hour here: only the end of the
// machine's start brings the round sooner), waits for the bridge and goes once it is back;
// nothing reaches the machine before. A failure the bridge reports meanwhile ends the wait at
// once with the bridge's words; one it reported before the wait began does not; a bridge that
// stays away past the wait's bound, or is off, leaves the same coded refusal.
TEST_F(ChatRig, AHostFolderSessionWaitsForTheBridgeOfAMachineJustStarted) {
  pexil::test::SavedEnv env{"XDG_RUNTIME_DIR"};
  const auto run_dir = data_.path() / "run";
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  const auto proj = data_.path() / "proj";
  fs::create_directories(proj);
  pexil::app::State s;
  s.email = "me@example.com";
  auto v = machine();
  v.hostx.enabled = true;
  v.hostx.dir = proj.string();
  s.vms.push_back(v);
  v.id = "0ff0ff01";
  v.machine = "PEXIL-0ff0ff01";
  v.hostx.enabled = false;
  s.vms.push_back(v);
  ASSERT_TRUE(pexil::test::put_state(data_.store(), s));

  std::atomic<bool> up{false};
  pexil::hostx::Timing held;
  held.waiting_pause = std::chrono::hours(1);
  held.error_pause = std::chrono::hours(1);
  held.ready_wait = std::chrono::hours(1);
  pexil::test::HandedChat local(data_.store(), data_.api(), nullptr, {},
                                std::make_shared<pexil::vm::FusionClients>(), held,
                                [&](const std::string&) { return up.load(); });
  auto& bridge = local.bridge;
  auto status = [&] { return bridge.session_of(kId).value_or(pexil::hostx::HostxSession{}); };
  auto start = [&](const char* sid, const char* text) {
    Value opts = start_opts(text);
    opts.erase("cwd");
    opts["host"] = proj.string();
    return std::async(std::launch::async, [&local, this, sid, opts] {
      return local.run(state_, page_, "chat_start", {{"id", kId}, {"sid", sid}, {"opts", opts}});
    });
  };
  auto started_in_machine = [&](const char* sid) { return fs::exists(chat_dir() / (std::string(sid) + ".out")); };

  // The bridge's first round finds the machine off and pauses.
  bridge.ensure_session(kId);
  ASSERT_TRUE(eventually([&] { return status().status == "waiting"; })) << status().why;
  // The bound, and a machine whose bridge is off: the same refusal, with the bridge's status.
  auto bounded = pexil::rt::block_on(bridge.wait_ready(kId, 20ms));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().wire(), "HX_NOT_READY|本机执行还没就绪: VM_NOT_RUNNING|虚拟机没在运行");
  auto off = pexil::rt::block_on(bridge.wait_ready("0ff0ff01", std::chrono::hours(1)));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().wire(), "HX_NOT_READY|本机执行还没就绪: 这台虚拟机的本机执行没有开启");

  // The machine runs now; its bridge will not log in (another password), which its round says
  // only once the machine's start has ended.
  up = true;
  ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kId, "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"));
  auto refused = start(kSid2, "你好");
  ASSERT_TRUE(eventually([&] { return bridge.ready_waiters() == 1; })) << "the start did not wait for the bridge";
  EXPECT_EQ(refused.wait_for(0s), std::future_status::timeout);
  local.connector.start_ended(kId);
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().wire().starts_with("HX_NOT_READY|本机执行还没就绪: ")) << r.error().wire();
  EXPECT_EQ(status().status, "error");
  EXPECT_NE(r.error().wire().find(status().why), std::string::npos) << r.error().wire();
  EXPECT_FALSE(started_in_machine(kSid2));
  EXPECT_TRUE(logged({.level = "WARN", .tag = "chat", .text = "会话启动失败：HX_NOT_READY|本机执行还没就绪: "}));

  // The right password again. The failure above came before this wait: the prompt waits on.
  ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kId, kCredential));
  auto answered = start(kSid, "你好");
  ASSERT_TRUE(eventually([&] { return bridge.ready_waiters() == 1; })) << "the start did not wait for the bridge";
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(started_in_machine(kSid));
  // The machine's start ends again (a user's restart): the bridge comes back, the prompt goes
  // through the session's launcher and is answered.
  local.connector.start_ended(kId);
  r = answered.get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(status().status, "ok");
  auto has = [&](std::string_view what) {
    auto lines = page_.seen(kSid).lines;
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  ASSERT_TRUE(eventually([&] { return has("收到：你好") || has("\"event\": \"exit\""); }));
  EXPECT_TRUE(has("收到：你好")) << slurp(chat_dir() / (std::string(kSid) + ".out"));
  (void)local.run(state_, page_, "chat_stop", {{"id", kId}, {"sid", kSid}});
  // The session's output pump works in this chat's tables until it has ended; the detach
  // waits for that, so the chat never goes from under it.
  ASSERT_TRUE(local.run(state_, page_, "chat_detach", {{"id", kId}, {"sid", kSid}}));
}

TEST_F(ChatRig, SendReattachesALostChannelAndWritesOneCompactLine) {
  ASSERT_TRUE(run("chat_start", {{"id", kId}, {"sid", kSid}, {"opts", start_opts("你好")}}));
  ASSERT_TRUE(eventually([&] { return page_.count(kSid) > 0 && slurp(chat_dir() / (std::string(kSid) + ".out")).find("收到：你好") != std::string::npos; }));
  // The connection goes; the next message attaches again on a new one and is delivered.
  auto ends = page_.ends(kSid);
  pexil::rt::block_on(chat().drop_vm_connection(kId));
  ASSERT_TRUE(eventually([&] { return page_.ends(kSid) > ends; }));
  auto msg = R"( {"uuid": "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d", "type" : "user",
                  "message": {"role": "user", "content": "再来"}} )";
  auto r = run("chat_send", {{"id", kId}, {"sid", kSid}, {"line", msg}});
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(eventually([&] {
    auto s = page_.seen(kSid);
    return std::any_of(s.lines.begin(), s.lines.end(), [](const std::string& l) { return l.find("收到：再来") != std::string::npos; });
  }));
  auto lines = page_.seen(kSid).lines;
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), lines.size());  // nothing forwarded twice
  auto out = out_lines(kSid);
  EXPECT_TRUE(std::equal(lines.begin(), lines.end(), out.begin(), out.begin() + std::min(out.size(), lines.size())));
}

}  // namespace
