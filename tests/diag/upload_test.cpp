// The upload against sim/service: the batch, its body and compression, acceptance and
// removal by equality, the pause, token refresh, and failures that keep the queue.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "api/api_fixture.hpp"
#include "diag_fixture.hpp"
#include "support/faults.hpp"
#include "api/sim_service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netprobe.hpp"
#include "upload_internal.hpp"

namespace pexil::diag {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

std::string gunzip(const std::string& in) {
  z_stream z{};
  // In zlib, adding 16 to the window bits makes inflate expect a gzip wrapper, and 15 is the
  // largest window.
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  // Everything is inflated in one call, so the output must fit in this 1 MiB; a larger body would
  // not reach Z_STREAM_END and would fail the check below.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(UploadBody, SortedKeysAndFixedGzipHeader) {
  auto e = new_event("vpn_fail", "AGENT_TIMEOUT");
  e.timing = {{"b", 2}, {"a", 1}};
  const auto body = upload_body({e}, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(body.rfind(R"({"events":[{"agent_err":"","app":")", 0), 0u) << body;
  EXPECT_NE(body.find(R"("timing":{"a":1,"b":2},"tun":""}],"install":"0123456789abcdef0123456789abcdef"})"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("fwd_errors"), std::string::npos);

  const auto z = gzip(body);
  // A gzip stream has a 10-byte header and an 8-byte trailer, so anything with content is longer
  // than 18 bytes.
  ASSERT_GT(z.size(), 18u);
  // The length is given because the header contains zero bytes, which would end a plain C string
  // early. Comparing all ten bytes means no time stamp can slip in, so equal bodies keep equal
  // headers.
  EXPECT_EQ(z.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gunzip(z), body);
  EXPECT_EQ(gunzip(gzip("")), "");
}

// The simulated service is shared by the tests, so the instance may already be there. base()
// throwing is taken to mean that it is not, and it is then added.
std::string ensure_instance(test::SimService& sim, const std::string& name) {
  try {
    return sim.base(name);
  } catch (const std::exception&) {
    return sim.add_instance(name, true);
  }
}

class Upload : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    sim.reset();
    base = ensure_instance(sim, "main");
    auto s = base_settings();
    s.ca_file = sim.ca_file();
    apply(s);
    // The routes come first because diag is built on their net and vbox; TearDown releases them in
    // the opposite order, before the base fixture goes.
    routes = std::make_unique<test::HandedNet>(machine_store(), service(), routes_state);
    diag.emplace(machine_store(), service(), routes->net, routes->vbox,
                 test::offline_sources(service().settings(), routes->net.adapter()));
    set_clock(&clk);
    auto made = service().session_client(base);
    ASSERT_TRUE(made);
    session = *made;
    auto t = sim.tokens();
    api::Tokens tok{t["access_token"], t["refresh_token"], t["expires_in"], t["issued_at"]};
    ASSERT_TRUE(rt::block_on(api::store_tokens(session, tok)));
    // Requests made while setting up are dropped from the log, so posts() counts only what the
    // test itself causes.
    sim.clear_log();
  }
  void TearDown() override {
    diag.reset();
    routes.reset();
    ApiTest::TearDown();
  }

  // The numbered stage makes each event distinct and shows its place in the queue, so tests can
  // tell which ones were sent.
  void queue(int n, const std::string& prefix = "e") {
    for (int i = 0; i < n; ++i) {
      auto e = new_event("net_check", "NET_CHECK");
      e.stage = prefix + std::to_string(i);
      diag->push_event(e);
    }
  }
  void upload() { rt::block_on(diag->upload(session)); }
  std::size_t posts() { return sim.requests("POST", "/api/diag").size(); }
  std::vector<std::string> queued_stages() {
    std::vector<std::string> out;
    for (const auto& e : load_queue()) out.push_back(e.stage);
    return out;
  }
  void mark_paused(const std::string& text) {
    stdfs::create_directories(app::diag_dir());
    ASSERT_TRUE(pexil::fs::write_atomic(app::diag_dir() / "paused", text).has_value());
  }

  test::SimService& sim = test::SimService::get();
  std::string base;
  api::SessionPtr session;
  ManualClock clk;
  app::AppState routes_state;
  std::unique_ptr<test::HandedNet> routes;  // the net check reads the routes
  std::optional<Diagnostics> diag;
};

TEST_F(Upload, SendsTheOldestTwentyAndKeepsTheRest) {
  queue(25);
  upload();
  auto reqs = sim.requests("POST", "/api/diag");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(test::SimService::header(reqs[0], "Content-Encoding"), "gzip");
  EXPECT_EQ(test::SimService::header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(test::SimService::header(reqs[0], "Authorization").rfind("Bearer at-", 0), 0u);
  auto got = sim.data()["diag"];
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["events"].size(), 20u);
  EXPECT_EQ(got[0]["events"][0]["stage"], "e0");
  EXPECT_EQ(got[0]["events"][19]["stage"], "e19");
  EXPECT_EQ(got[0]["install"].get<std::string>().size(), 32u);
  EXPECT_EQ(queued_stages(), (std::vector<std::string>{"e20", "e21", "e22", "e23", "e24"}));
}

// There are 21 events and a batch holds 20, so the last one is not sent itself. It equals the
// first, which was accepted, and removal compares events by value, so one request empties the
// queue and its file is deleted.
TEST_F(Upload, EqualEventsOutsideTheBatchGoToo) {
  auto e = new_event("net_check", "NET_CHECK");
  for (int i = 0; i < 20; ++i) {
    auto x = e;
    x.stage = i == 0 ? "" : "s" + std::to_string(i);
    diag->push_event(x);
  }
  diag->push_event(e);  // equal to the first
  upload();
  EXPECT_EQ(posts(), 1u);
  EXPECT_FALSE(stdfs::exists(queue_path()));
}

TEST_F(Upload, NothingToSendSendsNothing) {
  upload();
  EXPECT_EQ(posts(), 0u);
  queue(2);
  // This is one second past the seven-day limit: the upload prunes both events before building a
  // batch, so no request is made and the empty queue's file goes.
  clk.advance(std::chrono::seconds(604'801));
  upload();
  EXPECT_EQ(posts(), 0u);
  EXPECT_FALSE(stdfs::exists(queue_path()));
}

TEST_F(Upload, SwitchedOffTouchesNothing) {
  queue(2);
  const auto text = *pexil::fs::read_file(queue_path());
  // The marker is created by hand because set_enabled(false) would delete the queue, and the test
  // needs it there to show that the upload leaves it alone.
  stdfs::create_directories(app::diag_dir() / "off");
  upload();
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(*pexil::fs::read_file(queue_path()), text);
}

TEST_F(Upload, AnythingButEnabledFalseIsAcceptance) {
  // Only a JSON false in "enabled" asks for a pause. The string "no", the number 0, a missing
  // member and replies that are not objects all accept the batch, so the queue is emptied and no
  // marker is written.
  for (const auto& reply : {Value{{"enabled", "no"}}, Value{{"enabled", 0}}, Value::object(), Value::array(),
                            Value(true), Value{{"enabled", true}}}) {
    sim.patch(Value{{"diag_reply", reply}});
    queue(2);
    upload();
    EXPECT_FALSE(stdfs::exists(queue_path())) << reply.dump();
    EXPECT_FALSE(stdfs::exists(app::diag_dir() / "paused")) << reply.dump();
  }
}

TEST_F(Upload, PauseReplyStopsUploadsForADay) {
  sim.patch(Value{{"diag_reply", {{"enabled", false}}}});
  queue(3);
  upload();
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(*pexil::fs::read_file(app::diag_dir() / "paused"), std::to_string(unix_seconds()));
  // A pause reply still accepts the batch that was sent; only later uploads are held back.
  EXPECT_FALSE(stdfs::exists(queue_path()));

  queue(1);
  // The pause lasts 86,400 seconds from the time in the marker: at 86,399 the new event waits, and
  // one second later it is posted.
  clk.advance(std::chrono::seconds(86'399));
  upload();
  EXPECT_EQ(posts(), 1u);
  clk.advance(std::chrono::seconds(1));
  upload();
  EXPECT_EQ(posts(), 2u);
}

TEST_F(Upload, PauseMarkerReading) {
  const auto now = unix_seconds();
  struct Case {
    std::string marker;
    bool sends;
  };
  // A marker less than a day old or in the future holds uploads back; text without a number does
  // not. Surrounding whitespace and a plus sign are accepted. The two 64-bit extremes must come
  // out as long ago and far ahead, though a plain now minus marker would overflow on the smallest.
  const std::vector<Case> cases{
      {std::to_string(now - 86'399), false}, {std::to_string(now - 86'400), true},
      {std::to_string(now + 1000), false},   {" +" + std::to_string(now - 10) + "\n", false},
      {"letters", true},                     {"", true},
      {"-9223372036854775808", true},        {"9223372036854775807", false},
  };
  for (const auto& c : cases) {
    mark_paused(c.marker);
    queue(1);
    sim.clear_log();
    upload();
    EXPECT_EQ(posts(), c.sends ? 1u : 0u) << c.marker;
    std::error_code ec;
    stdfs::remove(queue_path(), ec);
  }
}

TEST_F(Upload, RefreshAfterA401) {
  const Value unauthorized{{"status", 401}, {"json", {{"code", "UNAUTHORIZED"}, {"error", "登录已过期"}}}};
  // One scripted 401 leads to one token refresh and one repeat of the post, which succeeds: two
  // posts in all.
  sim.script(Value{{"match", {{"path", "/api/diag"}}}, {"times", 1}, {"reply", unauthorized}});
  queue(2);
  upload();
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(sim.requests("POST", "/api/refresh").size(), 1u);
  EXPECT_FALSE(stdfs::exists(queue_path()));

  sim.clear_log();
  // With the repeat refused as well there is no third try: the events stay queued and the failure
  // is logged at DEBUG.
  sim.script(Value{{"match", {{"path", "/api/diag"}}}, {"times", 2}, {"reply", unauthorized}});
  queue(2);
  upload();
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(queued_stages().size(), 2u);
  auto lines = test::log_lines("DEBUG", "diag");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("诊断上报失败，稍后再试：", 0), 0u) << lines.back();
}

TEST_F(Upload, FailuresKeepTheQueue) {
  // A server error, a dropped connection and a 200 whose body is not JSON are handled alike: the
  // queue keeps its order and one line is logged. The log ring is cleared on each round so that
  // exactly one line can be expected.
  for (const auto& reply : {Value{{"status", 500}, {"json", {{"error", "boom"}}}}, Value{{"action", "drop"}},
                            Value{{"status", 200}, {"body", "not json"}}}) {
    log::ring().clear();
    sim.script(Value{{"match", {{"path", "/api/diag"}}}, {"times", 1}, {"reply", reply}});
    queue(3, "k");
    upload();
    EXPECT_EQ(queued_stages(), (std::vector<std::string>{"k0", "k1", "k2"})) << reply.dump();
    auto lines = test::log_lines("DEBUG", "diag");
    ASSERT_EQ(lines.size(), 1u) << reply.dump();
    EXPECT_EQ(lines[0].rfind("诊断上报失败，稍后再试：", 0), 0u) << lines[0];
    std::error_code ec;
    stdfs::remove(queue_path(), ec);
  }
}

// Accepted events the queue cannot be rewritten without go out once: the next uploads send
// only the others, and the queue loses them once it can be rewritten.
TEST_F(Upload, AnAcceptedBatchTheQueueKeepsIsNotSentAgain) {
  queue(25);
  pexil::test::fail_file_replace(true);
  upload();
  upload();
  pexil::test::fail_file_replace(false);
  auto got = sim.data()["diag"];
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0]["events"].size(), 20u);
  // The second upload skips the 20 accepted events although they are still in the file, and sends
  // the remaining five.
  ASSERT_EQ(got[1]["events"].size(), 5u);
  EXPECT_EQ(got[1]["events"][0]["stage"], "e20");
  EXPECT_EQ(queued_stages().size(), 25u);  // the file could not be rewritten
  // Every event has been accepted by now, so this upload only rewrites the queue: the request
  // count stays at two and the file disappears.
  upload();
  EXPECT_EQ(posts(), 2u);
  EXPECT_FALSE(stdfs::exists(queue_path()));
}

TEST_F(Upload, NetCheckQueuesAndSendsTheEvent) {
  app::AppState state;
  auto e = new_event("vpn_fail", "GATEWAY_UNREACHABLE");
  e.stage = "check-gateway";
  // One call both queues the finished event and uploads it, keeping the code it was given, so the
  // queue file is gone afterwards.
  rt::block_on(diag->net_check(session, e, NetCheckInput{"failed", std::nullopt, "PEXIL-x", "x"}));
  auto got = sim.data()["diag"];
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["events"].size(), 1u);
  EXPECT_EQ(got[0]["events"][0]["code"], "GATEWAY_UNREACHABLE");
  EXPECT_FALSE(got[0]["events"][0].contains("seg"));  // no route core: not localised
  EXPECT_FALSE(stdfs::exists(queue_path()));
}

}  // namespace
}  // namespace pexil::diag
