// Route cores: the process, its readiness and failures, the configuration document, and
// route choice in the table's supervisor, against the stand-in core in sim/bin.
#include <gtest/gtest.h>
#include <signal.h>
#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include "../support/log_match.hpp"
#include "../support/log_watch.hpp"
#include "../support/waits.hpp"
#include "net_fixtures.hpp"

#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::net {
namespace {

using namespace std::chrono_literals;
using test::EchoServer;
using test::logged;

const std::filesystem::path kCore = std::filesystem::path(PEXIL_SOURCE_DIR) / "sim/bin/pexil-core";

// Environment knobs of the stand-in core, removed again at the end of the test.
class Knobs {
 public:
  Knobs& set(const char* k, const std::string& v) {
    ::setenv(k, v.c_str(), 1);
    keys_.push_back(k);
    return *this;
  }
  ~Knobs() {
    for (auto* k : keys_) ::unsetenv(k);
  }

 private:
  std::vector<const char*> keys_;
};

VmCoreParams base_params(std::uint16_t fwd_port) {
  VmCoreParams p;
  p.core_key = "AAAAAAAAAAAAAAAAAAAAAA==";
  p.uuid = "11111111-2222-4333-8444-555555555555";
  p.flow = "xtls-rprx-vision";
  p.server_name = "gw.example";
  p.public_key = "pbk";
  p.short_id = "0a1b";
  p.fingerprint = "chrome";
  p.fwd_port = fwd_port;
  return p;
}

Json minimal_config(std::uint16_t ctl_port, const std::string& secret) {
  auto p = base_params(1);
  p.port = test::free_port();
  return build_vm_core_config(p, CoreController{ctl_port, secret});
}

// Runs a start to its end while moving the manual clock whenever the start sleeps.
template <class T>
T run_in_virtual_time(ManualClock& mc, rt::Task<T> task) {
  auto fut = asio::co_spawn(rt::executor(), std::move(task), asio::use_future);
  while (fut.wait_for(1ms) != std::future_status::ready)
    if (mc.sleepers() > 0) mc.advance(150ms);
  return fut.get();
}

TEST(CoreLines, CleaningAndClockReports) {
  std::string uuid = "0123abcd-4567-89ab-cdef-0123456789AB";
  EXPECT_EQ(clean_core_line("conn " + uuid + " closed"), "conn [uuid] closed");
  EXPECT_EQ(clean_core_line(std::string(500, 'x')).size(), 300u);
  struct Case {
    std::string line;
    std::optional<std::int64_t> skew;
  } cases[] = {
      {"ERROR inbound: bad timestamp: diff -3600s", -3600},
      {"bad timestamp, diff 12.5", 12},
      {"bad timestamp diff -", std::nullopt},
      {"diff 5 but bad timestamp later", std::nullopt},
      {"bad timestamp diff 99999999999999999999", std::nullopt},
      {"bad timestamp diff 3-4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clock_skew(c.line), c.skew) << c.line;
  CoreOutputTail tail;
  for (int i = 1; i <= 6; ++i) take_core_line(tail, "line " + std::to_string(i));
  EXPECT_EQ(tail.joined(), "line 2 | line 3 | line 4 | line 5 | line 6");
  // A report reaches the record it is handed, and only that one.
  ClockSkewRecord skew;
  take_core_line(tail, "ERROR inbound: bad timestamp: diff 42s");
  EXPECT_FALSE(skew.last());
  take_core_line(tail, "ERROR inbound: bad timestamp: diff 42s", &skew);
  ASSERT_TRUE(skew.last());
  EXPECT_EQ(skew.last()->diff_seconds, 42);
}

TEST(CoreProcessTest, StartsAnswersAndEndsWithItsHandle) {
  const OwnCores own;
  CoreController ctl{test::free_port(), random_secret()};
  ASSERT_EQ(ctl.secret.size(), 32u);
  auto proc = rt::block_on(spawn_core(own, kCore, ctl, minimal_config(ctl.port, ctl.secret)));
  ASSERT_TRUE(proc) << proc.error().chain();
  auto body = rt::block_on(controller_get(ctl, "/proxies/pick"));
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_NE(body->find("\"now\": \"reality\""), std::string::npos) << *body;
  // Another secret is refused with the status line.
  auto wrong = rt::block_on(controller_get(CoreController{ctl.port, "0000"}, "/version"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "401 Unauthorized");
  auto missing = rt::block_on(select_route("nope", ctl.port, ctl.secret));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "400 Bad Request");
  int pid = (*proc)->pid();
  proc->reset();
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
}

// A reply's chunked body as it arrives: whole, still coming, or malformed.
TEST(ControllerClient, ChunkedBodies) {
  struct Case {
    const char* in;
    std::optional<std::string> body;  // none: more is needed
    bool bad;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", false},
      {"1;part=0\r\n{\r\nb\r\n\"delay\":12}\r\n0\r\nX-Trailer: 1\r\n\r\n", "{\"delay\":12}", false},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", false},
      {"0\r\n\r\n", "", false},
      {"5\r\nhel", std::nullopt, false},
      {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n", std::nullopt, false},
      {"5\r\nhello\r\n", std::nullopt, false},
      {"zz\r\nhello\r\n0\r\n\r\n", std::nullopt, true},
      {"5\r\nhelloXX0\r\n\r\n", std::nullopt, true},
      {"\r\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = decode_chunked(c.in);
    ASSERT_EQ(!r, c.bad) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.body) << c.in;
    }
  }
}

TEST(CoreProcessTest, CrashReportsStatusAndLastLines) {
  const OwnCores own;
  Knobs k;
  k.set("PEXIL_SIM_CORE_EXIT", "2")
      .set("PEXIL_SIM_CORE_STDERR", "one\\ntwo\\nthree\\nfour\\nERROR bad timestamp diff -3600\\nsix");
  CoreController ctl{test::free_port(), random_secret()};
  auto record = std::make_shared<ClockSkewRecord>();
  auto r = rt::block_on(spawn_core(own, kCore, ctl, minimal_config(ctl.port, ctl.secret), record));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "内核退出了（exit code: 2）：two | three | four | ERROR bad timestamp diff -3600 | six");
  auto skew = record->last();
  ASSERT_TRUE(skew);
  EXPECT_EQ(skew->diff_seconds, -3600);
}

TEST(CoreProcessTest, RefusedConfigurationIsReportedWithTheCoresWords) {
  const OwnCores own;
  CoreController ctl{test::free_port(), random_secret()};
  auto cfg = minimal_config(ctl.port, ctl.secret);
  cfg["outbounds"].push_back(Json{{"type", "wireguard-ng"}, {"tag", "x"}});
  auto r = rt::block_on(spawn_core(own, kCore, ctl, cfg));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("内核退出了（exit code: 1）：FATAL[0000] initialize outbound[2]: unknown outbound type: wireguard-ng"),
            std::string::npos)
      << r.error().text();
  auto no_secret = minimal_config(ctl.port, "");
  auto r2 = rt::block_on(spawn_core(own, kCore, ctl, no_secret));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().text().find("a secret is required"), std::string::npos) << r2.error().text();
}

TEST(CoreProcessTest, MissingProgramFailsWithItsPath) {
  const OwnCores own;
  auto r = rt::block_on(spawn_core(own, "/nonexistent/pexil-core", CoreController{1, "s"}, Json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "启动内核失败（/nonexistent/pexil-core）: No such file or directory (os error 2)");
}

// Never ready within 8 s (virtual): a core that is slow to open its controller, and one
// whose controller refuses our secret; both are ended.
TEST(CoreProcessTest, EightSecondLimitWithSlowOrRefusingController) {
  const OwnCores own;
  for (const char* knob : {"PEXIL_SIM_CORE_START_DELAY_MS", "PEXIL_SIM_CORE_WRONG_SECRET"}) {
    Knobs k;
    k.set(knob, knob == std::string("PEXIL_SIM_CORE_WRONG_SECRET") ? "1" : "600000");
    ManualClock mc;
    set_clock(&mc);
    CoreController ctl{test::free_port(), random_secret()};
    auto start = mc.now();
    auto r = run_in_virtual_time(mc, spawn_core(own, kCore, ctl, minimal_config(ctl.port, ctl.secret)));
    set_clock(nullptr);
    ASSERT_FALSE(r) << knob;
    EXPECT_TRUE(r.error().text().starts_with("内核 8 秒内没有就绪：")) << r.error().text();
    EXPECT_GE(mc.now() - start, 8s);
    EXPECT_LT(mc.now() - start, 9s);
    // Nothing answers on the controller port any more: the core was ended. (Binding the port
    // again would also fail on a connection of the core's still closing, so it proves less.)
    const int fd = test::dial(ctl.port);
    EXPECT_LT(fd, 0) << knob;
    if (fd >= 0) ::close(fd);
  }
}

// A core that came up while the start was held up past the 8 s (virtual here, as a slow
// computer's stall): it answers, so it is ready; the machine keeps its route core.
TEST(CoreProcessTest, ACoreThatAnswersAfterTheStartWasHeldUpIsReady) {
  const OwnCores own;
  Knobs k;
  k.set("PEXIL_SIM_CORE_START_DELAY_MS", "300");  // the first looks find no controller yet
  const test::LogLine up{.text = "INFO[0000] core started (sim)"};
  const auto before = test::count_logged(up);
  ManualClock mc;
  set_clock(&mc);
  struct Reset {
    ~Reset() { set_clock(nullptr); }
  } reset;
  CoreController ctl{test::free_port(), random_secret()};
  auto started = asio::co_spawn(rt::executor(), spawn_core(own, kCore, ctl, minimal_config(ctl.port, ctl.secret)),
                                asio::use_future);
  // The core says it is up while the start sleeps between two looks; the next look comes 8 s on.
  ASSERT_TRUE(test::settle([&] { return test::count_logged(up) > before && mc.sleepers() == 1; }));
  mc.advance(8s);
  auto r = started.get();
  ASSERT_TRUE(r) << r.error().chain();
}

TEST(CoreFinder, AcceptsOnlyTheBuiltDigest) {
  auto dir = std::filesystem::temp_directory_path() / ("pexil-core-find-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "core");
  std::filesystem::copy_file(kCore, dir / "core" / "pexil-core", std::filesystem::copy_options::overwrite_existing);
  CoreProgram other(std::string(64, '0'));
  EXPECT_FALSE(rt::block_on(other.find(dir)));
  EXPECT_TRUE(logged({.level = "WARN", .text = "内置内核的校验值不对，不使用"}));
  CoreProgram accepted(PEXIL_TEST_CORE_DIGEST_UPPER);  // compared regardless of case
  auto found = rt::block_on(accepted.find(dir));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "core" / "pexil-core");
  // Kept: a later call answers the same without looking again.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rt::block_on(accepted.find(dir)), found);
  EXPECT_FALSE(rt::block_on(other.find(dir)));
}

// ---- configuration documents --------------------------------------------------------
Json node(std::string tag, Json dns) {
  Json o{{"type", "trojan"}, {"tag", std::move(tag)}, {"detour", "x"}, {"server", "198.51.100.7"}, {"server_port", 443}};
  if (!dns.is_null()) o["_pexil_dns"] = std::move(dns);
  return o;
}

std::vector<std::pair<std::string, VmCoreParams>> golden_cases() {
  std::vector<std::pair<std::string, VmCoreParams>> out;
  auto p = base_params(41001);
  p.port = 41000;
  out.emplace_back("reality_only", p);
  auto q = p;
  q.core_aead = true;
  q.alt = AltParams{41002, "altkey=="};
  q.relay = RelayParams{"relayuser", 41003, "relaypw"};
  out.emplace_back("alt_and_relay", q);
  auto a = p;
  AirportParams ap;
  ap.server = "203.0.113.10";
  ap.port = 8443;
  ap.nodes = {{"东京", 7, node("mine", Json::array({"udp://192.0.2.53:53"}))},
              {"大阪", 8, node("", Json::array({"udp://192.0.2.53:53", "tcp://192.0.2.54:53"}))},
              {"香港", 9, node("h", Json::array({"https://1.1.1.1/dns-query", "tls://[2001:db8::1]:853"}))},
              {"新加坡", 10, node("s", Json("not a list"))},
              {"坏的", 11, Json("not an object")}};
  a.airport = ap;
  out.emplace_back("airport_direct", a);
  auto s = a;
  s.airport->air_ss = AirSsParams{"198.51.100.20", 8388, "airsspw"};
  s.airport->bind_interface = "eth0";
  s.relay = RelayParams{"u", 41004, "p"};
  out.emplace_back("airport_via_ss_bound", s);
  return out;
}

TEST(CoreConfig, GoldenDocumentsPerRouteKind) {
  const auto dir = std::filesystem::path(PEXIL_SOURCE_DIR) / "tests/net/golden";
  CoreController ctl{41999, "0123456789abcdef0123456789abcdef"};
  for (const auto& [name, params] : golden_cases()) {
    std::string text = dump_sorted(build_vm_core_config(params, ctl)) + "\n";
    auto file = dir / ("core_" + name + ".json");
    if (std::getenv("PEXIL_UPDATE_GOLDEN")) std::ofstream(file, std::ios::binary) << text;
    std::ifstream in(file, std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << name;
  }
}

TEST(CoreConfig, RoutesAndLabels) {
  auto p = base_params(1);
  EXPECT_EQ(available_routes(p), std::vector<RouteKind>{kReality});
  p.airport = AirportParams{};
  EXPECT_EQ(available_routes(p), std::vector<RouteKind>{kReality});  // no nodes, no airport
  auto doc = build_vm_core_config(p, CoreController{1, "s"});
  EXPECT_FALSE(doc.contains("dns"));
  EXPECT_EQ(parse_route_kind("Reality"), std::nullopt);
  EXPECT_EQ(parse_route_kind("auto"), std::nullopt);
  EXPECT_EQ(parse_route_kind("exit-relay"), std::optional<RouteKind>(kExitRelay));
  EXPECT_EQ(route_label(""), "直接 Reality");
  EXPECT_EQ(encode_test_url("https://a.b/c?d=e"), "https%3A%2F%2Fa.b%2Fc?d=e");
}

// ---- table and supervisor ---------------------------------------------------------------
// The core table built alone, with a forwarder table of its own for its "#alt" and
// "#relay" entries.
struct CoreTable {
  OwnCores own;
  Forwarders forwarders{Adapter(), LocalProxy()};
  Cores cores{forwarders, own};
  ~CoreTable() {
    rt::block_on(cores.stop_all());
    rt::block_on(forwarders.stop_all());
  }
};

rt::Task<std::optional<CoreStatus>> wait_status(Cores& cores, std::string id,
                                                std::function<bool(const CoreStatus&)> done) {
  // Returns as soon as the status is there; the limit only ends a test that went wrong.
  for (int i = 0; i < 1800; ++i) {
    auto st = co_await cores.info(id);
    if (st && done(*st)) co_return st;
    co_await asio::steady_timer(rt::executor(), 50ms).async_wait(asio::use_awaitable);
  }
  co_return co_await cores.info(id);
}

TEST(CoreTable, ChoosesTheFirstAnsweringRouteAndKeepsAPin) {
  EchoServer fwd, alt, relay;  // the first hops each route dials
  Knobs k;
  k.set("PEXIL_SIM_CORE_FAIL", "reality").set("PEXIL_SIM_CORE_DELAYS", "reality-alt=120,exit-relay=5");
  CoreTable t;
  Cores& cores = t.cores;
  auto p = base_params(fwd.port());
  p.alt = AltParams{alt.port(), "k"};
  p.relay = RelayParams{"u", relay.port(), "pw"};
  auto port = rt::block_on(cores.start("vm1", kCore, p));
  ASSERT_TRUE(port) << port.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .text = fmt::format("内核已启动：127.0.0.1:{}（直接 Reality / 备用协议（Shadowsocks 2022） / 出口直连中转（不经过网关））", *port)}));
  // Same parameters again: the running core is kept.
  auto again = rt::block_on(cores.start("vm1", kCore, p));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port);

  ASSERT_TRUE(rt::block_on(cores.has_route("vm1", std::nullopt)));  // wake: evaluate now
  // The evaluation's end is counted after all it tells.
  auto st = rt::block_on(wait_status(cores, "vm1", [](const CoreStatus& s) { return s.evaluations > 0; }));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->route, "reality-alt");  // "reality" fails; the next route in order answers
  EXPECT_EQ(st->ok, true);
  ASSERT_TRUE(st->delay_ms);
  EXPECT_GE(*st->delay_ms, 120u);
  EXPECT_EQ(st->switches, 1u);
  EXPECT_TRUE(logged({.level = "INFO", .text = "虚拟机「vm1」的外层连接换成 备用协议（Shadowsocks 2022）"}));

  // Whoever reads the pinned switch's line finds the traffic on that route.
  const auto rec = rt::block_on(cores.record("vm1"));
  ASSERT_TRUE(rec);
  test::LogWatch<std::string> watch([](const log::Entry& e) { return e.msg.find("线路手动切到") != std::string::npos; },
                                    [&rec] { return rec->status->copy().route; });
  ASSERT_TRUE(rt::block_on(cores.has_route("vm1", std::string("exit-relay"))));
  st = rt::block_on(wait_status(cores, "vm1", [](const CoreStatus& s) { return s.route == "exit-relay" && s.ok; }));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pin, std::optional<std::string>("exit-relay"));
  EXPECT_EQ(st->switches, 2u);
  EXPECT_TRUE(logged({.level = "INFO", .text = "虚拟机「vm1」的线路手动切到 出口直连中转（不经过网关）"}));
  EXPECT_EQ(watch.at("虚拟机「vm1」的线路手动切到 出口直连中转"), std::optional<std::string>("exit-relay"));

  // A route the core does not offer unpins.
  ASSERT_TRUE(rt::block_on(cores.has_route("vm1", std::string("airport"))));
  auto now = rt::block_on(cores.info("vm1"));
  EXPECT_EQ(now->pin, std::nullopt);

  rt::block_on(cores.stop("vm1"));
  EXPECT_FALSE(rt::block_on(cores.info("vm1")));
  EXPECT_FALSE(rt::block_on(cores.has_route("vm1", std::nullopt)));
}

// A core that chunks its replies: delays, the airport group's member and the selector
// switch are all read (they were lost, the chunk framing taken as the body).
TEST(CoreTable, ReadsAChunkingCoresDelaysAndAirportNode) {
  EchoServer fwd, air;
  Knobs k;
  k.set("PEXIL_SIM_CORE_CHUNKED", "1");
  CoreTable t;
  Cores& cores = t.cores;
  auto p = base_params(fwd.port());
  AirportParams a;
  a.server = "127.0.0.1";
  a.port = air.port();
  a.nodes.push_back({"东京-7", 7, Json{{"type", "direct"}}});
  p.airport = a;
  auto port = rt::block_on(cores.start("vm6", kCore, p));
  ASSERT_TRUE(port) << port.error().chain();
  ASSERT_TRUE(rt::block_on(cores.has_route("vm6", std::string("airport"))));
  // An evaluation has its result before it asks which airport node is in use: until both.
  auto st = rt::block_on(
      wait_status(cores, "vm6", [](const CoreStatus& s) { return s.ok.has_value() && s.air_node.has_value(); }));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->route, "airport");
  EXPECT_EQ(st->ok, true);
  EXPECT_TRUE(st->delay_ms);
  EXPECT_EQ(st->air_node, std::optional<std::string>("东京-7"));
  EXPECT_EQ(st->air_index, std::optional<std::int64_t>(7));
  rt::block_on(cores.stop("vm6"));
}

TEST(CoreTable, ConcurrentStartsForOneMachineSpawnOnce) {
  EchoServer fwd;
  CoreTable t;
  Cores& cores = t.cores;
  auto p = base_params(fwd.port());
  auto a = asio::co_spawn(rt::executor(), cores.start("vm2", kCore, p), asio::use_future);
  auto b = asio::co_spawn(rt::executor(), cores.start("vm2", kCore, p), asio::use_future);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
  int started = 0;
  for (const auto& e : log::recent(500))
    if (e.msg == fmt::format("内核已启动：127.0.0.1:{}（直接 Reality）", *ra)) ++started;
  EXPECT_EQ(started, 1);
  rt::block_on(cores.stop_all());
  EXPECT_FALSE(rt::block_on(cores.info("vm2")));
}

// A core that keeps exiting: five restarts within the minute, then the supervisor gives up
// and leaves "restart_loop"; the next start replaces the entry.
TEST(CoreTable, RestartsThenGivesUpOnALoop) {
  EchoServer fwd;
  CoreTable t;
  Cores& cores = t.cores;
  auto p = base_params(fwd.port());
  const std::string gave_up = "内核意外退出（exit code: 3），一分钟内重启太多次，停止（虚拟机「vm4」下次连接时退回端到端模式）";
  {
    Knobs k;
    k.set("PEXIL_SIM_CORE_EXIT_AFTER_MS", "200");
    auto port = rt::block_on(cores.start("vm4", kCore, p));
    ASSERT_TRUE(port) << port.error().chain();
    // Whoever reads the line that the supervisor gave up finds it given up.
    const auto rec = rt::block_on(cores.record("vm4"));
    ASSERT_TRUE(rec);
    test::LogWatch<CoreStatus> watch([](const log::Entry& e) { return e.level == "ERROR"; },
                                     [&rec] { return rec->status->copy(); });
    ASSERT_TRUE(test::eventually([&] { return watch.at(gave_up).has_value(); })) << logged({.text = gave_up}).message();
    const auto at_line = *watch.at(gave_up);
    EXPECT_EQ(at_line.error, std::optional<std::string>("restart_loop"));
    EXPECT_FALSE(rec->alive());
    auto st = rt::block_on(cores.info("vm4"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->error, std::optional<std::string>("restart_loop"));
    EXPECT_EQ(st->restarts, 5u);
    EXPECT_EQ(st->port, *port);
  }
  EXPECT_TRUE(logged({.level = "WARN", .text = "内核意外退出（exit code: 3），重启"}));
  EXPECT_TRUE(logged({.level = "ERROR", .text = gave_up}));
  auto again = rt::block_on(cores.start("vm4", kCore, p));
  ASSERT_TRUE(again);
  auto st = rt::block_on(cores.info("vm4"));
  EXPECT_EQ(st->error, std::nullopt);
  EXPECT_EQ(st->restarts, 0u);
  rt::block_on(cores.stop("vm4"));
}

// The wake-up signal holds one pending wake-up: several gives before a wait merge into one.
rt::Task<bool> woken_within_a_second(CoreWake& w) {
  using namespace asio::experimental::awaitable_operators;
  auto wake = w.wait();
  auto timer = clock().sleep(1s);
  auto race = std::move(wake) || std::move(timer);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

TEST(CoreWakeTest, PendingWakeUpsMergeIntoOne) {
  ManualClock mc;
  set_clock(&mc);
  CoreWake w;
  struct Step {
    int gives;
    bool woken;
  } steps[] = {{0, false}, {3, true}, {0, false}, {1, true}, {2, true}, {0, false}};
  for (const auto& s : steps) {
    for (int i = 0; i < s.gives; ++i) w.give();
    EXPECT_EQ(run_in_virtual_time(mc, woken_within_a_second(w)), s.woken) << s.gives;
  }
  set_clock(nullptr);
}

// Automatic choice away from "reality" keeps the chosen route while it answers, but 600
// seconds after the switch the next evaluation tries the list from "reality" again.
TEST(CoreTable, AutomaticChoiceReturnsToRealityAfter600Seconds) {
  auto record = std::filesystem::temp_directory_path() / ("pexil-core-record-" + std::to_string(::getpid()));
  std::filesystem::remove(record);
  Knobs k;
  k.set("PEXIL_SIM_CORE_RECORD", record.string());
  EchoServer alt;
  const auto reality_hop = test::free_port();  // nothing listens: "reality" does not answer yet
  CoreTable t;
  Cores& cores = t.cores;
  auto p = base_params(reality_hop);
  p.alt = AltParams{alt.port(), "k"};
  auto port = rt::block_on(cores.start("vm5", kCore, p));
  ASSERT_TRUE(port) << port.error().chain();
  // Whoever reads a switch's line finds the traffic on the route it names.
  const auto rec = rt::block_on(cores.record("vm5"));
  ASSERT_TRUE(rec);
  test::LogWatch<std::pair<std::string, std::uint32_t>> watch(
      [](const log::Entry& e) { return e.msg.find("外层连接换成") != std::string::npos; },
      [&rec] {
        const auto st = rec->status->copy();
        return std::pair{st.route, st.switches};
      });
  const auto switch_line = [&watch](std::string_view label) {
    return watch.at(fmt::format("虚拟机「vm5」的外层连接换成 {}", label));
  };
  // Virtual time from here on: the supervisor's first evaluation is woken below.
  ManualClock mc;
  set_clock(&mc);
  const auto alt_probes = [&] { return test::lines_with(record, "GET /proxies/reality-alt/delay"); };
  const auto reality_probes = [&] { return test::lines_with(record, "GET /proxies/reality/delay"); };
  // The n-th evaluation has ended and the supervisor sleeps again (each probes "reality-alt"
  // once; a probe's own time limit sleeps on the clock too, so the count is what tells).
  const auto evaluations = [&] { return rt::block_on(cores.info("vm5"))->evaluations; };
  const auto evaluated = [&](std::size_t n) {
    return test::settle([&] { return evaluations() >= n && mc.sleepers() == 1; }) && evaluations() == n &&
           alt_probes() == n;
  };

  ASSERT_TRUE(rt::block_on(cores.has_route("vm5", std::nullopt)));
  auto st = rt::block_on(wait_status(cores, "vm5", [](const CoreStatus& s) { return s.route == "reality-alt"; }));
  ASSERT_TRUE(st && st->ok == true);
  ASSERT_TRUE(evaluated(1));
  EXPECT_EQ(switch_line("备用协议（Shadowsocks 2022）"), std::optional(std::pair<std::string, std::uint32_t>{"reality-alt", 1}));
  EXPECT_EQ(reality_probes(), 2u);  // the current route, then the list from its top
  const auto t0 = mc.now();
  int hop = test::loopback_socket(reality_hop, true);  // "reality" answers from now on
  ASSERT_GE(hop, 0);

  // Every 120 s an evaluation keeps "reality-alt" while it answers.
  for (std::size_t i = 1; i <= 4; ++i) {
    mc.advance(120s);
    ASSERT_TRUE(evaluated(1 + i)) << i;
  }
  // At 599 s (woken early) still kept; at 600 s the list is tried from "reality" again.
  mc.advance(t0 + 599s - mc.now());
  ASSERT_TRUE(rt::block_on(cores.has_route("vm5", std::nullopt)));
  ASSERT_TRUE(evaluated(6));
  EXPECT_EQ(reality_probes(), 2u);
  EXPECT_EQ(rt::block_on(cores.info("vm5"))->route, "reality-alt");
  mc.advance(1s);
  ASSERT_TRUE(rt::block_on(cores.has_route("vm5", std::nullopt)));
  // The evaluation's end is counted after all it tells (this one probes "reality" only).
  ASSERT_TRUE(test::settle([&] { return evaluations() >= 7 && mc.sleepers() == 1; }));
  st = rt::block_on(cores.info("vm5"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->route, "reality");
  EXPECT_EQ(st->switches, 2u);
  EXPECT_EQ(st->ok, true);
  EXPECT_EQ(reality_probes(), 3u);
  EXPECT_TRUE(logged({.level = "INFO", .text = "虚拟机「vm5」的外层连接换成 直接 Reality"}));
  EXPECT_EQ(switch_line("直接 Reality"), std::optional(std::pair<std::string, std::uint32_t>{"reality", 2}));
  rt::block_on(cores.stop("vm5"));
  set_clock(nullptr);
  ::close(hop);
  std::filesystem::remove(record);
}

// On a slow computer a switch can run past its time limit (the core may still make it later):
// the traffic stays on the route it was on. That evaluation counts as a failed one, so the
// next follows 20 seconds later and switches, pinned or by automatic choice; two minutes of
// the old route would follow a start whose pinned route's first switch ran out.
TEST(CoreTable, ASwitchPastItsLimitIsMadeByTheNextEvaluationTwentySecondsLater) {
  struct Case {
    const char* what;
    std::optional<std::string> pin;
    const char* failing;  // routes whose probe fails
    std::string to;
    std::string line;
  } cases[] = {
      {"pinned", "airport", "", "airport", "虚拟机「vm7」的线路手动切到 机场（经订阅节点到网关）"},
      {"automatic", std::nullopt, "reality", "reality-alt", "虚拟机「vm7」的外层连接换成 备用协议（Shadowsocks 2022）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = std::filesystem::temp_directory_path() /
                        fmt::format("pexil-core-record-{}-{}", ::getpid(), c.what);
    std::filesystem::remove(record);
    Knobs k;
    // Only the first switch to the route is left unanswered.
    k.set("PEXIL_SIM_CORE_RECORD", record.string()).set("PEXIL_SIM_CORE_HANG_PICK", c.to + ":1");
    if (*c.failing) k.set("PEXIL_SIM_CORE_FAIL", c.failing);
    EchoServer fwd, alt;
    CoreTable t;
    auto p = base_params(fwd.port());
    p.alt = AltParams{alt.port(), "k"};
    AirportParams a;
    a.server = "127.0.0.1";
    a.port = fwd.port();
    a.nodes.push_back({"东京-7", 7, Json{{"type", "direct"}}});
    p.airport = a;
    auto port = rt::block_on(t.cores.start("vm7", kCore, p));
    ASSERT_TRUE(port) << port.error().chain();
    ManualClock mc;
    set_clock(&mc);
    // However the case ends, the core ends on the clock it sleeps on before that clock goes.
    struct Reset {
      Cores& cores;
      ~Reset() {
        rt::block_on(cores.stop_all());
        set_clock(nullptr);
      }
    } reset{t.cores};
    const auto picks = [&] { return test::lines_with(record, "PUT /proxies/pick"); };
    const auto status = [&] { return *rt::block_on(t.cores.info("vm7")); };
    // An evaluation after the `before`-th has ended and the supervisor sleeps again.
    const auto evaluated_after = [&](std::uint64_t before) {
      return test::settle([&] { return status().evaluations > before && mc.sleepers() == 1; });
    };

    ASSERT_TRUE(rt::block_on(t.cores.has_route("vm7", c.pin)));
    ASSERT_TRUE(test::settle([&] { return picks() == 1 && mc.sleepers() == 1; }));  // the switch waits
    auto before = status().evaluations;
    mc.advance(12s);
    ASSERT_TRUE(evaluated_after(before));
    EXPECT_EQ(status().route, "reality");

    before = status().evaluations;
    mc.advance(20s);
    ASSERT_TRUE(evaluated_after(before)) << "no evaluation 20 s after the switch ran out";
    const auto st = status();
    EXPECT_EQ(st.route, c.to);
    EXPECT_EQ(st.ok, true);
    EXPECT_EQ(picks(), 2u);
    EXPECT_TRUE(logged({.level = "INFO", .text = c.line}));
    std::filesystem::remove(record);
  }
}

TEST(CoreTable, FailedStartLeavesNoEntry) {
  Knobs k;
  k.set("PEXIL_SIM_CORE_EXIT", "1");
  CoreTable t;
  Cores& cores = t.cores;
  auto r = rt::block_on(cores.start("vm3", kCore, base_params(1)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("内核退出了（exit code: 1）"));
  EXPECT_FALSE(rt::block_on(cores.info("vm3")));
}

// A port picked free may be taken by another program before the core binds it: the start
// goes on with other ports, three times at most; the core's own words when it gives up.
TEST(CoreTable, APortTakenBeforeTheCoreBindsItIsPickedAgain) {
  const auto taken = std::filesystem::temp_directory_path() / ("pexil-core-taken-" + std::to_string(::getpid()));
  struct Case {
    int times;
    bool started;
  } cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    std::filesystem::remove(taken);
    Knobs k;
    k.set("PEXIL_SIM_CORE_PORTS_TAKEN", fmt::format("{}:{}", c.times, taken.string()));
    CoreTable t;
    auto r = rt::block_on(t.cores.start("vm5", kCore, base_params(1)));
    ASSERT_EQ(bool(r), c.started) << c.times;
    std::ifstream f(taken);
    std::vector<std::string> ports;
    for (std::string line; std::getline(f, line);) ports.push_back(line);
    ASSERT_EQ(ports.size(), std::size_t(c.times));
    if (c.started) {
      auto st = rt::block_on(t.cores.info("vm5"));
      ASSERT_TRUE(st);
      EXPECT_FALSE(st->error);
      // Each start had a controller port of its own.
      EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), ports.size());
      rt::block_on(t.cores.stop("vm5"));
    } else {
      EXPECT_NE(r.error().text().find("bind: address already in use"), std::string::npos) << r.error().text();
      EXPECT_FALSE(rt::block_on(t.cores.info("vm5")));
    }
  }
  std::filesystem::remove(taken);
  EXPECT_TRUE(logged({.level = "WARN", .text = "内核的端口被别的程序占用，换端口再启动（内核退出了（exit code: 1）：",
                      .match = test::LogText::start}));
}

}  // namespace
}  // namespace pexil::net
