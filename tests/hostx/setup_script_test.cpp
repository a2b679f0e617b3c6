// The set-up script run by bash in a throwaway home, with stand-ins for the machine's ssh,
// sshfs and setsid; and the mount-line reader.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/process.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/startup.hpp"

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
  auto dir = pexil::hostcli::hostx_dir();
  auto first = pexil::hostcli::ensure_vm_key();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->starts_with("ssh-ed25519 "));
  EXPECT_TRUE(first->ends_with(" pexil-host"));
  EXPECT_EQ(slurp(dir / "vm_key.pub"), *first + "\n");
  EXPECT_EQ(fs::status(dir / "vm_key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Trailing CR LF and blanks: reused as it is, trimmed.
  std::ofstream(dir / "vm_key.pub") << *first << " \r\n";
  EXPECT_EQ(pexil::hostcli::ensure_vm_key().value_or(""), *first);
  // A byte-order mark, another key type, or a missing private half: a new pair.
  for (const std::string& bad : {"\xEF\xBB\xBF" + *first, std::string("ssh-rsa AAAAB3Nza pexil-host\n")}) {
    std::ofstream(dir / "vm_key.pub") << bad;
    auto again = pexil::hostcli::ensure_vm_key();
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *first);
    first = again;
  }
  fs::remove(dir / "vm_key");
  auto remade = pexil::hostcli::ensure_vm_key();
  ASSERT_TRUE(remade);
  EXPECT_NE(*remade, *first);
  EXPECT_TRUE(fs::exists(dir / "vm_key"));
}

TEST(Launchers, OneBatchFilePerNameAndTheScript) {
  pexil::test::DataDir d;
  auto bin = pexil::hostcli::bin_dir();
  fs::create_directories(bin);
  std::ofstream(bin / "old.cmd") << "x";
  fs::create_directories(bin / "kept-folder");
  pexil::hostcli::install();
  EXPECT_EQ(fs::file_size(bin / "claude.cmd"), 232u);
  EXPECT_EQ(slurp(bin / "cc.cmd"), slurp(bin / "claude.cmd"));
  EXPECT_FALSE(fs::exists(bin / "old.cmd"));
  EXPECT_TRUE(fs::exists(bin / "kept-folder"));
  auto script = slurp(pexil::hostcli::hostx_dir() / "pexil-claude.ps1");
  EXPECT_TRUE(script.starts_with("\xEF\xBB\xBF# PEXIL："));
  // The launcher's ssh checks the machine's key against the pinned ones.
  EXPECT_NE(script.find("StrictHostKeyChecking=yes"), std::string::npos);
  EXPECT_EQ(script.find("StrictHostKeyChecking=no"), std::string::npos);
  EXPECT_TRUE(fs::exists(pexil::hostcli::hostx_dir() / "vm_key"));
}

}  // namespace

namespace {

// The launcher folder on the user's Path, through the stand-in PowerShell and its simulated
// HKCU\Environment (user_env.json).
class UserPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // A data folder whose name needs PowerShell quoting: apostrophes, typographic ones too.
    data_ = d_.path() / "it's ‘q’ $x";
    fs::create_directories(data_ / "logs");
    ::setenv("PEXIL_DATA_DIR", data_.c_str(), 1);
    ps_ = d_.path() / "ps";
    fs::create_directories(ps_);
    ::setenv("PEXIL_SIM_PS_DIR", ps_.c_str(), 1);
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (std::string(PEXIL_SOURCE_DIR) + "/sim/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("PEXIL_SIM_PS_DIR");
  }
  void set_user_path(const std::string& p) {
    std::ofstream(ps_ / "user_env.json") << nlohmann::json{{"Path", p}}.dump();
  }
  nlohmann::json user_env() { return nlohmann::json::parse(slurp(ps_ / "user_env.json")); }
  int runs() {
    int n = 0;
    std::ifstream f(ps_ / "calls.jsonl");
    for (std::string l; std::getline(f, l);) n += l.find("\"user-path\"") != std::string::npos;
    return n;
  }
  bool warned(std::string_view text) {
    for (const auto& e : pexil::logbuf::recent_entries(500))
      if (e.level == "WARN" && e.msg == text) return true;
    return false;
  }

  pexil::test::DataDir d_;
  fs::path data_, ps_;
  std::string old_path_;
};

TEST_F(UserPath, AddedOnceKeptWhenListedInAnyFormAndFailuresLogged) {
  auto bin = pexil::hostcli::bin_dir().string();
  set_user_path("C:\\Windows;%USERPROFILE%\\tools;");
  pexil::hostcli::install();
  EXPECT_EQ(user_env()["Path"], "C:\\Windows;%USERPROFILE%\\tools;" + bin);
  EXPECT_EQ(user_env()["Path_type"], "ExpandString");
  EXPECT_EQ(user_env()["refresh_announced"], 1);
  // Every install runs the script; a folder already listed is left as it is.
  pexil::hostcli::install();
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(user_env()["Path"], "C:\\Windows;%USERPROFILE%\\tools;" + bin);
  EXPECT_EQ(user_env()["refresh_announced"], 1);

  // Listed with a trailing backslash and in other letter case: not added again.
  std::string upper = bin;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_user_path("C:\\x;" + upper + "\\\\");
  pexil::hostcli::install();
  EXPECT_EQ(user_env()["Path"], "C:\\x;" + upper + "\\\\");

  // An empty Path becomes the folder alone.
  set_user_path("");
  pexil::hostcli::install();
  EXPECT_EQ(user_env()["Path"], bin);

  // PowerShell failing: one WARN with its error output; the launcher files stay written.
  std::ofstream(ps_ / "faults.json") << R"([{"args": ["user-path"], "exit": 1, "stderr": "  拒绝访问。\n"}])";
  pexil::hostcli::install();
  EXPECT_TRUE(warned("安装宿主命令 claude / cc 失败：改用户 Path 失败：拒绝访问。"));
  EXPECT_TRUE(fs::exists(pexil::hostcli::bin_dir() / "claude.cmd"));

  // No PowerShell at all: the failure to start it is the WARN's cause.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  pexil::hostcli::install();
  bool logged = false;
  for (const auto& e : pexil::logbuf::recent_entries(500))
    logged |= e.level == "WARN" && e.msg.starts_with("安装宿主命令 claude / cc 失败：") &&
              e.msg.find("改用户 Path") == std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
