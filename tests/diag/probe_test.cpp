// The hop probes and the network environment against loopback fakes: a plain listener, a
// closed port, the simulated service's TLS endpoint (right and wrong server name), a server
// that hangs up during the handshake, a connect that never completes (virtual clock), and the
// "never answers" address pointed at a listener (a proxy taking every connection).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "api/api_fixture.hpp"
#include "api/sim_service.hpp"
#include "pexil/base/clock.hpp"
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include "pexil/base/json.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/net/forward.hpp"
#include "support/loopback.hpp"

namespace pexil::diag {
namespace {

using namespace std::chrono_literals;

// A listener that takes each connection and hangs up at once.
class HangUp {
 public:
  HangUp() : fd_(test::loopback_listener()) {
    // Started in the body rather than the initializer list, so the thread sees `fd_` already set.
    worker_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the only way out of the loop; the destructor brings it about by
        // shutting the listener down.
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  // The order matters: the shutdown wakes the blocked accept, the join waits for the thread to
  // leave, and only then is the descriptor closed, so the thread cannot accept on a number that
  // has been reused.
  ~HangUp() {
    ::shutdown(fd_, SHUT_RDWR);
    worker_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return test::port_of(fd_); }

 private:
  int fd_;
  std::thread worker_;
};

std::uint16_t port_of_url(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Writes each hop as id:level/code with a space after it, the last one included, which is why the
// expected strings end in a space. Times are left out because they vary from run to run.
std::string hops_text(const std::vector<Hop>& hops) {
  std::string out;
  for (const auto& h : hops) out += h.id + ":" + h.level + "/" + h.code + " ";
  return out;
}

// Runs the probes against this computer alone. By default the "never answers" address is a closed
// port and there is no physical adapter, so neither interception nor a bound connect shows up
// until a test changes one of them.
class Probes : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tls_port = port_of_url(ensure_tls());
    reach_closed = closed.port();
    point_reach_at(reach_closed);
    no_interface();
  }
  void TearDown() override { ApiTest::TearDown(); }
  // The simulated service is reached through one shared object, so an instance made by an earlier
  // test may still be there. Asking for its address throws when there is none, and only then is it
  // added.
  std::string ensure_tls() {
    auto& sim = test::SimService::get();
    try {
      return sim.base("probe");
    } catch (const std::exception&) {
      return sim.add_instance("probe", true);
    }
  }
  // Starts from the base settings each time, so the certificate file has to be set again along
  // with the address. The next call of `sources` picks the change up.
  void point_reach_at(std::uint16_t port) {
    auto s = base_settings();
    s.ca_file = test::SimService::get().ca_file();
    s.reach_test_addr = "127.0.0.1:" + std::to_string(port);
    apply(s);
  }
  // With no interface index the probes make no bound connect, and the tcp hop rests on the plain
  // connect alone.
  void no_interface() {
    adapter = net::Adapter(
        {[] { return std::optional<std::uint32_t>(); }, [](std::uint32_t) { return std::optional<std::string>(); }});
  }
  // The loopback adapter stands for the physical one: bound connects to 127.0.0.1 work.
  void loopback_interface() {
    adapter = net::Adapter({[] { return std::optional<std::uint32_t>(::if_nametoindex("lo")); },
                            [](std::uint32_t) { return std::optional<std::string>("lo"); }});
  }
  // The system's resolver, the adapter as set and the settings' addresses; no programs, no
  // desktop proxy, no local proxy ports.
  Sources sources() {
    // Built anew for each probe, so a change of settings, adapter or resolver in the middle of a
    // test takes effect on the next call.
    Sources s = host_sources(service().settings(), adapter);
    s.processes = [] { return std::vector<std::string>{}; };
    s.desktop_proxy = [] { return std::optional<platform::DesktopProxy>(); };
    s.ports = {};
    if (resolve) s.resolve = resolve;
    return s;
  }
  // The measuring and the judging are separate steps: `run_probes` gathers the raw results and
  // `hops_of` turns them into levels and codes. The raw results stay in `last` so a test can check
  // both.
  Hops probe(std::string exit_state, std::optional<ProbeTarget> t) {
    last = rt::block_on(run_probes(sources(), std::move(exit_state), std::move(t)));
    return hops_of(last);
  }

  std::uint16_t tls_port = 0;
  const test::RefusingPort closed;
  std::uint16_t reach_closed = 0;
  GatewayProbe last;
  net::Adapter adapter;
  decltype(Sources::resolve) resolve;  // none: the system's
};

TEST_F(Probes, EachHopsLevelAndCodeAgainstLoopbackFakes) {
  HangUp hangup;
  // Nobody accepts on this socket. The kernel completes connects into the queue by itself, so the
  // tcp hop succeeds all the same.
  const int plain_fd = test::loopback_listener(64);
  const auto plain = test::port_of(plain_fd);
  struct Case {
    const char* what;
    ProbeTarget target;
    std::string exit_state;
    std::string want;  // the four hops
    std::string stuck;
  };
  // `stuck` names the first hop that failed: the refused case fails at tcp and at exit and reports
  // tcp. A warning does not count, as the "connecting" case shows. The blanks around " localhost "
  // must not break the name check, and an empty host or port 0 counts as having no gateway, which
  // skips the hops instead of failing them.
  const Case cases[] = {
      {"plain listener, no server name", {"127.0.0.1", "", plain}, "up",
       "dns:skip/ip tcp:ok/ok tls:skip/no_sni exit:ok/up ", ""},
      {"refused", {"127.0.0.1", "localhost", closed.port()}, "down",
       "dns:skip/ip tcp:fail/refused tls:skip/no_tcp exit:fail/failed ", "tcp"},
      {"TLS with the certificate's name", {"127.0.0.1", " localhost ", tls_port}, "connecting",
       "dns:skip/ip tcp:ok/ok tls:ok/ok exit:warn/connecting ", ""},
      {"TLS name mismatch", {"127.0.0.1", "gw.other.test", tls_port}, "",
       "dns:skip/ip tcp:ok/ok tls:fail/cert exit:skip/no_report ", "tls"},
      {"hang-up during the handshake", {"127.0.0.1", "localhost", hangup.port()}, "exit_unreachable",
       "dns:skip/ip tcp:ok/ok tls:fail/reset exit:fail/exit_unreachable ", "tls"},
      {"server name that is no name", {"127.0.0.1", "a..b", tls_port}, "up",
       "dns:skip/ip tcp:ok/ok tls:fail/other exit:ok/up ", "tls"},
      {"no target", {"", "localhost", 443}, "vm_off",
       "dns:skip/no_gateway tcp:skip/no_target tls:skip/no_tcp exit:skip/vm_off ", ""},
      {"port 0", {"127.0.0.1", "localhost", 0}, "up",
       "dns:skip/no_gateway tcp:skip/no_target tls:skip/no_tcp exit:ok/up ", ""},
  };
  for (const auto& c : cases) {
    const auto h = probe(c.exit_state, c.target);
    EXPECT_EQ(hops_text(h.hops), c.want) << c.what;
    EXPECT_EQ(h.stuck, c.stuck) << c.what;
    // The targets here are address literals or unusable, so no lookup is made and there is nothing
    // to time.
    EXPECT_EQ(h.hops[0].ms, std::nullopt) << c.what;
    // Connect and handshake times are given for success only; a failed or skipped hop has none,
    // not a zero.
    if (h.hops[1].level == "ok") EXPECT_TRUE(h.hops[1].ms.has_value()) << c.what;
    else EXPECT_EQ(h.hops[1].ms, std::nullopt) << c.what;
    EXPECT_EQ(h.hops[2].ms.has_value(), h.hops[2].level == "ok") << c.what;
    // The exit hop is taken from the reported state, not measured, so it has no time.
    EXPECT_EQ(h.hops[3].ms, std::nullopt) << c.what;
  }
  EXPECT_FALSE(probe("up", std::nullopt).hops.empty());
  EXPECT_EQ(last.gw_kind, "");
  ::close(plain_fd);
}

TEST_F(Probes, InterceptionAndTheBoundConnect) {
  const int gw_fd = test::loopback_listener(64);
  const int reach_fd = test::loopback_listener(64);  // a proxy that takes every connection
  // Without a server name the tls hop stays skipped, which keeps these checks on the tcp hop.
  const ProbeTarget gw{"127.0.0.1", "", test::port_of(gw_fd)};

  // The first 30 characters end just after "tls:skip"; the rest does not matter here.
  EXPECT_EQ(hops_text(probe("up", gw).hops).substr(0, 30), "dns:skip/ip tcp:ok/ok tls:skip");
  EXPECT_FALSE(last.bypass_connect.performed);

  // The address that should never answer now does, so a successful connect no longer proves that
  // the gateway was reached, and the level drops to a warning.
  point_reach_at(test::port_of(reach_fd));
  EXPECT_EQ(probe("up", gw).hops[1].code, "intercepted");
  EXPECT_EQ(probe("up", gw).hops[1].level, "warn");

  loopback_interface();
  auto h = probe("up", gw);
  EXPECT_TRUE(last.bypass_connect.performed);
  EXPECT_TRUE(last.bypass_reach);
  EXPECT_EQ(h.hops[1].code, "intercepted");  // even the bound connect is taken

  // The bound connect reaches the gateway while the bound try at the "never answers" address
  // fails, so the path past any proxy is genuine and the code becomes "direct".
  point_reach_at(reach_closed);
  h = probe("up", gw);
  EXPECT_EQ(h.hops[1].level + "/" + h.hops[1].code, "ok/direct");
  EXPECT_EQ(last.resolved, "127.0.0.1");

  // A physical adapter that is not loopback cannot reach a gateway on loopback (a local test
  // gateway): no bound connect, and nothing on this computer is blamed for it.
  adapter = net::Adapter({[] { return std::optional<std::uint32_t>(999999); },
                          [](std::uint32_t) { return std::optional<std::string>("eth9"); }});
  h = probe("up", gw);
  EXPECT_FALSE(last.bypass_connect.performed);
  // The plain connect decides again, so the code is "ok" and not "direct".
  EXPECT_EQ(h.hops[1].level + "/" + h.hops[1].code, "ok/ok");
  EXPECT_EQ(advice_of(last, h, false), "");
  ::close(gw_fd);
  ::close(reach_fd);
}

TEST_F(Probes, NameLookupThroughTheResolver) {
  const int gw_fd = test::loopback_listener(64);
  // Shared with the resolver lambda, which copies the current value on each call; assigning
  // through the pointer changes what the next probe sees.
  auto answers = std::make_shared<Result<std::vector<asio::ip::address>>>();
  resolve = [answers](const std::string&, std::uint16_t) { return *answers; };
  // The name gives only the address; the port comes from the target, so it has to be the
  // listener's for the connect to succeed.
  const ProbeTarget gw{"gw.example.test", "", test::port_of(gw_fd)};

  // A fake-ip answer beside a real one: the real one is used, IPv4 first.
  *answers = std::vector<asio::ip::address>{asio::ip::make_address("::2"), asio::ip::make_address("198.18.0.7"),
                                            asio::ip::make_address("127.0.0.1")};
  auto h = probe("up", gw);
  EXPECT_EQ(last.gw_kind, "domain");
  EXPECT_EQ(last.dns_code, "ok");
  EXPECT_EQ(last.resolved, "127.0.0.1");
  EXPECT_EQ(h.hops[0].level + "/" + h.hops[0].code, "ok/ok");
  EXPECT_TRUE(h.hops[0].ms.has_value());
  EXPECT_EQ(h.hops[1].code, "ok");

  *answers = fail("no such host");
  h = probe("up", gw);
  // Without an address there is nothing to connect to, so tcp is skipped, not failed, and dns
  // remains the hop that is stuck.
  EXPECT_EQ(hops_text(h.hops), "dns:fail/fail tcp:skip/no_target tls:skip/no_tcp exit:ok/up ");
  EXPECT_TRUE(h.hops[0].ms.has_value());  // a failed lookup is timed too
  EXPECT_EQ(h.stuck, "dns");
  *answers = std::vector<asio::ip::address>{};
  // A lookup that succeeds with an empty list is treated like a failed one.
  EXPECT_EQ(probe("up", gw).stuck, "dns");
  ::close(gw_fd);
}

TEST_F(Probes, AConnectThatNeverCompletesTimesOutOnTheClock) {
  // A full accept queue: the next connect gets no answer at all.
  const int fd = test::loopback_listener(0);
  const auto port = test::port_of(fd);
  std::vector<int> fillers;
  // Four connects are more than a queue of length 0 holds, so whatever arrives after them is left
  // waiting.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the later fillers get no answer either and a blocking connect would
    // hang the test.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Kept open until the end, so that the queue stays full for both timed connects.
    fillers.push_back(c);
  }
  ManualClock clk;
  // Set before the thread starts, so that the deadline is worked out on the virtual clock.
  set_clock(&clk);
  std::optional<ConnectEnd> end;
  std::thread t([&] {
    end = rt::block_on(connect_addr(connect_timeout(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                    3000ms)));
  });
  // Waits until the connect is asleep on the clock. Advancing earlier could put the deadline 3000
  // ms after the advanced time, and the join would never return.
  ASSERT_TRUE(test::eventually([&] { return clk.sleepers() > 0; }));
  // The two steps add up to exactly 3000 ms, so reaching the deadline is enough to expire; it need
  // not be passed.
  clk.advance(2999ms);
  clk.advance(1ms);
  t.join();
  // The clock is a local object, so it is taken out before the next check that can leave the
  // function.
  set_clock(nullptr);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, ConnectState::TimedOut);
  // A limit too large to add to the clock never expires; zero expires at once.
  EXPECT_FALSE(connect_timeout(asio::ip::tcp::endpoint(), std::chrono::milliseconds::max()).deadline);
  EXPECT_TRUE(connect_timeout(asio::ip::tcp::endpoint(), std::chrono::hours(24 * 365)).deadline);
  // Runs on the real clock with the queue still full, so only the limit can end this connect.
  auto zero = rt::block_on(connect_addr(connect_timeout(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), 0ms)));
  EXPECT_EQ(zero.state, ConnectState::TimedOut);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(ProbeCodes, ConnectErrorKinds) {
  const std::pair<std::errc, std::string_view> kinds[] = {
      {std::errc::permission_denied, "denied"},     {std::errc::connection_refused, "refused"},
      {std::errc::connection_reset, "reset"},       {std::errc::connection_aborted, "reset"},
      {std::errc::broken_pipe, "reset"},            {std::errc::timed_out, "timeout"},
      {std::errc::network_unreachable, "unreachable"}, {std::errc::host_unreachable, "unreachable"},
      {std::errc::network_down, "unreachable"},     {std::errc::address_in_use, "other"},
  };
  for (auto [e, kind] : kinds) {
    // The same error number is tried in three categories and inside an Error. On Linux the errc
    // values are the errno values, which makes the casts below valid.
    EXPECT_EQ(io_error_kind(std::make_error_code(e)), kind) << static_cast<int>(e);
    // What a socket operation really reports: the error number in Asio's own category.
    const std::error_code os(static_cast<int>(e), asio::error::get_system_category());
    EXPECT_EQ(io_error_kind(os), kind) << static_cast<int>(e);
    EXPECT_EQ(io_error_kind(std::error_code(static_cast<int>(e), std::system_category())), kind);
    // Carried through an Error by its code, whatever the message says.
    EXPECT_EQ(io_error_kind(net::io_error(std::make_error_code(e))), kind);
  }
  // A lookup failure is known by its code; the next line has similar words but no such code and
  // comes out as "other".
  EXPECT_EQ(io_error_kind(net::dns_error()), "dns");
  EXPECT_EQ(io_error_kind(Error("dns lookup failed")), "other");  // text decides nothing
  // A peer that closes in mid-handshake shows up as end of file or as a truncated stream,
  // depending on the layer that notices it; both mean a reset here.
  EXPECT_EQ(tls_error_kind(asio::error::eof), "reset");
  EXPECT_EQ(tls_error_kind(asio::ssl::error::stream_truncated), "reset");
  EXPECT_EQ(tls_error_kind(std::make_error_code(std::errc::timed_out)), "timeout");
  EXPECT_EQ(tls_error_kind(std::make_error_code(std::errc::no_buffer_space)), "other");
}

TEST(ProbeCodes, HopsOfTheTables) {
  // Both helpers describe a connect that was made: no error text means success, and an error text
  // is the code the hop will show. A default ConnectOutcome stands for one that was not made.
  auto ok = [](std::uint32_t ms) { return ConnectOutcome{true, std::nullopt, ms}; };
  auto failed = [](const char* code) { return ConnectOutcome{true, std::string(code), 0}; };
  struct Case {
    const char* what;
    GatewayProbe g;
    std::string want;
  };
  // "skip" is the dns code of a gateway given as an address, so the kind follows from it; any
  // other code belongs to a domain.
  auto base = [](std::string dns) {
    GatewayProbe g;
    g.gw_kind = dns == "skip" ? "ip" : "domain";
    g.dns_code = std::move(dns);
    g.dns_ms = 7;
    return g;
  };
  std::vector<Case> cases;
  {
    auto g = base("fake_ip");
    g.plain_connect = ok(5);
    cases.push_back({"fake-ip answer", g, "dns:warn/fake_ip tcp:ok/ok tls:skip/no_sni exit:skip/no_report "});
  }
  {
    // Bound to the adapter the gateway refuses, by the default route it answers: usable, but only
    // a warning, and the handshake still counts.
    auto g = base("skip");
    g.bypass_connect = failed("refused");
    g.plain_connect = ok(5);
    g.handshake = ok(9);
    cases.push_back({"only the default route", g, "dns:skip/ip tcp:warn/default_only tls:ok/ok exit:skip/no_report "});
  }
  {
    auto g = base("skip");
    g.bypass_connect = failed("timeout");
    g.plain_connect = failed("refused");
    cases.push_back({"both fail: the bound connect's code", g,
                     "dns:skip/ip tcp:fail/timeout tls:skip/no_tcp exit:skip/no_report "});
  }
  {
    // `plain_reach` is set but `bypass_reach` is not: the default route is intercepted, yet the
    // bound connect is still trusted and gives "direct".
    auto g = base("skip");
    g.bypass_connect = ok(3);
    g.plain_reach = true;
    g.handshake = failed("cert");
    cases.push_back({"only the default route is taken", g, "dns:skip/ip tcp:ok/direct tls:fail/cert exit:skip/no_report "});
  }
  {
    auto g = base("skip");
    cases.push_back({"no connect made", g, "dns:skip/ip tcp:skip/no_target tls:skip/no_tcp exit:skip/no_report "});
  }
  for (auto& c : cases) EXPECT_EQ(hops_text(hops_of(c.g).hops), c.want) << c.what;
  // "down" and "failed" share one code. States are compared exactly, so "Up" counts as no report.
  const std::pair<const char*, const char*> exits[] = {
      {"up", "ok/up"},         {"connecting", "warn/connecting"}, {"vm_off", "skip/vm_off"},
      {"failed", "fail/failed"}, {"down", "fail/failed"},         {"exit_unreachable", "fail/exit_unreachable"},
      {"gateway_unreachable", "fail/gateway_unreachable"},        {"Up", "skip/no_report"}};
  for (auto [state, want] : exits) {
    // The other hops of an empty probe are all skipped, so only the exit hop can be the one that
    // is stuck.
    GatewayProbe g;
    g.exit_state = state;
    const auto h = hops_of(g);
    EXPECT_EQ(h.hops[3].level + "/" + h.hops[3].code, want) << state;
    EXPECT_EQ(h.stuck, std::string(want).starts_with("fail") ? "exit" : "") << state;
  }
}

TEST(Environment, ProxyProgramsSystemProxyAdviceAndRules) {
  // The list order does not decide: "verge-mihomo" wins although "mihomo" stands before it.
  // Directories and ".exe" are ignored, but the rest must match as a whole, so "sfm-tool.exe" is
  // nothing while "SFM.exe" is found.
  const std::pair<std::vector<std::string>, const char*> apps[] = {
      {{"mihomo.exe", "Clash for Windows.exe"}, "mihomo"},
      {{"sfm-tool.exe"}, ""},
      {{"SFM.exe"}, "singbox"},
      {{"mihomo", "verge-mihomo"}, "clash_verge"},
      {{"/usr/bin/v2rayN"}, "v2rayn"},
      {{"xray"}, "other"},
      {{"bash", "sshd"}, ""},
  };
  for (const auto& [names, want] : apps) EXPECT_EQ(find_proxy_app(names), want) << names[0];

  // Fills in the https proxy only; a manual mode without any host, as in `manual_empty`, counts as
  // no proxy.
  auto manual = [](std::string host) {
    platform::DesktopProxy p;
    p.mode = "manual";
    p.https.host = std::move(host);
    p.https.port = 7890;
    return p;
  };
  platform::DesktopProxy pac;
  pac.mode = "auto";
  pac.autoconfig_url = "http://127.0.0.1:9/proxy.pac";
  platform::DesktopProxy manual_empty;
  manual_empty.mode = "manual";
  EXPECT_EQ(sys_proxy_kind(manual("127.0.0.1")), "local");
  EXPECT_EQ(sys_proxy_kind(manual("::1")), "local");
  EXPECT_EQ(sys_proxy_kind(manual("localhost")), "local");
  EXPECT_EQ(sys_proxy_kind(manual("10.1.2.3")), "remote");
  EXPECT_EQ(sys_proxy_kind(manual_empty), "none");
  EXPECT_EQ(sys_proxy_kind(pac), "pac");
  EXPECT_EQ(sys_proxy_kind(std::nullopt), "none");

  // The program "other" names no rule family, so the adapter's name decides.
  EXPECT_EQ(rule_kind_of("other", "Meta"), "clash");
  EXPECT_EQ(rule_kind_of("", ""), "generic");
  EXPECT_EQ(rule_kind_of("hiddify", ""), "singbox");
  EXPECT_EQ(rule_kind_of("", "singtun0"), "singbox");

  // The flag adds the dns section for a fake-ip answer. An empty address or name leaves out its
  // own line, and with both empty only the heading remains.
  EXPECT_EQ(rule_text("clash", "", "gw.example.test", true),
            "rules:\n  - DOMAIN,gw.example.test,DIRECT\ndns:\n  fake-ip-filter:\n    - gw.example.test\n");
  EXPECT_EQ(rule_text("clash", "", "", false), "rules:\n");
  EXPECT_EQ(rule_text("v2rayn", "", "", false), "{ \"outboundTag\": \"direct\",  }\n");
  // A single IPv6 address is written with a /128 prefix, an IPv4 address as in the next check with
  // /32.
  EXPECT_EQ(rule_text("singbox", "2001:db8::5", "", false),
            "{ \"ip_cidr\": [\"2001:db8::5/128\"], \"outbound\": \"direct\" }\n\"route_exclude_address\": [\"2001:db8::5/128\"]\n");
  EXPECT_EQ(rule_text("surge", "203.0.113.9", "gw.example.test", false),
            "IP-CIDR,203.0.113.9/32,DIRECT,no-resolve\nDOMAIN,gw.example.test,DIRECT\n");

  // Advice, first rule that applies.
  GatewayProbe fake;
  fake.gw_kind = "domain";
  fake.dns_code = "fake_ip";
  GatewayProbe plain;
  plain.gw_kind = "ip";
  plain.dns_code = "skip";
  // The levels are "ok" throughout, even for a hop named as stuck, so these cases show that the
  // advice follows from the codes and from `stuck`.
  auto hops = [](const char* tcp, const char* stuck, const char* exit = "up") {
    return Hops{{{"dns", "ok", "ok", {}}, {"tcp", "ok", tcp, {}}, {"tls", "ok", "ok", {}}, {"exit", "ok", exit, {}}},
                stuck};
  };
  // The fake-ip rule goes first: the same stuck tls hop gives "blocked" further down when the dns
  // answer is a plain one.
  EXPECT_EQ(advice_of(fake, hops("ok", "tls"), false), "fake_ip_filter");
  EXPECT_EQ(advice_of(fake, hops("intercepted", ""), false), "fake_ip_filter");
  EXPECT_EQ(advice_of(plain, hops("default_only", ""), false), "proxy_rule");
  // With nothing stuck there is no advice, whatever the last argument says. That argument matters
  // for the tls hop, where it turns "blocked" into "proxy_rule", but not for dns.
  EXPECT_EQ(advice_of(plain, hops("ok", ""), true), "");
  EXPECT_EQ(advice_of(plain, hops("ok", "dns"), true), "check_network");
  EXPECT_EQ(advice_of(plain, hops("ok", "tls"), true), "proxy_rule");
  EXPECT_EQ(advice_of(plain, hops("ok", "tcp"), false), "check_network");
  EXPECT_EQ(advice_of(plain, hops("ok", "tls"), false), "blocked");
  // When the exit is stuck, its code picks the advice.
  EXPECT_EQ(advice_of(plain, hops("ok", "exit", "gateway_unreachable"), false), "check_network");
  EXPECT_EQ(advice_of(plain, hops("ok", "exit", "exit_unreachable"), false), "exit_down");
  EXPECT_EQ(advice_of(plain, hops("ok", "exit", "failed"), false), "reconnect");
}

TEST_F(Probes, TheEnvironmentRecord) {
  const int open1 = test::loopback_listener();
  const int open2 = test::loopback_listener();
  const auto closed_p = closed.port();
  Sources s = sources();
  s.processes = [] { return std::vector<std::string>{"bash", "clash-verge.exe"}; };
  s.desktop_proxy = [] {
    platform::DesktopProxy p;
    p.mode = "manual";
    p.http = {"127.0.0.1", 7890};
    return std::optional(p);
  };
  // A closed port stands between two open ones: it has to be dropped, and the result has to come
  // out in ascending order whatever the order here.
  s.ports = {test::port_of(open2), closed_p, test::port_of(open1)};
  // The gateway is the closed port, so tcp is refused and comes before the "down" exit as the
  // stuck hop.
  const auto env = rt::block_on(probe_network_env(s, "down", ProbeTarget{"127.0.0.1", "", closed_p}, "Mihomo", ""));
  EXPECT_EQ(env.proxy.app, "clash_verge");
  EXPECT_EQ(env.proxy.tun, "Mihomo");
  EXPECT_EQ(env.proxy.sys_proxy, "local");
  EXPECT_FALSE(env.proxy.fake_ip);
  auto want_ports = std::vector<std::uint16_t>{test::port_of(open1), test::port_of(open2)};
  std::sort(want_ports.begin(), want_ports.end());
  EXPECT_EQ(env.proxy.ports, want_ports);
  EXPECT_EQ(env.stuck, "tcp");
  // A stuck tcp hop alone would give "check_network"; the proxy found on this computer changes it
  // to "proxy_rule".
  EXPECT_EQ(env.advice, "proxy_rule");
  EXPECT_EQ(env.rule_kind, "clash");
  // With an address known, the clash text also gets a tun section that excludes it from the
  // tunnel's routes; there is no fake-ip answer, so the dns section is absent.
  EXPECT_EQ(env.rule, "rules:\n  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve\ntun:\n  route-exclude-address:\n    - 127.0.0.1/32\n");
  EXPECT_EQ(env.gw, "127.0.0.1");
  EXPECT_EQ(env.gw_kind, "ip");
  const auto j = json::dump(to_json(env));
  // Searching backwards from position 0 can match only at the start, so this checks the prefix;
  // the port numbers after it vary.
  EXPECT_EQ(j.rfind(R"({"proxy":{"app":"clash_verge","tun":"Mihomo","sys_proxy":"local","fake_ip":false,"ports":[)", 0), 0u)
      << j;
  // A hop without a time is written with a null, not left out.
  EXPECT_NE(j.find(R"({"id":"tcp","level":"fail","code":"refused","ms":null})"), std::string::npos) << j;
  ::close(open1);
  ::close(open2);
}

}  // namespace
}  // namespace pexil::diag
