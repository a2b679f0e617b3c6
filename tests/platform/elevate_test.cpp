// Installing a Debian package through pkexec, with the stand-ins of sim/bin: pkexec runs the
// program directly (or plays a user who declines, or lets the test act while its dialog is
// up), apt-get unpacks into a fixture root and records its calls with the files it was given.
// And the hand-over that installs once the running client has ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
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
  // The message of a refused copy: the digest checked and the one root found.
  std::string changed_text(const std::string& got) {
    return "交给管理员安装的软件包不是校验过的那个（SHA-256 应为 " + sha_ + "，实为 " + got + "），什么都没有安装";
  }

  pexil::test::SavedEnv env_{"PATH", "PEXIL_SIM_CALL_LOG", "PEXIL_SIM_ROOT", "PEXIL_SIM_PKEXEC_DENY",
                             "PEXIL_SIM_APT_FAIL", "PEXIL_SIM_PKEXEC_GATE"};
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

  // A digest that is none: root copies nothing and says so.
  r = pexil::platform::install_package(deb(), "$(reboot)", 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
  EXPECT_EQ(r->detail, "E: 校验值不对：$(reboot)");
  EXPECT_EQ(apt_calls().size(), 3u);
}

// A same-user program puts another package in the verified one's place once the authorisation
// dialog is up: root installs nothing and names both digests; the user's folder is left as
// that program left it, and no copy of root's stays behind.
TEST_F(PackageInstallTest, APackageSwappedOnceElevationStartsInstallsNothing) {
  pexil::test::ElevationGate gate(dir_ / "gate");
  ::setenv("PEXIL_SIM_PKEXEC_GATE", gate.path().c_str(), 1);
  auto running = std::async(std::launch::async, [&] { return pexil::platform::install_package(deb(), sha_, 60s); });
  ASSERT_TRUE(gate.at_elevation([&] { fs::rename(other(), deb()); }));
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Changed);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->detail, changed_text(digest_of(deb())));
  EXPECT_TRUE(apt_runs().empty());
  EXPECT_EQ(installed(), "");
  EXPECT_FALSE(fs::exists(root() / "usr/bin/planted"));

  // An endless file in its place: root copies no more than the verified size, then refuses.
  fs::remove(deb());
  std::ofstream(deb()) << std::string(4096, 'x');
  sha_ = digest_of(deb());
  std::ofstream(dir_ / "zeros") << std::string(4096, '\0');
  auto endless = std::async(std::launch::async, [&] { return pexil::platform::install_package(deb(), sha_, 60s); });
  ASSERT_TRUE(gate.at_elevation([&] {
    fs::remove(deb());
    fs::create_symlink("/dev/zero", deb());
  }));
  r = endless.get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Changed);
  EXPECT_EQ(r->detail, changed_text(digest_of(dir_ / "zeros")));
  EXPECT_TRUE(apt_runs().empty());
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

// The running client (a sleeping child here) hands the package over: nothing is installed
// while it runs; once it has ended the package goes in and the client starts again as told.
// A package swapped in while the authorisation dialog is up (the last round) installs nothing.
TEST_F(PackageInstallTest, HandOverInstallsAfterTheClientEndedAndRestartsIt) {
  struct Case {
    pexil::platform::Restart when;
    bool decline;
    bool swap;
    std::vector<std::string> args;
  };
  pexil::test::ElevationGate gate(dir_ / "gate");
  const auto restarted = dir_ / "restarted";
  std::ofstream(dir_ / "client") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.part\" && mv \"$0.part\" '"
                                 << restarted.string() << "'\n";
  fs::permissions(dir_ / "client", fs::perms::owner_all);
  int round = 0;
  for (const auto& c : std::vector<Case>{{pexil::platform::Restart::Always, false, false, {"--after-update"}},
                                         {pexil::platform::Restart::OnFailure, true, false, {}},
                                         {pexil::platform::Restart::OnFailure, false, true, {}}}) {
    SCOPED_TRACE(++round);
    if (c.decline) ::setenv("PEXIL_SIM_PKEXEC_DENY", "1", 1);
    if (c.swap) ::setenv("PEXIL_SIM_PKEXEC_GATE", gate.path().c_str(), 1);
    auto client = pexil::proc::Child::start({.program = "sleep", .args = {"100000"}}, {});
    ASSERT_TRUE(client);
    ASSERT_TRUE(pexil::platform::hand_over_package_install(static_cast<std::uint32_t>(client->pid()), deb(), sha_,
                                                           {.program = (dir_ / "client").string(), .args = c.args},
                                                           c.when));
    const auto calls_before = apt_calls().size();
    client->kill_tree();
    (void)client->wait();
    if (c.swap) {
      ASSERT_TRUE(gate.at_elevation([&] { fs::rename(other(), deb()); }));
    }
    ASSERT_TRUE(pexil::test::eventually([&] { return fs::exists(restarted); }));
    std::string args;
    for (const auto& a : c.args) args += a + "\n";
    std::ifstream f(restarted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), args.empty() ? "\n" : args);
    EXPECT_EQ(calls_before, round == 1 ? 0u : 1u);
    ASSERT_EQ(apt_runs().size(), 1u);
    expect_verified_copy(apt_runs()[0]);
    EXPECT_EQ(installed(), "virtualbox-7.2 7.2.20-175154~Debian~bookworm\n");
    fs::remove(restarted);
    ::unsetenv("PEXIL_SIM_PKEXEC_DENY");
    ::unsetenv("PEXIL_SIM_PKEXEC_GATE");
  }
}

}  // namespace
