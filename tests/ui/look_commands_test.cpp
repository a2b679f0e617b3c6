// Links, folders, the main window, the built-in tips and the service's tips and
// announcements, through the registered command bodies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_fixture.hpp"
#include "../support/command.hpp"
#include "../support/fake_handle.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/json.hpp"
#include "pexil/look/look.hpp"
#include "sim_service.hpp"

namespace pexil::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh data folder, the in-memory credential store and a call log that
// the desktop opener's stand-in (xdg-open) appends to.
class Look : public ApiTest {
 protected:
  // The base set-up comes first because the service object and the data folder used below belong
  // to it. Binding fills the registry that run() looks commands up in.
  void SetUp() override {
    ApiTest::SetUp();
    look_ = std::make_unique<look::Look>(service());
    look_->bind(registry);
    calls = fs::path(data_dir) / "calls.jsonl";
    ::setenv("PEXIL_SIM_CALL_LOG", calls.c_str(), 1);
    ::setenv("PEXIL_SIM_NO_OPEN", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("PEXIL_SIM_CALL_LOG");
    ::unsetenv("PEXIL_SIM_NO_OPEN");
    ApiTest::TearDown();
  }

  cmd::Reply run(const std::string& name, json::Value args = json::Value::object()) {
    return run_command(registry, state, app, name, std::move(args));
  }

  // The stand-ins' recorded calls; they run detached (and start python), so wait for `n`.
  std::vector<json::Value> recorded(std::size_t n, std::chrono::milliseconds limit = kHangGuard) {
    // Kept outside the lambda so that the last reading survives a timeout: the caller then gets
    // fewer than n calls and has to check the size itself.
    std::vector<json::Value> out;
    eventually([&] {
      // Each poll reads the whole file again, so without clearing, earlier calls would be counted
      // once per poll.
      out.clear();
      std::ifstream in(calls);
      std::string line;
      // A line that does not parse, such as one still being written, is skipped and gets another
      // chance at the next poll.
      while (std::getline(in, line))
        if (auto v = json::parse(line)) out.push_back(*v);
      return out.size() >= n;
    }, limit);
    return out;
  }

  // Signing in takes two parts: the server address and account in the machine store, and the
  // session tokens in the credential store. No login request is made here.
  void sign_in(const std::string& base) {
    app::State st;
    st.server_url = base;
    st.email = "user@example.test";
    ASSERT_TRUE(put_state(machine_store(), st));
    ASSERT_TRUE(store.write("PEXIL", "session", json::dump(sim.tokens())));
  }

  // A reference to one shared service, not a fresh one per test, which is why tests that use it
  // call sim.reset() before counting requests or scripting replies.
  SimService& sim = SimService::get();
  app::AppState state;
  FakeHandle app;
  fs::path calls;
  // Declared before the registry, so it is destroyed after the registry whose commands were bound
  // from it.
  std::unique_ptr<look::Look> look_;
  cmd::Registry registry;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST_F(Look, LinkCheckTable) {
  const std::string nine = "https://a";
  struct Case {
    std::string url;
    bool ok;
  };
  // The length limits are tested on both sides: 8 characters are refused and 9 accepted, 8 + 1992
  // = 2000 accepted and 2001 refused. The scheme must be lower case, and the bytes must be valid
  // UTF-8. Shell characters are allowed and must arrive as they are.
  std::vector<Case> cases = {
      {nine, true},
      {"https://", false},
      {"https://" + repeat('a', 1992), true},
      {"https://" + repeat('a', 1993), false},
      {"HTTPS://example.com", false},
      {"Https://example.com", false},
      {"http://example.com", false},
      {"mailto:a@example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://example.com/路径/文件?q=值", true},
      {"https://example.com/a?b=1&c=$(rm${IFS}-rf${IFS}x);'\"`<>|", true},
      {"", false},
      {"https://example.com/\xff", false},
  };
  // Every white-space and control character of the rule, placed inside an address.
  const std::vector<std::string> refused = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x85",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
      std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xc2\x80", "\xc2\x9f"};
  // The character sits between two letters, so trimming the ends of the address could not hide it.
  // NUL is built with a count because a plain literal would end before it.
  for (const auto& c : refused) cases.push_back({"https://example.com/a" + c + "b", false});
  // Neighbours of the refused ranges stay allowed.
  for (const std::string c : {"\xc2\xa1", "\xe2\x80\x8b", "\xe2\x80\x8c", "\xe3\x80\x81", "!", "~"})
    cases.push_back({"https://example.com/a" + c + "b", true});

  for (const auto& c : cases) {
    // The rule is asked directly and then through the command, so the two cannot drift apart.
    EXPECT_EQ(look::link_allowed(c.url), c.ok) << c.url;
    auto r = run("open_link", {{"url", c.url}});
    if (c.ok) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text(), "只能打开 https 链接");
    }
  }
  // Four addresses of the table and the six neighbours make ten. Refused ones must add nothing to
  // the log, so the count has to match exactly.
  std::size_t accepted = 0;
  for (const auto& c : cases) accepted += c.ok ? 1 : 0;
  auto log = recorded(accepted);
  ASSERT_EQ(log.size(), accepted) << "refused addresses start nothing";
  std::vector<std::string> got;
  for (const auto& e : log) {
    EXPECT_EQ(e["prog"], "xdg-open");
    // One argument means that the address was not split, even with spaces-like or shell characters
    // around it.
    ASSERT_EQ(e["args"].size(), 1u);
    got.push_back(e["args"][0].get<std::string>());
  }
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.ok) want.push_back(c.url);
  // The openers run detached and may append in any order, so both lists are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "every accepted address reaches the browser unchanged";
}

TEST_F(Look, BrowserThatCannotStartIsReportedWithTheSystemText) {
  const char* path = ::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = path ? path : "";
  ::setenv("PATH", (fs::path(data_dir) / "empty").c_str(), 1);
  // PATH now names a folder that was never created, so the opener is not found (error 2, no such
  // file). Both commands run before PATH is restored, and the assertions follow, so a failing one
  // cannot leave the changed PATH to later tests.
  auto r = run("open_link", {{"url", "https://example.com"}});
  auto v = run("open_virtualbox_download");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("os error 2"), std::string::npos) << r.error().text();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), r.error().text());
}

TEST_F(Look, VirtualBoxDownloadsPageOpensInTheBrowser) {
  auto r = run("open_virtualbox_download");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_null());
  auto log = recorded(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(json::dump(log[0]), R"({"prog":"xdg-open","args":["https://www.virtualbox.org/wiki/Linux_Downloads"]})");
}

TEST_F(Look, ImageFolderIsCreatedAndShown) {
  const fs::path images = fs::path(data_dir) / "images";
  // The folder must be missing at first, or the test would not show that the command creates it.
  ASSERT_FALSE(fs::exists(images));
  auto r = run("open_image_dir");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(fs::is_directory(images));
  auto log = recorded(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["prog"], "xdg-open");
  EXPECT_EQ(log[0]["args"], json::Value::array({images.string()}));
  ASSERT_TRUE(run("open_image_dir")) << "an existing folder opens too";
  // The log keeps the first call, so the second opening is awaited as a total of two.
  ASSERT_EQ(recorded(2).size(), 2u);

  // This removal works only on an empty folder. The regular file put in its place then makes
  // creating the folder fail.
  fs::remove(images);
  std::ofstream(images) << "a file where the folder should be";
  auto bad = run("open_image_dir");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("(os error"), std::string::npos) << bad.error().text();
  // A third call should never come, so this wait runs to its limit; one second replaces the
  // default of 240.
  EXPECT_EQ(recorded(3, std::chrono::milliseconds(1000)).size(), 2u) << "nothing is opened after the failure";
}

TEST_F(Look, MainWindowIsShownRestoredAndFocused) {
  auto r = run("show_main_window");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  // Forgets the first three calls, so the empty list below speaks only for the run without a
  // window.
  app.clear();
  app.window = false;
  r = run("show_main_window");
  ASSERT_TRUE(r) << "no window (shutting down) still answers null";
  EXPECT_TRUE(app.calls().empty());
}

TEST_F(Look, BuiltinTipsAreTheBytesOfTipsMd) {
  std::ifstream in(fs::path(PEXIL_SOURCE_DIR) / "ui" / "tips.md", std::ios::binary);
  std::stringstream file;
  // Both sides are compared as raw bytes, so a changed line ending or a lost final newline would
  // fail.
  file << in.rdbuf();
  auto r = run("builtin_tips");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->is_string());
  EXPECT_EQ(r->get<std::string>(), file.str());
}

TEST_F(Look, ClientTipsAreTheServicesObjectOrNull) {
  const std::string base = sim.add_instance("tips", false);
  sim.reset();
  auto r = run("client_tips");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null()) << "not signed in";

  sign_in(base);
  // The two languages have differently filled entries; the object has to come back as it is, with
  // no missing fields added.
  json::Value tips = json::parse(R"({"zh": [{"spot": "share", "title": "", "items": [{"os": "", "h": "远端", "t": "句子", "url": ""}], "off": false}],
                                     "en": [{"spot": "lan", "off": true}]})").value();
  sim.patch({{"tips", tips}});
  r = run("client_tips");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, tips);
  // One request since the reset, although the command ran twice: the call made before signing in
  // did not reach the service.
  EXPECT_EQ(sim.requests("GET", "/api/tips").size(), 1u);

  // An error status, an unrelated object, an array, a body that is not JSON and a dropped
  // connection all have to end in null rather than an error.
  for (const auto& reply : {json::Value{{"status", 500}, {"json", {{"code", "INTERNAL"}, {"error", "坏了"}}}},
                            json::Value{{"json", {{"other", 1}}}}, json::Value{{"json", json::Value::array({1})}},
                            json::Value{{"body", "not json"}}, json::Value{{"action", "drop"}}}) {
    sim.script({{"match", {{"path", "/api/tips"}}}, {"reply", reply}});
    r = run("client_tips");
    ASSERT_TRUE(r) << "never fails";
    EXPECT_TRUE(r->is_null()) << json::dump(reply);
  }
}

TEST_F(Look, AnnouncementsForTheClientOnlyInTheServicesOrder) {
  const std::string base = sim.add_instance("ann", false);
  sim.reset();
  auto r = run("client_announcements");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::Value::array()) << "not signed in";

  sign_in(base);
  auto ann = [](std::int64_t id, const std::string& audience, json::Value extra = json::Value::object()) {
    json::Value a = {{"id", id}, {"title", "T" + std::to_string(id)}, {"body", "**b**"}, {"level", "info"},
                     {"audience", audience}, {"personal", false}, {"created_at", 1700000000}};
    // Extras are assigned last, so they replace a default of the same name, such as level or
    // personal.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // The audience must equal "client" exactly: "web", "Client" and "client,web" drop out, leaving
  // 3, 2 and 1 in the order sent.
  sim.patch({{"announcements", json::Value::array({ann(3, "client", {{"personal", true}}), ann(5, "web"),
                                                   ann(2, "client", {{"level", "warning"}}), ann(7, "Client"),
                                                   ann(8, "client,web"), ann(1, "client")})}});
  r = run("client_announcements");
  ASSERT_TRUE(r) << r.error().text();
  // Comparing the dumped text also fixes the order of the keys and shows that created_at is not
  // passed on.
  EXPECT_EQ(json::dump(*r),
            R"([{"title":"T3","body":"**b**","level":"info","audience":"client","id":3,"personal":true},)"
            R"({"title":"T2","body":"**b**","level":"warning","audience":"client","id":2,"personal":false},)"
            R"({"title":"T1","body":"**b**","level":"info","audience":"client","id":1,"personal":false}])");

  // A failing service gives the same empty list as not being signed in, so the page needs no error
  // case.
  sim.script({{"match", {{"path", "/api/announcements"}}}, {"reply", {{"status", 503}}}});
  r = run("client_announcements");
  ASSERT_TRUE(r) << "never fails";
  EXPECT_EQ(*r, json::Value::array());
}

}  // namespace
}  // namespace pexil::test
