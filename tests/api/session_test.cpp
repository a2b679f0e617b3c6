// The login session against sim/service: the request loop, token refresh, error
// mapping, request headers, session restoration and the device calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_fixture.hpp"
#include "pexil/api/bootstrap.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/version.hpp"
#include "sim_service.hpp"

using namespace pexil;
using namespace pexil::test;
using namespace std::chrono_literals;
using json::Value;

namespace {

// The simulator outlives a single test, so an instance may already be there. Asking for its
// address throws when it is not, and only then is one added; the address stays usable for later
// tests.
std::string ensure_instance(SimService& sim, const std::string& name, bool tls = true) {
  try {
    return sim.base(name);
  } catch (const std::exception&) {
    return sim.add_instance(name, tls);
  }
}

// Each test starts from a reset simulator and the fixture's own fake credential store. A test logs
// in, scripts the replies it needs, runs a call to its end and then compares the simulator's
// request log with the tokens in memory and in the store. Those two copies can differ, and several
// tests are about exactly that.
class Session : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    sim.reset();
    base = ensure_instance(sim, "main");
    auto s = base_settings();
    // The main instance speaks TLS with a certificate of the simulator's own, so the client has to
    // be given its CA file before the first request.
    s.ca_file = sim.ca_file();
    apply(s);
  }

  // A session holding a fresh token pair of the simulated user (also in the store).
  api::SessionPtr login(std::string at = "") {
    auto s = service().session_client(at.empty() ? base : at);
    EXPECT_TRUE(s);
    auto t = sim.tokens();
    api::Tokens tok{t["access_token"], t["refresh_token"], t["expires_in"], t["issued_at"]};
    EXPECT_TRUE(rt::block_on(api::store_tokens(*s, tok)));
    // Request counts in the tests start here. EXPECT is used above because gtest's fatal
    // assertions cannot stand in a function that returns a value.
    sim.clear_log();
    return *s;
  }

  // A session without tokens gives an empty pair, so the tests recognise a logged-out session by
  // an access_token of "".
  api::Tokens tokens_of(const api::SessionPtr& s) {
    auto t = rt::block_on(copy_tokens(s));
    return t.value_or(api::Tokens{});
  }
  // The lock is awaited, so the copy needs a coroutine. The session is passed by value, which
  // keeps it alive in the coroutine frame, and the pair is copied out while the guard is still
  // held.
  static rt::Task<std::optional<api::Tokens>> copy_tokens(api::SessionPtr s) {
    auto g = co_await s->tokens.lock();
    co_return *g;
  }
  // Changes only the pair in memory; the credential store keeps what it had. That is how the tests
  // age a token or bring back an old one.
  static rt::Task<void> set_tokens(api::SessionPtr s, api::Tokens t) {
    auto g = co_await s->tokens.lock();
    *g = std::move(t);
  }

  SimService& sim = SimService::get();
  std::string base;
};

// Matches on the path alone, whatever the method. The reply serves the given number of requests,
// after which the simulator answers normally again; a 401 with times 1 therefore hits the first
// attempt and lets the second through.
Value script_reply(std::string path, Value reply, int times = 1) {
  return Value{{"match", {{"path", path}}}, {"times", times}, {"reply", reply}};
}

// Counts successes only, so waiting for the full count also proves that no call failed. The
// counter is held by reference and must outlive the spawned task.
rt::Task<void> me_into(api::SessionPtr s, std::atomic<int>& ok) {
  auto r = co_await api::me(s);
  if (r) ++ok;
}

}  // namespace

// The expected exchange is a GET with the old token answered 401, one POST to refresh, and a
// second GET with the new token. The caller sees only the final success.
TEST_F(Session, UnauthorizedFirstAttemptRefreshesAndSendsAgain) {
  auto s = login();
  auto before = tokens_of(s);
  sim.script(script_reply("/api/me", {{"status", 401}, {"json", {{"code", "UNAUTHORIZED"}, {"error", "过期"}}}}));
  auto me = rt::block_on(api::me(s));
  ASSERT_TRUE(me) << me.error().chain();
  EXPECT_EQ(me->email, "user@example.test");
  EXPECT_EQ(me->user_id, 7);

  auto gets = sim.requests("GET", "/api/me");
  auto refreshes = sim.requests("POST", "/api/refresh");
  ASSERT_EQ(gets.size(), 2u);
  ASSERT_EQ(refreshes.size(), 1u);
  auto after = tokens_of(s);
  EXPECT_NE(after.access_token, before.access_token);
  EXPECT_EQ(SimService::header(gets[0], "Authorization"), "Bearer " + before.access_token);
  EXPECT_EQ(SimService::header(gets[1], "Authorization"), "Bearer " + after.access_token);
  // The refresh identifies itself by the refresh token in its body alone, without the access token
  // that was just refused.
  EXPECT_EQ(refreshes[0]["body"], R"({"refresh_token":")" + before.refresh_token + R"("})");
  EXPECT_EQ(SimService::header(refreshes[0], "Authorization"), "");
  for (const auto& e : sim.log()) EXPECT_EQ(SimService::header(e, "X-Pexil-Client"), build::kVersion) << e["path"];
  // The new pair is what the store holds, compact and in member order.
  EXPECT_EQ(store.peek("PEXIL", "session"), api::tokens_to_text(after));

  // The service rotated the refresh token: the old one is refused now.
  rt::block_on(set_tokens(s, before));
  // The old pair was put back in memory, so this sends a refresh token the service has already
  // replaced. That refusal is final: the store entry and the pair in memory both go, and the next
  // call reports that nobody is logged in.
  auto stale = rt::block_on(api::refresh_tokens(s, before.access_token));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "UNAUTHORIZED|登录已过期，请重新登录");
  EXPECT_FALSE(store.peek("PEXIL", "session"));
  EXPECT_EQ(tokens_of(s).access_token, "");
  EXPECT_EQ(rt::block_on(api::me(s)).error().text(), "UNAUTHORIZED|未登录");
}

// With both attempts answered 401 the call ends with the service's own code and text. Two GETs and
// one refresh show that there is no third try, so a service that keeps refusing cannot hold the
// client in a loop.
TEST_F(Session, UnauthorizedSecondAttemptEndsTheCall) {
  auto s = login();
  sim.script(script_reply("/api/me", {{"status", 401}, {"json", {{"code", "UNAUTHORIZED"}, {"error", "不行"}}}}, 2));
  auto r = rt::block_on(api::me(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "UNAUTHORIZED|不行");
  EXPECT_EQ(sim.requests("GET", "/api/me").size(), 2u);
  EXPECT_EQ(sim.requests("POST", "/api/refresh").size(), 1u);
}

TEST_F(Session, ConcurrentRefreshesCollapseIntoOne) {
  // Tokens that are due: every caller wants a refresh before its request.
  auto s = login();
  auto t = tokens_of(s);
  // Two hours are taken off the issue time, which makes the pair due by age while the service
  // would still accept it.
  t.issued_at = unix_seconds() - 7200;
  rt::block_on(set_tokens(s, t));
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) rt::spawn(me_into(s, ok));
  ASSERT_TRUE(eventually([&] { return ok.load() == 6; }));
  // Six callers found the same pair due, yet one request went out. As the service rotates the
  // refresh token, a second refresh with the old one would be refused and end the login.
  EXPECT_EQ(sim.requests("POST", "/api/refresh").size(), 1u);

  // Two requests answered 401 with the same token: one refresh.
  sim.clear_log();
  // The delay keeps both requests open together, so both are refused with the same token before
  // either can refresh it.
  sim.script(script_reply("/api/me", {{"status", 401}, {"delay", 0.5}}, 2));
  ok = 0;
  for (int i = 0; i < 2; ++i) rt::spawn(me_into(s, ok));
  ASSERT_TRUE(eventually([&] { return ok.load() == 2; }));
  EXPECT_EQ(sim.requests("POST", "/api/refresh").size(), 1u);
  // Two refused requests and their two repeats.
  EXPECT_EQ(sim.requests("GET", "/api/me").size(), 4u);
}

// Only a real refusal may log the user out. These replies come close to one: a code that merely
// begins like UNAUTHORIZED, a 401 without any code, and a similar code under 403. After each, the
// pair must still be in memory and in the store.
TEST_F(Session, RefreshFailuresThatAreNoRefusal) {
  auto s = login();
  struct Case {
    Value reply;
    std::string error;
  } cases[] = {
      {{{"status", 401}, {"json", {{"code", "UNAUTHORIZED_LATER"}, {"error", "e"}}}}, "UNAUTHORIZED_LATER|e"},
      {{{"status", 401}, {"body", ""}}, "HTTP_STATUS|服务器返回 401 Unauthorized"},
      {{{"status", 403}, {"json", {{"code", "INVALID_REFRESH_TOKENS"}, {"error", "x"}}}}, "INVALID_REFRESH_TOKENS|x"},
  };
  // The back-off runs on this clock, so the loop can step past it without waiting in real time.
  ManualClock mc;
  set_clock(&mc);
  for (auto& c : cases) {
    sim.script(script_reply("/api/refresh", c.reply));
    auto tok = tokens_of(s).access_token;
    auto r = rt::block_on(api::refresh_tokens(s, tok));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(tokens_of(s).access_token, tok) << "still logged in";
    EXPECT_TRUE(store.peek("PEXIL", "session"));
    mc.advance(12s);  // past the back-off of this failure
  }
}

// The first failure starts the delay, and a second refresh must wait on the clock until twelve
// seconds have passed. It is spawned as a task because the test itself has to move the clock
// meanwhile.
TEST_F(Session, FailedRefreshDelaysTheNextByTwelveSeconds) {
  auto s = login();
  ManualClock mc;
  set_clock(&mc);
  auto tok = tokens_of(s).access_token;
  sim.script(script_reply("/api/refresh", {{"status", 400}, {"json", {{"error", "坏了"}}}}));
  EXPECT_EQ(rt::block_on(api::refresh_tokens(s, tok)).error().text(), "坏了");

  std::atomic<int> done{0};
  // The lambda captures nothing and takes everything as parameters, because a coroutine's
  // parameters live in its frame while captures would stay in the lambda object.
  auto run = [](api::SessionPtr s, std::string tok, std::atomic<int>& done) -> rt::Task<void> {
    (void)co_await api::refresh_tokens(s, tok);
    done = 1;
  };
  rt::spawn(run(s, tok, done));
  // The task must be asleep before the clock moves; otherwise it could begin its wait after the
  // advance and the eleven seconds would not count.
  ASSERT_TRUE(eventually([&] { return mc.sleepers() == 1; }));
  mc.advance(11s);
  // Real time, to give a task that woke too early the chance to send its request. At 11 seconds
  // there must still be one POST; one more second makes 12 and the second goes out.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(sim.requests("POST", "/api/refresh").size(), 1u);
  mc.advance(1s);
  ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(sim.requests("POST", "/api/refresh").size(), 2u);

  // After a 429 or a 5xx without code there is no waiting.
  for (Value reply : {Value{{"status", 429}}, Value{{"status", 503}, {"body", "<html>"}}}) {
    // Read again on each round, because the successful refresh at the end of the previous one
    // replaced the token.
    tok = tokens_of(s).access_token;
    sim.script(script_reply("/api/refresh", reply));
    EXPECT_FALSE(rt::block_on(api::refresh_tokens(s, tok)));
    // Nobody advances the clock here, so a refresh that waited would never return.
    EXPECT_TRUE(rt::block_on(api::refresh_tokens(s, tok))) << "not delayed";
  }
  EXPECT_EQ(mc.sleepers(), 0u);
}

TEST_F(Session, RefreshedPairIsKeptWhenTheStoreRefusesIt) {
  auto s = login();
  auto old = tokens_of(s);
  // Set only after login, whose own write must succeed to leave an old pair in the store.
  store.fail_writes(true);
  sim.script(script_reply("/api/me", {{"status", 401}}));
  auto me = rt::block_on(api::me(s));
  ASSERT_TRUE(me) << me.error().chain();
  EXPECT_NE(tokens_of(s).access_token, old.access_token);
  // Memory has the new pair and the store still the old one. The service has already rotated the
  // token, so dropping the new pair would lose the login; the failed write is only logged as a
  // warning.
  EXPECT_EQ(store.peek("PEXIL", "session"), api::tokens_to_text(old));
  auto warns = log_lines("WARN", "auth");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("KEYRING|写入系统凭据库失败"), std::string::npos);
  // A later call goes on with the new pair, without another refresh.
  ASSERT_TRUE(rt::block_on(api::me(s)));
  EXPECT_EQ(sim.requests("POST", "/api/refresh").size(), 1u);

  // Login keeps its rule: a pair the store refuses is not used.
  auto fresh = service().session_client(base);
  // At login the order is the other way round: a failed write is returned as the error and the
  // session stays without tokens.
  auto st = rt::block_on(api::store_tokens(*fresh, api::Tokens{"a", "r", 0, 0}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "KEYRING|写入系统凭据库失败");
  EXPECT_EQ(tokens_of(*fresh).access_token, "");
}

// A 429 has a fixed text that overrides the service's code and message, and it names the seconds
// only when Retry-After is a number, not a date. Otherwise the service's code and message are used
// as far as present, and a missing message is replaced by the status line. Replies without either
// become SERVER_ERROR for 5xx and HTTP_STATUS for the 302.
TEST_F(Session, RefusedRepliesMapToErrorTexts) {
  auto s = login();
  struct Case {
    Value reply;
    std::string error;
  } cases[] = {
      {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}, {"json", {{"code", "X"}, {"error", "Y"}}}},
       "TOO_MANY_REQUESTS|尝试太频繁，请 30 秒后再试"},
      {{{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}},
       "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {{{"status", 429}}, "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {{{"status", 403}, {"json", {{"code", "NO_QUOTA"}, {"error", "额度用完"}}}}, "NO_QUOTA|额度用完"},
      {{{"status", 400}, {"json", {{"error", "只有消息"}}}}, "只有消息"},
      {{{"status", 409}, {"json", {{"code", "CONFLICT"}}}}, "CONFLICT|服务器返回 409 Conflict"},
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}}, "SERVER_ERROR|服务器返回 502 Bad Gateway"},
      {{{"status", 500}, {"body", ""}}, "SERVER_ERROR|服务器返回 500 Internal Server Error"},
      {{{"status", 302}, {"headers", {{"Location", base + "/api/netinfo"}}}}, "HTTP_STATUS|服务器返回 302 Found"},
      {{{"status", 200}, {"body", ""}}, "error decoding response body: EOF while parsing a value at line 1 column 0"},
      {{{"status", 200}, {"body", "{} x"}}, "error decoding response body: trailing characters at line 1 column 4"},
      {{{"action", "truncate"}, {"body", "{\"a\":1"}},
       "error reading response body: "},
  };
  for (auto& c : cases) {
    sim.script(script_reply("/api/tips", c.reply));
    auto r = rt::block_on(api::send(s, "GET", "/api/tips"));
    ASSERT_FALSE(r) << c.error;
    // Only the beginning is compared, since the truncated reply ends in transport wording that the
    // table leaves open.
    EXPECT_EQ(r.error().chain().substr(0, c.error.size()), c.error);
  }
  // The redirect was not followed.
  EXPECT_TRUE(sim.requests("GET", "/api/netinfo").empty());
  // One request for each row: none of these replies is tried again.
  EXPECT_EQ(sim.requests("GET", "/api/tips").size(), std::size(cases));

  // A dropped connection is a transport failure, not a reply.
  sim.script(script_reply("/api/tips", {{"action", "drop"}}));
  auto dropped = rt::block_on(api::send(s, "GET", "/api/tips"));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().text().starts_with("error sending request for url (" + base + "/api/tips)"));
}

TEST_F(Session, HeadersOfAuthorisedRequests) {
  auto s = login();
  // The 401 forces the order to be sent twice. Both attempts must carry the same Idempotency-Key
  // and body, or the service could take the repeat for a second order.
  sim.script(script_reply("/api/orders", {{"status", 401}}));
  Value body = {{"plan_id", "monthly"}, {"quantity", 2}};
  auto order = rt::block_on(api::send(s, "POST", "/api/orders", body, std::string("key-123")));
  ASSERT_TRUE(order) << order.error().chain();
  EXPECT_EQ((*order)["status"], "pending");
  auto posts = sim.requests("POST", "/api/orders");
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) {
    EXPECT_EQ(SimService::header(p, "Idempotency-Key"), "key-123");
    EXPECT_EQ(SimService::header(p, "Content-Type"), "application/json");
    EXPECT_EQ(SimService::header(p, "X-Pexil-Client"), build::kVersion);
    EXPECT_EQ(p["body"], R"({"plan_id":"monthly","quantity":2})");
  }
  ASSERT_TRUE(rt::block_on(api::send(s, "GET", "/api/plans")));
  auto get = sim.requests("GET", "/api/plans").at(0);
  // A request without key and body has neither header, rather than empty JSON.
  EXPECT_EQ(SimService::header(get, "Idempotency-Key"), "");
  EXPECT_EQ(SimService::header(get, "Content-Type"), "");
  EXPECT_EQ(get["body"], "");
}

TEST_F(Session, CurrentSessionIsRestoredOnceFromStateAndStore) {
  // Restoring needs both the saved state and a readable token entry. The steps add them one at a
  // time: nothing at all, state alone, then state with an unreadable entry, each giving the same
  // error. A failed attempt is not remembered, so the later valid entry still works.
  EXPECT_EQ(rt::block_on(service().current_session()).error().text(), "UNAUTHORIZED|未登录");

  app::State st;
  st.server_url = base;
  st.email = "user@example.test";
  ASSERT_TRUE(test::put_state(machine_store(), st));
  EXPECT_EQ(rt::block_on(service().current_session()).error().text(), "UNAUTHORIZED|未登录");
  ASSERT_TRUE(store.write("PEXIL", "session", "{not tokens"));
  EXPECT_EQ(rt::block_on(service().current_session()).error().text(), "UNAUTHORIZED|未登录");
  EXPECT_EQ(store.peek("PEXIL", "session"), "{not tokens") << "left as it was";

  auto t = sim.tokens();
  ASSERT_TRUE(store.write("PEXIL", "session", json::dump(t)));
  auto reads_before = store.reads();
  std::atomic<int> got{0};
  // Sized before the tasks start, because each holds a reference to its element and growing the
  // vector would move them.
  std::vector<api::SessionPtr> seen(4);
  auto get = [](api::Service& service, api::SessionPtr& out, std::atomic<int>& got) -> rt::Task<void> {
    auto r = co_await service.current_session();
    if (r) out = *r;
    // Raised after the pointer is stored, and on failure too, so a count of 4 means every slot is
    // final.
    ++got;
  };
  for (auto& out : seen) rt::spawn(get(service(), out, got));
  ASSERT_TRUE(eventually([&] { return got.load() == 4; }));
  // Four callers at once cause one read of the store and share one session object, so they also
  // share its token lock.
  EXPECT_EQ(store.reads() - reads_before, 1u);
  for (auto& x : seen) EXPECT_EQ(x, seen[0]);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->base(), base);
  ASSERT_TRUE(rt::block_on(api::me(seen[0])));
  // The restored session also started the address-list refresh from its server.
  EXPECT_TRUE(eventually([&] { return !sim.requests("GET", "/api/public/boot").empty(); }));
}

// Runs registration, the SSO query and the airport list in turn against the simulated service,
// with a 401 on the first registration so that its repeat can be compared with it.
TEST_F(Session, DeviceCalls) {
  auto s = login();
  sim.script(script_reply("/api/devices", {{"status", 401}}));
  auto reg = rt::block_on(api::register_device(s, "Windows PC / 工作机", "cred-1", "monthly", ""));
  ASSERT_TRUE(reg) << reg.error().chain();
  EXPECT_EQ(reg->config.protocol, "vless-reality");
  ASSERT_EQ(reg->config.servers.size(), 1u);
  EXPECT_EQ(reg->config.servers[0].port, 443);
  auto posts = sim.requests("POST", "/api/devices");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["body"], R"({"credential":"cred-1","name":"Windows PC / 工作机","plan_id":"monthly"})");
  EXPECT_EQ(posts[0]["body"], posts[1]["body"]);

  // The service's own code stays first.
  auto other = rt::block_on(api::register_device(s, "n", "cred-2", "", ""));
  ASSERT_TRUE(other);
  // The simulated user can create two devices, and the two registrations above used them up.
  auto none = rt::block_on(api::register_device(s, "n", "cred-3", "", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "NO_QUOTA|已购买的虚拟机都已创建");

  std::string id = reg->device_id;
  // Only a JSON true means done. The text "true", the number 1 and, below, a reply that is an
  // array all read as false without being an error.
  for (auto [value, want] : std::vector<std::pair<Value, bool>>{
           {true, true}, {false, false}, {"true", false}, {1, false}}) {
    sim.patch({{"sso_done", {{id, value}}}});
    auto done = rt::block_on(api::device_sso_done(s, id));
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(*done, want) << json::dump(value);
  }
  sim.script(script_reply("/api/devices/" + id + "/sso", {{"json", Value::array({true})}}));
  EXPECT_FALSE(*rt::block_on(api::device_sso_done(s, id)));

  sim.patch({{"airport", {{"nodes", {{{"id", 9}, {"name", "东京"}, {"outbound", {{"type", "ss"}}}, {"dns", {"tls://x"}}}}}}}});
  auto nodes = rt::block_on(api::device_airport(s, id));
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].outbound["_pexil_dns"][0], "tls://x");
  sim.script(script_reply("/api/devices/" + id + "/airport", {{"json", {{"nodes", nullptr}}}}));
  // A null node list is an empty list here, not a failed call.
  EXPECT_TRUE(rt::block_on(api::device_airport(s, id))->empty());

  // An id from data never changes the path.
  sim.clear_log();
  EXPECT_FALSE(rt::block_on(api::device_sso_done(s, "../me?x")));
  EXPECT_FALSE(rt::block_on(api::device_sso_done(s, "..")));
  // The slash and question mark are escaped, so the id stays one path segment. An id of just ".."
  // needs its dots escaped as well, since URL handling would otherwise take it as a step up.
  EXPECT_EQ(sim.log()[0]["path"], "/api/devices/..%2Fme%3Fx/sso");
  EXPECT_EQ(sim.log()[1]["path"], "/api/devices/%2E%2E/sso");
}

// The list keeps the service's order, with id 2 before id 1, and is not sorted. A single
// announcement with a null body fails the whole call.
TEST_F(Session, AnnouncementsInReplyOrder) {
  auto s = login();
  sim.patch({{"announcements", {{{"id", 2}, {"title", "b"}, {"audience", "vm"}}, {{"id", 1}, {"title", "a"}}}}});
  auto list = rt::block_on(api::announcements(s));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 2);
  EXPECT_EQ((*list)[1].audience, "client");
  sim.patch({{"announcements", {{{"body", nullptr}}}}});
  auto bad = rt::block_on(api::announcements(s));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().chain().starts_with("error decoding response body: invalid type: null, expected a string"));
}
