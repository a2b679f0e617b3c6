// Address fail-over against several instances of sim/service, with the discovery
// stand-ins (DNS-over-HTTPS, registry metadata, boot files) in place of public services.
#include <gtest/gtest.h>

#include <atomic>

#include "../support/log_watch.hpp"
#include "api_fixture.hpp"
#include "pexil/api/bootstrap.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "sim_service.hpp"

using namespace pexil;
using namespace pexil::test;
using namespace std::chrono_literals;
using json::Value;

namespace {

// Sets up the simulated world for the fail-over tests: fa to fd act as service addresses, r1 and
// r2 as resolvers, registries and file hosts. A test first completes `settings`, then calls
// apply(), opens a session with session_at() and stops fa, so that the next api::me() has to
// search.
class FailOver : public ApiTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it creates the data directory and installs the credential
    // store. The Backbone it applies does not know the simulator settings below, so a test must
    // call apply(settings) itself.
    ApiTest::SetUp();
    sim.reset();
    for (const char* n : {"fa", "fb", "fc", "fd", "r1", "r2"}) b[n] = ensure(n);
    settings = base_settings();
    settings.ca_file = sim.ca_file();
    settings.doh_resolvers = {b["r1"] + "/dns-query", b["r2"] + "/dns-query"};
    settings.npm_registries = {b["r1"]};
    settings.cdn_a = b["r1"] + "/cdn-a";
    settings.cdn_b = b["r2"] + "/cdn-b";
  }

  // Takes the running instance of that name if sim.base() knows it; the exception is the sign to
  // add one.
  std::string ensure(const std::string& name) {
    try {
      return sim.base(name);
    } catch (const std::exception&) {
      return sim.add_instance(name);
    }
  }

  // A logged-in session at `at`, saved in state.json as the service address.
  api::SessionPtr session_at(const std::string& at) {
    app::State st;
    // Saving the session's own address matters: a move rewrites the saved address only where one
    // exists.
    st.server_url = at;
    st.email = "user@example.test";
    EXPECT_TRUE(test::put_state(machine_store(), st));
    auto s = service().session_client(at);
    auto t = sim.tokens();
    EXPECT_TRUE(rt::block_on(api::store_tokens(*s, api::Tokens{t["access_token"], t["refresh_token"], 0, 0})));
    // Drops the requests logged so far, so count() starts at zero for what the test does next.
    sim.clear_log();
    return *s;
  }

  // An empty instance name counts the requests of all instances together.
  std::size_t count(const std::string& method, const std::string& path, const std::string& instance = "") {
    std::size_t n = 0;
    for (const auto& e : sim.log())
      if (e["method"] == method && e["path"] == path && (instance.empty() || e["instance"] == instance)) ++n;
    return n;
  }

  SimService& sim = SimService::get();
  std::map<std::string, std::string> b;
  api::Settings settings;
};

// The session is taken by value, so the coroutine keeps it alive. The counters are references and
// must outlive the task. `ok` is raised before `done`, so once `done` has reached 2 the value of
// `ok` is final.
rt::Task<void> failover_me_into(api::SessionPtr s, std::atomic<int>& ok, std::atomic<int>& done) {
  auto r = co_await api::me(s);
  if (r) ++ok;
  ++done;
}

}  // namespace

TEST_F(FailOver, MovesToTheNextKnownAddressWhenConnectionsAreRefused) {
  settings.builtin_bases = {b["fa"], b["fb"]};
  apply(settings);
  // fc appears only in this code and not among the built-in addresses, which lets the end of the
  // test show that a fetched code extends the list.
  sim.patch({{"boot_code", make_code({"--seq", "4", "--api", b["fb"], "--api", b["fc"]})}});
  auto s = session_at(b["fa"] + "/");
  sim.stop("fa");
  // Whoever reads the line that the client moved finds the session and the saved address there.
  LogWatch<std::pair<std::string, std::string>> watch(
      [](const log::Entry& e) { return e.tag == "boot"; },
      [&] { return std::pair{s->base(), machine_store().state().server_url}; });
  std::atomic<int> ok{0}, done{0};
  rt::spawn(failover_me_into(s, ok, done));
  rt::spawn(failover_me_into(s, ok, done));
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(s->base(), b["fb"]);
  EXPECT_EQ(machine_store().state().server_url, b["fb"]);
  // Two failures at once: one search, one probe.
  EXPECT_EQ(count("GET", "/healthz", "fb"), 1u);
  // Takes the first line, not the last, because the code fetched in the background may log its own
  // line at any moment.
  EXPECT_EQ(log_lines("INFO", "boot").at(0), "后台 " + b["fa"] + " 连不上，换到 " + b["fb"]);
  // Both values were sampled as the line was logged, so session and saved address must be changed
  // before logging.
  EXPECT_EQ(watch.at("后台 " + b["fa"] + " 连不上，换到"), std::optional(std::pair{b["fb"], b["fb"]}));
  // The new address hands out its current code in the background.
  ASSERT_TRUE(eventually([&] { return api::bootstrap::load_cache(service().settings()).has_value(); }));
  EXPECT_EQ(api::bootstrap::load_cache(service().settings())->seq, 4);
  EXPECT_NE(pexil::fs::read_file(api::bootstrap::cache_path())->find("\"from\": \"" + b["fb"] + "\""), std::string::npos);
  EXPECT_TRUE(api::bootstrap::is_listed_endpoint(service().settings(), b["fc"] + "/"));
  // The comparison ignores case, outer blanks and trailing slashes.
  EXPECT_TRUE(api::bootstrap::is_listed_endpoint(service().settings(), " " + text::to_upper_ascii(b["fa"]) + "// "));
}

// fa is neither built in nor brought by a code. Its failure therefore starts no search, although
// fb would be reachable, and the caller gets the plain connection error.
TEST_F(FailOver, UnlistedAddressGetsNoFailOver) {
  settings.builtin_bases = {b["fb"]};
  apply(settings);
  auto s = session_at(b["fa"]);
  sim.stop("fa");
  auto r = rt::block_on(api::me(s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("error sending request for url (" + b["fa"] + "/api/me)"));
  EXPECT_EQ(count("GET", "/healthz"), 0u);
  EXPECT_EQ(s->base(), b["fa"]);
}

TEST_F(FailOver, FruitlessSearchBacksOffForSixtySeconds) {
  settings.builtin_bases = {b["fa"], b["fb"]};
  apply(settings);
  // Both searches of this test have to meet the 503, so that fb answers but never counts as
  // usable.
  sim.script({{"match", {{"instance", "fb"}, {"path", "/healthz"}}}, {"times", 0}, {"reply", {{"status", 503}}}});
  ManualClock mc;
  set_clock(&mc);
  auto s = session_at(b["fa"]);
  sim.stop("fa");
  auto first = rt::block_on(api::me(s));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("error sending request for url (" + b["fa"] + "/api/me)"));
  EXPECT_EQ(count("GET", "/healthz", "fb"), 1u);
  // The failed address itself is not counted: of fa and fb only fb was tried.
  EXPECT_EQ(log_lines("WARN", "boot").back(),
            "后台 " + b["fa"] + " 连不上，也没找到别的能连上的地址（试过 1 个地址、0 个来源）");

  // After 59 seconds the back-off still holds; one more second makes exactly 60, and the next
  // failure searches again.
  mc.advance(59s);
  EXPECT_FALSE(rt::block_on(api::me(s)));
  EXPECT_EQ(count("GET", "/healthz", "fb"), 1u) << "no search within 60 seconds";
  mc.advance(1s);
  EXPECT_FALSE(rt::block_on(api::me(s)));
  EXPECT_EQ(count("GET", "/healthz", "fb"), 2u);
}

TEST_F(FailOver, DnsOverHttpsTxtRecordBringsANewAddress) {
  settings.builtin_bases = {b["fa"]};
  settings.builtin_sources = {"npm:pexil-none", "dns:boot.example.test"};
  apply(settings);
  auto code = make_code({"--seq", "9", "--api", b["fc"]});
  // The code stands behind two unrelated TXT records, so the search must look past the first
  // record.
  sim.patch({{"dns", {{"boot.example.test", {"v=spf1 -all", "google-site-verification=x", code}}}}});
  // Makes the first resolver fail, so the record can only come from r2.
  sim.script({{"match", {{"instance", "r1"}, {"path", "/dns-query"}}}, {"reply", {{"status", 404}}}});
  auto s = session_at(b["fa"]);
  sim.stop("fa");
  LogWatch<std::string> watch([](const log::Entry& e) { return e.tag == "boot"; }, [&] { return s->base(); });
  auto r = rt::block_on(api::me(s));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(s->base(), b["fc"]);
  EXPECT_EQ(log_lines("INFO", "boot").back(),
            "后台 " + b["fa"] + " 连不上，从 dns:boot.example.test 拿到新地址 " + b["fc"]);
  EXPECT_EQ(watch.at("拿到新地址"), std::optional(b["fc"]));
  // The DNS source came first although listed second; the first resolver's 404 led to the second.
  auto q1 = sim.requests("GET", "/dns-query?dns=" + api::bootstrap::base64url_encode(api::bootstrap::build_txt_query("boot.example.test")));
  ASSERT_EQ(q1.size(), 2u);
  EXPECT_EQ(q1[0]["instance"], "r1");
  EXPECT_EQ(q1[1]["instance"], "r2");
  EXPECT_EQ(SimService::header(q1[1], "Accept"), "application/dns-message");
  // The DNS source already gave a working address, so the search ended before the npm source was
  // asked.
  EXPECT_EQ(count("GET", "/pexil-none/latest"), 0u);
  EXPECT_NE(pexil::fs::read_file(api::bootstrap::cache_path())->find("\"from\": \"dns:boot.example.test\""), std::string::npos);
}

TEST_F(FailOver, RegistryMetadataLeadsToTheBootFile) {
  settings.builtin_bases = {b["fa"]};
  settings.builtin_sources = {"npm:@pexil/boot"};
  apply(settings);
  auto code = make_code({"--seq", "3", "--api", b["fd"]});
  // r1 names version 1.2.3, but the boot file at the registry holds no code. The search has to go
  // on to the first CDN path, whose file has the code on its second line.
  sim.patch({{"npm", {{"@pexil/boot", {{"version", "1.2.3"}}}}},
             {"files", {{"/@pexil/boot/1.2.3/files/boot.txt", "没有配置"},
                        {"/cdn-a/npm/@pexil/boot@1.2.3/boot.txt", "boot code:\n" + code + "\n"}}}});
  auto s = session_at(b["fa"]);
  sim.stop("fa");
  auto r = rt::block_on(api::me(s));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(s->base(), b["fd"]);
  // The slash of the scoped name is encoded as %2F in the metadata request, but stays a plain
  // slash in the file path.
  EXPECT_EQ(count("GET", "/@pexil%2Fboot/latest", "r1"), 1u);
  EXPECT_EQ(count("GET", "/@pexil/boot/1.2.3/files/boot.txt", "r1"), 1u);

  // Neither registry knows a version: the two "@latest" files are tried.
  auto text = rt::block_on(api::bootstrap::fetch_npm(api::bootstrap::boot_client(service().settings()), service().settings(), "pexil-unknown"));
  ASSERT_FALSE(text);
  // The error comes from the last place tried, cdn_b on r2, after cdn_a on r1 had failed too.
  EXPECT_EQ(text.error().chain(), b["r2"] + "/cdn-b/pexil-unknown@latest/boot.txt 返回 404 Not Found");
  EXPECT_EQ(count("GET", "/cdn-a/npm/pexil-unknown@latest/boot.txt", "r1"), 1u);
}

TEST_F(FailOver, GiveUpCountsAddressesAndSourcesTried) {
  settings.builtin_bases = {b["fa"], b["fb"], b["fc"]};
  settings.builtin_sources = {"dns:none.example.test", b["r1"] + "/boot/boot.txt", "npm:pexil-none"};
  apply(settings);
  sim.script({{"match", {{"path", "/healthz"}}}, {"times", 0}, {"reply", {{"status", 500}}}});
  auto s = session_at(b["fa"]);
  sim.stop("fa");
  EXPECT_FALSE(rt::block_on(api::me(s)));
  auto warns = log_lines("WARN", "boot");
  // One warning for each of the three sources in their listed order, then the summary. It counts
  // two addresses, fb and fc, since fa is the one that failed.
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[0], "来源 dns:none.example.test 取不到：none.example.test 没有 TXT 记录");
  EXPECT_EQ(warns[1], "来源 " + b["r1"] + "/boot/boot.txt 取不到：" + b["r1"] + "/boot/boot.txt 返回 404 Not Found");
  EXPECT_EQ(warns[2], "来源 npm:pexil-none 取不到：" + b["r2"] + "/cdn-b/pexil-none@latest/boot.txt 返回 404 Not Found");
  EXPECT_EQ(warns[3], "后台 " + b["fa"] + " 连不上，也没找到别的能连上的地址（试过 2 个地址、3 个来源）");
}

TEST_F(FailOver, OneSearchHasATimeBudget) {
  // Four paths on one instance count as four different addresses, so a single scripted reply slows
  // down all the probes.
  settings.builtin_bases = {b["fa"], b["fb"] + "/c1", b["fb"] + "/c2", b["fb"] + "/c3", b["fb"] + "/c4"};
  settings.fail_over_budget = 1500ms;
  apply(settings);
  sim.script({{"match", {{"path", "/c*"}}}, {"times", 0}, {"reply", {{"status", 503}, {"delay", 1.0}}}});
  auto s = session_at(b["fa"]);
  sim.stop("fa");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt::block_on(api::me(s)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3000ms);  // four probes of one second each would take over 4 s
  std::size_t probes = 0;
  for (const auto& e : sim.log())
    if (e["instance"] == "fb") ++probes;
  // The first probe ends after about 1 s and the second is cut off at 1.5 s, so a third must not
  // start.
  EXPECT_LE(probes, 2u);
  // Compares the beginning only and leaves the number of addresses tried open.
  EXPECT_TRUE(log_lines("WARN", "boot").back().starts_with("后台 " + b["fa"] + " 连不上，也没找到别的能连上的地址"));
}

TEST_F(FailOver, BootFilesAreReadOnlyUpToSixtyFourKiB) {
  apply(settings);
  // The limit is 65536 bytes. After 65535 filler bytes only the first of the character's three
  // bytes fits, and it is decoded to the replacement character U+FFFD. The prefix behind it is
  // never read, so applying the text reports that no code was found.
  std::string filler(65535, 'x');
  sim.patch({{"files", {{"/big.txt", filler + "\xE4\xB8\xADpexil1.AAAA"}}}});
  auto text = rt::block_on(api::bootstrap::fetch_text(api::bootstrap::boot_client(service().settings()), b["r1"] + "/big.txt"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, filler + "\xEF\xBF\xBD");
  auto applied = service().apply_code(*text, "x");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), "BOOT_NOT_FOUND");
}
