// Installing a Debian package through pkexec, with the stand-ins of sim/bin: pkexec runs the
// program directly (or plays a user who declines, or lets the test act while its dialog is
// up, or runs it as another user), apt-get unpacks into a fixture root and records its calls
// with the files it was given (or never ends). And the hand-over that installs once the
// running client has ended, and which pkexec is asked at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/platform/elevate.hpp"
#include "support/deb_package.hpp"
#include "support/elevation_gate.hpp"
#include "support/saved_env.hpp"
#include "support/temp_folder.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexil::platform::PackageInstall;

std::string digest_of(const fs::path& p) { return pexil::crypto::sha256_hex(pexil::fs::read_file(p).value_or("")); }

std::string slurp(const fs::path& p) { return pexil::fs::read_file(p).value_or(""); }

// A file only its owner, root, may read: what a same-user program would have root read for it.
// Any digest of it, or of a start of it (root once read a size the user chose), said anywhere
// would tell something of it.
struct Secret {
  explicit Secret(const fs::path& p) : path(p) {
    std::string bytes(48, '\0');
    pexil::crypto::random_bytes(bytes.data(), bytes.size());
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    for (std::size_t n = 1; n <= bytes.size(); ++n) digests.push_back(pexil::crypto::sha256_hex(bytes.substr(0, n)));
  }
  void expect_nothing_of_it_in(const std::string& said) const {
    for (const auto& d : digests) EXPECT_EQ(said.find(d), std::string::npos) << "a digest of the secret was said: " << said;
  }
  fs::path path;
  std::vector<std::string> digests;
};

// Fills a file with nothing but a hole of `size` bytes (zeros when read).
void sparse_file(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(p, size);
}
constexpr std::uintmax_t kTenTerabytes = 10ull << 40;

// Writes `bytes` into the very file at `p` (the same file, not a new one in its place).
void rewrite_in_place(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  f << bytes;
}

class PackageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", (std::string(PEXIL_SOURCE_DIR) + "/sim/bin:" + std::getenv("PATH")).c_str(), 1);
    ::setenv("PEXIL_SIM_CALL_LOG", (dir_ / "calls.jsonl").c_str(), 1);
    ::setenv("PEXIL_SIM_ROOT", root().c_str(), 1);
    ASSERT_EQ(pexil::test::make_deb(deb(), "virtualbox-7.2", "7.2.20-175154~Debian~bookworm",
                                    {{.path = "usr/lib/virtualbox/VBoxManage", .text = "#!/bin/sh\necho 7.2.20r175154\n",
                                      .executable = true},
                                     {.path = "usr/bin/VBoxManage", .link_to = "../lib/virtualbox/VBoxManage"}}),
              "");
    // What a same-user program would rather have root install.
    ASSERT_EQ(pexil::test::make_deb(other(), "virtualbox-7.2", "9.9.9-planted",
                                    {{.path = "usr/bin/planted", .text = "#!/bin/sh\n", .executable = true}}),
              "");
    sha_ = digest_of(deb());
    fs::copy_file(deb(), pristine());
  }
  // The package as the client downloaded it, put back in place before each round.
  fs::path pristine() const { return dir_ / "pristine.deb"; }
  void put_back() {
    fs::remove(deb());
    fs::copy_file(pristine(), deb());
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path deb() const { return dir_ / "virtualbox-7.2_7.2.20-175154~Debian~bookworm_amd64.deb"; }
  fs::path other() const { return dir_ / "planted.deb"; }
  std::vector<nlohmann::json> apt_runs() {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir_ / "calls.jsonl");
    for (std::string l; std::getline(f, l);)
      if (auto j = nlohmann::json::parse(l); j["prog"] == "apt-get") out.push_back(j);
    return out;
  }
  std::vector<std::vector<std::string>> apt_calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& j : apt_runs()) out.push_back(j["args"]);
    return out;
  }
  // What apt-get got: the verified bytes, in a folder of their own that only the elevated user
  // can enter and write, not the user's file; and that folder is gone afterwards.
  void expect_verified_copy(const nlohmann::json& run) {
    ASSERT_EQ(run["files"].size(), 1u) << run.dump();
    const auto& f = run["files"][0];
    EXPECT_EQ(run["args"], (nlohmann::json{"install", "-y", f["path"]}));
    EXPECT_EQ(f["sha256"], sha_);
    EXPECT_EQ(f["dir_uid"], ::geteuid());
    EXPECT_EQ(f["dir_mode"], "700");
    const fs::path copy = f["path"].get<std::string>();
    EXPECT_NE(copy.parent_path(), dir_);
    EXPECT_FALSE(fs::exists(copy.parent_path()));
  }
  std::string installed() { return pexil::fs::read_file(root() / "var/lib/dpkg/pexil-sim-installed").value_or(""); }
  // The message of a refused package: the digest checked, nothing of what was found instead.
  std::string changed_text() {
    return "交给管理员安装的软件包不是校验过的那个（SHA-256 应为 " + sha_ + "），什么都没有安装";
  }

  pexil::test::SavedEnv env_{"PATH", "PEXIL_SIM_CALL_LOG", "PEXIL_SIM_ROOT", "PEXIL_SIM_PKEXEC_DENY",
                             "PEXIL_SIM_APT_FAIL", "PEXIL_SIM_PKEXEC_GATE", "PEXIL_SIM_PKEXEC_AS",
                             "PEXIL_SIM_APT_STALL"};
  pexil::test::TempFolder folder_{"pexil-apt"};
  const fs::path& dir_ = folder_.path();
  std::string sha_;
};

TEST_F(PackageInstallTest, AcceptedDeclinedAndRefused) {
  // Accepted, the file named relative to the working folder: the package's files are in place,
  // and what apt-get got was root's checked copy.
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = pexil::platform::install_package(deb().filename(), sha_, 60s);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Installed) << r->detail;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(fs::exists(root() / "usr/bin/VBoxManage"));
  ASSERT_EQ(apt_runs().size(), 1u);
  expect_verified_copy(apt_runs()[0]);

  // Declined at the authorisation dialog: apt-get never runs.
  ::setenv("PEXIL_SIM_PKEXEC_DENY", "1", 1);
  r = pexil::platform::install_package(deb(), sha_, 60s);
  ::unsetenv("PEXIL_SIM_PKEXEC_DENY");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Declined);
  EXPECT_EQ(apt_calls().size(), 1u);

  // A file that is no package, and a package the package manager refuses: its own words.
  std::ofstream(dir_ / "not-a.deb") << "MZ\x90";
  r = pexil::platform::install_package(dir_ / "not-a.deb", digest_of(dir_ / "not-a.deb"), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
  EXPECT_EQ(r->exit_code, 100);
  EXPECT_TRUE(r->detail.starts_with("E: Could not read meta data from /") && r->detail.ends_with("/package.deb"))
      << r->detail;
  ::setenv("PEXIL_SIM_APT_FAIL", "Unmet dependencies. Try 'apt --fix-broken install'.", 1);
  r = pexil::platform::install_package(deb(), sha_, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
  EXPECT_EQ(r->detail, "E: Unmet dependencies. Try 'apt --fix-broken install'.");
  ::unsetenv("PEXIL_SIM_APT_FAIL");

  // A digest that is none: nothing is elevated.
  r = pexil::platform::install_package(deb(), "$(reboot)", 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "校验值不对：$(reboot)");
  EXPECT_EQ(apt_calls().size(), 3u);
}

// Once the authorisation dialog is up, a same-user program changes what the package's path
// names, or the file itself. Root reads the file the client opened and checked, never the path:
// a new file at the path changes nothing and the checked bytes are installed, exactly the
// checked size of them; the file itself changed installs nothing, and the refusal names the
// digest wanted only. No round tells anything of a file only root may read.
TEST_F(PackageInstallTest, RootInstallsTheFileTheClientCheckedWhateverThePathNamesBy) {
  const Secret secret(dir_ / "secret");
  pexil::test::ElevationGate gate(dir_ / "gate");
  ::setenv("PEXIL_SIM_PKEXEC_GATE", gate.path().c_str(), 1);
  struct Round {
    const char* what;
    std::function<void()> meanwhile;
    bool installs;
  };
  const std::vector<Round> rounds{
      {"another package renamed over it",
       [&] {
         fs::copy_file(other(), dir_ / "other.new");
         fs::rename(dir_ / "other.new", deb());
       },
       true},
      {"a link to a file only root may read",
       [&] {
         fs::remove(deb());
         fs::create_symlink(secret.path, deb());
       },
       true},
      {"a FIFO",
       [&] {
         fs::remove(deb());
         ASSERT_EQ(::mkfifo(deb().c_str(), 0600), 0);
       },
       true},
      {"a link to /dev/zero",
       [&] {
         fs::remove(deb());
         fs::create_symlink("/dev/zero", deb());
       },
       true},
      {"a sparse file of 10 TB renamed over it",
       [&] {
         sparse_file(dir_ / "sparse", kTenTerabytes);
         fs::rename(dir_ / "sparse", deb());
       },
       true},
      {"the file itself grown to 10 TB, its start kept", [&] { fs::resize_file(deb(), kTenTerabytes); }, true},
      {"the file itself rewritten as another package", [&] { rewrite_in_place(deb(), slurp(other())); }, false},
      {"the file itself emptied and grown to 10 TB",
       [&] {
         fs::resize_file(deb(), 0);
         fs::resize_file(deb(), kTenTerabytes);
       },
       false},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    put_back();
    fs::remove(root() / "var/lib/dpkg/pexil-sim-installed");
    const auto runs_before = apt_runs().size();
    auto running = std::async(std::launch::async, [&] { return pexil::platform::install_package(deb(), sha_, 60s); });
    ASSERT_TRUE(gate.at_elevation(round.meanwhile));
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().chain();
    secret.expect_nothing_of_it_in(r->detail + slurp(dir_ / "calls.jsonl"));
    const auto runs = apt_runs();
    if (round.installs) {
      EXPECT_EQ(r->outcome, PackageInstall::Outcome::Installed) << r->detail;
      EXPECT_EQ(runs.size(), runs_before + 1);
      // The checked bytes and no more: one byte past them and the digest would differ.
      if (runs.size() > runs_before) expect_verified_copy(runs.back());
      EXPECT_EQ(installed(), "virtualbox-7.2 7.2.20-175154~Debian~bookworm\n");
    } else {
      EXPECT_EQ(r->outcome, PackageInstall::Outcome::Changed);
      EXPECT_EQ(r->exit_code, 3);
      EXPECT_EQ(r->detail, changed_text());
      EXPECT_EQ(runs.size(), runs_before);
      EXPECT_EQ(installed(), "");
    }
    EXPECT_FALSE(fs::exists(root() / "usr/bin/planted"));
  }
}

// What the path names when the install starts is opened without following a link and must be
// a regular file with the digest: anything else is refused before anything is elevated (the
// stand-in would decline here), the refusal naming the digest wanted only.
TEST_F(PackageInstallTest, APackageThatIsNotTheCheckedFileIsRefusedBeforeElevation) {
  const Secret secret(dir_ / "secret");
  ::setenv("PEXIL_SIM_PKEXEC_DENY", "1", 1);
  struct Case {
    const char* what;
    std::function<fs::path()> place;
  };
  const std::vector<Case> cases{
      {"a link to a file only root may read", [&] {
         fs::create_symlink(secret.path, dir_ / "secret.deb");
         return dir_ / "secret.deb";
       }},
      {"a FIFO", [&] {
         EXPECT_EQ(::mkfifo((dir_ / "fifo.deb").c_str(), 0600), 0);
         return dir_ / "fifo.deb";
       }},
      {"a link to /dev/zero", [&] {
         fs::create_symlink("/dev/zero", dir_ / "zero.deb");
         return dir_ / "zero.deb";
       }},
      {"/dev/zero itself", [] { return fs::path("/dev/zero"); }},
      {"a sparse file", [&] {
         sparse_file(dir_ / "sparse.deb", 256ull << 20);
         return dir_ / "sparse.deb";
       }},
      {"a link to the package itself", [&] {
         fs::create_symlink(deb(), dir_ / "link.deb");
         return dir_ / "link.deb";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = pexil::platform::install_package(c.place(), sha_, 60s);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->outcome, PackageInstall::Outcome::Changed);
    EXPECT_EQ(r->detail, changed_text());
    secret.expect_nothing_of_it_in(r->detail);
  }
  EXPECT_TRUE(apt_runs().empty());
}

// This thread may no longer signal other users' processes: the client as a user, whose
// signals root's processes refuse.
bool without_the_right_to_kill() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &head, caps) != 0) return false;
  caps[CAP_KILL / 32].effective &= ~(1u << (CAP_KILL % 32));
  caps[CAP_KILL / 32].permitted &= ~(1u << (CAP_KILL % 32));
  return ::syscall(SYS_capset, &head, caps) == 0;  // this thread's own, not the process's
}

// The processes whose environment holds `entry`.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string nul(1, '\0');
    if ((nul + slurp(e.path() / "environ")).find(nul + entry + nul) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Root's step, here another user's, never ends (its package manager waits for ever). The
// client's Cancel, or its time limit, answers at once, though root's processes refuse its
// signals; and with the client's side closed, root's step ends itself.
TEST_F(PackageInstallTest, CancelOrTheTimeLimitEndsAStalledRootStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's step runs as another user only for a test run as root";
  // Root's step runs as nobody: its stall mark goes where nobody may write.
  pexil::test::TempFolder marks("pexil-stall");
  fs::permissions(marks.path(), fs::perms::all);
  ::setenv("PEXIL_SIM_PKEXEC_AS", "65534", 1);
  ::unsetenv("PEXIL_SIM_CALL_LOG");
  // Whatever root could open, nobody may here.
  fs::permissions(dir_, fs::perms(0755));
  // Nobody must find the package manager's stand-in, whatever folder the source tree lies in
  // (one made by mktemp -d lets only its owner in).
  pexil::test::TempFolder tools("pexil-stall-bin");
  fs::permissions(tools.path(), fs::perms(0755));
  fs::copy_file(fs::path(PEXIL_SOURCE_DIR) / "sim/bin/apt-get", tools.path() / "apt-get");
  fs::permissions(tools.path() / "apt-get", fs::perms(0755));
  ::setenv("PATH", (tools.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  // How soon an answer must come: "within seconds" of the Cancel or of the time limit.
  constexpr auto kPromptly = 10s;
  struct Case {
    const char* what;
    bool cancel;
    std::chrono::milliseconds limit;
    std::string detail;
  };
  for (const auto& c : {Case{"Cancel", true, 600s, "已取消"}, Case{"the time limit", false, 2s, "2 秒内没有装完"}}) {
    SCOPED_TRACE(c.what);
    const auto mark = marks.path() / (c.cancel ? "cancel" : "limit");
    const std::string entry = "PEXIL_SIM_APT_STALL=" + mark.string();
    ::setenv("PEXIL_SIM_APT_STALL", mark.c_str(), 1);
    std::atomic<bool> cancel{false};
    std::promise<pexil::Result<PackageInstall>> answered;
    auto answer = answered.get_future();
    const auto started = std::chrono::steady_clock::now();
    std::thread client([&] {
      if (!without_the_right_to_kill()) {
        answered.set_value(std::unexpected(pexil::Error("capset failed")));
        return;
      }
      answered.set_value(pexil::platform::install_package(deb(), sha_, c.limit, pexil::Stop{&cancel}));
    });
    auto asked = started + c.limit;
    // Cancelled once the package manager has started and waits; a root's step that ended
    // without reaching it has answered already.
    const bool stalled = !c.cancel || (pexil::test::eventually([&] {
                                         return fs::exists(mark) || answer.wait_for(0s) == std::future_status::ready;
                                       }) && fs::exists(mark));
    if (c.cancel) {
      cancel = true;
      asked = std::chrono::steady_clock::now();
    }
    const bool came = stalled && answer.wait_until(asked + kPromptly) == std::future_status::ready;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    if (!came)
      for (pid_t p : processes_with(entry)) ::kill(p, SIGKILL);  // so that the client's wait ends
    client.join();
    std::string ended = "no answer";
    if (!stalled && answer.wait_for(0s) == std::future_status::ready) {
      auto r = answer.get();
      ended = r ? r->detail : r.error().chain();
    }
    ASSERT_TRUE(stalled) << "root's step never reached apt-get: " << ended;
    ASSERT_TRUE(came) << "no answer " << waited.count() << " ms after it was asked to end";
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
    EXPECT_EQ(r->detail, c.detail);
    // Root's step saw the client's side closed and ended, the stalled package manager with it.
    EXPECT_TRUE(pexil::test::eventually([&] { return processes_with(entry).empty(); }))
        << processes_with(entry).size() << " processes of root's step still run";
    for (pid_t p : processes_with(entry)) ::kill(p, SIGKILL);
    // And its folder with the copy is gone (the mark's last line: the copy apt-get was given).
    if (fs::exists(mark)) {
      std::istringstream said(slurp(mark));
      std::string line, copy;
      while (std::getline(said, line)) copy = line;
      EXPECT_TRUE(copy.starts_with("/var/tmp/pexil-install.")) << copy;
      EXPECT_FALSE(fs::exists(fs::path(copy).parent_path())) << "root's folder stayed behind";
    }
  }
}

TEST_F(PackageInstallTest, WithoutPkexecTheErrorNamesTheCommandToRunByHand) {
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(fs::path(PEXIL_SOURCE_DIR) / "sim/bin/apt-get", dir_ / "bin/apt-get");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  const auto odd = dir_ / "it's here.deb";
  fs::copy_file(deb(), odd);
  auto r = pexil::platform::install_package(odd, sha_, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "这台电脑没有 pkexec（polkit），无法请求管理员授权；可以在终端里手动运行：sudo apt-get install -y '" +
                                   dir_.string() + "/it'\\''s here.deb'");
  EXPECT_TRUE(apt_calls().empty());
}

// The running client (a sleeping child here) hands the checked package over, the open file
// with it: nothing is installed while it runs; once it has ended the package goes in and the
// client starts again as told. Another package put at the path while the authorisation dialog
// is up changes nothing; the file itself rewritten then installs nothing.
TEST_F(PackageInstallTest, HandOverInstallsAfterTheClientEndedAndRestartsIt) {
  struct Case {
    pexil::platform::Restart when;
    bool decline;
    std::function<void()> meanwhile;
    std::vector<std::string> args;
    bool installs;
  };
  pexil::test::ElevationGate gate(dir_ / "gate");
  const auto restarted = dir_ / "restarted";
  std::ofstream(dir_ / "client") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.part\" && mv \"$0.part\" '"
                                 << restarted.string() << "'\n";
  fs::permissions(dir_ / "client", fs::perms::owner_all);
  const auto rename_other = [&] {
    fs::copy_file(other(), dir_ / "other.new");
    fs::rename(dir_ / "other.new", deb());
  };
  const auto rewrite = [&] { rewrite_in_place(deb(), slurp(other())); };
  int round = 0;
  std::size_t installs = 0;
  for (const auto& c : std::vector<Case>{{pexil::platform::Restart::Always, false, nullptr, {"--after-update"}, true},
                                         {pexil::platform::Restart::OnFailure, true, nullptr, {}, false},
                                         {pexil::platform::Restart::Always, false, rename_other, {}, true},
                                         {pexil::platform::Restart::OnFailure, false, rewrite, {}, false}}) {
    SCOPED_TRACE(++round);
    put_back();
    fs::remove(root() / "var/lib/dpkg/pexil-sim-installed");
    if (c.decline) ::setenv("PEXIL_SIM_PKEXEC_DENY", "1", 1);
    if (c.meanwhile) ::setenv("PEXIL_SIM_PKEXEC_GATE", gate.path().c_str(), 1);
    auto client = pexil::proc::Child::start({.program = "sleep", .args = {"100000"}}, {});
    ASSERT_TRUE(client);
    {
      auto package = pexil::platform::open_package(deb(), sha_);
      ASSERT_TRUE(package) << package.error().chain();
      ASSERT_TRUE(pexil::platform::hand_over_package_install(static_cast<std::uint32_t>(client->pid()), *package,
                                                             {.program = (dir_ / "client").string(), .args = c.args},
                                                             c.when));
    }
    const auto calls_before = apt_calls().size();
    client->kill_tree();
    (void)client->wait();
    if (c.meanwhile) {
      ASSERT_TRUE(gate.at_elevation(c.meanwhile));
    }
    ASSERT_TRUE(pexil::test::eventually([&] { return fs::exists(restarted); }));
    std::string args;
    for (const auto& a : c.args) args += a + "\n";
    std::ifstream f(restarted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), args.empty() ? "\n" : args);
    EXPECT_EQ(calls_before, installs);
    if (c.installs) ++installs;
    ASSERT_EQ(apt_runs().size(), installs);
    if (c.installs) expect_verified_copy(apt_runs().back());
    EXPECT_EQ(installed(), c.installs ? "virtualbox-7.2 7.2.20-175154~Debian~bookworm\n" : "");
    EXPECT_FALSE(fs::exists(root() / "usr/bin/planted"));
    fs::remove(restarted);
    ::unsetenv("PEXIL_SIM_PKEXEC_DENY");
    ::unsetenv("PEXIL_SIM_PKEXEC_GATE");
  }
}

// Runs `check` on a thread of its own as the user nobody (65534), as the client runs: another
// user than root, who may run what root lets everyone run but not read it.
template <class F>
auto as_nobody(F check) -> std::optional<decltype(check())> {
  std::optional<decltype(check())> out;
  std::thread([&] {
    // The raw calls change this thread's credentials only, not the process's.
    if (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
        ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0)
      out = check();
  }).join();
  return out;
}

// The pkexec asked for the administrator's password is the system's, by its absolute path, and
// only where no user but root can change it or a folder on its way: never one the search path
// names (an empty entry is the current folder; a folder another user may write to can hold a
// fake prompt), unless the build trusts its own tree (the simulated world's). One the user may
// run but not read (mode 4711) is checked by the same rule.
TEST(ElevationTool, TheSystemsPkexecOnlyWhereOnlyRootCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a program only root can change is made by root";
  pexil::test::TempFolder top("pexil-pkexec");
  // The user who asks must reach it: the folders on its way are open to everyone.
  fs::permissions(top.path(), fs::perms(0755));
  pexil::test::SavedEnv env{"PATH"};
  // A fake first on the search path and in the current folder.
  const auto fakes = top.path() / "fakes";
  fs::create_directories(fakes);
  fs::permissions(fakes, fs::perms::all);
  std::ofstream(fakes / "pkexec") << "#!/bin/sh\necho 'Password:'\n";
  fs::permissions(fakes / "pkexec", fs::perms(0755));
  ::setenv("PATH", (":" + fakes.string() + ":" + std::getenv("PATH")).c_str(), 1);
  struct Back {
    fs::path to = fs::current_path();
    ~Back() { fs::current_path(to); }
  } back;
  fs::current_path(fakes);
  const auto copy_in = [](const fs::path& dir) {
    fs::copy_file("/bin/true", dir / "pkexec");
    fs::permissions(dir / "pkexec", fs::perms(0755));
    return dir / "pkexec";
  };
  // As the system installs it: setuid root, everyone may run it, only root may read it.
  const auto execute_only = [&](const fs::path& dir) {
    auto f = copy_in(dir);
    fs::permissions(f, fs::perms(04711));
    return f;
  };
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> place;
    std::string why;  // "" when it is the one
  };
  const std::vector<Case> cases{
      {"root's, in root's folders", copy_in, ""},
      {"root's, execute-only, in root's folders", execute_only, ""},
      {"a folder everyone may write to",
       [&](const fs::path& d) {
         fs::permissions(d, fs::perms::all);
         return copy_in(d);
       },
       "不只管理员能改"},
      {"execute-only, in a folder everyone may write to",
       [&](const fs::path& d) {
         fs::permissions(d, fs::perms::all);
         return execute_only(d);
       },
       "不只管理员能改"},
      {"a file others may write to",
       [&](const fs::path& d) {
         auto f = copy_in(d);
         fs::permissions(f, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
         return f;
       },
       "不只管理员能改"},
      {"a folder of another user",
       [&](const fs::path& d) {
         EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         return copy_in(d);
       },
       "不只管理员能改"},
      {"a link as the file",
       [&](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_symlink(copy_in(d / "real"), d / "pkexec");
         return d / "pkexec";
       },
       "符号链接"},
      {"a link to an execute-only one as the file",
       [&](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_symlink(execute_only(d / "real"), d / "pkexec");
         return d / "pkexec";
       },
       "符号链接"},
      {"a link as a folder on the way",
       [&](const fs::path& d) {
         fs::create_directories(d / "real");
         copy_in(d / "real");
         fs::create_directory_symlink(d / "real", d / "via");
         return d / "via" / "pkexec";
       },
       "符号链接"},
      {"a folder, not a program",
       [&](const fs::path& d) {
         fs::create_directories(d / "pkexec");
         return d / "pkexec";
       },
       "不是普通文件"},
      {"none there", [](const fs::path& d) { return d / "pkexec"; }, "这台电脑没有 pkexec（polkit），无法请求管理员授权"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = top.path() / std::to_string(n++);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const auto system = c.place(dir);
    auto tool = as_nobody([&] { return pexil::platform::elevation_tool(system, false); });
    ASSERT_TRUE(tool) << "the check could not run as another user";
    if (c.why.empty()) {
      ASSERT_TRUE(*tool) << tool->error().chain();
      EXPECT_EQ(**tool, system);
      continue;
    }
    ASSERT_FALSE(*tool) << **tool;
    EXPECT_NE(tool->error().chain().find(c.why), std::string::npos) << tool->error().chain();
  }
  // The simulated world's builds: the search path's first, where the tests' stand-ins stand.
  ::setenv("PATH", (fakes.string() + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(pexil::platform::elevation_tool(top.path() / "0" / "pkexec", true).value_or(""), fakes / "pkexec");
}

}  // namespace
