#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "../support/command.hpp"
#include "../support/deb_package.hpp"
#include "../support/elevation_gate.hpp"
#include "../support/fake_handle.hpp"
#include "../support/log_match.hpp"
#include "../support/waits.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/dispatch/dispatch.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/text.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/json.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "../support/vbox_sim.hpp"
#include "handed.hpp"
#include "pexil/api/session.hpp"
#include "sim_service.hpp"

using namespace pexil;
using namespace pexil::test;
using pexil::test::FakeHandle;
namespace vb = pexil::virtualbox;

namespace {

std::string read(const stdfs::path& p) { return pexil::fs::read_file(p).value_or(""); }

std::size_t error_lines() {
  std::size_t n = 0;
  for (const auto& e : log::recent(500)) n += e.level == "ERROR";
  return n;
}

// The processes whose environment holds `entry`.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string nul(1, '\0');
    if ((nul + read(e.path() / "environ")).find(nul + entry + nul) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The stand-in package manager's hold: it starts, waits at its gate until the test lets it go
// on, and says whether it ran to its end without a signal.
struct AptHold {
  explicit AptHold(stdfs::path p) : prefix(std::move(p)) {
    ::mkfifo(mark("gate").c_str(), 0600);
    set_env("PEXIL_SIM_APT_HOLD", prefix.string());
  }
  ~AptHold() { unset_env("PEXIL_SIM_APT_HOLD"); }
  stdfs::path mark(const char* what) const { return prefix.string() + "." + what; }
  bool started() const { return stdfs::exists(mark("started")); }
  // What would be left of root's step once it has ended: none of its processes.
  bool root_step_ended() const { return processes_with("PEXIL_SIM_APT_HOLD=" + prefix.string()).empty(); }
  bool release() const {
    int fd = -1;
    if (!eventually([&] { return (fd = ::open(mark("gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 || !started() ||
                                 root_step_ended(); }) || fd < 0)
      return false;
    const bool told = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return told;
  }
  stdfs::path prefix;
};

// VirtualBox is not installed; the service offers its Debian package, which the stand-ins of
// pkexec and apt-get install into the computer's tree (where the vendor's package puts the
// programs and, once set up, the kernel driver's device).
class Install : public SimTest, public vb::InstallerSources {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    no_virtualbox();
    sim_host({.driver = false});
    set_env("PEXIL_SIM_ROOT", host_dir().string());
    set_env("PEXIL_SIM_CALL_LOG", (root_dir() / "calls.jsonl").string());
    for (const char* v : {"PEXIL_SIM_PKEXEC_DENY", "PEXIL_SIM_PKEXEC_HANG", "PEXIL_SIM_APT_FAIL", "PEXIL_SIM_PKEXEC_GATE",
                          "PEXIL_SIM_APT_HOLD"})
      unset_env(v);
    log::ring().clear();
    use_test_release_key();
    // The manifest and the downloader are this fixture's; the session is never used.
    handed = std::make_unique<HandedVirtualBox>(store(), api(), this);
    auto session = api().session_client("http://127.0.0.1:9");
    ASSERT_TRUE(session) << session.error().chain();
    **api().session_slot().try_lock() = *session;
  }
  // Root keeps the log of a failed install (its own, in /var/tmp): the test's go with it.
  void TearDown() override {
    for (const auto& run : apt_runs())
      if (run.contains("out") && run["out"].get<std::string>().starts_with("/var/tmp/pexil-install-log."))
        stdfs::remove(run["out"].get<std::string>());
    SimTest::TearDown();
  }
  vb::VirtualBox& box() { return handed->vb; }

  rt::Task<Result<std::optional<vb::VboxAsset>>> virtualbox_asset(std::shared_ptr<api::ApiSession>) override {
    ++fetches;
    co_return asset;
  }
  rt::Task<Status> download(std::string url, stdfs::path target, std::string sha,
                            std::function<void(std::uint64_t, std::uint64_t)> progress, Stop) override {
    downloaded_to = target;
    EXPECT_EQ(sha, asset->sha256);
    progress(50, 100);
    stdfs::create_directories(target.parent_path());
    stdfs::copy_file(url, target, stdfs::copy_options::overwrite_existing);
    progress(100, 100);
    if (after_download) after_download(target);
    co_return Status{};
  }

  // The release check the application hands over, with the test key as the release key.
  void use_test_release_key() {
    auto s = api::build_settings();
    s.trusted_keys = {pexil::test::test_public_key()};
    use_settings(s);
  }

  // What the signature covers, as the service's manifest entry.
  static json::Value entry(const vb::VboxAsset& a) {
    return {{"version", a.version}, {"sha256", a.sha256}, {"size", a.size}, {"arch", a.arch}, {"build", a.build}};
  }

  // The service's package: VBoxManage (running the simulated one) and, unless told, the
  // kernel driver its set-up loads; signed, with its digest in the manifest.
  void offer_package(const std::string& version, bool driver = true, bool programs = true) {
    auto file = root_dir() / "served" / ("virtualbox-" + version + ".deb");
    stdfs::create_directories(file.parent_path());
    std::vector<DebEntry> files;
    if (programs) {
      files.push_back({.path = "usr/lib/virtualbox/VBoxManage",
                       .text = "#!/bin/sh\nexec " + text::shell_quote((vbox_bin() / "VBoxManage").string()) + " \"$@\"\n",
                       .executable = true});
      files.push_back({.path = "usr/bin/VBoxManage", .link_to = "../lib/virtualbox/VBoxManage"});
    }
    if (driver) files.push_back({.path = "dev/vboxdrv", .text = ""});
    files.push_back({.path = "usr/share/doc/virtualbox-7.2/copyright", .text = "test\n"});
    ASSERT_EQ(make_deb(file, "virtualbox-7.2", version + "-175154~Debian~bookworm", files), "");
    vb::VboxAsset a;
    a.version = version;
    a.url = file.string();
    a.sha256 = crypto::sha256_hex(read(file));
    a.size = stdfs::file_size(file);
    a.arch = "x86_64";
    a.build = "175154";
    a.signature = pexil::test::sign_release("virtualbox", entry(a));
    asset = a;
  }

  cmd::Ctx ctx() { return cmd::Ctx::of(app, handle); }
  Status install() { return rt::block_on(box().install_virtualbox(ctx())); }

  std::vector<std::string> progress_messages() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : handle.take())
      if (name == "progress") out.push_back(payload["msg"].get<std::string>());
    return out;
  }
  // The package manager's runs: their arguments, and the package files they were given.
  static std::vector<json::Value> apt_runs() {
    std::vector<json::Value> out;
    for (const auto& c : read_jsonl(root_dir() / "calls.jsonl"))
      if (c["prog"] == "apt-get") out.push_back(c);
    return out;
  }
  static std::vector<std::vector<std::string>> apt_calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : apt_runs()) out.push_back(c["args"].get<std::vector<std::string>>());
    return out;
  }

  app::AppState app;
  FakeHandle handle;
  std::optional<vb::VboxAsset> asset;
  int fetches = 0;
  stdfs::path downloaded_to;
  // What a same-user program does to the download once it is verified, before it is installed.
  std::function<void(const stdfs::path&)> after_download;
  std::unique_ptr<HandedVirtualBox> handed;

  // The page's commands through the dispatcher, as the page calls them while another runs.
  struct Calls {
    explicit Calls(Install& t)
        : updater(t.store(), t.api(), t.handed->releases, t.app, t.handed->vbox), core(t.handle, updater),
          dispatcher(t.handed->registry, t.app, t.handle) {
      core.bind(t.handed->registry);
    }
    std::future<std::pair<bool, json::Value>> call(std::string name) {
      auto p = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
      auto f = p->get_future();
      dispatcher.invoke({std::move(name), json::Value::object(), [p](bool ok, json::Value v) { p->set_value({ok, v}); }});
      return f;
    }
    update::Updater updater;
    lib::Core core;
    dispatch::Dispatcher dispatcher;
  };
};

}  // namespace

TEST(InstallText, DownloadProgressEvent) {
  FakeHandle h;
  vb::vbox_download_progress(&h, 1234567, 98765432);
  vb::vbox_download_progress(&h, 5, 0);
  auto ev = h.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "progress");
  EXPECT_EQ(json::dump(ev[0].payload), R"({"step":"pexil","pct":1.25,"msg":"下载 VirtualBox 1.2%"})");
  EXPECT_EQ(json::dump(ev[1].payload), R"({"step":"pexil","pct":0.0,"msg":"下载 VirtualBox 0.0%"})");
}

TEST_F(Install, PresentVirtualBoxNeedsNothing) {
  set_env("PEXIL_MSI_INSTALL_PATH", vbox_bin().string());
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(progress_messages().empty());
  EXPECT_TRUE(apt_calls().empty());
  EXPECT_EQ(fetches, 0);
  EXPECT_FALSE(app.op_lock.is_locked());
}

// Accepted: the package manager gets root's copy, in a folder of root's own, with the release's
// digest; the programs and the driver are there afterwards, the download and root's folder are
// not.
TEST_F(Install, TheServicePackageInstalledThroughThePackageManager) {
  offer_package("7.2.22");
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .text = "virtualbox 7.2.22 发布签名有效"}));
  EXPECT_EQ(downloaded_to, data / "cache" / "VirtualBox-7.2.22.deb");
  EXPECT_FALSE(stdfs::exists(downloaded_to));
  EXPECT_EQ(progress_messages(),
            (std::vector<std::string>{"正在获取 VirtualBox 安装包…", "下载 VirtualBox 50.0%", "下载 VirtualBox 100.0%",
                                      "正在安装 VirtualBox（请在弹出的授权窗口中确认）…",
                                      "正在安装 VirtualBox，已经不能取消，请等它装完…"}));
  const auto runs = apt_runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0]["files"].size(), 1u);
  const auto& got = runs[0]["files"][0];
  EXPECT_EQ(runs[0]["args"], (json::Value{"install", "-y", "--no-remove", got["path"]}));
  EXPECT_EQ(got["sha256"], asset->sha256);
  EXPECT_EQ(got["dir_uid"], ::geteuid());
  EXPECT_EQ(got["dir_mode"], "700");
  const stdfs::path copy = got["path"].get<std::string>();
  EXPECT_FALSE(copy.string().starts_with(data.string())) << copy;
  EXPECT_FALSE(stdfs::exists(copy.parent_path()));
  EXPECT_EQ(handed->vbox.location(), host_dir() / "usr/bin/VBoxManage");
  EXPECT_TRUE(stdfs::exists(host_dir() / "dev/vboxdrv"));
  EXPECT_EQ(rt::block_on(handed->vbox.version()).value_or(""), "7.2.20r175154");
}

// A same-user program (its user's data folder is its own) changes the downloaded package. A
// link to a file only root may read in its place before the install is refused, the answer
// and the log telling nothing of that file; the package itself rewritten while the
// authorisation dialog is up installs nothing; another package renamed into its place then
// changes nothing: root installs the file the client checked. The refusals name the release's
// digest only.
TEST_F(Install, WhatRootInstallsIsTheDownloadTheClientChecked) {
  offer_package("7.2.66");  // the planted one
  const stdfs::path planted = asset->url;
  offer_package("7.2.22");
  const std::string refused = "PKG_CHANGED|交给管理员安装的软件包不是校验过的那个（SHA-256 应为 " + asset->sha256 +
                              "），什么都没有安装";
  // A file only root may read, and every digest of a start of it.
  const auto secret = root_dir() / "secret";
  std::string bytes(48, '\0');
  crypto::random_bytes(bytes.data(), bytes.size());
  std::ofstream(secret, std::ios::binary) << bytes;
  stdfs::permissions(secret, stdfs::perms::owner_read | stdfs::perms::owner_write);
  std::vector<std::string> told;
  for (std::size_t n = 1; n <= bytes.size(); ++n) told.push_back(crypto::sha256_hex(bytes.substr(0, n)));

  after_download = [&](const stdfs::path& target) {
    stdfs::remove(target);
    stdfs::create_symlink(secret, target);
  };
  auto r = install();
  after_download = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), refused);
  std::string said = r.error().wire();
  for (const auto& e : log::recent(500)) said += "\n" + e.msg;
  for (const auto& d : told) EXPECT_EQ(said.find(d), std::string::npos) << said;
  EXPECT_TRUE(apt_calls().empty());
  stdfs::remove(downloaded_to);  // the link, which the next download would write through

  // Every package in the data folder, changed once the authorisation dialog is up.
  pexil::test::ElevationGate gate(root_dir() / "gate");
  set_env("PEXIL_SIM_PKEXEC_GATE", gate.path().string());
  const auto at_elevation = [&](const std::function<void(const stdfs::path&)>& change) {
    auto running = std::async(std::launch::async, [&] { return install(); });
    std::vector<stdfs::path> changed;
    EXPECT_TRUE(gate.at_elevation([&] {
      for (const auto& e : stdfs::recursive_directory_iterator(data))
        if (e.is_regular_file() && e.path().extension() == ".deb") changed.push_back(e.path());
      for (const auto& p : changed) change(p);
    }));
    EXPECT_FALSE(changed.empty());
    return running.get();
  };
  r = at_elevation([&](const stdfs::path& p) {
    std::ofstream f(p, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    f << read(planted);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), refused);
  EXPECT_EQ(r.error().wire().find(crypto::sha256_hex(read(planted))), std::string::npos);
  EXPECT_TRUE(logged({.level = "ERROR", .text = "VirtualBox 没有安装：交给管理员安装的软件包不是校验过的那个"}));
  EXPECT_TRUE(apt_calls().empty());
  EXPECT_FALSE(handed->vbox.installed());
  EXPECT_FALSE(app.op_lock.is_locked());

  r = at_elevation([&](const stdfs::path& p) {
    stdfs::copy_file(planted, p.string() + ".new");
    stdfs::rename(p.string() + ".new", p);
  });
  unset_env("PEXIL_SIM_PKEXEC_GATE");
  ASSERT_TRUE(r) << r.error().chain();
  const auto runs = apt_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["files"][0]["sha256"], asset->sha256);
  EXPECT_EQ(rt::block_on(handed->vbox.version()).value_or(""), "7.2.20r175154");
  EXPECT_EQ(read(host_dir() / "var/lib/dpkg/pexil-sim-installed"), "virtualbox-7.2 7.2.22-175154~Debian~bookworm\n");
  EXPECT_FALSE(app.op_lock.is_locked());
}

TEST_F(Install, ServicePackageRefusals) {
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "服务端未提供这台电脑能用的 VirtualBox 安装包，请先从 "
                              "https://www.virtualbox.org/wiki/Linux_Downloads 手动安装 VirtualBox 7.2 后重试");
  EXPECT_TRUE(logged({.level = "ERROR", .text = "服务端未提供这台电脑能用的 VirtualBox 安装包"}));

  // A bad release signature: refused before anything is downloaded.
  const std::string unsigned_text = "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载";
  const std::string invalid = "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载";
  offer_package("7.2.22");
  const vb::VboxAsset signed_ok = *asset;
  auto unsigned_pkg = signed_ok;
  unsigned_pkg.signature.reset();
  auto blank = signed_ok;
  blank.signature = "\t\n";
  const auto made = pexil::test::sign_releases({{"virtualbox", entry(signed_ok), "bad-sig"}, {"image", entry(signed_ok)}});
  auto flipped = signed_ok;
  flipped.signature = made[0];
  auto as_image = signed_ok;
  as_image.signature = made[1];
  auto bigger = signed_ok;
  bigger.size += 1;
  auto other_file = signed_ok;
  other_file.sha256 = std::string(64, 'e');
  struct Case {
    const char* what;
    vb::VboxAsset offered;
    std::string error;
  } cases[] = {
      {"unsigned", unsigned_pkg, unsigned_text},   {"blank signature", blank, unsigned_text},
      {"bit flipped", flipped, invalid},           {"signed as an image", as_image, invalid},
      {"size changed after signing", bigger, invalid}, {"digest changed after signing", other_file, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asset = c.offered;
    r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().wire(), c.error);
    EXPECT_TRUE(downloaded_to.empty());
    EXPECT_TRUE(logged({.level = "ERROR", .text = "virtualbox 7.2.22：" + c.error}));
  }

  offer_package("7.2.23");
  asset->version = "../../evil";
  asset->signature = pexil::test::sign_release("virtualbox", entry(*asset));
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "服务端给的 VirtualBox 版本号不合法：../../evil");
  EXPECT_TRUE(downloaded_to.empty());
  EXPECT_TRUE(apt_calls().empty());
}

TEST_F(Install, DeclinedRefusedOrIncompleteInstallations) {
  offer_package("7.2.22");
  const auto download = data / "cache" / "VirtualBox-7.2.22.deb";
  const auto by_hand = "sudo apt-get install -y '" + download.string() + "'";

  // The user dismisses the authorisation: no ERROR line, the package named for a manual run.
  set_env("PEXIL_SIM_PKEXEC_DENY", "1");
  auto before = error_lines();
  auto r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  unset_env("PEXIL_SIM_PKEXEC_DENY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "你取消了管理员授权，VirtualBox 未安装。也可以在终端里手动安装：" + by_hand);
  EXPECT_EQ(error_lines(), before);
  EXPECT_TRUE(apt_calls().empty());
  EXPECT_TRUE(stdfs::exists(download));  // kept for that, and for the next try

  // The package manager refuses: its own words, logged.
  set_env("PEXIL_SIM_APT_FAIL", "Unmet dependencies. Try 'apt --fix-broken install'.");
  r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  unset_env("PEXIL_SIM_APT_FAIL");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "VirtualBox 安装失败：E: Unmet dependencies. Try 'apt --fix-broken install'.");
  // With the package manager's log, which root keeps for a failed install.
  EXPECT_TRUE(logged({.level = "ERROR", .text = "VirtualBox 安装失败（apt-get 退出码 100，安装日志：/var/tmp/pexil-install-log.",
                      .match = LogText::start}));
  EXPECT_TRUE(logged({.level = "ERROR", .text = "）：E: Unmet dependencies. Try 'apt --fix-broken install'."}));
  EXPECT_FALSE(handed->vbox.installed());

  // Installed, but the driver could not be built: the remedy named.
  offer_package("7.2.22", false);
  r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(),
            "VirtualBox 已安装，但它的内核驱动（vboxdrv）没有加载：请装好当前内核的 linux-headers 软件包，再在终端运行 "
            "sudo /sbin/vboxconfig");

  // Installed, yet no VBoxManage anywhere.
  stdfs::remove_all(host_dir());
  sim_host();
  offer_package("7.2.22", true, false);
  r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "VirtualBox 安装后仍未检测到，可能需要重启电脑后重试");

  // No pkexec here: nothing installs, and the error says what to run by hand.
  set_env("PATH", (root_dir() / "nothing").string());
  r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "这台电脑没有 pkexec（polkit），无法请求管理员授权；可以在终端里手动运行：" + by_hand);
}

// The page's Cancel while the authorisation dialog is open: the elevation ends, the command
// fails with CANCELLED, and the next installation is not cancelled by it.
TEST_F(Install, CancelTaskStopsARunningInstallation) {
  offer_package("7.2.22");
  set_env("PEXIL_SIM_PKEXEC_HANG", "1");
  Calls calls(*this);
  auto call = [&](std::string name) { return calls.call(std::move(name)); };
  auto running = call("install_virtualbox");
  // Wait for the installation to be under way (its step is reported as it starts).
  auto installing = [&] {
    for (const auto& e : handle.events())
      if (e.name == "progress" && e.payload["msg"] == "正在安装 VirtualBox（请在弹出的授权窗口中确认）…") return true;
    return false;
  };
  ASSERT_TRUE(eventually(installing));
  ASSERT_NE(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  auto cancel = call("cancel_task").get();
  EXPECT_TRUE(cancel.first);
  EXPECT_TRUE(cancel.second.is_null());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [ok, reply] = running.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, "CANCELLED|已取消");
  EXPECT_FALSE(app.op_lock.is_locked());

  // The flag is still raised; the next installation clears it when it begins.
  EXPECT_TRUE(app.cancel.load());
  EXPECT_TRUE(apt_calls().empty());
  unset_env("PEXIL_SIM_PKEXEC_HANG");
  auto again = call("install_virtualbox").get();
  EXPECT_TRUE(again.first) << again.second.dump();
  EXPECT_FALSE(app.cancel.load());
}

// Cancel once the package manager runs (the page's Cancel during the kernel driver's build):
// the page is told that it can no longer be cancelled, the package manager runs to its end
// without a signal, and the command answers with the outcome: VirtualBox installed.
TEST_F(Install, CancelOnceThePackageManagerRunsLeavesTheInstallWhole) {
  offer_package("7.2.22");
  const AptHold hold(root_dir() / "hold");
  Calls calls(*this);
  auto call = [&](std::string name) { return calls.call(std::move(name)); };
  // The events that say it can no longer be cancelled.
  auto finishing = [&] {
    std::size_t n = 0;
    for (const auto& e : handle.events())
      n += e.name == "progress" && e.payload.contains("cancelable") && e.payload["cancelable"] == false;
    return n;
  };
  auto running = call("install_virtualbox");
  ASSERT_TRUE(eventually([&] { return hold.started() || running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  ASSERT_TRUE(hold.started()) << "the package manager never started";
  ASSERT_TRUE(eventually([&] { return finishing() == 1; })) << "the page was never told that it can no longer be cancelled";
  auto cancel = call("cancel_task").get();
  EXPECT_TRUE(cancel.first);
  // The Cancel is taken in: refused and said again, or (where it ends the install) answered.
  ASSERT_TRUE(eventually([&] { return finishing() == 2 || running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(hold.release()) << "the package manager was ended before it could go on";
  ASSERT_EQ(running.wait_for(kHangGuard), std::future_status::ready);
  auto [ok, reply] = running.get();
  EXPECT_TRUE(ok) << reply.dump();
  EXPECT_TRUE(stdfs::exists(hold.mark("ended"))) << "the package manager did not run to its end";
  EXPECT_FALSE(stdfs::exists(hold.mark("signals"))) << read(hold.mark("signals"));
  EXPECT_EQ(read(host_dir() / "var/lib/dpkg/pexil-sim-installed"), "virtualbox-7.2 7.2.22-175154~Debian~bookworm\n");
  EXPECT_TRUE(handed->vbox.installed());
  EXPECT_EQ(finishing(), 2u);
  for (const auto& e : handle.events()) {
    if (e.name == "progress" && e.payload.contains("cancelable")) {
      EXPECT_EQ(json::dump(e.payload), R"({"step":"pexil","pct":null,"msg":"正在安装 VirtualBox，已经不能取消，请等它装完…","cancelable":false})");
    }
  }
  EXPECT_TRUE(logged({.level = "INFO", .tag = "task", .text = "VirtualBox 已经开始安装，不能再取消，等它装完"}));
  // The client saw the end: nothing is left for the next start to report.
  EXPECT_FALSE(stdfs::exists(vb::unfinished_install_path()));
  EXPECT_FALSE(app.op_lock.is_locked());
}

// The time limit passes while the package manager runs: the client stops waiting and says the
// install goes on; the next start of the client (as after one that ended meanwhile) reports
// how it went: VirtualBox installed, the package manager's words when it failed, or that it
// has not ended yet.
TEST_F(Install, AnInstallLeftRunningIsReportedAtTheNextStart) {
  struct Case {
    const char* state;
    bool fails;
    bool ends_before_the_start;
  };
  int round = 0;
  for (const auto& c : {Case{"installed", false, true}, Case{"failed", true, true}, Case{"running", false, false}}) {
    SCOPED_TRACE(c.state);
    stdfs::remove_all(host_dir());
    sim_host({.driver = false});
    offer_package("7.2.22");
    log::ring().clear();
    const AptHold hold(root_dir() / ("hold" + std::to_string(++round)));
    if (c.fails) set_env("PEXIL_SIM_APT_FAIL", "Sub-process /usr/bin/dpkg returned an error code (1)");
    FakeHandle page;
    app::AppState st;
    auto r = rt::block_on(vb::install_virtualbox_package(asset->url, asset->sha256, {}, cmd::Ctx::of(st, page).progress,
                                                         std::chrono::seconds(3)));
    ASSERT_FALSE(r);
    const std::string wire = r.error().wire();
    EXPECT_TRUE(wire.starts_with("VB_INSTALL_RUNNING|VirtualBox 在 3 秒内没有装完。安装已经开始，不能中途停下，会在后台装完；"
                                 "PEXIL 下次启动时会告诉你结果（安装日志：/var/tmp/pexil-install-log."))
        << wire;
    ASSERT_TRUE(stdfs::exists(vb::unfinished_install_path()));
    const auto note = json::Value::parse(read(vb::unfinished_install_path()));
    const stdfs::path log = note["log"].get<std::string>();
    EXPECT_TRUE(wire.ends_with("（安装日志：" + log.string() + "）")) << wire;
    if (c.ends_before_the_start) {
      ASSERT_TRUE(hold.release());
      ASSERT_TRUE(eventually([&] { return hold.root_step_ended(); }));
    }
    // The next start.
    HandedVirtualBox next(store(), api(), this);
    next.vb.start();
    EXPECT_FALSE(stdfs::exists(vb::unfinished_install_path()));
    if (std::string(c.state) == "installed") {
      EXPECT_TRUE(logged({.level = "INFO", .tag = "task", .text = "上次没等到结束的 VirtualBox 安装已经完成", .match = LogText::whole}));
      EXPECT_TRUE(next.vbox.installed());
    } else if (std::string(c.state) == "failed") {
      EXPECT_TRUE(logged({.level = "WARN", .tag = "task",
                          .text = "上次没等到结束的 VirtualBox 安装没有成功：E: Sub-process /usr/bin/dpkg returned an error code (1)（安装日志：" +
                                  log.string() + "）",
                          .match = LogText::whole}));
      stdfs::remove(log);
    } else {
      EXPECT_TRUE(logged({.level = "INFO", .tag = "task", .text = "上次开始的 VirtualBox 安装还没有结束（安装日志：" + log.string() + "）",
                          .match = LogText::whole}));
      ASSERT_TRUE(hold.release());
      ASSERT_TRUE(eventually([&] { return hold.root_step_ended(); }));
    }
    EXPECT_TRUE(stdfs::exists(hold.mark("ended")) || c.fails);
    EXPECT_FALSE(stdfs::exists(hold.mark("signals"))) << read(hold.mark("signals"));
    // Without an unfinished install, the next start has nothing to say.
    log::ring().clear();
    HandedVirtualBox later(store(), api(), this);
    later.vb.start();
    EXPECT_FALSE(logged({.text = "上次"}));
    unset_env("PEXIL_SIM_APT_FAIL");
  }
}

TEST_F(Install, GuardAndInstallationNotAllowed) {
  {
    auto held = app.op_lock.try_lock();
    EXPECT_EQ(run_command(handed->registry, ctx(), "install_virtualbox").error().wire(), "BUSY|另一个操作正在进行，请稍候");
  }
  auto r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "NEED_VIRTUALBOX|需要先安装 VirtualBox");

  // Present but not answering: returned as it is when installing is not allowed...
  set_env("PEXIL_MSI_INSTALL_PATH", vbox_bin().string());
  add_fault({{"args", {"--version"}}, {"exit", 1}, {"stderr", "broken"}, {"times", 1}});
  auto p = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, false));
  ASSERT_TRUE(p);
  EXPECT_EQ(handed->vbox.location(), vbox_bin() / "VBoxManage");
  // ... and reinstalled when it is.
  add_fault({{"args", {"--version"}}, {"exit", 1}, {"stderr", "broken"}, {"times", 1}});
  offer_package("7.2.22");
  auto q = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  ASSERT_TRUE(q) << q.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .text = "VirtualBox 不能用，重新安装：VBoxManage --version 失败：broken"}));
  EXPECT_EQ(apt_calls().size(), 1u);
}

