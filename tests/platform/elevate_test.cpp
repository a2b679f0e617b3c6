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
    // Whether the package manager asks questions is root's step's to say, not the caller's.
    ::unsetenv("DEBIAN_FRONTEND");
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
  // can enter and write, not the user's file; and that folder is gone afterwards. It removes
  // nothing and asks nothing; its output went to root's log, not to the client, and that log
  // is gone too once the install succeeded.
  void expect_verified_copy(const nlohmann::json& run) {
    ASSERT_EQ(run["files"].size(), 1u) << run.dump();
    const auto& f = run["files"][0];
    EXPECT_EQ(run["args"], (nlohmann::json{"install", "-y", "--no-remove", f["path"]}));
    EXPECT_EQ(run["frontend"], "noninteractive");
    EXPECT_TRUE(run["out"].get<std::string>().starts_with(kRootLogs)) << run.dump();
    EXPECT_FALSE(fs::exists(run["out"].get<std::string>()));
    EXPECT_EQ(f["sha256"], sha_);
    EXPECT_EQ(f["dir_uid"], ::geteuid());
    EXPECT_EQ(f["dir_mode"], "700");
    const fs::path copy = f["path"].get<std::string>();
    EXPECT_NE(copy.parent_path(), dir_);
    EXPECT_FALSE(fs::exists(copy.parent_path()));
  }
  // Root keeps the log of a failed install (its own, in /var/tmp): the test's go with it.
  void TearDown() override {
    for (const auto& run : apt_runs())
      if (run.contains("out") && run["out"].get<std::string>().starts_with(kRootLogs))
        fs::remove(run["out"].get<std::string>());
  }
  static constexpr std::string_view kRootLogs = "/var/tmp/pexil-install-log.";
  std::string installed() { return pexil::fs::read_file(root() / "var/lib/dpkg/pexil-sim-installed").value_or(""); }
  // The message of a refused package: the digest checked, nothing of what was found instead.
  std::string changed_text() {
    return "交给管理员安装的软件包不是校验过的那个（SHA-256 应为 " + sha_ + "），什么都没有安装";
  }

  pexil::test::SavedEnv env_{"PATH", "PEXIL_SIM_CALL_LOG", "PEXIL_SIM_ROOT", "PEXIL_SIM_PKEXEC_DENY",
                             "PEXIL_SIM_APT_FAIL", "PEXIL_SIM_PKEXEC_GATE", "PEXIL_SIM_PKEXEC_AS",
                             "PEXIL_SIM_APT_STALL", "PEXIL_SIM_APT_HOLD", "PEXIL_SIM_COPY_STALL",
                             "DEBIAN_FRONTEND"};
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

// Root's step, here another user's, stalls while it copies the package (a huge package on a
// slow disk: a stand-in `head` that never ends). The client's Cancel, or its time limit,
// answers at once, though root's processes refuse its signals; with the client's side closed,
// root's step ends itself, its folder removed, and the package manager never starts.
TEST_F(PackageInstallTest, CancelOrTheTimeLimitEndsRootsStepWhileItCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's step runs as another user only for a test run as root";
  // Root's step runs as nobody: its marks go where nobody may write.
  pexil::test::TempFolder marks("pexil-stall");
  fs::permissions(marks.path(), fs::perms::all);
  ::setenv("PEXIL_SIM_PKEXEC_AS", "65534", 1);
  const auto calls = marks.path() / "calls.jsonl";
  ::setenv("PEXIL_SIM_CALL_LOG", calls.c_str(), 1);
  // Whatever root could open, nobody may here.
  fs::permissions(dir_, fs::perms(0755));
  // Nobody must find the stand-ins, whatever folder the source tree lies in (one made by
  // mktemp -d lets only its owner in).
  pexil::test::TempFolder tools("pexil-stall-bin");
  fs::permissions(tools.path(), fs::perms(0755));
  fs::copy_file(fs::path(PEXIL_SOURCE_DIR) / "sim/bin/apt-get", tools.path() / "apt-get");
  std::ofstream(tools.path() / "head")
      << "#!/bin/sh\n"
         "[ -n \"${PEXIL_SIM_COPY_STALL:-}\" ] || exec /usr/bin/head \"$@\"\n"
         "printf '%s\\n' \"$$\" \"$(readlink /proc/$$/fd/1)\" >\"$PEXIL_SIM_COPY_STALL.part\"\n"
         "mv -f \"$PEXIL_SIM_COPY_STALL.part\" \"$PEXIL_SIM_COPY_STALL\"\n"
         "exec sleep 100000\n";
  for (const char* p : {"apt-get", "head"}) fs::permissions(tools.path() / p, fs::perms(0755));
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
    const std::string entry = "PEXIL_SIM_COPY_STALL=" + mark.string();
    ::setenv("PEXIL_SIM_COPY_STALL", mark.c_str(), 1);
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
    // Cancelled once root copies; a root's step that ended without copying has answered already.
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
    ASSERT_TRUE(stalled) << "root's step never copied: " << ended;
    ASSERT_TRUE(came) << "no answer " << waited.count() << " ms after it was asked to end";
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
    EXPECT_EQ(r->detail, c.detail);
    EXPECT_TRUE(r->log.empty()) << r->log;
    // Root's step saw the client's side closed and ended, the stalled copy with it.
    EXPECT_TRUE(pexil::test::eventually([&] { return processes_with(entry).empty(); }))
        << processes_with(entry).size() << " processes of root's step still run";
    for (pid_t p : processes_with(entry)) ::kill(p, SIGKILL);
    // Its folder with the copy is gone (the mark's last line: where the copy went), and the
    // package manager never ran.
    std::istringstream said(slurp(mark));
    std::string line, copy;
    while (std::getline(said, line)) copy = line;
    EXPECT_TRUE(copy.starts_with("/var/tmp/pexil-install.")) << copy;
    EXPECT_FALSE(fs::exists(fs::path(copy).parent_path())) << "root's folder stayed behind";
    EXPECT_FALSE(fs::exists(calls)) << slurp(calls);
  }
}

// The package manager that takes its time (the stand-in's hold) goes on while the test stands
// in for the client; `hold` names its marks.
struct Hold {
  explicit Hold(fs::path prefix) : prefix(std::move(prefix)) {
    ::mkfifo(gate().c_str(), 0600);
    ::setenv("PEXIL_SIM_APT_HOLD", this->prefix.c_str(), 1);
  }
  fs::path gate() const { return prefix.string() + ".gate"; }
  fs::path mark(const char* what) const { return prefix.string() + "." + what; }
  bool started() const { return fs::exists(mark("started")); }
  pid_t pid() const { return static_cast<pid_t>(std::atol(slurp(mark("started")).c_str())); }
  // Lets it go on; false with what it saw when it no longer waits (it was ended).
  std::string release() const {
    int fd = -1;
    const bool open = pexil::test::eventually([&] {
      return (fd = ::open(gate().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 || ::kill(pid(), 0) != 0;
    });
    if (fd < 0) return open ? "the package manager was ended before it could go on; signals: " + slurp(mark("signals"))
                            : std::string("the package manager never waited");
    const bool told = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return told ? "" : "the package manager stopped listening";
  }
  // It ran to its end and no signal reached it.
  void expect_whole() const {
    EXPECT_TRUE(pexil::test::eventually([&] { return fs::exists(mark("ended")) || ::kill(pid(), 0) != 0; }));
    EXPECT_TRUE(fs::exists(mark("ended"))) << "the package manager did not run to its end";
    EXPECT_FALSE(fs::exists(mark("signals"))) << slurp(mark("signals"));
  }
  fs::path prefix;
};

// The processes whose wait channel is a write to a full pipe.
bool writing_to_a_full_pipe(const std::string& entry) {
  for (pid_t p : processes_with(entry))
    if (slurp(fs::path("/proc") / std::to_string(p) / "wchan").find("pipe_write") != std::string::npos) return true;
  return false;
}

// Runs the client's side of an install in a process of its own (tests/platform/elevate_probe),
// which the test can end or stop; it writes what it heard and the outcome to `said`.
pexil::Result<pexil::proc::Child> probe(const fs::path& deb, const std::string& sha, const fs::path& said) {
  return pexil::proc::Child::start({.program = std::string(PEXIL_BINARY_DIR) + "/tests/platform/elevate_probe",
                                    .args = {deb.string(), sha, "600000", said.string()}},
                                   {});
}

// Once the package manager has started, it runs to its end and gets no signal, whatever the
// client does: Cancel (refused, and the client waits for the end and says how it went), the
// time limit (which ends the client's wait only), the client's end, or a client stopped with
// its pipes unread.
TEST_F(PackageInstallTest, OnceThePackageManagerRunsItRunsToItsEnd) {
  int round = 0;
  for (const char* what : {"Cancel", "the time limit", "the client's end", "a stopped client"}) {
    SCOPED_TRACE(what);
    const std::string w = what;
    put_back();
    fs::remove(root() / "var/lib/dpkg/pexil-sim-installed");
    const Hold hold(dir_ / ("hold" + std::to_string(++round)));
    const std::string entry = "PEXIL_SIM_APT_HOLD=" + hold.prefix.string();
    const fs::path said = dir_ / ("said" + std::to_string(round));
    std::optional<PackageInstall> outcome;
    std::atomic<int> installing{0}, refused{0};
    pexil::platform::InstallWatch watch{.installing = [&](const fs::path&) { ++installing; },
                                        .cancel_refused = [&] { ++refused; }};
    if (w == "Cancel" || w == "the time limit") {
      std::atomic<bool> cancel{false};
      const auto limit = w == "Cancel" ? 600s : 5s;
      auto running = std::async(std::launch::async, [&] {
        return pexil::platform::install_package(deb(), sha_, limit, pexil::Stop{&cancel}, watch);
      });
      ASSERT_TRUE(pexil::test::eventually([&] { return hold.started() || running.wait_for(0s) == std::future_status::ready; }));
      ASSERT_TRUE(hold.started()) << "the package manager never started";
      if (w == "Cancel") {
        cancel = true;
        // The client has taken the Cancel in: refused, or (where it ends the install) answered.
        ASSERT_TRUE(pexil::test::eventually([&] { return refused > 0 || running.wait_for(0s) == std::future_status::ready; }));
      } else {
        // The limit passes while the package manager still waits: the client's wait ends.
        EXPECT_EQ(running.wait_for(pexil::test::kHangGuard), std::future_status::ready);
      }
      const auto released = hold.release();
      EXPECT_EQ(released, "");
      auto r = running.get();
      ASSERT_TRUE(r) << r.error().chain();
      outcome = *r;
      EXPECT_EQ(installing, 1);
      if (w == "Cancel") {
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(r->outcome, PackageInstall::Outcome::Installed) << r->detail;
      } else {
        EXPECT_EQ(r->outcome, PackageInstall::Outcome::Unfinished) << r->detail;
        EXPECT_TRUE(r->log.string().starts_with(kRootLogs)) << r->log;
      }
    } else {
      auto client = probe(deb(), sha_, said);
      ASSERT_TRUE(client) << client.error().chain();
      ASSERT_TRUE(pexil::test::eventually([&] { return hold.started() || client->try_wait(); }));
      ASSERT_TRUE(hold.started()) << "the package manager never started: " << slurp(said);
      if (w == "the client's end") {
        client->kill_tree();
        (void)client->wait();
        EXPECT_EQ(hold.release(), "");
      } else {
        ASSERT_EQ(::kill(client->pid(), SIGSTOP), 0);
        EXPECT_EQ(hold.release(), "");
        // It finishes while the client is stopped; or it waits on the stopped client's pipe.
        ASSERT_TRUE(pexil::test::eventually([&] { return fs::exists(hold.mark("ended")) || writing_to_a_full_pipe(entry); }));
        EXPECT_FALSE(writing_to_a_full_pipe(entry)) << "the package manager waits on the stopped client's pipe";
        EXPECT_TRUE(fs::exists(hold.mark("ended")));
        ::kill(client->pid(), SIGCONT);
        auto done = client->wait();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->exit_code, 0);
        // The client, going on, heard that it started and how it ended.
        const auto heard = slurp(said);
        EXPECT_NE(heard.find("installing " + std::string(kRootLogs)), std::string::npos) << heard;
        EXPECT_NE(heard.find("outcome Installed\n"), std::string::npos) << heard;
      }
    }
    hold.expect_whole();
    EXPECT_EQ(installed(), "virtualbox-7.2 7.2.20-175154~Debian~bookworm\n");
    // Root's step ends by itself; its folder is gone then, and so is its log of an install that
    // succeeded.
    EXPECT_TRUE(pexil::test::eventually([&] { return processes_with(entry).empty(); }))
        << processes_with(entry).size() << " processes of root's step still run";
    const auto runs = apt_runs();
    ASSERT_FALSE(runs.empty());
    expect_verified_copy(runs.back());
    if (outcome && !outcome->log.empty()) {
      EXPECT_FALSE(pexil::platform::read_install_log(outcome->log));
    }
    for (pid_t p : processes_with(entry)) ::kill(p, SIGKILL);
    ::unsetenv("PEXIL_SIM_APT_HOLD");
  }
}

// The user authorised installing one package: one whose Conflicts would have the package
// manager remove another fails, in the package manager's own words, and removes nothing.
TEST_F(PackageInstallTest, APackageThatWouldRemoveAnotherFailsInThePackageManagersWords) {
  fs::create_directories(root() / "var/lib/dpkg");
  std::ofstream(root() / "var/lib/dpkg/pexil-sim-installed") << "virtualbox-7.1 7.1.4-165100~Debian~bookworm\n";
  const auto deb72 = dir_ / "virtualbox-7.2-conflicting.deb";
  ASSERT_EQ(pexil::test::make_deb(deb72, "virtualbox-7.2", "7.2.20-175154~Debian~bookworm",
                                  {{.path = "usr/bin/VBoxManage", .text = "#!/bin/sh\n", .executable = true}},
                                  "Conflicts: virtualbox-7.1, virtualbox (<< 7.2)\n"),
            "");
  auto r = pexil::platform::install_package(deb72, digest_of(deb72), 60s);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
  EXPECT_EQ(r->exit_code, 100);
  EXPECT_EQ(r->detail, "E: Packages need to be removed but remove is disabled.");
  EXPECT_EQ(installed(), "virtualbox-7.1 7.1.4-165100~Debian~bookworm\n");
  EXPECT_FALSE(fs::exists(root() / "usr/bin/VBoxManage"));
  ASSERT_EQ(apt_runs().size(), 1u);
  EXPECT_EQ(apt_runs()[0]["args"][2], "--no-remove");
  EXPECT_EQ(apt_runs()[0]["frontend"], "noninteractive");
  // Root kept the log of the failed install, and the client read the words there.
  ASSERT_FALSE(r->log.empty());
  auto log = pexil::platform::read_install_log(r->log);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->ended);
  EXPECT_EQ(log->exit_code, 100);
  EXPECT_EQ(log->detail, r->detail);
  EXPECT_NE(slurp(r->log).find("The following packages will be REMOVED:"), std::string::npos) << slurp(r->log);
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
// is up changes nothing; the file itself rewritten then installs nothing. The record says how
// each went.
TEST_F(PackageInstallTest, HandOverInstallsAfterTheClientEndedAndRestartsIt) {
  struct Case {
    pexil::platform::Restart when;
    bool decline;
    std::function<void()> meanwhile;
    std::vector<std::string> args;
    bool installs;
    int exit_code;
  };
  pexil::test::ElevationGate gate(dir_ / "gate");
  const auto restarted = dir_ / "restarted";
  const auto record = dir_ / "data/update-install.txt";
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
  for (const auto& c : std::vector<Case>{{pexil::platform::Restart::Always, false, nullptr, {"--after-update"}, true, 0},
                                         {pexil::platform::Restart::OnFailure, true, nullptr, {}, false, 126},
                                         {pexil::platform::Restart::Always, false, rename_other, {}, true, 0},
                                         {pexil::platform::Restart::OnFailure, false, rewrite, {}, false, 3}}) {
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
                                                             c.when, record, 600s));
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
    auto said = pexil::platform::read_hand_over_record(record);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->exit_code, c.exit_code) << slurp(record);
    EXPECT_FALSE(said->gave_up_after);
    EXPECT_EQ(said->log.has_value(), c.installs) << slurp(record);
    EXPECT_EQ(said->said, c.exit_code == 3 ? "PKG_CHANGED|" + changed_text() : "") << slurp(record);
    fs::remove(restarted);
    ::unsetenv("PEXIL_SIM_PKEXEC_DENY");
    ::unsetenv("PEXIL_SIM_PKEXEC_GATE");
  }
}

// The hand-over waits for root's step only so long: a package manager that never ends, or an
// authorisation dialog nobody answers. Then the client starts again (the wait counts as failed)
// and the record says which wait gave up; the dialog is closed, and root's step ends unless its
// package manager runs, which goes on.
TEST_F(PackageInstallTest, TheHandOverWaitsForRootsStepOnlySoLong) {
  const auto restarted = dir_ / "restarted";
  const auto record = dir_ / "data/update-install.txt";
  std::ofstream(dir_ / "client") << "#!/bin/sh\necho again >\"$0.part\" && mv \"$0.part\" '" << restarted.string() << "'\n";
  fs::permissions(dir_ / "client", fs::perms::owner_all);
  constexpr auto kLimit = 2s;
  // How soon after the limit the client must be back.
  constexpr auto kPromptly = 10s;
  struct Case {
    const char* what;
    const char* env;
    std::string value;
    bool installing;
  };
  for (const auto& c : {Case{"a package manager that never ends", "PEXIL_SIM_APT_STALL", (dir_ / "stall").string(), true},
                        Case{"a dialog nobody answers", "PEXIL_SIM_PKEXEC_HANG", "1", false}}) {
    SCOPED_TRACE(c.what);
    const std::string entry = std::string(c.env) + "=" + c.value;
    ::setenv(c.env, c.value.c_str(), 1);
    auto client = pexil::proc::Child::start({.program = "sleep", .args = {"100000"}}, {});
    ASSERT_TRUE(client);
    {
      auto package = pexil::platform::open_package(deb(), sha_);
      ASSERT_TRUE(package) << package.error().chain();
      ASSERT_TRUE(pexil::platform::hand_over_package_install(static_cast<std::uint32_t>(client->pid()), *package,
                                                             {.program = (dir_ / "client").string()},
                                                             pexil::platform::Restart::OnFailure, record, kLimit));
    }
    client->kill_tree();
    (void)client->wait();
    const auto ended = std::chrono::steady_clock::now();
    ::unsetenv(c.env);
    const bool back = pexil::test::eventually([&] { return fs::exists(restarted); }, kLimit + kPromptly);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    EXPECT_TRUE(back) << "no client started again " << took.count() << " ms after the first ended; the record: "
                      << slurp(record);
    auto said = pexil::platform::read_hand_over_record(record);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->gave_up_after, std::chrono::seconds(kLimit)) << slurp(record);
    EXPECT_FALSE(said->exit_code) << slurp(record);
    EXPECT_EQ(said->log.has_value(), c.installing) << slurp(record);
    if (c.installing) {
      // The package manager goes on; ended here (its first mark line), root's step then ends.
      EXPECT_FALSE(processes_with(entry).empty());
      ::kill(static_cast<pid_t>(std::atol(slurp(c.value).c_str())), SIGKILL);
      EXPECT_TRUE(pexil::test::eventually([&] { return processes_with(entry).empty(); }));
    } else {
      // The dialog was closed.
      EXPECT_TRUE(pexil::test::eventually([&] { return processes_with(entry).empty(); }))
          << processes_with(entry).size() << " processes of the dialog still run";
    }
    for (pid_t p : processes_with(entry)) ::kill(p, SIGKILL);
    if (said->log) fs::remove(*said->log);
    fs::remove(restarted);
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

// A program started elevated that never reads what it is given: the client that wrote it
// lives on and hears the program's end, even as the first thing its process writes to a pipe.
TEST(StartElevated, InputNoOneReadsDoesNotEndTheClient) {
  pexil::proc::Spec spec;
  spec.program = std::string(PEXIL_BINARY_DIR) + "/tests/platform/elevated_input_probe";
  spec.args = {"/bin/true"};
  spec.env_add = {{"PATH", std::string(PEXIL_SOURCE_DIR) + "/sim/bin:" + std::getenv("PATH")},
                  {"PEXIL_SIM_PKEXEC_NO_INPUT", "1"}};
  auto out = pexil::proc::run(spec);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->signal, 0) << "ended by a signal";
  EXPECT_EQ(out->exit_code, 0) << out->err;
}
