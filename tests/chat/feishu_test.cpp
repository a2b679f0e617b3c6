// The Feishu commands: the authorisation address and API path rules, the authorisation
// window's one outcome (redirect caught or window closed), this computer's name, and
// binding, relaying and unbinding through the simulated service and its Feishu side.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "chat/handed.hpp"
#include "../support/command.hpp"
#include "../support/fake_handle.hpp"
#include "api_fixture.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/feishu.hpp"
#include "sim_service.hpp"

namespace pexil::test {
namespace {

namespace fsu = chat;

constexpr const char* kAuth = "https://open.feishu.cn/open-apis/authen/v1/authorize?state=s1";
constexpr const char* kRedirect = "https://svc.example.test/feishu/authorized";

class Feishu : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    handed.emplace(machine_store(), service());
  }
  void TearDown() override {
    // Goes before the base's tear-down, in the reverse of SetUp, because it was built on the store
    // and service the base set up.
    handed.reset();
    ApiTest::TearDown();
  }
  cmd::Reply run(const std::string& name, json::Value args = json::Value::object()) {
    return handed->run(state, app, name, std::move(args));
  }
  cmd::Reply scan(const std::string& url = kAuth) {
    return run("feishu_scan", {{"url", url}, {"redirect", kRedirect}, {"title", "用飞书扫码绑定"}});
  }
  // Filters what the fake has recorded without consuming it, so the list grows through a test
  // until app.take() empties it.
  std::vector<json::Value> scans() {
    std::vector<json::Value> out;
    for (const auto& e : app.events())
      if (e.name == "feishu-scan") out.push_back(e.payload);
    return out;
  }
  // Writes both halves of a login: the server and e-mail in the state, the tokens under the
  // session key. It returns void because ASSERT_TRUE leaves by a bare return, so a failure here
  // ends the helper and not the calling test.
  void sign_in(const std::string& base) {
    app::State st;
    st.server_url = base;
    st.email = "user@example.test";
    ASSERT_TRUE(put_state(machine_store(), st));
    ASSERT_TRUE(store.write("PEXIL", "session", json::dump(sim.tokens())));
  }
  cmd::Reply api(const std::string& method, const std::string& path, json::Value body = nullptr) {
    return run("feishu_api", {{"method", method}, {"path", path}, {"body", std::move(body)}});
  }

  SimService& sim = SimService::get();
  app::AppState state;
  FakeHandle app;
  std::optional<HandedChat> handed;  // on the store and service made at ApiTest's set-up
};

// The host is compared without regard to case, but the scheme as written. The bare domain passes,
// as do names that end in it after a dot, provided something stands before that dot.
TEST(FeishuRules, AuthorisationAddressMustBeHttpsOnTheDomain) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://feishu.cn/x", true},
      {"https://open.feishu.cn/open-apis/authen/v1/authorize?app_id=a&state=b", true},
      {"https://a.b.feishu.cn", true},
      {"https://OPEN.Feishu.CN/x", true},
      {"https://evilfeishu.cn/x", false},          // ends with the letters, not a subdomain
      {"http://open.feishu.cn/x", false},          // not https
      {"HTTPS://open.feishu.cn/x", false},         // the text must begin with "https://"
      {"https://feishu.cn.evil.example/x", false}, // the domain continued by another label
      {"https://feishu.cn@evil.example/x", false}, // user-info
      {"https://evil.example/?https://feishu.cn", false},
      {"https://.feishu.cn/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fsu::feishu_auth_url_ok(c.url), c.ok) << c.url;
}

// After /api/feishu the path must end or go on with a slash or a question mark, so /api/feishux
// fails. The escaped dots in %2e%2e are refused just like the plain ones, and so are a space and
// non-ASCII text.
TEST(FeishuRules, ApiPathsAndMethods) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/api/feishu", true},
      {"/api/feishu/relay?dev=abc123XYZ", true},
      {"/api/feishu/bind/start", true},
      {"/api/feishu/relay?dev=a_b-c&x=1", true},
      {"/api/feishu/../devices", false},
      {"/api/feishu/a b", false},
      {"/api/feishu/%2e%2e", false},
      {"/api/feishu/飞书", false},
      {"/api/feishux", false},
      {"/api/feishu#x", false},
      {"/api/devices", false},
      {"api/feishu", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fsu::feishu_api_path_ok(c.path), c.ok) << c.path;
  for (const char* m : {"GET", "POST", "PUT", "DELETE"}) EXPECT_TRUE(fsu::feishu_api_method_ok(m));
  for (const char* m : {"get", "PATCH", "HEAD", ""}) EXPECT_FALSE(fsu::feishu_api_method_ok(m));
}

// The redirect counts when the address is exactly it or goes on with ? or #; one more letter or
// path segment makes it another address.
TEST(FeishuRules, RedirectCodes) {
  const std::string r = kRedirect;
  EXPECT_TRUE(fsu::is_feishu_redirect(r, r));
  EXPECT_TRUE(fsu::is_feishu_redirect(r + "?code=1", r));
  EXPECT_TRUE(fsu::is_feishu_redirect(r + "#code=1", r));
  EXPECT_FALSE(fsu::is_feishu_redirect(r + "/more?code=1", r));
  EXPECT_FALSE(fsu::is_feishu_redirect(r + "x", r));
  EXPECT_FALSE(fsu::is_feishu_redirect("https://other.example/", r));

  // The code appears twice and the later value wins; the empty piece between the two ampersands
  // and the unknown x are dropped, and the absent error comes out as an empty string.
  auto v = fsu::feishu_redirect_codes(r + "?code=a%2Bb+c&state=s&code=last&&x=1");
  EXPECT_EQ(v, json::parse(R"({"code": "last", "state": "s", "error": ""})").value());
  v = fsu::feishu_redirect_codes(r + "?error=access_denied");
  EXPECT_EQ(v, json::parse(R"({"code": "", "state": "", "error": "access_denied"})").value());
  // Decoding turns %2B into a plus and a bare plus into a space, and leaves the malformed %zz as
  // it stands: a%2Bb+c%zz becomes a+b c%zz. The three bytes E9 A3 9E are one character.
  v = fsu::feishu_redirect_codes(r + "?state=%E9%A3%9E&code=a%2Bb+c%zz");
  EXPECT_EQ(v["code"], "a+b c%zz");
  EXPECT_EQ(v["state"], "飞");
  // A fragment is enough to recognise the redirect, as above, but its values are not read.
  v = fsu::feishu_redirect_codes(r + "#code=1&state=2");
  EXPECT_EQ(v, json::parse(R"({"code": "", "state": "", "error": ""})").value());
  // Bytes that are not UTF-8 do not break the event.
  v = fsu::feishu_redirect_codes(r + "?code=%FF");
  // %FF is a byte UTF-8 never uses; U+FFFD, here as its three bytes, takes its place.
  EXPECT_EQ(v["code"], "\xef\xbf\xbd");
}

TEST_F(Feishu, RedirectIsBlockedReportedOnceAndClosesTheWindow) {
  ASSERT_TRUE(scan());
  auto page = app.external("feishu-bind");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, kAuth);
  EXPECT_EQ(page->title, "用飞书扫码绑定");
  EXPECT_EQ(page->width, 480);
  EXPECT_EQ(page->min_height, 520);
  // Feishu's own pages load; a path below the redirect is not the redirect.
  EXPECT_FALSE(app.navigate("feishu-bind", "https://accounts.feishu.cn/login"));
  EXPECT_FALSE(app.navigate("feishu-bind", std::string(kRedirect) + "/help"));
  EXPECT_TRUE(scans().empty());

  // True means the load was blocked. The same call both reports the codes and closes the window,
  // so the checks below need no waiting.
  EXPECT_TRUE(app.navigate("feishu-bind", std::string(kRedirect) + "?code=c1&state=s1"));
  EXPECT_EQ(scans(), std::vector<json::Value>{json::parse(R"({"code": "c1", "state": "s1", "error": ""})").value()});
  EXPECT_FALSE(app.has_window("feishu-bind")) << "the window closes after the redirect";
  // Closing it again afterwards reports nothing more.
  ASSERT_TRUE(run("feishu_scan_close"));
  EXPECT_EQ(scans().size(), 1u);
}

TEST_F(Feishu, PageLoadOfTheRedirectReportsAndAClosedWindowCancels) {
  ASSERT_TRUE(scan());
  // The other way a redirect is noticed: it arrives as a finished page load, not as a navigation
  // that could be blocked.
  app.page_loaded("feishu-bind", std::string(kRedirect) + "?error=access_denied");
  EXPECT_EQ(scans(), std::vector<json::Value>{json::parse(R"({"code": "", "state": "", "error": "access_denied"})").value()});

  // Drops the events of the first half, so the comparison below sees the cancel alone.
  app.take();
  ASSERT_TRUE(scan());
  // Nothing has been reported for this window yet, so closing it is itself the outcome and is told
  // as a cancel.
  ASSERT_TRUE(run("feishu_scan_close"));
  EXPECT_EQ(scans(), std::vector<json::Value>{json::parse(R"({"cancel": true})").value()});
  EXPECT_FALSE(app.has_window("feishu-bind"));
}

TEST_F(Feishu, APageThatCannotLoadIsSaidOnceAndClosesTheWindow) {
  ASSERT_TRUE(scan());
  const std::string why = "Error resolving \"open.feishu.cn\": Name or service not known";
  app.load_failed("feishu-bind", why);
  const std::vector<json::Value> said = {json::Value{{"error", "load_failed"}, {"message", why}}};
  EXPECT_EQ(scans(), said);
  EXPECT_FALSE(app.has_window("feishu-bind")) << "the window closes instead of showing the failure for ever";
  // Nothing more from that window: its close, a late redirect.
  EXPECT_FALSE(app.navigate("feishu-bind", std::string(kRedirect) + "?code=c1&state=s1"));
  ASSERT_TRUE(run("feishu_scan_close"));
  EXPECT_EQ(scans().size(), 1u);
}

TEST_F(Feishu, OnlyTheNewestScanReports) {
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());  // the first window closes silently
  EXPECT_TRUE(scans().empty());
  EXPECT_EQ(app.opened.size(), 2u);

  // A refused address opens nothing and leaves the window, but counts as a newer scan.
  auto r = scan("https://evilfeishu.cn/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "授权地址不正确");
  EXPECT_TRUE(app.has_window("feishu-bind"));
  EXPECT_EQ(app.opened.size(), 2u);
  // The window left open belongs to the second scan, and the refused third one has made that scan
  // old.
  ASSERT_TRUE(run("feishu_scan_close"));
  EXPECT_TRUE(scans().empty()) << "a window of an older scan reports no cancel";

  app.open_fails = "display gone";
  r = scan();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "打开飞书授权页失败：display gone");
}

TEST_F(Feishu, HostNameFromTheEnvironmentOrTheHostnameProgram) {
  ::setenv("COMPUTERNAME", "  DESK-7 \t", 1);
  auto r = run("feishu_host");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "DESK-7");
  ::setenv("COMPUTERNAME", "   ", 1);
  r = run("feishu_host");
  ASSERT_TRUE(r);
  // A blank COMPUTERNAME counts as none, so the expected name is taken from the same program,
  // trimmed and cut to 40 bytes.
  auto want = proc::run(proc::Spec{.program = "hostname"});
  ASSERT_TRUE(want && want->success());
  EXPECT_EQ(*r, std::string(text::trim(want->out)).substr(0, 40));
  // The comparison alone would also hold if the program printed nothing.
  EXPECT_FALSE(r->get<std::string>().empty());
  ::unsetenv("COMPUTERNAME");
}

TEST_F(Feishu, ApiRefusalsComeInTheirOrder) {
  const std::string base = sim.add_instance("feishu-a", false);
  sim.reset();
  // Logged out: the login error, even for a bad path.
  for (const char* p : {"/api/feishu", "/api/devices"}) {
    auto r = api("GET", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().wire(), "UNAUTHORIZED|未登录");
  }
  sign_in(base);
  // Empties the log after the sign-in, so the search at the end covers just what came later.
  sim.clear_log();
  struct Case {
    const char* method;
    const char* path;
    const char* err;
  } cases[] = {
      {"GET", "/api/feishu/../me", "不支持的接口"},
      {"GET", "/api/feishux", "不支持的接口"},
      {"GET", "/api/feishu/a%20b", "不支持的接口"},
      {"get", "/api/feishu", "不支持的请求方式"},
      {"PATCH", "/api/feishu", "不支持的请求方式"},
  };
  for (const auto& c : cases) {
    auto r = api(c.method, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().wire(), c.err) << c.method << " " << c.path;
  }
  // Nothing refused reaches the service (the client's own background requests may).
  for (const auto& e : sim.log()) {
    const auto path = e["path"].get<std::string>();
    // /api/me is searched for too, because that is where /api/feishu/../me would lead once the
    // dots were resolved.
    EXPECT_FALSE(path.starts_with("/api/feishu") || path.starts_with("/api/me")) << path;
  }
}

// The whole binding through the service and its Feishu side: start, the scan caught at the
// redirect, the binding, a command relayed from Feishu, unbinding.
TEST_F(Feishu, BindRelayAndUnbindThroughTheService) {
  const std::string base = sim.add_instance("feishu-b", false);
  sim.reset();
  sign_in(base);

  auto st = api("GET", "/api/feishu");
  ASSERT_TRUE(st) << st.error().wire();
  EXPECT_EQ((*st)["bound"], false);
  EXPECT_EQ((*st)["available"], true);
  // Before the binding there is nothing to relay for, and the service says so with CONFLICT; the
  // same answer near the end shows that unbinding took effect.
  auto relay = api("GET", "/api/feishu/relay?dev=pc1");
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().wire().starts_with("CONFLICT|")) << relay.error().wire();

  auto start = api("POST", "/api/feishu/bind/start");
  ASSERT_TRUE(start) << start.error().wire();
  // Address and redirect come from the service this time, so the window watches for the very
  // redirect the simulated scan will use.
  const auto url = (*start)["url"].get<std::string>();
  const auto redirect = (*start)["redirect"].get<std::string>();
  ASSERT_TRUE(run("feishu_scan", {{"url", url}, {"redirect", redirect}, {"title", "t"}}));

  json::Value who = {{"name", "张三"}};
  // Plays the person with the phone: the answer holds the redirect address with code and state,
  // which is then fed to the window as a navigation.
  auto scanned = sim.control("POST", "/_sim/feishu/scan", &who);
  EXPECT_TRUE(app.navigate("feishu-bind", scanned["redirect"].get<std::string>()));
  auto got = scans();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["state"], scanned["state"]);

  // Uses the code and state from the event, as a page would, so what was decoded from the redirect
  // must be what the service accepts.
  auto bound = api("POST", "/api/feishu/bind", {{"code", got[0]["code"]}, {"state", got[0]["state"]}});
  ASSERT_TRUE(bound) << bound.error().wire();
  EXPECT_EQ((*bound)["bound"], true);
  EXPECT_EQ((*bound)["name"], "张三");
  // A code works once.
  auto again = api("POST", "/api/feishu/bind", {{"code", got[0]["code"]}, {"state", got[0]["state"]}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().wire().starts_with("BAD_REQUEST|")) << again.error().wire();

  auto pref = api("PUT", "/api/feishu/prefs", {{"n_done", false}});
  ASSERT_TRUE(pref) << pref.error().wire();
  EXPECT_EQ((*pref)["n_done"], false);

  json::Value msg = {{"t", "send"}, {"vm", "vm1"}, {"sid", "0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9b"},
                     {"args", {{"text", "你好"}}}};
  sim.control("POST", "/_sim/feishu/message", &msg);
  // The message waits at the service until this poll fetches it as a command with an id; the
  // acknowledgement below names that id in req.
  relay = api("GET", "/api/feishu/relay?dev=pc1");
  ASSERT_TRUE(relay) << relay.error().wire();
  ASSERT_EQ((*relay)["cmds"].size(), 1u);
  EXPECT_EQ((*relay)["cmds"][0]["args"]["text"], "你好");
  auto post = api("POST", "/api/feishu/relay",
                  {{"dev", "pc1"}, {"host", "DESK"}, {"events", {{{"t", "ack"}, {"req", (*relay)["cmds"][0]["id"]}, {"ok", true}}}}});
  ASSERT_TRUE(post) << post.error().wire();
  // The acknowledgement comes out on the Feishu side as a card, which closes the round trip.
  auto cards = sim.control("GET", "/_sim/feishu/cards");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["t"], "ack");

  auto un = api("DELETE", "/api/feishu/bind");
  ASSERT_TRUE(un) << un.error().wire();
  EXPECT_EQ((*un)["bound"], false);
  relay = api("GET", "/api/feishu/relay?dev=pc1");
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().wire().starts_with("CONFLICT|"));

  // A service without the feature: NOT_FOUND with its code.
  sim.patch({{"feishu", {{"available", false}}}});
  st = api("GET", "/api/feishu");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().wire().starts_with("NOT_FOUND|")) << st.error().wire();
}

}  // namespace
}  // namespace pexil::test
