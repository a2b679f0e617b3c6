// Login, registration, logout, session and account information, password change and
// configuration codes against sim/service.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "../support/faults.hpp"
#include "account_fixture.hpp"
#include "pexil/api/bootstrap.hpp"
#include "pexil/api/calls.hpp"
#include "../support/command.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/version.hpp"

using namespace pexil;
using namespace pexil::test;
using namespace std::chrono_literals;
using json::Value;

namespace {

// Looks at the two places a login leaves on disk without going through the account object: the
// credential entry, read straight from the store, and state.json. Together with slot(), which
// shows the session in memory, a test can tell which of the three a failed step touched.
class Login : public AccountTest {
 protected:
  std::optional<std::string> saved_tokens() { return store.peek("PEXIL", "session"); }
  bool state_exists() { return std::filesystem::exists(app::state_path()); }
};

// Keeps a reference to `done` across the suspension, so the flag must outlive the task. The one
// caller blocks until login has awaited it, which keeps its local flag alive.
rt::Task<void> sleep_then_set(std::atomic<bool>& done) {
  co_await sleep_for(300ms);
  done = true;
}

}  // namespace

// One call makes two requests, register and then login, with the same body. The e-mail is trimmed
// and lower-cased, but the password keeps its outer spaces, since changing them would store a
// different password.
TEST_F(Login, RegistrationSendsTheNormalisedEmailAndKeepsTheSessionInThreePlaces) {
  auto r = rt::block_on(acct().register_account(base + "/ ", "  New.User@Example.TEST ", " pass word "));
  ASSERT_TRUE(r) << r.error().chain();

  const std::string body = R"({"email":"new.user@example.test","password":" pass word "})";
  auto reg = sim.requests("POST", "/api/register");
  auto in = sim.requests("POST", "/api/login");
  ASSERT_EQ(reg.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(reg[0]["body"], body);
  EXPECT_EQ(in[0]["body"], body);
  EXPECT_EQ(SimService::header(reg[0], "Content-Type"), "application/json");
  EXPECT_EQ(SimService::header(in[0], "X-Pexil-Client"), build::kVersion);
  EXPECT_EQ(SimService::header(in[0], "Authorization"), "");

  // The three places are state.json (server and e-mail), the credential entry (tokens) and the
  // session slot in memory. Each is read on its own because a later start of the client has only
  // the first two.
  app::State st = machine_store().state();
  EXPECT_EQ(st.server_url, base);  // the trailing "/" and space are gone
  EXPECT_EQ(st.email, "new.user@example.test");
  auto tokens = saved_tokens();
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(api::parse_tokens(*tokens));
  auto s = slot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->base(), base);
  EXPECT_EQ(calls_made(), std::vector<std::string>{"resume"});
  EXPECT_EQ(log_lines("INFO", "auth"), std::vector<std::string>{"已登录"});

  // The account exists now: registering again is the service's refusal, the login tab works.
  drop_held_session();
  auto again = rt::block_on(acct().register_account(base, "new.user@example.test", " pass word "));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().wire(), "EMAIL_TAKEN|这个邮箱已经注册过了");
  // The upper-case spelling reaches the account registered in lower case because login normalises
  // the address the same way as registration.
  EXPECT_TRUE(rt::block_on(acct().login(base, "NEW.USER@example.test", " pass word ")));
}

// All cases share one fixture, so the checks after each case also prove that the next one starts
// with no state file, no tokens and no session.
TEST_F(Login, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    Value script;  // null: none
    std::string server;
    const char* password;
    std::string want;  // the whole error text, or its beginning when it ends in "*"
  };
  // Both 429 cases differ only in Retry-After: "+30" reads as a number and gives a text with 30
  // seconds, while "soon" does not and gives the text without a time. The last case needs no
  // script, as the address itself is refused.
  const Case cases[] = {
      {"wrong password", nullptr, base, "nope", "INVALID_CREDENTIALS|邮箱或密码错误"},
      {"429 with a wait", scripted("/api/login", {{"status", 429}, {"headers", {{"Retry-After", "+30"}}}}), base,
       "secret-pass", "TOO_MANY_REQUESTS|尝试太频繁，请 30 秒后再试"},
      {"429 without", scripted("/api/login", {{"status", 429}, {"headers", {{"Retry-After", "soon"}}}}), base,
       "secret-pass", "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {"not tokens", scripted("/api/login", {{"json", {{"token", "x"}}}}), base, "secret-pass",
       "error decoding response body: missing field `access_token`*"},
      {"server error", scripted("/api/login", {{"status", 502}, {"body", "bad gateway"}}), base, "secret-pass",
       "SERVER_ERROR|服务器返回 502 Bad Gateway"},
      {"plain http elsewhere", nullptr, "http://example.test", "secret-pass", std::string(api::kBadServerAddress)},
  };
  for (const auto& c : cases) {
    // A scripted reply is used up by one request, so it cannot leak into the next case. With a
    // null script the simulated service answers by its own rules.
    if (!c.script.is_null()) sim.script(c.script);
    auto r = rt::block_on(acct().login(c.server, "user@example.test", c.password));
    ASSERT_FALSE(r) << c.what;
    std::string got = r.error().wire();
    // The "*" is cut off before comparing, so a text such as "missing field `access_token`*"
    // leaves the position details of the JSON error open.
    if (c.want.ends_with("*")) EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.what << ": " << got;
    else EXPECT_EQ(got, c.want) << c.what;
    EXPECT_FALSE(state_exists()) << c.what;
    EXPECT_FALSE(saved_tokens()) << c.what;
    EXPECT_FALSE(slot()) << c.what;
  }
  EXPECT_TRUE(calls_made().empty()) << "nothing is resumed after a refused login";
}

TEST_F(Login, AccountSwitchGuardRunsFirstAndIgnoresLetterCase) {
  save_machine("user@example.test");
  sim.clear_log();
  // The address is plain HTTP on a foreign host and would be refused by itself. Getting
  // OTHER_ACCOUNT instead shows that the guard comes before the address check as well as before
  // any request.
  auto other = rt::block_on(acct().login("http://evil.example", " Other@Example.test", "x"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().wire(), "OTHER_ACCOUNT|本机已有属于 user@example.test 的虚拟机，请先删除它们后再切换账号");
  EXPECT_TRUE(sent().empty()) << "nothing was sent";

  // The guard compares normalised addresses, so this spelling is the owner's. The login then
  // rewrites server and e-mail in state.json and must carry the machine list over.
  auto same = rt::block_on(acct().login(base, "USER@Example.Test", "secret-pass"));
  ASSERT_TRUE(same) << same.error().chain();
  EXPECT_EQ(machine_store().state().vms.size(), 1u);
}

// Login has to write two stores that cannot change together. When state.json fails, the credential
// entry goes back to what it was, otherwise the tokens of one login would stand beside the server
// and e-mail of another.
TEST_F(Login, AFailedStateWriteRollsTheCredentialEntryBack) {
  ASSERT_TRUE(store.write("PEXIL", "session", R"({"access_token":"old","refresh_token":"old-r"})"));
  // state.json cannot be written.
  pexil::test::fail_file_replace(true);
  auto r = rt::block_on(acct().login(base, "user@example.test", "secret-pass"));
  // Switched off before the assertions, because a failing ASSERT leaves the test at once and the
  // fault would stay on.
  pexil::test::fail_file_replace(false);
  ASSERT_FALSE(r);
  // One request shows that the failure came after the service's answer, at the local write, and
  // not from an earlier refusal.
  EXPECT_EQ(count("POST", "/api/login"), 1u) << "the service did log the user in";
  EXPECT_EQ(saved_tokens(), std::optional<std::string>(R"({"access_token":"old","refresh_token":"old-r"})"));
  EXPECT_FALSE(slot());
  EXPECT_TRUE(calls_made().empty());

  // Without an earlier entry the new one is removed again.
  store.clear();
  pexil::test::fail_file_replace(true);
  r = rt::block_on(acct().login(base, "user@example.test", "secret-pass"));
  pexil::test::fail_file_replace(false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(saved_tokens());
}

TEST_F(Login, ConnectionFailureFailsOverOnlyFromAKnownAddress) {
  std::string down = instance("acc-down");
  std::string up = instance("acc-up");
  sim.stop("acc-down");

  // A server the user typed: the connection failure is the answer.
  auto typed = rt::block_on(acct().login(down, "user@example.test", "secret-pass"));
  ASSERT_FALSE(typed);
  // A connection failure is plain text without the "CODE|" prefix that the service's refusals
  // carry. No /healthz request means that no other address was probed.
  EXPECT_FALSE(has_error_code(typed.error().wire()));
  EXPECT_EQ(count("GET", "/healthz"), 0u);
  EXPECT_FALSE(state_exists());

  auto s = base_settings();
  s.ca_file = sim.ca_file();
  // Listing the stopped address as built in is what makes it known, and so allows the move to the
  // second one. The settings are given to the service client when it is set up, hence the rebuild.
  s.builtin_bases = {down, up};
  rebuild(s);
  auto r = rt::block_on(acct().login(down, "user@example.test", "secret-pass"));
  ASSERT_TRUE(r) << r.error().chain();
  // The address that answered is saved, not the one passed in. File and session must agree, or the
  // next start would go back to the dead server.
  EXPECT_EQ(machine_store().state().server_url, up);
  EXPECT_EQ(slot()->base(), up);
}

TEST_F(Login, LoginEndsOnlyAfterTheResumption) {
  std::atomic<bool> resumed{false};
  // The resumption takes 300 ms. If login started it and returned without waiting, the flag would
  // still be false at the check below, and the task would go on using a local variable that is
  // about to end.
  links.resume = [&resumed]() { return sleep_then_set(resumed); };
  ASSERT_TRUE(rt::block_on(acct().login(base, "user@example.test", "secret-pass")));
  EXPECT_TRUE(resumed);
}

TEST_F(Login, LogoutStopsEverythingAndLeavesStateJsonAlone) {
  log_in();
  // Read before the logout, which removes the entry; the token is needed afterwards to check the
  // request header and the service's own token table.
  std::string token = api::parse_tokens(*saved_tokens())->access_token;
  std::string before = state_text();
  rt::block_on(acct().logout());

  auto out = sim.requests("POST", "/api/logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(SimService::header(out[0], "Authorization"), "Bearer " + token);
  // Compared as text, so even a rewrite with other formatting would show. The e-mail kept there is
  // what session_info still reports after the logout.
  EXPECT_EQ(state_text(), before);
  EXPECT_FALSE(saved_tokens());
  EXPECT_FALSE(slot());
  // The order counts: routes stop before the host proxy. log_in() emptied the record, so the
  // "resume" of the login is not in it.
  EXPECT_EQ(calls_made(), (std::vector<std::string>{"routes", "host-proxy"}));
  EXPECT_EQ(log_lines("INFO", "auth").back(), "已退出登录，所有入口转发器和内核已停止（运行中的虚拟机已断网）");
  auto info = rt::block_on(acct().session_info());
  EXPECT_FALSE(info.logged_in);
  EXPECT_EQ(info.email, "user@example.test");
  EXPECT_FALSE(sim.data()["tokens"]["access"].contains(token)) << "the service forgot the token as well";
}

// A refresh of the tokens that is still waiting for the service when the user logs out, or
// logs in as someone else, must leave the credential entry as that logout or login left
// it: no tokens written back (the next start would log the old account in again), no
// newer login's entry deleted or overwritten.
TEST_F(Login, RefreshInFlightAcrossLogoutOrAccountSwitchLeavesTheEntryAlone) {
  struct Case {
    const char* name;
    bool switch_account;  // else log out
    bool refused;         // the service refuses the old refresh token; else it rotates the pair
    const char* error;    // what the old session's refresh reports
  };
  const Case cases[] = {
      {"logout, then the pair arrives", false, false, "UNAUTHORIZED|未登录"},
      {"logout, then the refusal arrives", false, true, "UNAUTHORIZED|登录已过期，请重新登录"},
      {"other account, then the pair arrives", true, false, "UNAUTHORIZED|未登录"},
      {"other account, then the refusal arrives", true, true, "UNAUTHORIZED|登录已过期，请重新登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    sim.patch({{"users",
                {{"user@example.test", {{"password", "secret-pass"}, {"user_id", 7}, {"vm_count", 2}, {"auto_renew", true}}},
                 {"other@example.test", {{"password", "other-pass"}, {"user_id", 8}, {"vm_count", 0}, {"auto_renew", false}}}}}});
    log_in();
    // Holding the pointer keeps the old session usable after logout or the second login has taken
    // it out of the slot, as a request still running would.
    api::SessionPtr old = slot();
    ASSERT_TRUE(old);
    // The index comes from the distance to the start of the array, giving "refresh-0" to
    // "refresh-3". With its own gate, a case is not released by one that an earlier case opened.
    const std::string gate = "refresh-" + std::to_string(&c - cases);
    // Both replies wait at the gate. After it opens, the first is a fixed 401, while "pass" lets
    // the service handle the request itself and issue a new token pair.
    Value reply = c.refused ? Value{{"gate", gate},
                                    {"status", 401},
                                    {"json", {{"code", "INVALID_REFRESH_TOKEN"}, {"error", "登录已过期"}}}}
                            : Value{{"gate", gate}, {"pass", true}};
    sim.script(scripted("/api/refresh", reply));
    const std::string stale = api::parse_tokens(*saved_tokens())->access_token;
    // Started on the runtime's executor with a future, because this thread must go on to log out
    // and then open the gate. Blocking here would wait for a gate that nobody opens.
    auto refresh = asio::co_spawn(rt::executor(), api::refresh_tokens(old, stale), asio::use_future);
    // Waits until the request has reached the service. Without this the logout could come first,
    // and the refresh would no longer be in flight when the session changes.
    ASSERT_TRUE(eventually([&] { return count("POST", "/api/refresh") == 1; }));

    if (c.switch_account) {
      // The switch guard lets this through because state.json lists no machines, although it still
      // names the first user.
      ASSERT_TRUE(rt::block_on(acct().login(base, "other@example.test", "other-pass")));
    } else {
      rt::block_on(acct().logout());
    }
    // Taken after the logout or login but before the gate opens, so any later difference can only
    // come from the old refresh. It is empty after a logout and holds the new account's tokens
    // after a switch.
    const auto left = saved_tokens();
    EXPECT_EQ(left.has_value(), c.switch_account);

    sim.open_gate(gate);
    auto r = refresh.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(saved_tokens(), left) << "the old session's refresh changed the entry";
    if (c.switch_account) {
      // Asks the service who the session belongs to, which proves that the new account's tokens
      // still work and were not swapped for the old user's.
      auto me = rt::block_on(api::me(slot()));
      ASSERT_TRUE(me) << me.error().chain();
      EXPECT_EQ(me->email, "other@example.test");
    } else {
      // With the slot empty, current_session() can only build a session from the credential entry,
      // just as after a restart.
      drop_held_session();
      EXPECT_FALSE(rt::block_on(service().current_session())) << "a new start would be logged in";
    }
    rt::block_on(acct().logout());
  }
}

TEST_F(Login, LogoutWithoutLoginOrReplyStillSignsOutLocally) {
  rt::block_on(acct().logout());
  // Without a session there is no token to revoke, so no request is made, yet the routes and the
  // host proxy are still stopped.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(calls_made(), (std::vector<std::string>{"routes", "host-proxy"}));

  log_in();
  // The service gives no answer to this logout. The local sign-out must not depend on one, or a
  // user who is offline could not log out.
  sim.script(scripted("/api/logout", {{"action", "drop"}}));
  rt::block_on(acct().logout());
  EXPECT_FALSE(saved_tokens());
  EXPECT_FALSE(slot());
  // An unresponsive service costs at most the request's own limit.
  auto req = account::logout_request(base, "t");
  EXPECT_EQ(req.timeout, std::optional<std::chrono::milliseconds>(5000ms));
  EXPECT_EQ(req.url, base + "/api/logout");
  EXPECT_FALSE(req.body);
}

TEST_F(Login, SessionInfoComesFromTheFileAndTheStoredTokensWithoutARequest) {
  const cmd::Body* body = registry().find("session_info");
  ASSERT_NE(body, nullptr);
  auto fresh = run_command(registry(), app, handle, "session_info");
  ASSERT_TRUE(fresh);
  // Compared as text because the order of the members is part of the check. Before any login the
  // strings are empty, not null or absent.
  EXPECT_EQ(json::dump(*fresh),
            R"({"logged_in":false,"email":"","server_url":"","app_version":")" + std::string(build::kVersion) +
                R"(","platform":"windows"})");

  log_in();
  drop_held_session();  // a new start of the client
  // With its token tables emptied, the service would refuse these tokens. The answer therefore has
  // to come from the stored entry alone, which says only that tokens exist and not that they are
  // still good.
  sim.patch({{"tokens", {{"access", Value::object()}, {"refresh", Value::object()}}}});  // the service forgot them
  sim.clear_log();
  auto info = rt::block_on(acct().session_info());
  EXPECT_TRUE(info.logged_in);
  EXPECT_EQ(count("GET", "/api/me"), 0u);

  (void)store.remove("PEXIL", "session");
  drop_held_session();
  info = rt::block_on(acct().session_info());
  EXPECT_FALSE(info.logged_in);
  EXPECT_EQ(info.email, "user@example.test");
  EXPECT_EQ(info.server_url, base);
}

TEST_F(Login, AccountInfoReadsTheAccountRecord) {
  auto none = rt::block_on(acct().account_info());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().wire(), "UNAUTHORIZED|未登录");

  log_in();
  // The reply leaves out user_id and capabilities, which become 0 and auto_renew true. vm_count
  // has no such default: the next reply lacks it and fails to read.
  sim.script(scripted("/api/me", {{"json", {{"email", "user@example.test"}, {"vm_count", 2}, {"device_count", 1}}}}));
  auto me = rt::block_on(acct().account_info());
  ASSERT_TRUE(me) << me.error().chain();
  EXPECT_EQ(json::dump(json::to_value(*me)),
            R"({"user_id":0,"email":"user@example.test","vm_count":2,"device_count":1,"capabilities":{"auto_renew":true}})");
  sim.script(scripted("/api/me", {{"json", {{"email", "user@example.test"}, {"device_count", 1}}}}));
  auto bad = rt::block_on(acct().account_info());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().wire().find("missing field `vm_count`"), std::string::npos) << bad.error().wire();
}

TEST_F(Login, PasswordChangeKeepsThisClientSignedIn) {
  log_in();
  auto wrong = rt::block_on(acct().change_password("nope", "n3w pass!"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().wire(), "BAD_CREDENTIALS|当前密码不对");

  ASSERT_TRUE(rt::block_on(acct().change_password("secret-pass", " n3w pass!")));
  // The refused attempt was sent too, so the accepted one is at index 1. Its body shows that the
  // leading space of the new password is kept.
  auto sent = sim.requests("POST", "/api/password/change");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["body"], R"({"current_password":"secret-pass","new_password":" n3w pass!"})");
  EXPECT_EQ(sim.data()["users"]["user@example.test"]["password"], " n3w pass!");
  EXPECT_TRUE(rt::block_on(acct().session_info()).logged_in);
  // session_info only looks at local data; this call makes a real request and so shows that the
  // service still accepts the client after the change.
  EXPECT_TRUE(rt::block_on(acct().account_info()));

  // An empty body is not taken as success, even though the session is valid and the current
  // password is right.
  sim.script(scripted("/api/password/change", {{"body", ""}}));
  EXPECT_FALSE(rt::block_on(acct().change_password(" n3w pass!", "another-one")));
}

// ---- configuration codes ----

class BootCode : public Login {
 protected:
  // The simulated service is shared between tests, so an instance may exist already; base() throws
  // when it does not. "code-a" is stopped each time, leaving "code-b" as the only address of a
  // code that answers.
  void SetUp() override {
    Login::SetUp();
    for (const char* n : {"code-a", "code-b"}) {
      try {
        tls[n] = sim.base(n);
      } catch (const std::exception&) {
        tls[n] = sim.add_instance(n, true);
      }
    }
    sim.stop("code-a");
  }
  // Turns the list into repeated options: code(5, {A, B}) passes --seq 5 --api A --api B. The
  // order of the addresses is kept.
  std::string code(int seq, const std::vector<std::string>& apis) {
    std::vector<std::string> args = {"--seq", std::to_string(seq)};
    for (const auto& a : apis) args.insert(args.end(), {"--api", a});
    return make_code(args);
  }
  std::map<std::string, std::string> tls;
};

TEST_F(BootCode, BeforeLoginOnlyAKnownSavedAddressFollows) {
  std::string c = code(5, {tls["code-a"], tls["code-b"]});
  // No saved address: nothing written, the reply names the address that answers.
  auto r = rt::block_on(acct().apply_boot_code("客服发来的配置码：\n" + c + "。\n请查收"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->api, (std::vector<std::string>{tls["code-a"], tls["code-b"]}));
  EXPECT_EQ(r->reachable, tls["code-b"]);
  EXPECT_TRUE(r->newer);
  EXPECT_FALSE(state_exists());
  EXPECT_EQ(log_lines("INFO", "boot").back(), "配置码已应用，后台地址换到 " + tls["code-b"]);

  // A typed address stays; the same code again is not newer and still probes.
  app::State st;
  st.server_url = "https://typed.example.test";
  ASSERT_TRUE(test::put_state(machine_store(), st));
  std::string before = state_text();
  // An equal sequence number (5 and 5) is accepted but not newer; only a lower one is refused, as
  // 4 is at the end of this test.
  r = rt::block_on(acct().apply_boot_code(c));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->newer);
  EXPECT_EQ(r->reachable, tls["code-b"]);
  EXPECT_EQ(state_text(), before);

  // A known address (now one of the code's) moves.
  st.server_url = tls["code-a"];
  // "code-a" counts as known because the code applied above lists it. It is stopped, so the saved
  // address moves to "code-b".
  ASSERT_TRUE(test::put_state(machine_store(), st));
  ASSERT_TRUE(rt::block_on(acct().apply_boot_code(c)));
  EXPECT_EQ(machine_store().state().server_url, tls["code-b"]);

  auto old = rt::block_on(acct().apply_boot_code(code(4, {tls["code-b"]})));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().wire(), "BOOT_OLD|这个配置码比本机已有的旧（4 < 5），不用它");
}

TEST_F(BootCode, LoggedInTheSessionMovesWhateverItUsed) {
  log_in();
  std::size_t lines = log_lines("INFO", "boot").size();
  // The only address in this code is down. Applying it still succeeds, with no reachable address,
  // and the session stays where it was.
  auto none = rt::block_on(acct().apply_boot_code(code(1, {tls["code-a"]})));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->reachable);
  EXPECT_EQ(slot()->base(), base);
  EXPECT_EQ(log_lines("INFO", "boot").size(), lines + 1) << "only the code's own line";

  // Before login a typed address stays; here the session moves although `base` is in neither code.
  // The trailing "/" is dropped, so session and state.json hold the same text.
  auto r = rt::block_on(acct().apply_boot_code(code(2, {tls["code-b"] + "/"})));
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(r->reachable);
  EXPECT_EQ(slot()->base(), tls["code-b"]);
  EXPECT_EQ(machine_store().state().server_url, *r->reachable);
}
