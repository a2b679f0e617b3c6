#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "../support/command.hpp"
#include "../support/fake_handle.hpp"
#include "../support/log_match.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/ui/dispatch.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/json.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"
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
  for (const auto& e : logbuf::recent_entries(500)) n += e.level == "ERROR";
  return n;
}

std::vector<std::string> ps_kinds() {
  std::vector<std::string> out;
  for (const auto& c : ps_calls()) out.push_back(c["kind"].get<std::string>());
  return out;
}

class Install : public SimTest, public vb::InstallerSources {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    unset_env("PEXIL_MSI_INSTALL_PATH");  // VirtualBox missing
    pf = root_dir() / "pf";
    set_env("ProgramFiles", pf.string());
    res = root_dir() / "res";
    stdfs::create_directories(res / "vbox");
    for (const char* f : {"VirtualBox-7.2.20-175154-Win.exe", "vc_redist.x64.exe"})
      stdfs::copy_file(source_dir() / "sim" / "resources" / "vbox" / f, res / "vbox" / f);
    set_env("PEXIL_RESOURCE_DIR", res.string());
    ps_fixtures({{"vcredist", "yes"}});
    logbuf::clear_for_tests();
    use_test_release_key();
    // The manifest and the downloader are this fixture's; the session is never used.
    build();
    auto session = api().session_client("http://127.0.0.1:9");
    ASSERT_TRUE(session) << session.error().chain();
    **app.session.try_lock() = *session;
  }
  // The subsystem afresh, with this fixture as its installer and the runtime's address.
  void build(std::string vcredist_url = std::string(vb::kVcRedistUrl)) {
    handed.reset();
    handed = std::make_unique<HandedVirtualBox>(store(), api(), this, std::move(vcredist_url));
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

  // A service package: a file whose digest the manifest names.
  void offer_package(const std::string& version) {
    auto file = root_dir() / "served" / "VirtualBox-served.exe";
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "served installer " << version << "\n";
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

  static bool cache_has_private_dirs(const stdfs::path& data) {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(data / "cache", ec))
      if (e.path().filename().string().rfind("install-", 0) == 0) return true;
    return false;
  }

  stdfs::path pf, res;
  AppState app;
  FakeHandle handle;
  std::optional<vb::VboxAsset> asset;
  int fetches = 0;
  stdfs::path downloaded_to;
  std::unique_ptr<HandedVirtualBox> handed;
};

}  // namespace

TEST(InstallText, QuotingAndResultFile) {
  EXPECT_EQ(vb::ps_quote("C:\\Users\\O'Neil"), "'C:\\Users\\O''Neil'");
  EXPECT_EQ(vb::ps_quote("a\u2018b\u2019c\u201ad\u201be"), "'a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be'");
  EXPECT_EQ(vb::ps_quote("plain \"x\""), "'plain \"x\"'");

  const std::string result = "\xEF\xBB\xBFvcredist=0\r\n  vbox= 1603 \r\n";
  EXPECT_EQ(vb::result_value(result, "vcredist="), "0");
  EXPECT_EQ(vb::result_value(result, "vbox="), "1603");
  EXPECT_EQ(vb::result_value(result, "error="), std::nullopt);

  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("Error 1722. x\r\n")) utf16 += c, utf16 += '\0';
  utf16 += "\x2d\x4e";  // 中
  EXPECT_EQ(vb::decode_msi_log(utf16), "Error 1722. x\r\n中");
  EXPECT_EQ(vb::decode_msi_log("plain \xFF"), "plain \xEF\xBF\xBD");

  EXPECT_EQ(vb::msi_log_summary({"MSI (s): Product: Oracle VirtualBox -- Error 1722. The installer failed.",
                                 "Product: Oracle VirtualBox -- Installation failed.", "  Error 2203. bad  ",
                                 "CustomAction X returned actual error code 1603", "ordinary line"}),
            (std::vector<std::string>{"MSI (s): Product: Oracle VirtualBox -- Error 1722. The installer failed.",
                                      "Error 2203. bad", "CustomAction X returned actual error code 1603"}));
}

TEST(InstallText, FailureAnalysis) {
  const std::string url(vb::kVcRedistUrl);
  std::string long_line = "Error 1722. " + std::string(400, 'x');
  struct {
    const char* what;
    std::string result, log, err, want;
  } cases[] = {
      {"runtime installer failed", "vcredist=1603\nvbox=0", "", "",
       "Microsoft Visual C++ 运行库安装失败（错误码 1603），可以到 " + url + " 手动安装后重试"},
      {"runtime 3010 is fine", "vcredist=3010\nerror=boom", "", "", "无法运行安装程序：boom"},
      {"missing runtime in the log", "vbox=1603",
       "Action start\nMicrosoft Visual C++ Redistributable check\nreturn value 3\n", "",
       "缺少 Microsoft Visual C++ 运行库，请到 " + url + " 安装后重试"},
      {"another installation", "vbox=1618", "Error 1618: Another installation is in progress", "",
       "系统里另一个程序正在安装（例如 Windows 更新），请等它完成后重试"},
      {"last telling line, cut to 300", "vcredist=0\nvbox=1603", "Error 2203. first\n" + long_line + "\n" + long_line,
       "", long_line.substr(0, 300)},
      {"no log", "vbox=1618", "", "",
       "安装程序返回 1618，没有生成安装日志（可能已有另一个 VirtualBox 安装程序在运行，或被安全软件拦截了）"},
      {"log without telling lines, error text", "vbox=5", "quiet log", "something",
       "安装程序返回 5；something"},
      {"only error text", "", "", "  stderr text ", "stderr text"},
      {"result without known lines", "junk", "", "", "安装程序没有给出原因（可能被安全软件拦截了），请把诊断信息发给我们"},
      {"nothing at all", "", "", "", "管理员权限下的安装步骤没有运行起来（可能被安全软件或系统策略拦截了）"},
  };
  for (const auto& c : cases) EXPECT_EQ(vb::analyse_failure(c.result, c.log, c.err, url), c.want) << c.what;
}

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

TEST(InstallText, ElevatedScriptGolden) {
  const auto golden = source_dir() / "tests" / "virtualbox" / "golden";
  auto inner = vb::inner_install_script("/home/O'Neil/PEXIL/cache/install-0badc0de/VirtualBox-7.2.20-175154-Win.exe",
                                        "/home/O'Neil/PEXIL/logs/vbox-install-20261214-093000.log",
                                        "/home/O'Neil/PEXIL/logs/vbox-install-20261214-093000.result",
                                        stdfs::path("/home/O\u2019Brien/vc_redist.x64.exe"));
  EXPECT_EQ(inner, read(golden / "install_inner.ps1"));
  EXPECT_EQ(pexil::platform::elevated_powershell_script(inner), read(golden / "install_outer.txt"));
  auto without = vb::inner_install_script("/a.exe", "/l.log", "/r.result", std::nullopt);
  EXPECT_EQ(without.substr(0, without.find('\n')),
            "$VBox = '/a.exe'; $MsiLog = '/l.log'; $Result = '/r.result'; $VcRedist = '';");
}

TEST_F(Install, PresentVirtualBoxNeedsNothing) {
  set_env("PEXIL_MSI_INSTALL_PATH", vbox_bin().string());
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(progress_messages().empty());
  EXPECT_TRUE(ps_calls().empty());
  EXPECT_FALSE(app.op_lock.is_locked());
}

TEST_F(Install, BundledInstallerWithRuntimePresent) {
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(progress_messages(), (std::vector<std::string>{"正在安装运行环境（请在弹出的授权窗口中点“是”）…"}));
  EXPECT_TRUE(logged({.level = "INFO", .text = "使用客户端自带的 VirtualBox 安装程序"}));
  EXPECT_EQ(ps_kinds(), (std::vector<std::string>{"vcredist-check", "install-outer", "install-inner"}));
  const auto inner = ps_calls()[2]["script"].get<std::string>();
  EXPECT_NE(inner.find("$VcRedist = '';"), std::string::npos);
  EXPECT_NE(inner.find((data / "cache").string() + "/install-"), std::string::npos);  // the private copy runs
  EXPECT_EQ(vb::vboxmanage_path(), pf / "Oracle" / "VirtualBox" / "VBoxManage.exe");
  EXPECT_FALSE(cache_has_private_dirs(data));
  // The result file is gone; the MSI log stays in logs.
  std::size_t logs = 0, results = 0;
  for (const auto& e : stdfs::directory_iterator(data / "logs")) {
    auto n = e.path().filename().string();
    logs += n.rfind("vbox-install-", 0) == 0 && e.path().extension() == ".log";
    results += e.path().extension() == ".result";
  }
  EXPECT_EQ(logs, 1u);
  EXPECT_EQ(results, 0u);
  EXPECT_TRUE(stdfs::exists(res / "vbox" / "VirtualBox-7.2.20-175154-Win.exe"));  // stays
  EXPECT_EQ(fetches, 0);
}

TEST_F(Install, BundledRuntimeInstallerRunsFirst) {
  ps_fixtures({{"vcredist", "no"}, {"vcredist_exit", 3010}});
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .text = "这台电脑缺少 VC++ 运行库，使用客户端自带的安装程序一起安装"}));
  EXPECT_EQ(ps_kinds(),
            (std::vector<std::string>{"vcredist-check", "authenticode", "install-outer", "install-inner"}));
  auto calls = ps_calls();
  EXPECT_NE(calls[1]["script"].get<std::string>().find("/install-"), std::string::npos);
  EXPECT_NE(calls[3]["script"].get<std::string>().find("/vc_redist.x64.exe';"), std::string::npos);
}

TEST_F(Install, AlteredBundledInstallerFallsBackToTheServicePackage) {
  {
    std::ofstream f(res / "vbox" / "VirtualBox-7.2.20-175154-Win.exe", std::ios::app);
    f << "x";
  }
  offer_package("7.2.22");
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(logged({.level = "INFO", .text = "使用客户端自带的 VirtualBox 安装程序"}));
  EXPECT_TRUE(logged({.level = "INFO", .text = "virtualbox 7.2.22 发布签名有效"}));
  EXPECT_EQ(downloaded_to, data / "cache" / "VirtualBox-7.2.22.exe");
  EXPECT_FALSE(stdfs::exists(downloaded_to));  // deleted after the installation
  EXPECT_EQ(progress_messages(),
            (std::vector<std::string>{"正在获取 VirtualBox 安装包…", "下载 VirtualBox 50.0%", "下载 VirtualBox 100.0%",
                                      "正在安装 VirtualBox（请在弹出的授权窗口中点“是”）…"}));
  EXPECT_TRUE(vb::vboxmanage_path().has_value());
}

TEST_F(Install, ServicePackageRefusals) {
  stdfs::remove_all(res / "vbox");
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "服务端未提供 VirtualBox 安装包，请先手动安装 VirtualBox 后重试");
  EXPECT_TRUE(logged({.level = "ERROR", .text = "服务端未提供 VirtualBox 安装包"}));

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

  offer_package("../../evil");
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "服务端给的 VirtualBox 版本号不合法：../../evil");
  EXPECT_TRUE(downloaded_to.empty());
}

TEST_F(Install, RefusedElevation) {
  ps_fixtures({{"vcredist", "yes"}, {"elevation", "refuse"}});
  auto before = error_lines();
  auto r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "你取消了管理员授权，VirtualBox 未安装");
  EXPECT_EQ(error_lines(), before);
  EXPECT_EQ(ps_kinds(), (std::vector<std::string>{"vcredist-check", "install-outer"}));
  EXPECT_FALSE(vb::vboxmanage_path().has_value());
}

TEST_F(Install, InstallerExitCodes) {
  ManualClock clk;  // every run below in the same second
  set_clock(&clk);
  struct Restore {
    ~Restore() { set_clock(nullptr); }
  } restore;
  // Installed, restart needed: a success.
  ps_fixtures({{"vcredist", "yes"}, {"vbox_exit", 3010}});
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .text = "安装程序返回 3010"}));
  stdfs::remove_all(pf);

  // A failure explained from the MSI log; both ERROR lines are written.
  ps_fixtures({{"vcredist", "yes"},
               {"vbox_exit", 1603},
               {"msi_log", "MSI (s) start\nError 1722. There is a problem with this Windows Installer package.\n"}});
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(),
            "VirtualBox 安装失败：Error 1722. There is a problem with this Windows Installer package.");
  EXPECT_TRUE(logged({.level = "ERROR", .text = "VirtualBox 安装失败，安装日志：" + (data / "logs").string() + "/vbox-install-"}));
  EXPECT_TRUE(logged({.level = "ERROR", .text = "VirtualBox 安装失败：Error 1722."}));

  // No log and the installer busy: the installer's code is named. The runs share one
  // second's stamp; this run must not read the log the run above left.
  ps_fixtures({{"vcredist", "yes"}, {"vbox_exit", 1618}, {"msi_log", nullptr}});
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(),
            "VirtualBox 安装失败：安装程序返回 1618，没有生成安装日志（可能已有另一个 VirtualBox 安装程序在运行，或被安全软件拦截了）");
  std::size_t kept = 0;
  std::string names;
  for (const auto& e : stdfs::directory_iterator(data / "logs")) {
    const auto n = e.path().filename().string();
    kept += n.rfind("vbox-install-", 0) == 0 && e.path().extension() == ".log";
    names += n + " ";
  }
  EXPECT_EQ(kept, 2u) << names;  // every run's log stays (this run wrote none)

  // Reported success, yet no VBoxManage.
  ps_fixtures({{"vcredist", "yes"}, {"install", false}});
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "VirtualBox 安装后仍未检测到，可能需要重启电脑后重试");
}

// The page's Cancel during the elevated installation: the installer's process tree ends,
// the command fails with CANCELLED, and the next installation is not cancelled by it.
TEST_F(Install, CancelTaskStopsARunningInstallation) {
  ps_fault({{"args", {"install-outer"}}, {"hang", true}});
  cmd::Registry& registry = handed->registry;
  update::Updater updater(store(), api(), handed->releases, app);
  lib::Core core(handle, updater);
  core.bind(registry);
  ui::Dispatcher dispatcher(registry, app, handle);
  auto call = [&](std::string name) {
    auto p = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
    auto f = p->get_future();
    dispatcher.invoke({std::move(name), json::Value::object(), [p](bool ok, json::Value v) { p->set_value({ok, v}); }});
    return f;
  };
  auto running = call("install_virtualbox");
  // The sim notes each run as it starts: wait for the elevated run to be under way.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::ranges::count(ps_kinds(), "install-outer") == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(std::ranges::count(ps_kinds(), "install-outer"), 1);
  ASSERT_NE(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  auto cancel = call("cancel_task").get();
  EXPECT_TRUE(cancel.first);
  EXPECT_TRUE(cancel.second.is_null());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [ok, reply] = running.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, "CANCELLED|已取消");
  EXPECT_FALSE(app.op_lock.is_locked());
  EXPECT_FALSE(cache_has_private_dirs(data));

  // The flag is still raised; the next installation clears it when it begins.
  EXPECT_TRUE(app.cancel.load());
  stdfs::remove(ps_dir() / "faults.json");
  auto again = call("install_virtualbox").get();
  EXPECT_TRUE(again.first) << again.second.dump();
  EXPECT_FALSE(app.cancel.load());
}

TEST_F(Install, GuardAndInstallationNotAllowed) {
  {
    auto held = app.op_lock.try_lock();
    EXPECT_EQ(run_command(handed->registry, ctx(), "install_virtualbox").error().wire(), "另一个操作正在进行，请稍候");
  }
  auto r = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "NEED_VIRTUALBOX|需要先安装 VirtualBox");

  // Present but not answering: returned as it is when installing is not allowed...
  set_env("PEXIL_MSI_INSTALL_PATH", vbox_bin().string());
  add_fault({{"args", {"--version"}}, {"exit", 1}, {"stderr", "broken"}});
  auto p = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, false));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, vbox_bin() / "VBoxManage.exe");
  // ... and reinstalled when it is.
  auto q = rt::block_on(box().obtain_virtualbox_installer(ctx(), nullptr, true));
  ASSERT_TRUE(q) << q.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .text = "VirtualBox 不能用，重新安装：VBoxManage --version 失败：broken"}));
  EXPECT_EQ(ps_kinds().back(), "install-inner");
}

TEST_F(Install, RuntimeDownloadedFromItsAddress) {
  stdfs::remove(res / "vbox" / "vc_redist.x64.exe");
  ps_fixtures({{"vcredist", "no"}});
  const auto site = root_dir() / "site";
  stdfs::create_directories(site);
  stdfs::copy_file(source_dir() / "sim" / "resources" / "vbox" / "vc_redist.x64.exe", site / "vc_redist.x64.exe");
  std::ofstream(site / "unsigned.exe") << "no signature here\n";
  proc::Spec run_spec;
  run_spec.program = "/usr/bin/python3";
  run_spec.args = {"-S", "-c",
               "import http.server,os,sys\n"
               "os.chdir(sys.argv[1])\n"
               "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),http.server.SimpleHTTPRequestHandler)\n"
               "print(s.server_address[1],flush=True)\n"
               "s.serve_forever()\n",
               site.string()};
  auto child = proc::Child::start(run_spec, {.out = proc::Stdio::Pipe, .err = proc::Stdio::Null});
  ASSERT_TRUE(child);
  std::string port;
  char ch = 0;
  while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') port += ch;
  const std::string base = "http://127.0.0.1:" + port + "/";

  build(base + "vc_redist.x64.exe");
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .text = "这台电脑缺少 VC++ 运行库，正在从微软官网下载"}));
  EXPECT_TRUE(stdfs::exists(data / "cache" / "vc_redist.x64.exe"));  // the accepted download stays
  stdfs::remove_all(pf);

  build(base + "missing.exe");
  stdfs::remove(data / "cache" / "vc_redist.x64.exe");
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire().rfind("这台电脑缺少 VirtualBox 需要的 Microsoft Visual C++ 运行库，自动下载失败（", 0), 0u);
  EXPECT_NE(r.error().wire().find("404"), std::string::npos);
  EXPECT_NE(r.error().wire().find("）。请到 " + base + "missing.exe 下载安装后重试"), std::string::npos);

  build(base + "unsigned.exe");
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(),
            "下载的 VC++ 运行库安装程序签名不对，已拒绝安装。请到 " + base + "unsigned.exe 下载安装后重试");
  EXPECT_FALSE(stdfs::exists(data / "cache" / "vc_redist.x64.exe"));

    child->kill_tree();
  (void)child->wait();
}

TEST_F(Install, SignerMustBeMicrosoftExactly) {
  const auto dir = root_dir() / "signed";
  stdfs::create_directories(dir);
  struct {
    const char* marker;
    bool ok;
  } cases[] = {
      {"Valid|CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, C=US", true},
      {"Valid|CN=Evil, O=Microsoft Corporation Evil Ltd, C=US", false},
      {"Valid|CN=Evil, OU=O=Microsoft Corporation, O=Evil", false},
      {"HashMismatch|CN=Microsoft Corporation, O=Microsoft Corporation", false},
      {"Valid|CN=x, O=microsoft corporation", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto f = dir / ("O'Neil ’s file " + std::to_string(i++) + ".exe");
    std::ofstream(f) << "payload\npexil-sim-authenticode: " << c.marker << "\n";
    EXPECT_EQ(rt::block_on(vb::authenticode_ok(f)), c.ok) << c.marker;
  }
  EXPECT_FALSE(rt::block_on(vb::authenticode_ok(dir / "missing.exe")));
}
