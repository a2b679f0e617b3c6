// The release manifest's reading rules and the 120-second cache of the cached fetch.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/images/images.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "sim_service.hpp"

namespace api = pexil::api;
namespace images = pexil::images;
using pexil::test::SimService;

namespace {

TEST(ManifestReading, RulesAndMessages) {
  // Left without its closing brace, so a case can append fields inside the asset or close it at
  // once. "minimal asset" adds "}}", which ends the asset and then the manifest.
  const std::string asset = R"({"version":"1","url":"u","sha256":"s")";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"empty object", "{}", ""},
      {"null image", R"({"image":null})", ""},
      {"minimal asset", R"({"image":)" + asset + "}}", ""},
      {"unknown keys anywhere", R"({"x":[{}],"image":)" + asset + R"(,"more":{"a":[1]}}})", ""},
      {"missing sha256", R"({"client":{"version":"1","url":"u"}})", "missing field `sha256`"},
      {"Version is not version", R"({"image":{"Version":"1","url":"u","sha256":"s"}})", "missing field `version`"},
      {"url twice", R"({"image":{"version":"1","url":"u","url":"v","sha256":"s"}})", "duplicate field `url`"},
      {"negative size", R"({"image":)" + asset + R"(,"size":-1}})", "invalid value: integer `-1`, expected u64"},
      {"fraction size", R"({"image":)" + asset + R"(,"size":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {"null size", R"({"image":)" + asset + R"(,"size":null}})", "invalid type: null, expected u64"},
      {"empty chunks", R"({"image":)" + asset + R"(,"chunks":{}}})", "missing field `url`"},
      {"image a number", R"({"image":5})", "invalid type: integer `5`, expected struct Asset"},
  };
  for (const auto& c : cases) {
    auto r = images::read_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      // rfind from position 0 is a test for a prefix: the message must begin with the expected
      // text, and anything after it is not compared.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.what << ": " << r.error().text();
    }
  }
  // A null chunks or signature reads as absent, whereas a null size is refused in the cases above.
  // A size left out reads as 0.
  auto r = images::read_manifest(R"({"image":)" + asset + R"(,"chunks":null,"signature":null}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image->size, 0u);
  EXPECT_FALSE(r->image->chunks);
  EXPECT_FALSE(r->image->signature);
  EXPECT_FALSE(r->client);
}

// Logs a session in to the simulated service and puts the manifest cache on a clock moved by hand,
// so the 120 seconds pass without waiting.
class ManifestCache : public pexil::test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    auto& svc = SimService::get();
    svc.reset();
    auto s = base_settings();
    s.ca_file = svc.ca_file();
    apply(s);
    // The service outlives a single test, so the instance is added once for the process; the
    // static flag remembers that between fixtures.
    if (!added) svc.add_instance("m");
    added = true;
    session = *service().session_client(svc.base("m"));
    auto tokens = svc.tokens();
    api::Tokens t;
    t.access_token = tokens["access_token"].get<std::string>();
    t.refresh_token = tokens["refresh_token"].get<std::string>();
    *session->tokens.try_lock().value() = t;
    releases = std::make_unique<pexil::update::SignatureCheck>(service());
    images_ = std::make_unique<images::Images>(machine_store(), service(), vbox_, *releases);
    pexil::set_clock(&clock);
  }
  // The Linux client asks for the Linux release (the service answers other platforms with 404).
  std::size_t requests() {
    // Matches the whole query, so a request for another platform or processor would not be
    // counted.
    return SimService::get().requests("GET", "/api/manifest?arch=x86_64&platform=linux").size();
  }
  pexil::Result<images::Manifest> cached() { return pexil::rt::block_on(images_->fetch_manifest_cached(session)); }
  static inline bool added = false;
  pexil::ManualClock clock;
  api::SessionPtr session;
  std::unique_ptr<pexil::update::SignatureCheck> releases;
  pexil::virtualbox::Hypervisor vbox_;
  // Declared after releases and vbox_, which its constructor is given, so it is destroyed before
  // them.
  std::unique_ptr<images::Images> images_;  // its manifest cache
};

// The first reply is stored at time 0. At 119.9 s version 1 still comes back although the service
// has version 2; another 100 ms reach exactly 120 s, and the next call asks again.
TEST_F(ManifestCache, ReusedFor119SecondsThenAskedAgain) {
  auto& svc = SimService::get();
  svc.patch({{"manifest", {{"image", {{"version", "1"}, {"url", "u"}, {"sha256", "s"}}}}}});
  ASSERT_TRUE(cached());
  svc.patch({{"manifest", {{"image", {{"version", "2"}, {"url", "u"}, {"sha256", "s"}}}}}});
  clock.advance(std::chrono::milliseconds(119900));
  auto again = cached();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->image->version, "1");
  EXPECT_EQ(requests(), 1u);
  // A fresh fetch neither uses nor changes the cache.
  auto fresh = pexil::rt::block_on(images::fetch_manifest(session));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->image->version, "2");
  EXPECT_EQ(cached()->image->version, "1");
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(cached()->image->version, "2");
  // Three requests: the first cached fetch, the fresh one and the refetch at 120 s. The cached
  // calls in between sent none.
  EXPECT_EQ(requests(), 3u);
}

// A reply that cannot be read is cached like a good one. The service is changed to an empty
// object, which would read without error, but the clock has not moved, so the second call repeats
// the first error without a request.
TEST_F(ManifestCache, AReplyThatIsNoManifestIsKeptAndFailsUntilItExpires) {
  SimService::get().patch({{"manifest", {{"image", 5}}}});
  EXPECT_FALSE(cached());
  SimService::get().patch({{"manifest", pexil::json::Value::object()}});
  auto r = cached();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("invalid type: integer `5`, expected struct Asset", 0), 0u);
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
