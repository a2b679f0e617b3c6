// Route commands, resumption of running machines' routes and the route monitor, against
// the stand-in core (sim/bin/pexil-core) and the simulated VirtualBox.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <asio/use_future.hpp>

#include <future>
#include <mutex>

#include "../support/child_watch.hpp"
#include "../support/forwarder.hpp"
#include "../support/log_match.hpp"
#include "../support/log_watch.hpp"
#include "../support/waits.hpp"
#include "../support/vbox_sim.hpp"
#include "api/sim_service.hpp"
#include "handed.hpp"
#include "net_fixtures.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/platform/process.hpp"
#include "support/fake_handle.hpp"

namespace pexil::net {
namespace {

using test::count_logged;
using test::logged;

using namespace std::chrono_literals;

constexpr const char* kEmail = "user@example.test";
constexpr const char* kCred = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Records every byte it receives and echoes it back: shows which first hop carried a stream.
class Recorder {
 public:
  Recorder() : fd_(test::loopback_socket(0, true)), port_(test::port_of(fd_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            {
              std::lock_guard<std::mutex> l(mu_);
              seen_.append(buf, static_cast<std::size_t>(n));
            }
            if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Recorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  bool saw(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.find(s) != std::string::npos;
  }

 private:
  int fd_;
  std::uint16_t port_;
  std::mutex mu_;
  std::string seen_;
  std::thread thread_;
};

// One stream into the core's inbound (the stand-in takes the address header in the clear),
// kept open until the marker came back.
bool send_through(std::uint16_t inbound, const std::string& marker) {
  std::string data("\x01\x7f\x00\x00\x01\x00\x50", 7);
  data += marker;
  const std::string got = test::echo_exchange(inbound, data);
  return got.find(marker) != std::string::npos;
}

VmCoreParams base_params(std::uint16_t fwd_port) { return test::core_params(kCred, fwd_port); }

// Polls the core's status until `done` holds; the limit only ends a test that went wrong.
std::optional<CoreStatus> wait_status(Cores& cores, const std::string& id,
                                      std::function<bool(const CoreStatus&)> done) {
  for (int i = 0; i < 600; ++i) {
    auto st = rt::block_on(cores.info(id));
    if (st && done(*st)) return st;
    std::this_thread::sleep_for(50ms);
  }
  return rt::block_on(cores.info(id));
}

rt::Task<void> put_session(api::Service& api, api::SessionPtr s) {
  auto slot = co_await api.session_slot().lock();
  *slot = std::move(s);
}

// The machine's core entry (the test fails without one).
std::shared_ptr<const CoreRecord> record_of(Cores& cores, const std::string& id) {
  auto rec = rt::block_on(cores.record(id));
  EXPECT_TRUE(rec) << id;
  return rec;
}
VmCoreParams params_of(Cores& cores, const std::string& id) { return record_of(cores, id)->params; }
std::uint64_t serial_of(Cores& cores, const std::string& id) { return record_of(cores, id)->serial; }
// The supervisor gives up (as after too many exits within a minute).
void give_up(Cores& cores, const std::string& id) { record_of(cores, id)->status->lock()->error = "restart_loop"; }

class Routes : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    use_net({});
    platform::set_credential_store(&creds);
    log::ring().clear();
    auto dir = test::root_dir() / "resources";
    std::filesystem::create_directories(dir / "core");
    std::filesystem::copy_file(test::sim_bin() / "pexil-core", dir / "core" / "pexil-core",
                               std::filesystem::copy_options::overwrite_existing);
    test::set_env("PEXIL_RESOURCE_DIR", dir.string());
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& e : log::recent(60))
        std::fprintf(stderr, "  log %s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str());
    set_clock(nullptr);
    rt::block_on(net().stop_routes());
    handed.reset();
    platform::set_credential_store(nullptr);
    test::unset_env("PEXIL_SIM_CORE_EXIT");
    test::unset_env("PEXIL_SIM_CORE_START_DELAY_MS");
  }
  // The subsystem under test, built afresh with `options`.
  void use_net(NetOptions options) {
    if (handed) rt::block_on(net().stop_routes());
    handed.reset();
    handed = std::make_unique<test::HandedNet>(store(), api(), app, std::move(options));
  }
  Net& net() { return handed->net; }
  Cores& cores() { return handed->net.cores(); }
  Forwarders& forwarders() { return handed->net.forwarders(); }
  test::RecordedSinks& sinks() { return handed->sinks; }

  void log_in() {
    auto s = api().session_client("http://127.0.0.1:9");
    ASSERT_TRUE(s) << s.error().chain();
    rt::block_on(put_session(api(), *s));
  }
  // Signs in against the simulated service's instance `name`, which holds this account's
  // `devices` and offers `nodes` as their airport nodes.
  test::SimService& sign_in_with_airport(const std::string& name, const std::vector<std::string>& devices,
                                         json::Value nodes) {
    auto& sim = test::SimService::get();
    sim.reset();
    std::string base;
    try {
      base = sim.base(name);
    } catch (const std::exception&) {
      base = sim.add_instance(name, false);
    }
    json::Value owned = json::Value::object();
    for (const auto& d : devices)
      owned[d] = {{"device_id", d}, {"email", kEmail}, {"credential", kCred}, {"name", "x"},
                  {"plan_id", ""},  {"subscription_id", ""}, {"created", 0}, {"status", "active"}};
    sim.patch({{"devices", owned}, {"airport", {{"nodes", std::move(nodes)}}}});
    auto session = api().session_client(base);
    EXPECT_TRUE(session) << session.error().chain();
    auto t = sim.tokens();
    EXPECT_TRUE(rt::block_on(api::store_tokens(*session, api::Tokens{t["access_token"], t["refresh_token"],
                                                                       t["expires_in"], t["issued_at"]})));
    rt::block_on(put_session(api(), *session));
    return sim;
  }
  app::VmEntry stored(const std::string& id) { return *app::find_vm(store().state().vms, id); }
  // Machine `id` («路由机») saved and its core started with the direct route through `gw` and
  // the alternative through `alt`; `knobs` set the simulated core for its start only.
  auto start_with_alt(const std::string& id, const Recorder& gw, const Recorder& alt,
                      std::initializer_list<std::pair<const char*, std::string>> knobs = {}) {
    app::State s;
    s.email = kEmail;
    s.vms.push_back(entry(id, "路由机", "PEXIL-" + id));
    save(s);
    auto p = base_params(gw.port());
    p.alt = AltParams{alt.port(), "altkey"};
    for (const auto& [k, v] : knobs) test::set_env(k, v);
    auto inbound = rt::block_on(cores().start(id, test::sim_bin() / "pexil-core", p));
    for (const auto& [k, v] : knobs) test::unset_env(k);
    return inbound;
  }

  app::AppState app;
  platform::MemoryCredentialStore creds;
  std::unique_ptr<test::HandedNet> handed;
  // Lives until TearDown has stopped the cores that may sleep on it.
  ManualClock mc;
};

// ---- route commands -------------------------------------------------------------------

TEST_F(Routes, PinnedRouteCarriesTheTrafficAndAutoGivesItBack) {
  Recorder gw, alt;
  auto inbound = start_with_alt("r1", gw, alt);
  ASSERT_TRUE(inbound) << inbound.error().chain();

  auto r = rt::block_on(net().set_net_route("r1", "reality-alt"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(stored("r1").route_pref, "reality-alt");
  EXPECT_TRUE(logged({.level = "INFO", .text = "「路由机」线路改为手动：reality-alt"}));
  // The command returns once the core has moved.
  auto st = rt::block_on(cores().info("r1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->route, "reality-alt");
  EXPECT_EQ(st->pin, std::optional<std::string>("reality-alt"));
  ASSERT_TRUE(send_through(*inbound, "via-alt-1"));
  EXPECT_TRUE(alt.saw("via-alt-1"));
  EXPECT_FALSE(gw.saw("via-alt-1"));

  // Whoever reads the line of the way back finds the traffic on that route.
  const auto rec = record_of(cores(), "r1");
  ASSERT_TRUE(rec);
  test::LogWatch<std::pair<std::string, std::optional<std::string>>> watch(
      [](const log::Entry& e) { return e.tag == "core"; },
      [&rec] {
        const auto c = rec->status->copy();
        return std::pair{c.route, c.pin};
      });
  const std::string back = "虚拟机「r1」改回自动，外层连接先换回 直接 Reality";
  r = rt::block_on(net().set_net_route("r1", "auto"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(stored("r1").route_pref, "");
  EXPECT_TRUE(logged({.level = "INFO", .text = "「路由机」线路改为自动"}));
  ASSERT_TRUE(test::eventually([&] { return watch.at(back).has_value(); })) << logged({.text = back}).message();
  EXPECT_EQ(watch.at(back), std::optional(std::pair<std::string, std::optional<std::string>>{"reality", std::nullopt}));
  st = rt::block_on(cores().info("r1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->route, "reality");
  EXPECT_EQ(st->pin, std::nullopt);
  ASSERT_TRUE(send_through(*inbound, "via-gw-2"));
  EXPECT_TRUE(gw.saw("via-gw-2"));
  EXPECT_FALSE(alt.saw("via-gw-2"));
}

// The core refuses the selector change: the command says so, the old route carries on, and
// the machine's choice and the core's pin go back to what they were, so no later evaluation
// switches behind the reported failure. The same pin asked again is tried again, not answered
// from the last evaluation.
TEST_F(Routes, RefusedSwitchKeepsTheOldRouteAndChoice) {
  Recorder gw, alt;
  const auto record = test::root_dir() / "core-requests.txt";
  auto inbound = start_with_alt("r1", gw, alt,
                                {{"PEXIL_SIM_CORE_REFUSE_PICK", "reality-alt"}, {"PEXIL_SIM_CORE_RECORD", record.string()}});
  ASSERT_TRUE(inbound) << inbound.error().chain();
  ASSERT_TRUE(rt::block_on(net().set_net_route("r1", "reality")));  // the route it is on
  const auto picks = [&] { return test::lines_with(record, "PUT /proxies/pick"); };

  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    auto r = rt::block_on(net().set_net_route("r1", "reality-alt"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ROUTE_NOT_SWITCHED|线路没有切换成功，仍走直接 Reality");
    EXPECT_EQ(picks(), attempt);  // each time the core was asked
    EXPECT_EQ(stored("r1").route_pref, "reality");
    auto st = rt::block_on(cores().info("r1"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->route, "reality");
    EXPECT_EQ(st->pin, std::optional<std::string>("reality"));
    EXPECT_EQ(st->switches, 0u);
  }
  EXPECT_TRUE(logged({.level = "WARN", .text = "「路由机」线路没有切换成功，仍走直接 Reality"}));
  // The next evaluations keep the old route and ask the core for no switch.
  ASSERT_TRUE(wait_status(cores(), "r1", [](const CoreStatus& c) { return c.ok.has_value(); }));
  ASSERT_TRUE(rt::block_on(cores().has_route("r1", std::string("reality"))));
  ASSERT_TRUE(wait_status(cores(), "r1", [](const CoreStatus& c) { return c.pins_acted == c.pins_given; }));
  EXPECT_EQ(picks(), 2u);
  ASSERT_TRUE(send_through(*inbound, "still-gw"));
  EXPECT_TRUE(gw.saw("still-gw"));
  EXPECT_FALSE(alt.saw("still-gw"));
}

// The core never answers the switch: the controller call's time limit (virtual here) ends
// it, and the command reports the failure instead of success.
TEST_F(Routes, SwitchWhoseControllerCallTimesOutIsAFailure) {
  Recorder gw, alt;
  const auto record = test::root_dir() / "core-requests.txt";
  auto inbound = start_with_alt("r3", gw, alt,
                                {{"PEXIL_SIM_CORE_HANG_PICK", "reality-alt"}, {"PEXIL_SIM_CORE_RECORD", record.string()}});
  ASSERT_TRUE(inbound) << inbound.error().chain();
  set_clock(&mc);
  auto cmd = asio::co_spawn(rt::executor(), net().set_net_route("r3", "reality-alt"), asio::use_future);
  ASSERT_TRUE(test::settle([&] { return test::lines_with(record, "PUT /proxies/pick") == 1 && mc.sleepers() > 0; }));
  EXPECT_EQ(cmd.wait_for(0s), std::future_status::timeout);
  mc.advance(12s);
  auto r = cmd.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ROUTE_NOT_SWITCHED|线路没有切换成功，仍走直接 Reality");
  EXPECT_EQ(stored("r3").route_pref, "");
  auto st = rt::block_on(cores().info("r3"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->route, "reality");
  EXPECT_EQ(st->pin, std::nullopt);
}

// A pin given while an evaluation under the old choice is still probing: that evaluation's
// end is not the switch's answer (the command waits through the next one, whose switch
// takes a second).
TEST_F(Routes, PinDuringARunningEvaluationStillSwitches) {
  Recorder gw, alt;
  const auto record = test::root_dir() / "core-requests.txt";
  auto inbound = start_with_alt("r2", gw, alt,
                                {{"PEXIL_SIM_CORE_RECORD", record.string()},
                                 {"PEXIL_SIM_CORE_DELAYS", "reality=1500"},  // each probe of "reality" takes 1.5 s
                                 {"PEXIL_SIM_CORE_PICK_DELAY_MS", "1000"}});
  ASSERT_TRUE(inbound) << inbound.error().chain();
  ASSERT_TRUE(wait_status(cores(), "r2", [](const CoreStatus& c) { return c.ok.has_value(); }));

  const auto probes = [&] { return test::lines_with(record, "GET /proxies/reality/delay"); };
  const auto before = probes();
  ASSERT_TRUE(rt::block_on(cores().has_route("r2", std::nullopt)));        // an evaluation, same choice
  ASSERT_TRUE(test::settle([&] { return probes() > before; }));            // now probing "reality"
  auto r = rt::block_on(net().set_net_route("r2", "reality-alt"));
  EXPECT_TRUE(r) << r.error().text();
  auto st = rt::block_on(cores().info("r2"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->route, "reality-alt");
  EXPECT_EQ(st->switches, 1u);
}

TEST_F(Routes, SetNetRouteRefusalsAndAStoppedMachine) {
  app::State s;
  s.vms.push_back(entry("m1", "停着的", "PEXIL-m1"));
  save(s);
  struct Case {
    const char* id;
    const char* route;
    const char* error;  // null: succeeds
    const char* stored;
  };
  const Case cases[] = {
      {"m1", "Auto", "ROUTE_UNKNOWN|未知的线路", ""},
      {"m1", " auto", "ROUTE_UNKNOWN|未知的线路", ""},
      {"m1", "", "ROUTE_UNKNOWN|未知的线路", ""},
      {"nope", "auto", "找不到这台虚拟机", ""},
      {"m1", "exit-relay", nullptr, "exit-relay"},  // no core: the choice is only stored
      {"m1", "auto", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = rt::block_on(net().set_net_route(c.id, c.route));
    if (c.error) {
      ASSERT_FALSE(r) << c.route;
      EXPECT_EQ(r.error().text(), c.error) << c.route;
    } else {
      EXPECT_TRUE(r) << c.route;
    }
    EXPECT_EQ(stored("m1").route_pref, c.stored) << c.route;
  }
  EXPECT_TRUE(logged({.level = "INFO", .text = "「停着的」线路改为手动：exit-relay"}));
}

TEST_F(Routes, AirportSwitchNeedsALoginAndARunningCore) {
  app::State s;
  s.vms.push_back(entry("m1", "x", "PEXIL-m1"));
  save(s);
  auto r = rt::block_on(net().airport_switch("m1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "UNAUTHORIZED|未登录");
}

json::Value airport_node(std::int64_t id, const char* name) {
  return {{"id", id}, {"name", name}, {"region", "jp"}, {"outbound", {{"type", "direct"}}}, {"dns", json::Value::array()}};
}

AirportParams airport_part(std::uint16_t gw_port, std::vector<std::int64_t> ids) {
  AirportParams a;
  a.server = "127.0.0.1";
  a.port = gw_port;
  for (auto id : ids) a.nodes.push_back({fmt::format("n{}", id), id, Json{{"type", "direct"}}});
  return a;
}

TEST_F(Routes, AirportSwitchTakesTheServicesListAndKeepsThePin) {
  Recorder gw;
  auto& sim = sign_in_with_airport("net-routes", {"dev-1", "dev-2"},
                                   json::Value::array({airport_node(7, "东京"), airport_node(8, "大阪")}));

  auto p = base_params(gw.port());
  p.airport = airport_part(gw.port(), {7});
  auto port = rt::block_on(cores().start("p1", test::sim_bin() / "pexil-core", p));
  ASSERT_TRUE(port) << port.error().chain();
  ASSERT_TRUE(rt::block_on(cores().has_route("p1", std::string("airport"))));
  app::State s;
  s.email = kEmail;
  auto v = entry("p1", "戊", "PEXIL-p1");
  v.device_id = "dev-1";
  v.core_port = *port;
  auto w = entry("p2", "己", "PEXIL-p2");  // end to end: no core
  w.device_id = "dev-2";
  s.vms = {v, w};
  save(s);

  auto r = rt::block_on(net().airport_switch("p1"));
  ASSERT_TRUE(r) << r.error().chain();
  const auto params = params_of(cores(), "p1");
  ASSERT_TRUE(params.airport);
  ASSERT_EQ(params.airport->nodes.size(), 2u);
  EXPECT_EQ(params.airport->nodes[1].id, 8);
  EXPECT_EQ(params.airport->nodes[1].name, "大阪");
  auto st = rt::block_on(cores().info("p1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pin, std::optional<std::string>("airport"));
  EXPECT_EQ(st->port, *port);
  EXPECT_EQ(count_logged({.text = "换机场节点后内核端口变成了"}), 0u);
  EXPECT_EQ(count_logged({.text = fmt::format("内核已启动：127.0.0.1:{}", *port)}), 2u);
  EXPECT_TRUE(logged({.level = "INFO", .text = "「戊」已换到新的机场节点列表（2 个）"}));

  // The same list again keeps the running core.
  ASSERT_TRUE(rt::block_on(net().airport_switch("p1")));
  EXPECT_EQ(count_logged({.text = fmt::format("内核已启动：127.0.0.1:{}", *port)}), 2u);

  // A core that moved to another port is recorded there before the line that says so: a
  // record that kept the old port warned again at every later switch, and a reader of the line
  // found the machine's old port.
  ASSERT_TRUE(test::change_state(store(), [&](app::State& st) -> Status {
    app::find_vm(st.vms, "p1")->core_port = *port + 1;
    return {};
  }));
  sim.patch({{"airport", {{"nodes", json::Value::array({airport_node(7, "东京")})}}}});
  {
    test::LogWatch<std::uint16_t> watch([](const log::Entry& e) { return e.level == "WARN"; },
                                        [this] { return stored("p1").core_port; });
    ASSERT_TRUE(rt::block_on(net().airport_switch("p1")));
    EXPECT_EQ(watch.at(fmt::format("换机场节点后内核端口变成了 {}", *port)), std::optional(*port));
  }
  EXPECT_EQ(stored("p1").core_port, *port);
  ASSERT_TRUE(rt::block_on(net().airport_switch("p1")));
  EXPECT_EQ(count_logged({.text = "换机场节点后内核端口变成了"}), 1u);

  auto none = rt::block_on(net().airport_switch("p2"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "CORE_OFF|内核没有在运行");
  sim.patch({{"airport", {{"nodes", json::Value::array()}}}});
  auto empty = rt::block_on(net().airport_switch("p1"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "NO_NODES|后台没有可用的机场节点");
}

// ---- resumption -------------------------------------------------------------------------

TEST_F(Routes, NotLoggedInResumesNothing) {
  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  app::State s;
  auto v = entry("a1", "甲", "PEXIL-a1");
  v.fwd_ready = true;
  v.fwd_port = test::free_port();
  v.fwd_upstreams = {"127.0.0.1:9"};
  s.vms.push_back(v);
  save(s);
  rt::block_on(net().resume_routes());
  EXPECT_TRUE(logged({.level = "INFO", .text = "未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）"}));
  EXPECT_TRUE(rt::block_on(forwarders().keys()).empty());
}

// The resumption at every start ends the cores an earlier run of the client recorded and left
// running (a client killed outright leaves its host proxy's core), logged in or not, and no
// other process of the core's name: not one that this run's boot is starting, not the one of
// another program (another client's).
TEST_F(Routes, ResumptionEndsOnlyTheCoresAnEarlierRunLeftBehind) {
  const auto named = test::root_dir() / "named" / std::string(kCoreExe);
  std::filesystem::create_directories(named.parent_path());
  std::filesystem::create_symlink(*proc::which("sleep"), named);
  auto earlier_run = test::long_child();
  const auto earlier = platform::process_stamp(static_cast<std::uint32_t>(earlier_run.pid()));
  test::end_child(earlier_run);
  auto left = test::long_child(named), starting = test::long_child(named), foreign = test::long_child(named);
  const auto left_stamp = platform::process_stamp(static_cast<std::uint32_t>(left.pid()));
  ASSERT_TRUE(earlier && left_stamp);
  std::ofstream(app::core_ledger_path()) << fmt::format("{} {} {} {}\n", left_stamp->pid, left_stamp->started,
                                                             earlier->pid, earlier->started);
  platform::ProcessLedger ledger(app::core_ledger_path());
  ASSERT_TRUE(ledger.add(static_cast<std::uint32_t>(starting.pid())));
  rt::block_on(net().resume_routes());  // not logged in
  EXPECT_TRUE(test::ends_killed(left));
  EXPECT_TRUE(test::untouched(starting));
  EXPECT_TRUE(test::untouched(foreign));
  for (auto* c : {&starting, &foreign}) test::end_child(*c);
}

// A resumption with a login hands it to the host proxy; one without does not.
TEST_F(Routes, ResumptionWithALoginHandsItToTheHostProxy) {
  rt::block_on(net().resume_routes());
  EXPECT_EQ(handed->host_proxy.resumes.load(), 0);
  log_in();
  rt::block_on(net().resume_routes());
  EXPECT_EQ(handed->host_proxy.resumes.load(), 1);
}

// Two running machines, one in host-core mode and one end to end, and one stopped machine;
// two resumptions at once (start-up and a login) leave one core on the saved ports.
TEST_F(Routes, ResumesRunningMachinesOnTheirPortsOnce) {
  Recorder gw_a, alt_a, gw_b;
  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-b1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-c1"});
  app::State s;
  s.email = kEmail;
  auto a = entry("a1", "甲", "PEXIL-a1");
  a.fwd_ready = true;
  a.fwd_port = test::free_port();
  a.fwd_upstreams = {"bad entry", fmt::format("gw.example:{}@127.0.0.1", gw_a.port())};
  a.core_port = test::free_port();
  a.gw_sni = "gw.example";
  a.gw_flow = "xtls-rprx-vision";
  a.alt_upstreams = {fmt::format("127.0.0.1:{}", alt_a.port())};
  a.alt_key = "altkey";
  a.relay_upstream = "127.0.0.1:1";
  a.relay_user = "u";  // no relay password stored: no relay route
  a.route_pref = "reality-alt";
  auto b = entry("b1", "乙", "PEXIL-b1");
  b.fwd_ready = true;
  b.fwd_port = test::free_port();
  b.fwd_upstreams = {fmt::format("127.0.0.1:{}", gw_b.port())};
  auto c = entry("c1", "丙", "PEXIL-c1");
  c.fwd_ready = true;
  c.fwd_port = test::free_port();
  c.fwd_upstreams = {"127.0.0.1:9"};
  s.vms = {a, b, c};
  save(s);
  ASSERT_TRUE(creds.write("PEXIL", fmt::format("credential:{}:a1", kEmail), kCred));
  log_in();

  auto one = asio::co_spawn(rt::executor(), net().resume_routes(), asio::use_future);
  auto two = asio::co_spawn(rt::executor(), net().resume_routes(), asio::use_future);
  one.get();
  two.get();

  auto fa = rt::block_on(forwarders().info("a1"));
  auto fb = rt::block_on(forwarders().info("b1"));
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->port, a.fwd_port);
  EXPECT_EQ(fb->port, b.fwd_port);
  EXPECT_FALSE(rt::block_on(forwarders().info("c1")));
  EXPECT_TRUE(rt::block_on(forwarders().info("a1#alt")));
  EXPECT_FALSE(rt::block_on(forwarders().info("a1#relay")));
  EXPECT_FALSE(rt::block_on(cores().info("b1")));

  auto st = rt::block_on(cores().info("a1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->port, a.core_port);
  EXPECT_EQ(st->pin, std::optional<std::string>("reality-alt"));
  EXPECT_EQ(st->routes, (std::vector<std::string>{"reality", "reality-alt"}));
  const auto params = params_of(cores(), "a1");
  EXPECT_EQ(params.core_key, core_inbound_key(kCred));
  EXPECT_EQ(params.fwd_port, a.fwd_port);
  EXPECT_EQ(count_logged({.text = fmt::format("内核已启动：127.0.0.1:{}", a.core_port)}), 1u);
  EXPECT_TRUE(logged({.level = "INFO", .text = "已为仍在运行的虚拟机恢复内核"}));

  // The resumed chain carries traffic: the pinned alternative route through "#alt".
  st = wait_status(cores(), "a1", [](const CoreStatus& x) { return x.route == "reality-alt"; });
  ASSERT_TRUE(send_through(a.core_port, "resumed-alt"));
  EXPECT_TRUE(alt_a.saw("resumed-alt"));
  // And the end-to-end machine's forwarder reaches its entry.
  EXPECT_EQ(test::echo_exchange(b.fwd_port, "e2e"), "e2e");
  EXPECT_TRUE(gw_b.saw("e2e"));
}

// A logout while a resumption is starting a machine's core: the logout waits for it, so no
// core is left running without its forwarder; the rest is not resumed.
TEST_F(Routes, LogoutDuringAResumptionLeavesNoCoreBehind) {
  Recorder gw;
  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-b1", "--state", "running"});
  app::State s;
  s.email = kEmail;
  auto a = entry("a1", "甲", "PEXIL-a1");
  a.fwd_ready = true;
  a.fwd_port = test::free_port();
  a.fwd_upstreams = {fmt::format("127.0.0.1:{}", gw.port())};
  a.core_port = test::free_port();
  auto b = a;
  b.id = "b1";
  b.machine = "PEXIL-b1";
  b.fwd_port = test::free_port();
  b.core_port = test::free_port();
  s.vms = {a, b};
  save(s);
  ASSERT_TRUE(creds.write("PEXIL", fmt::format("credential:{}:a1", kEmail), kCred));
  ASSERT_TRUE(creds.write("PEXIL", fmt::format("credential:{}:b1", kEmail), kCred));
  log_in();
  test::set_env("PEXIL_SIM_CORE_START_DELAY_MS", "1000");  // the core's controller answers late
  auto resume = asio::co_spawn(rt::executor(), net().resume_routes(), asio::use_future);
  ASSERT_TRUE(test::wait_port(a.core_port));  // a1's core runs and is not ready yet
  rt::block_on(put_session(api(), nullptr));    // the logout, as the account does it
  rt::block_on(net().stop_routes());
  // The resumption had ended (seeing the session gone before b1) when the stop ran.
  EXPECT_TRUE(logged({.level = "INFO", .text = "未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）"}));
  resume.get();
  test::unset_env("PEXIL_SIM_CORE_START_DELAY_MS");

  EXPECT_TRUE(rt::block_on(cores().records()).empty());
  EXPECT_TRUE(rt::block_on(forwarders().keys()).empty());
  const int still = test::dial(a.core_port);  // a1's core has ended: nothing answers there
  EXPECT_LT(still, 0);
  if (still >= 0) ::close(still);
  EXPECT_EQ(count_logged({.text = "内核已启动"}), 1u);  // b1 was not resumed
  EXPECT_EQ(count_logged({.text = "入口转发器已启动"}), 1u);
}

TEST_F(Routes, TakenPortsAndAMalformedCredential) {
  Recorder gw;
  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-b1", "--state", "running"});
  const int holder = test::loopback_socket(0, true);  // another program on the saved core port
  app::State s;
  s.email = kEmail;
  auto a = entry("a1", "甲", "PEXIL-a1");
  a.fwd_ready = true;
  a.fwd_port = test::free_port();
  a.fwd_upstreams = {fmt::format("127.0.0.1:{}", gw.port())};
  a.core_port = test::port_of(holder);
  auto b = a;
  b.id = "b1";
  b.machine = "PEXIL-b1";
  b.fwd_port = test::free_port();
  s.vms = {a, b};
  save(s);
  ASSERT_TRUE(creds.write("PEXIL", fmt::format("credential:{}:a1", kEmail), kCred));
  ASSERT_TRUE(creds.write("PEXIL", fmt::format("credential:{}:b1", kEmail), "not-a-uuid"));
  log_in();
  rt::block_on(net().resume_routes());

  auto st = rt::block_on(cores().info("a1"));
  ASSERT_TRUE(st);
  EXPECT_NE(st->port, a.core_port);
  EXPECT_EQ(stored("a1").core_port, st->port);
  EXPECT_TRUE(logged({.level = "WARN", .text = fmt::format("内核原来的端口 {} 被占用，换成了 {}：这台虚拟机需要点「重新连接」才能连上",
                                         a.core_port, st->port)}));
  // b1 gets its forwarder but no core.
  EXPECT_TRUE(rt::block_on(forwarders().info("b1")));
  EXPECT_FALSE(rt::block_on(cores().info("b1")));
  EXPECT_TRUE(logged({.level = "ERROR", .text = "恢复内核失败（这台虚拟机需要点「重新连接」）：找不到设备凭证"}));
  ::close(holder);
}

// A machine whose core offered the airport route gets it back, with the service's nodes of
// now, and takes it again when the user chose it; without the nodes it is resumed without
// that route, and the log says why.
TEST_F(Routes, ResumptionBringsBackTheAirportRouteTheUserChose) {
  Recorder gw;
  auto& sim = sign_in_with_airport("net-resume-airport", {"dev-1"}, json::Value::array({airport_node(7, "东京")}));
  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  app::State s;
  s.email = kEmail;
  auto a = entry("a1", "甲", "PEXIL-a1");
  a.device_id = "dev-1";
  a.fwd_ready = true;
  a.fwd_port = test::free_port();
  a.fwd_upstreams = {fmt::format("gw.example:{}@127.0.0.1", gw.port())};
  a.core_port = test::free_port();
  a.core_routes = {"reality", "airport"};
  a.route_pref = "airport";
  s.vms = {a};
  save(s);
  ASSERT_TRUE(creds.write("PEXIL", fmt::format("credential:{}:a1", kEmail), kCred));

  rt::block_on(net().resume_routes());
  auto st = wait_status(cores(), "a1", [](const CoreStatus& x) { return x.route == "airport" && x.ok == true; });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->routes, (std::vector<std::string>{"reality", "airport"}));
  EXPECT_EQ(st->pin, std::optional<std::string>("airport"));
  const auto params = params_of(cores(), "a1");
  ASSERT_TRUE(params.airport);
  EXPECT_EQ(params.airport->server, "gw.example");
  EXPECT_EQ(params.airport->port, gw.port());
  ASSERT_EQ(params.airport->nodes.size(), 1u);
  EXPECT_EQ(params.airport->nodes[0].name, "东京");
  EXPECT_TRUE(logged({.level = "INFO", .text = "的线路手动切到 机场（经订阅节点到网关）"}));

  // The service cannot be asked: the core comes back without the route, and says so.
  rt::block_on(cores().stop_all());
  rt::block_on(forwarders().stop_all());
  sim.script({{"match", {{"method", "GET"}, {"path", "/api/devices/dev-1/airport"}}}, {"reply", {{"status", 500}}}});
  rt::block_on(net().resume_routes());
  st = rt::block_on(cores().info("a1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->routes, (std::vector<std::string>{"reality"}));
  EXPECT_FALSE(st->pin);
  EXPECT_TRUE(logged({.level = "WARN", .text = "「甲」没取到机场节点，这次恢复的内核没有机场线路："}));
  EXPECT_TRUE(logged({.level = "WARN", .text = "「甲」固定的线路（机场（经订阅节点到网关））这次没有提供，先自动选择"}));
}

// ---- route monitor --------------------------------------------------------------------

// Runs one monitor cycle to its end, moving the manual clock while the cycle sleeps (slowly
// enough that a starting core answers within its virtual time limit).
void cycle(ManualClock& mc, Net& net, app::AppHandle* handle = nullptr) {
  auto fut = asio::co_spawn(rt::executor(), net.monitor_cycle(handle), asio::use_future);
  // Virtual time never runs ahead of real time here: a core that really starts (its
  // readiness wait is on this clock) gets at least the time it would have.
  while (fut.wait_for(20ms) != std::future_status::ready)
    if (mc.sleepers() > 0) mc.advance(20ms);
  fut.get();
}

TEST_F(Routes, MonitorBringsBackADeadCoreWithBackOff) {
  Recorder gw;
  app::State s;
  auto v = entry("d1", "丁", "PEXIL-d1");
  v.core_port = 1;  // host-core mode
  s.vms.push_back(v);
  save(s);
  test::start_loopback_forwarder(forwarders(), "d1", {gw.port()});
  auto inbound = rt::block_on(cores().start("d1", test::sim_bin() / "pexil-core", base_params(gw.port())));
  ASSERT_TRUE(inbound);
  ASSERT_TRUE(rt::block_on(cores().has_route("d1", std::string("reality"))));
  // The supervisor gives up (as after too many exits within a minute).
  give_up(cores(), "d1");

  set_clock(&mc);
  test::set_env("PEXIL_SIM_CORE_EXIT", "1");  // the core cannot start for now
  cycle(mc, net());
  EXPECT_EQ(net().revive_state("d1")->attempts, 1u);
  EXPECT_FALSE(rt::block_on(cores().info("d1")));  // the failed start left no entry
  EXPECT_EQ(count_logged({.text = "「丁」的内核停了，重新启动没有成功（15 秒后再试）"}), 1u);

  mc.advance(15s);
  cycle(mc, net());
  EXPECT_EQ(net().revive_state("d1")->attempts, 2u);
  mc.advance(20s);  // the next try is 30 s after the second
  cycle(mc, net());
  cycle(mc, net());
  EXPECT_EQ(net().revive_state("d1")->attempts, 2u);
  EXPECT_EQ(count_logged({.text = "「丁」的内核停了，重新启动没有成功"}), 1u);  // the same failure is not logged again

  test::unset_env("PEXIL_SIM_CORE_EXIT");
  mc.advance(11s);
  cycle(mc, net());
  EXPECT_EQ(net().revive_state("d1")->attempts, 3u);
  auto st = rt::block_on(cores().info("d1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error, std::nullopt);
  EXPECT_EQ(st->port, *inbound);                                // the port the machine uses
  EXPECT_EQ(st->pin, std::optional<std::string>("reality"));  // and its pin
  EXPECT_TRUE(logged({.level = "INFO", .text = "「丁」的内核停了，已重新启动"}));

  // Running again: after a quiet while the streak is forgotten.
  mc.advance(ReviveBackoff::kCap);
  cycle(mc, net());
  EXPECT_EQ(net().revive_state("d1")->attempts, 0u);
  // Without forwarders the monitor forgets everything.
  rt::block_on(forwarders().stop_all());
  cycle(mc, net());
  EXPECT_FALSE(net().revive_state("d1"));
}

// The monitor's revival of a given-up core never replaces a core started since it looked
// (here as an airport switch does, with the service's new node list), nor starts one while a
// long operation runs: both are judged under the machine's gate together with the start.
TEST_F(Routes, RevivalStandsDownWhenTheCoreChangedSinceItLooked) {
  Recorder gw;
  const auto core = test::sim_bin() / "pexil-core";
  auto old_list = base_params(gw.port());
  old_list.airport = airport_part(gw.port(), {7});
  auto new_list = old_list;
  new_list.airport = airport_part(gw.port(), {7, 8});
  ASSERT_TRUE(rt::block_on(cores().start("v1", core, old_list)));
  give_up(cores(), "v1");
  const auto seen = serial_of(cores(), "v1");
  const auto no_operation = [this] { return !app.op_lock.is_locked(); };

  ASSERT_TRUE(rt::block_on(cores().start("v1", core, new_list)));
  auto stale = rt::block_on(cores().revive("v1", core, old_list, std::string("airport"), seen, no_operation));
  ASSERT_TRUE(stale) << stale.error().chain();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(params_of(cores(), "v1").airport->nodes.size(), 2u);
  EXPECT_EQ(rt::block_on(cores().info("v1"))->error, std::nullopt);
  EXPECT_EQ(count_logged({.text = "内核已启动"}), 2u);

  give_up(cores(), "v1");
  const auto dead = serial_of(cores(), "v1");
  {
    auto held = rt::block_on(app.op_lock.lock());  // a machine operation runs
    auto busy = rt::block_on(cores().revive("v1", core, new_list, std::string("airport"), dead, no_operation));
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);
  }
  EXPECT_EQ(count_logged({.text = "内核已启动"}), 2u);

  // Still the entry it saw: started again, with the pin it had.
  auto revived = rt::block_on(cores().revive("v1", core, new_list, std::string("airport"), dead, no_operation));
  ASSERT_TRUE(revived && *revived);
  EXPECT_NE((*revived)->serial, dead);
  auto st = rt::block_on(cores().info("v1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error, std::nullopt);
  EXPECT_EQ(st->pin, std::optional<std::string>("airport"));
}

std::uint64_t outages(Forwarders& forwarders, const std::string& key) {
  auto st = rt::block_on(forwarders.state(key));
  return st ? st->outages.load() : 0;
}

// One connection the forwarder cannot relay anywhere, waited for until the forwarder has
// counted it; it writes an outage only when 30 s have passed since its last one.
void lose_every_entry(Forwarders& forwarders, const std::string& key, std::uint16_t port) {
  auto st = rt::block_on(forwarders.state(key));
  ASSERT_TRUE(st);
  const auto before = st->failed.load();
  (void)test::echo_exchange(port, "x");
  ASSERT_TRUE(test::settle([&] { return st->failed.load() > before; }));
}

TEST_F(Routes, MonitorCountsForwarderOutagesAsDrops) {
  set_clock(&mc);
  const test::RefusingPort refusing;
  const std::vector<Upstream> dead{Upstream{"127.0.0.1", "", refusing.port()}};
  auto direct_only = ForwarderSettings::main();
  direct_only.no_local_proxy = true;  // whatever listens on this computer's proxy ports
  auto main_port = rt::block_on(forwarders().start("o1", dead, direct_only, 0));
  auto relay_port = rt::block_on(forwarders().start("o1#relay", dead, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(main_port && relay_port);
  lose_every_entry(forwarders(), "o1", *main_port);
  ASSERT_EQ(outages(forwarders(), "o1"), 1u);

  cycle(mc, net());  // counts seen for the first time are only stored
  EXPECT_TRUE(sinks().drops().empty());

  lose_every_entry(forwarders(), "o1", *main_port);  // within 30 s: no new outage
  mc.advance(31s);
  lose_every_entry(forwarders(), "o1", *main_port);
  mc.advance(31s);
  lose_every_entry(forwarders(), "o1", *main_port);  // 1 -> 3 between two cycles
  lose_every_entry(forwarders(), "o1#relay", *relay_port);
  ASSERT_EQ(outages(forwarders(), "o1"), 3u);
  cycle(mc, net());
  auto drops = sinks().drops();
  std::sort(drops.begin(), drops.end());  // forwarders come in no particular order
  EXPECT_EQ(drops, (std::vector<std::string>{"o1 gw_refused", "o1 relay"}));
  cycle(mc, net());
  EXPECT_TRUE(sinks().drops().empty());
  // No machine's VPN is up: no connected time.
  EXPECT_TRUE(sinks().daily().empty());
}

TEST_F(Routes, MonitorCountsARouteThatStopsAnswering) {
  auto gw = std::make_unique<Recorder>();
  const auto gw_port = gw->port();
  test::start_loopback_forwarder(forwarders(), "c1", {gw_port});
  ASSERT_TRUE(rt::block_on(cores().start("c1", test::sim_bin() / "pexil-core", base_params(gw_port))));
  ASSERT_TRUE(wait_status(cores(), "c1", [](const CoreStatus& c) { return c.ok == true; }));
  set_clock(&mc);  // once the core is up: its start waits on the clock
  cycle(mc, net());
  EXPECT_TRUE(sinks().drops().empty());

  gw.reset();  // the route's server goes away; the next evaluation finds no route
  ASSERT_TRUE(rt::block_on(cores().has_route("c1", std::string("reality"))));
  ASSERT_TRUE(wait_status(cores(), "c1", [](const CoreStatus& c) { return c.ok == false; }));
  cycle(mc, net());
  cycle(mc, net());
  EXPECT_EQ(sinks().drops(), (std::vector<std::string>{"c1 route_reality"}));
}

TEST_F(Routes, MonitorCountsVpnDropsAndConnectedTime) {
  set_clock(&mc);
  log_in();
  test::ctl({"add-machine", "PEXIL-v1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-v2", "--state", "running"});
  app::State s;
  s.vms = {entry("v1", "庚", "PEXIL-v1"), entry("v2", "辛", "PEXIL-v2")};
  save(s);
  for (const char* id : {"v1", "v2"}) test::start_loopback_forwarder(forwarders(), id, {9});
  auto vpn = [](const char* machine, const char* state, const char* last_error) {
    test::ctl({"set-prop", machine, "/pexil/status/vpn", state});
    test::ctl({"set-prop", machine, "/pexil/status/last_error", last_error});
  };
  vpn("PEXIL-v1", "up", "");
  vpn("PEXIL-v2", "up", "");
  cycle(mc, net());
  EXPECT_EQ(sinks().daily(), (std::vector<DailyCount>{DailyCount::VpnUpCycle}));  // two machines up: one cycle of time
  EXPECT_TRUE(sinks().drops().empty());

  // How the machine's last error becomes the reason of its drop.
  const std::pair<const char*, const char*> cases[] = {
      {"exit_unreachable: dial tcp 1.2.3.4:443", "exit_unreachable"},
      {"EXIT_UNREACHABLE: x", "exit_unreachable"},
      {"-", "vpn_down"},
      {"", "vpn_down"},
      {"code1: x", "vpn_down"},
      {"bad code: x", "vpn_down"},
  };
  for (const auto& [last_error, reason] : cases) {
    vpn("PEXIL-v1", "connecting", last_error);
    cycle(mc, net());
    EXPECT_EQ(sinks().drops(), (std::vector<std::string>{std::string("v1 ") + reason}));
    // v2 is still up: the drop counts, and so does the time.
    EXPECT_EQ(sinks().daily(), (std::vector<DailyCount>{DailyCount::VpnDropped, DailyCount::VpnUpCycle}));
    vpn("PEXIL-v1", "up", "");
    cycle(mc, net());
    EXPECT_TRUE(sinks().drops().empty());
    sinks().daily();
  }

  // While a long operation runs, a state read is forgotten, not counted.
  {
    auto held = app.op_lock.try_lock();
    ASSERT_TRUE(held);
    vpn("PEXIL-v1", "down", "");
    cycle(mc, net());
    EXPECT_TRUE(sinks().drops().empty());
  }
  vpn("PEXIL-v1", "up", "");
  cycle(mc, net());
  EXPECT_TRUE(sinks().drops().empty());

  // A day closed by the time count is uploaded with the session.
  vpn("PEXIL-v2", "down", "");
  sinks().close_day(true);
  sinks().daily();
  cycle(mc, net());
  EXPECT_EQ(sinks().drops(), (std::vector<std::string>{"v2 vpn_down"}));
  EXPECT_EQ(sinks().daily(), (std::vector<DailyCount>{DailyCount::VpnDropped, DailyCount::VpnUpCycle}));
  EXPECT_EQ(sinks().uploads(), 1);
}

TEST_F(Routes, MonitorSeesTheHostNetworkChange) {
  set_clock(&mc);
  std::atomic<std::uint32_t> adapter{3};
  NetOptions options;
  options.adapter = {[&]() -> std::optional<std::uint32_t> { return adapter.load(); },
                     [](std::uint32_t) -> std::optional<std::string> { return "eth0"; }};
  use_net(std::move(options));
  Recorder gw;
  test::start_loopback_forwarder(forwarders(), "n1", {test::free_port(), gw.port()});
  const char* changed = "本机网络变了（物理网卡 Some(3) → Some(7)）：马上重测线路，入口从头试直连";

  cycle(mc, net());  // the first snapshot is the baseline
  adapter = 7;
  rt::block_on(net().adapter().refresh());
  auto st = rt::block_on(forwarders().state("n1"));
  st->current = 1;  // the forwarder had moved on to its second entry
  {
    // Whoever reads the line finds the entry starting again from its first path.
    test::LogWatch<std::uint64_t> watch([](const log::Entry& e) { return e.tag == "net"; },
                                        [&st] { return st->current.load(); });
    cycle(mc, net());
    EXPECT_EQ(watch.at(changed), std::optional<std::uint64_t>(0));
  }
  EXPECT_TRUE(logged({.level = "WARN", .text = changed}));
  EXPECT_EQ(st->current.load(), 0u);  // starts again from the first entry
  cycle(mc, net());
  EXPECT_EQ(count_logged({.text = "本机网络变了"}), 1u);

  // After a period without forwarders the next snapshot is a new baseline again.
  rt::block_on(forwarders().stop_all());
  cycle(mc, net());
  adapter = 3;
  rt::block_on(net().adapter().refresh());
  test::start_loopback_forwarder(forwarders(), "n1", {gw.port()});
  cycle(mc, net());
  EXPECT_EQ(count_logged({.text = "本机网络变了"}), 1u);
}

TEST_F(Routes, MonitorMarksAMachineWhoseAirportNodeIsGone) {
  Recorder gw;
  auto& sim = sign_in_with_airport("net-monitor-airport", {"dev-1"}, json::Value::array({airport_node(7, "东京")}));

  auto p = base_params(gw.port());
  p.airport = airport_part(gw.port(), {7});
  auto port = rt::block_on(cores().start("p1", test::sim_bin() / "pexil-core", p));
  ASSERT_TRUE(port) << port.error().chain();
  ASSERT_TRUE(rt::block_on(cores().has_route("p1", std::string("airport"))));
  ASSERT_TRUE(wait_status(cores(), "p1", [](const CoreStatus& c) { return c.air_index == 7; }));
  test::start_loopback_forwarder(forwarders(), "p1", {gw.port()});
  app::State s;
  auto v = entry("p1", "戊", "PEXIL-p1");
  v.device_id = "dev-1";
  v.core_port = *port;
  s.vms = {v};
  save(s);
  set_clock(&mc);
  test::FakeHandle handle;
  const char* warning = "「戊」正在用的机场节点已经不在订阅里了（后台现在有 1 个节点）：已提示用户换到新节点";
  auto twenty = [&] {
    for (int i = 0; i < 20; ++i) cycle(mc, net(), &handle);
  };

  twenty();  // the node is still offered
  EXPECT_FALSE(net().airport_gone("p1"));
  sim.patch({{"airport", {{"nodes", json::Value::array({airport_node(8, "大阪")})}}}});
  twenty();
  EXPECT_TRUE(net().airport_gone("p1"));
  EXPECT_TRUE(logged({.level = "WARN", .text = warning}));
  const auto events = handle.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "net-unstable");
  EXPECT_EQ(json::dump(events[0].payload), "\"p1\"");
  twenty();  // still gone: no second warning
  EXPECT_EQ(count_logged({.text = warning}), 1u);
  EXPECT_TRUE(handle.take().empty());
  sim.patch({{"airport", {{"nodes", json::Value::array()}}}});  // an empty list says nothing is gone
  twenty();
  EXPECT_FALSE(net().airport_gone("p1"));
}

TEST(RouteMonitor, BackOffDoublesUpToItsCapAndLogsChangesOnly) {
  ReviveBackoff b;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(b.due(t0));
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    b.attempted(t0);
    waits.push_back(static_cast<long>(b.wait().count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{15, 30, 60, 120, 240, 480, 900, 900, 900}));
  EXPECT_FALSE(b.due(t0 + 899s));
  EXPECT_TRUE(b.due(t0 + 900s));
  EXPECT_TRUE(b.log_once("a"));
  EXPECT_FALSE(b.log_once("a"));
  EXPECT_TRUE(b.log_once("b"));
  EXPECT_TRUE(b.log_once("a"));
}

TEST(RouteMonitor, MaskedLocalAddress) {
  EXPECT_EQ(mask_local_address(""), "无");
  EXPECT_EQ(mask_local_address("192.168.1.20"), "192.168.x.x");
  EXPECT_EQ(mask_local_address("fe80::1"), "IPv6");
  EXPECT_EQ(mask_local_address("1.2.3"), "IPv6");
}

TEST(CoreKey, IsFixedAndIgnoresCaseAndSpaceOfTheCredential) {
  const auto k = core_inbound_key(kCred);
  EXPECT_EQ(k.size(), 24u);
  EXPECT_EQ(k.substr(22), "==");
  EXPECT_EQ(core_inbound_key(" 3F2504E0-4F89-41D3-9A0C-0305E82C3301\n"), k);
  EXPECT_NE(core_inbound_key("3f2504e0-4f89-41d3-9a0c-0305e82c3302"), k);
}

}  // namespace
}  // namespace pexil::net
