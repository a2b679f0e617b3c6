// The production wiring, as the headless host runs it: every subsystem registered with what
// src/lib hands it, then the setup step. Each seam between subsystems is then called through
// what the lower subsystem was handed, against the simulated VirtualBox, service and route
// core: the starts, the release check and installer sources of the downloads, login and
// logout with the routes and the host proxy, the payment page's browser, the route
// monitor's sinks, and the machine list with the live route of a running core.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>

#include "../support/log_match.hpp"
#include "api/sim_service.hpp"
#include "net/net_fixtures.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/version.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/images/images.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/dispatch/dispatch.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/install.hpp"
#include "support/fake_handle.hpp"
#include "support/vbox_sim.hpp"
#include "support/waits.hpp"

namespace pexil::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "user@example.test";
constexpr const char* kCred = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kRunning{build::kVersion};

bool emitted(FakeHandle& app, std::string_view name) {
  for (const auto& e : app.events())
    if (e.name == name) return true;
  return false;
}

// One call as the page makes it, through the shells' dispatcher: (ok, reply or error).
std::pair<bool, json::Value> call(lib::Root& root, std::string name, json::Value args = json::Value::object()) {
  auto done = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
  auto reply = done->get_future();
  root.invoke({std::move(name), std::move(args), [done](bool ok, json::Value v) { done->set_value({ok, v}); }});
  return reply.get();
}

class ProductionWiring : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    platform::set_credential_store(&creds);
    auto s = api::build_settings();
    s.ca_file = sim.ca_file();
    s.builtin_bases = {};
    s.trusted_keys = {test_public_key()};
    settings = s;
    base = sim.add_instance("wiring", false);
    log::ring().clear();
  }

  SimService& sim = SimService::get();
  std::string base;
  api::Settings settings;  // what the application is built with
  platform::MemoryCredentialStore creds;
  // The background work setup starts keeps both for the rest of the process.
  FakeHandle& app = kept_handle();

  static FakeHandle& kept_handle() {
    static auto* h = new FakeHandle();
    return *h;
  }
};

TEST_F(ProductionWiring, EverySeamBetweenSubsystemsIsCalledThroughWhatTheyWereHanded) {
  // An update that took before this start, for the self-update's start to settle.
  update::write_update_record({update::PendingUpdate{"0.2.1", kRunning, true}, ""});

  // ---- what pexil-headless does before its event loop ------------------------------------
  static auto* kept = new lib::Root(app, settings);  // kept: the background work holds it
  auto& root = *kept;
  root.setup(lib::SetupHooks{{"pexil-headless"}, {}});

  // The starts: the update bookkeeping, the host bridge's vms.txt, and the start-up recovery
  // of net (nobody is logged in yet).
  EXPECT_TRUE(logged({.level = "INFO", .tag = "update", .text = "已更新到 " + kRunning, .match = LogText::whole}));
  EXPECT_FALSE(update::read_update_record().pending);
  EXPECT_TRUE(stdfs::exists(data / "hostx" / "vms.txt"));
  EXPECT_TRUE(eventually([] {
    return bool(logged({.level = "INFO", .tag = "forward", .text = "未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）", .match = LogText::whole}));
  }));

  // ---- the release check and the installer sources of the downloads ----------------------
  // One check, handed to the images and to VirtualBox (src/lib/src/root.cpp); the images are
  // VirtualBox's installer sources.
  api::Asset unsigned_release;
  unsigned_release.version = "1.0.0";
  {
    auto r = root.releases().verify("virtualbox", unsigned_release);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载");
  }
  virtualbox::InstallerSources& installer_sources = root.images();

  // ---- a running machine with a forwarder to resume, a LAN service and the bridge ---------
  EchoServer gw;
  ctl({"add-machine", "PEXIL-w1", "--state", "running"});
  app::State st;
  st.email = kEmail;
  st.hostx_cli = "claude codex";
  auto vm = entry("w1", "壬", "PEXIL-w1");
  vm.fwd_ready = true;
  vm.fwd_port = free_port();
  vm.fwd_upstreams = {"127.0.0.1:" + std::to_string(gw.port())};
  vm.route_pref = "airport";
  vm.core_routes = {"reality", "airport"};
  vm.lan.push_back(app::LanService{"s1", "db", "192.168.1.10", 3306, 13306, true});
  vm.hostx.enabled = true;
  st.vms.push_back(vm);
  ASSERT_TRUE(put_state(root.store(), st));
  ASSERT_TRUE(api::write_credential(std::string("credential:") + kEmail + ":w1", kCred));
  auto hp = hostproxy::load_settings();
  hp.on = true;  // left on by the user: resumed after the login, left alone by the logout
  hp.take = "sys";
  hostproxy::save_settings(hp);

  // ---- login: the account resumes the routes, whose events reach the shell --------------
  auto login = call(root, "login", {{"server", base}, {"email", kEmail}, {"password", "secret-pass"}});
  ASSERT_TRUE(login.first) << json::dump(login.second);
  net::Net& routes = root.net();
  auto fwd = rt::block_on(routes.forwarders().info("w1"));
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->port, vm.fwd_port);
  EXPECT_TRUE(logged({.level = "INFO", .tag = "forward", .text = "已为仍在运行的虚拟机恢复入口转发器", .match = LogText::whole}));
  EXPECT_TRUE(eventually([&] { return emitted(app, "hp-changed"); }));

  // The installer sources read the service's release manifest.
  sim.patch({{"manifest", {{"virtualbox", {{"version", "7.2.22"}, {"url", "https://127.0.0.1:1/vb.deb"},
                                            {"sha256", std::string(64, 'a')}, {"size", 1}, {"arch", "x86_64"}}}}}});
  auto session = rt::block_on(root.api().current_session());
  ASSERT_TRUE(session);
  auto offered = rt::block_on(installer_sources.virtualbox_asset(*session));
  ASSERT_TRUE(offered) << offered.error().chain();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "7.2.22");
  // And their downloader fetches from the address it is given (here one that is not there).
  auto fetched = rt::block_on(installer_sources.download(
      base + "/files/none.deb", data / "cache" / "none.deb", std::string(64, 'a'), [](std::uint64_t, std::uint64_t) {},
      Stop{}));
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().chain().find("服务器返回 404"), std::string::npos) << fetched.error().chain();

  // ---- the route core of the running machine, on its airport route -----------------------
  auto p = core_params(kCred, fwd->port);
  net::AirportParams air;
  air.server = "127.0.0.1";
  air.port = gw.port();
  air.nodes.push_back({"东京-7", 7, net::Json{{"type", "direct"}}});
  p.airport = air;
  ASSERT_TRUE(rt::block_on(routes.cores().start("w1", sim_bin() / "pexil-core", p)));
  ASSERT_TRUE(rt::block_on(routes.cores().has_route("w1", std::string("airport"))));
  std::optional<net::CoreStatus> core;
  ASSERT_TRUE(eventually([&] {
    core = rt::block_on(routes.cores().info("w1"));
    return core && core->ok == true && core->delay_ms && core->air_node;
  }));

  // What the machine list reads of the others: LAN status (its session waits for the
  // machine's SSH), bridge session, drop notice (three drops handed to the route monitor's
  // sinks) and the airport-gone mark.
  routes.lan().start("w1");
  ASSERT_TRUE(eventually([&] { return routes.lan().stored_status("w1/s1").has_value(); }));
  root.hostx().set_ready("w1", 2200, "/mnt/host", std::make_shared<std::atomic<int>>(2));
  ASSERT_TRUE(call(root, "set_diag_enabled", {{"on", false}}).first);  // the notice alone, without the drop's localisation
  for (int i = 0; i < 3; ++i) rt::block_on(root.monitor_reports().drop(&app, "w1", "vpn_down"));
  ASSERT_TRUE(call(root, "set_diag_enabled", {{"on", true}}).first);
  // The service no longer offers the airport node the core uses: the route monitor marks it.
  const json::Value device{{"device_id", "dev-w1"}, {"email", kEmail},   {"credential", kCred},
                           {"name", "壬"},          {"plan_id", ""},     {"subscription_id", ""},
                           {"created", 0},          {"status", "active"}};
  json::Value node{{"id", 8}, {"name", "大阪"}, {"region", "jp"}, {"outbound", {{"type", "direct"}}}};
  node["dns"] = json::Value::array();
  sim.patch({{"devices", {{"dev-w1", device}}}, {"airport", {{"nodes", json::Value::array({node})}}}});
  ASSERT_TRUE(change_state(root.store(), [](app::State& s) -> Status {
    s.vms[0].device_id = "dev-w1";
    return {};
  }));
  ASSERT_TRUE(eventually([&] {
    rt::block_on(routes.monitor_cycle(&app));
    return routes.airport_gone("w1");
  }));

  // ---- the machine list, as the page asks for it ------------------------------------------
  auto listed = call(root, "list_vms");
  ASSERT_TRUE(listed.first) << json::dump(listed.second);
  ASSERT_EQ(listed.second["vms"].size(), 1u);
  const json::Value v = listed.second["vms"][0];
  EXPECT_EQ(v["state"], "running");
  EXPECT_EQ(v["routes"], json::Value(core->routes));
  EXPECT_EQ(v["route"], "airport");
  EXPECT_EQ(v["route_ok"], true);
  EXPECT_EQ(v["route_ms"], *core->delay_ms);
  EXPECT_EQ(v["route_node"], "东京-7");
  EXPECT_EQ(v["route_pin"], "airport");
  EXPECT_EQ(v["lan"][0]["status"], "waiting");
  EXPECT_EQ(v["lan"][0]["why"], "虚拟机没在运行");
  EXPECT_EQ(json::dump(v["hostx"]),
            R"({"enabled":true,"dir":"","cmd":"","cli":["claude","codex"],"status":"ok","why":"","port":2200,)"
            R"("mount":"/mnt/host","active":2})");
  EXPECT_EQ(json::dump(v["unstable"]), R"({"reason":"vpn_down","count":3,"mins":1})");
  EXPECT_EQ(v["airport_gone"], true);

  // ---- the route monitor's daily count and upload reach diagnostics -----------------------
  EXPECT_FALSE(rt::block_on(root.monitor_reports().daily(net::DailyCount::VpnDropped)));
  auto daily = json::Value::parse(pexil::fs::read_file(app::diag_dir() / "daily.json").value_or("{}"));
  EXPECT_EQ(daily["drops"], 1);
  root.diag().push_event(diag::new_event("wiring", "WIRING"));
  sim.clear_log();
  rt::block_on(root.monitor_reports().upload(*session));
  EXPECT_EQ(sim.requests("POST", "/api/diag").size(), 1u);
  EXPECT_TRUE(diag::load_queue().empty());

  // ---- the payment page goes to the default browser as one argument -----------------------
  char tmpl[] = "/tmp/pexil-browser-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The stand-in runs detached: its call log is a pipe, read until the stand-in closes it.
  const std::string pipe = dir + "/calls.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  set_env("PEXIL_SIM_CALL_LOG", pipe);
  set_env("PEXIL_SIM_NO_OPEN", "1");
  const std::string url = "https://pay.example.test/p?o=1&b=x%20y";
  auto reader = std::async(std::launch::async, [&pipe] {
    std::ifstream in(pipe);  // opens once the stand-in opens it for writing
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  auto opened = call(root, "reopen_pay_page", {{"url", url}});
  if (!opened.first) std::ofstream(pipe).close();  // no stand-in ran: the reader ends empty
  const std::string browser = reader.get();
  unset_env("PEXIL_SIM_CALL_LOG");
  unset_env("PEXIL_SIM_NO_OPEN");
  stdfs::remove_all(dir);
  ASSERT_TRUE(opened.first) << json::dump(opened.second);
  auto run = json::parse(browser);
  ASSERT_TRUE(run) << browser;
  EXPECT_EQ((*run)["prog"], "xdg-open");
  EXPECT_EQ((*run)["args"], (json::Value{url}));

  // ---- the chat's badge reaches the application's tray, its notifications the shell -------
  json::Value waiting = json::Value::array();
  for (int i = 1; i <= 8; ++i) waiting.push_back(json::Value::array({"w1:s" + std::to_string(i), "会话 " + std::to_string(i)}));
  auto badged = call(root, "chat_badge", {{"n", 2}, {"items", waiting}});
  ASSERT_TRUE(badged.first) << json::dump(badged.second);
  ASSERT_EQ(app.tray.size(), 9u);
  EXPECT_EQ(app.tray[0].id, "chat:w1:s1");
  EXPECT_EQ(app.tray[5].id, "chat:w1:s6");
  EXPECT_EQ(app.tray[6].id, "");
  EXPECT_EQ(app.tray[8].id, "tray-quit");
  auto calls = app.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"attention", "tooltip:PEXIL · 2 个会话等待确认"}));
  // Sessions running but none waiting: listed, with no attention asked for.
  badged = call(root, "chat_badge", {{"n", 0}, {"items", json::Value::array({waiting[0]})}});
  ASSERT_TRUE(badged.first);
  ASSERT_EQ(app.tray.size(), 4u);
  calls = app.calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"attention-off", "tooltip:PEXIL"}));
  badged = call(root, "chat_badge", {{"n", 0}, {"items", json::Value::array()}});
  ASSERT_TRUE(badged.first);
  ASSERT_EQ(app.tray.size(), 2u);  // no separator
  EXPECT_EQ(app.tray[0].id, "tray-show");
  auto notified = call(root, "chat_notify", {{"title", "会话完成"}, {"body", "看看结果"}, {"sound", true}});
  ASSERT_TRUE(notified.first) << json::dump(notified.second);
  EXPECT_EQ(app.calls().back(), "notify:会话完成|看看结果|sound");

  // ---- logout stops the cores, the forwarders and the host proxy --------------------------
  auto logout = call(root, "logout");
  ASSERT_TRUE(logout.first) << json::dump(logout.second);
  EXPECT_FALSE(rt::block_on(routes.cores().info("w1")));
  EXPECT_TRUE(rt::block_on(routes.forwarders().keys()).empty());
  EXPECT_TRUE(hostproxy::load_settings().on);  // stopped, not switched off
  // The start-up recovery reaches the host proxy's restore through the hooks net was handed:
  // a snapshot of the user's settings is consumed.
  ASSERT_TRUE(hostproxy::update_settings([](hostproxy::HostProxySettings& s) { s.saved = hostproxy::Saved{}; }));
  root.host_proxy_hooks().restore_system_proxy();
  EXPECT_FALSE(hostproxy::load_settings().saved);
  listed = call(root, "list_vms");
  ASSERT_TRUE(listed.first);
  EXPECT_EQ(listed.second["vms"][0]["route"], "");
  EXPECT_TRUE(listed.second["vms"][0]["route_ok"].is_null());
  EXPECT_EQ(listed.second["vms"][0]["routes"], json::Value::parse(R"(["reality","airport"])"));

  platform::set_credential_store(nullptr);
}

}  // namespace
}  // namespace pexil::test
