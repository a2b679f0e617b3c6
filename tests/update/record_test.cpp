/*
 * Checks how the update record is parsed, written and read back, how version strings are ordered,
 * and what status a new updater starts with. Record texts go through the parser as plain strings
 * first; only then does a record travel through the file in the test's own data directory, which
 * must be empty of one at the start. Versions are compared both with a fixed number and with the
 * build's own.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "pexil/app/app_state.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/version.hpp"
#include "../support/backbone.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::test {
namespace {

using update::PendingUpdate;
using update::UpdateRecord;

TEST(UpdateRecord, ReadsStrictlyAndWritesPretty) {
  // Unknown keys are ignored, but a wrong element count, a wrong type or a repeated key yields the
  // empty record, not an error.
  struct Case {
    std::string text;
    UpdateRecord want;
  } cases[] = {
      {R"({"pending": ["0.2.46", "0.2.47", true], "silent_failed": "0.2.45"})",
       {PendingUpdate{"0.2.46", "0.2.47", true}, "0.2.45"}},
      {R"({"silent_failed": "1.0", "other": 5})", {std::nullopt, "1.0"}},
      {R"({"pending": null})", {}},
      {R"({"pending": ["a", "b"]})", {}},
      {R"({"pending": ["a", "b", "true"]})", {}},
      {R"({"silent_failed": 1})", {}},
      {R"({"silent_failed": "a", "silent_failed": "b"})", {}},
      {"nonsense", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parse_update_record(c.text), c.want) << c.text;
  EXPECT_EQ(update::update_record_text({PendingUpdate{"0.2.46", "0.2.50", false}, ""}),
            "{\n  \"pending\": [\n    \"0.2.46\",\n    \"0.2.50\",\n    false\n  ],\n  \"silent_failed\": \"\"\n}");

  // The first read finds no file and must give the default record, so this has to come before the
  // write.
  test::DataDir dir;
  EXPECT_EQ(update::read_update_record(), UpdateRecord{});
  UpdateRecord r{PendingUpdate{"0.2.47", "0.3.0", true}, ""};
  update::write_update_record(r);
  EXPECT_EQ(update::read_update_record(), r);
}

TEST(Version, Compared) {
  struct Case {
    std::string v;
    bool newer;
  } cases[] = {{"0.2.48", true}, {"v0.2.48", true}, {"vv0.3", true}, {"V1.0", false}, {"0.2.47", false},
               {"0.2.47.0", false}, {"0.2.47.1", true}, {"0.2.47-beta", false}, {" 1.0 ", true}, {"0.2.rc1", false},
               {"", false}, {"0.10", true}, {"99999999999999999999999.0", false}};
  for (const auto& c : cases) EXPECT_EQ(update::is_newer(c.v, "0.2.47"), c.newer) << c.v;
}

TEST(Version, TheRunningOneIsTheBuildsVersion) {
  const std::string running{build::kVersion};
  EXPECT_FALSE(update::is_newer_than_running(running));
  EXPECT_TRUE(update::is_newer_than_running(running + ".1"));
  EXPECT_FALSE(update::is_newer_than_running("0." + running));
}

TEST(UpdateStatus, StartsIdleAndComparesEveryField) {
  test::DataDir dir;
  update::SignatureCheck releases(dir.api());
  app::AppState state;
  virtualbox::Hypervisor vbox;
  EXPECT_EQ(update::Updater(dir.store(), dir.api(), releases, state, vbox).status().phase, "idle");
  update::UpdateStatus a, b;
  EXPECT_FALSE(update::status_changed(a, b));
  b.last_failed = "1";
  EXPECT_TRUE(update::status_changed(a, b));
  b = a;
  // NaN never equals itself, so a status holding it counts as changed even against itself.
  b.pct = std::nan("");
  EXPECT_TRUE(update::status_changed(b, b));
  auto j = update::status_json(a);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Key order is checked too: the fields come out in this order, not alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "version", "pct", "blocked", "err", "just_updated", "last_failed"}));
}

}  // namespace
}  // namespace pexil::test
