#include <cmath>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil {
namespace {

using autoupdate::PendingUpdate;
using autoupdate::UpdateRecord;

TEST(UpdateRecord, ReadsStrictlyAndWritesPretty) {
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
  for (const auto& c : cases) EXPECT_EQ(autoupdate::parse_update_record(c.text), c.want) << c.text;
  EXPECT_EQ(autoupdate::update_record_text({PendingUpdate{"0.2.46", "0.2.50", false}, ""}),
            "{\n  \"pending\": [\n    \"0.2.46\",\n    \"0.2.50\",\n    false\n  ],\n  \"silent_failed\": \"\"\n}");

  testing::DataDir dir;
  EXPECT_EQ(autoupdate::read_update_record(), UpdateRecord{});
  UpdateRecord r{PendingUpdate{"0.2.47", "0.3.0", true}, ""};
  autoupdate::write_update_record(r);
  EXPECT_EQ(autoupdate::read_update_record(), r);
}

TEST(UpdateStatus, StartsIdleAndComparesEveryField) {
  autoupdate::reset_status_for_tests();
  EXPECT_EQ(autoupdate::status().phase, "idle");
  autoupdate::UpdateStatus a, b;
  EXPECT_FALSE(autoupdate::status_changed(a, b));
  b.last_failed = "1";
  EXPECT_TRUE(autoupdate::status_changed(a, b));
  b = a;
  b.pct = std::nan("");
  EXPECT_TRUE(autoupdate::status_changed(b, b));
  auto j = autoupdate::status_json(a);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "version", "pct", "blocked", "err", "just_updated", "last_failed"}));
}

}  // namespace
}  // namespace pexil
