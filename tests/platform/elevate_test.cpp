// Installing a Debian package through pkexec apt-get, with the stand-ins of sim/bin: pkexec runs
// the program directly (or plays a user who declines), apt-get unpacks into a fixture root and
// records its calls. And the hand-over that installs once the running client has ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pexil/platform/elevate.hpp"
#include "support/deb_package.hpp"
#include "support/saved_env.hpp"
#include "support/temp_folder.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexil::platform::PackageInstall;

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
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path deb() const { return dir_ / "virtualbox-7.2_7.2.20-175154~Debian~bookworm_amd64.deb"; }
  std::vector<std::vector<std::string>> apt_calls() {
    std::vector<std::vector<std::string>> out;
    std::ifstream f(dir_ / "calls.jsonl");
    for (std::string l; std::getline(f, l);)
      if (auto j = nlohmann::json::parse(l); j["prog"] == "apt-get") out.push_back(j["args"]);
    return out;
  }

  pexil::test::SavedEnv env_{"PATH", "PEXIL_SIM_CALL_LOG", "PEXIL_SIM_ROOT", "PEXIL_SIM_PKEXEC_DENY",
                             "PEXIL_SIM_APT_FAIL"};
  pexil::test::TempFolder folder_{"pexil-apt"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(PackageInstallTest, AcceptedDeclinedAndRefused) {
  // Accepted: the package's files are in place, the path reached apt-get made absolute.
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = pexil::platform::install_package(deb().filename(), 60s);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Installed) << r->detail;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(fs::exists(root() / "usr/bin/VBoxManage"));
  EXPECT_EQ(apt_calls(), (std::vector<std::vector<std::string>>{{"install", "-y", deb().string()}}));

  // Declined at the authorisation dialog: apt-get never runs.
  ::setenv("PEXIL_SIM_PKEXEC_DENY", "1", 1);
  r = pexil::platform::install_package(deb(), 60s);
  ::unsetenv("PEXIL_SIM_PKEXEC_DENY");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Declined);
  EXPECT_EQ(apt_calls().size(), 1u);

  // A file that is no package, and a package the package manager refuses: its own words.
  std::ofstream(dir_ / "not-a.deb") << "MZ\x90";
  r = pexil::platform::install_package(dir_ / "not-a.deb", 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
  EXPECT_EQ(r->exit_code, 100);
  EXPECT_EQ(r->detail, "E: Could not read meta data from " + (dir_ / "not-a.deb").string());
  ::setenv("PEXIL_SIM_APT_FAIL", "Unmet dependencies. Try 'apt --fix-broken install'.", 1);
  r = pexil::platform::install_package(deb(), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, PackageInstall::Outcome::Failed);
  EXPECT_EQ(r->detail, "E: Unmet dependencies. Try 'apt --fix-broken install'.");
}

TEST_F(PackageInstallTest, WithoutPkexecTheErrorNamesTheCommandToRunByHand) {
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(fs::path(PEXIL_SOURCE_DIR) / "sim/bin/apt-get", dir_ / "bin/apt-get");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  const auto odd = dir_ / "it's here.deb";
  fs::copy_file(deb(), odd);
  auto r = pexil::platform::install_package(odd, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "这台电脑没有 pkexec（polkit），无法请求管理员授权；可以在终端里手动运行：sudo apt-get install -y '" +
                                   dir_.string() + "/it'\\''s here.deb'");
  EXPECT_TRUE(apt_calls().empty());
}

// The running client (a sleeping child here) hands the package over: nothing is installed
// while it runs; once it has ended the package goes in and the client starts again as told.
TEST_F(PackageInstallTest, HandOverInstallsAfterTheClientEndedAndRestartsIt) {
  struct Case {
    pexil::platform::Restart when;
    bool decline;
    std::vector<std::string> args;
  };
  const auto restarted = dir_ / "restarted";
  std::ofstream(dir_ / "client") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.part\" && mv \"$0.part\" '"
                                 << restarted.string() << "'\n";
  fs::permissions(dir_ / "client", fs::perms::owner_all);
  int round = 0;
  for (const auto& c : std::vector<Case>{{pexil::platform::Restart::Always, false, {"--after-update"}},
                                         {pexil::platform::Restart::OnFailure, true, {}}}) {
    SCOPED_TRACE(++round);
    if (c.decline) ::setenv("PEXIL_SIM_PKEXEC_DENY", "1", 1);
    auto client = pexil::proc::Child::start({.program = "sleep", .args = {"100000"}}, {});
    ASSERT_TRUE(client);
    ASSERT_TRUE(pexil::platform::hand_over_package_install(static_cast<std::uint32_t>(client->pid()), deb(),
                                                           {.program = (dir_ / "client").string(), .args = c.args},
                                                           c.when));
    const auto calls_before = apt_calls().size();
    client->kill_tree();
    (void)client->wait();
    ASSERT_TRUE(pexil::test::eventually([&] { return fs::exists(restarted); }));
    std::string args;
    for (const auto& a : c.args) args += a + "\n";
    std::ifstream f(restarted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), args.empty() ? "\n" : args);
    EXPECT_EQ(calls_before, round == 1 ? 0u : 1u);
    EXPECT_EQ(apt_calls().size(), 1u);
    fs::remove(restarted);
    ::unsetenv("PEXIL_SIM_PKEXEC_DENY");
  }
}

}  // namespace
