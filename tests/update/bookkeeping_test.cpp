// The bookkeeping of an update at start: what the record's pending update means for this
// run, the record, the cache and the page.
#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/log_match.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/version.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::test {
namespace {

// The running version; an update to it is one that took.
const std::string kRunning{build::kVersion};

class Bookkeeping : public ::testing::Test {
 protected:
  void SetUp() override { autoupdate::reset_status_for_tests(); }
  void TearDown() override { autoupdate::reset_status_for_tests(); }
  test::DataDir dir_;
  test::FakeHandle app_;
};

TEST_F(Bookkeeping, AnUpdateThatTook) {
  auto cache = dir_.path() / "cache";
  std::filesystem::create_directories(cache);
  for (const std::string& n :
       {"PEXIL-update-" + kRunning + ".exe", std::string("PEXIL-update-0.2.50.exe.part"), std::string("other.bin")})
    ASSERT_TRUE(pexil::fs::write_atomic(cache / n, "x"));
  autoupdate::write_update_record({autoupdate::PendingUpdate{"0.2.46", kRunning, true}, "0.2.40"});
  autoupdate::update_bookkeeping(app_);
  EXPECT_TRUE(logged({.level = "INFO", .tag = "update", .text = "已更新到 " + kRunning, .match = LogText::whole}));
  EXPECT_EQ(autoupdate::read_update_record(), (autoupdate::UpdateRecord{std::nullopt, ""}));
  EXPECT_FALSE(std::filesystem::exists(cache / ("PEXIL-update-" + kRunning + ".exe")));
  EXPECT_FALSE(std::filesystem::exists(cache / "PEXIL-update-0.2.50.exe.part"));
  EXPECT_TRUE(std::filesystem::exists(cache / "other.bin"));
  EXPECT_EQ(autoupdate::status().just_updated, kRunning);
  auto ev = app_.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "client-update");
  EXPECT_EQ(ev.back().payload["just_updated"], kRunning);
  EXPECT_EQ(ev.back().payload["phase"], "idle");
}

TEST_F(Bookkeeping, AnAutomaticUpdateThatDidNotTake) {
  autoupdate::write_update_record({autoupdate::PendingUpdate{"0.2.46", "0.2.50", true}, ""});
  autoupdate::update_bookkeeping(app_);
  EXPECT_TRUE(logged({.level = "WARN", .tag = "update", .text = "上次从 0.2.46 更新到 0.2.50 没有成功（现在还是 " + kRunning + "）", .match = LogText::whole}));
  EXPECT_EQ(autoupdate::read_update_record(), (autoupdate::UpdateRecord{std::nullopt, "0.2.50"}));
  EXPECT_EQ(autoupdate::status().last_failed, "0.2.50");
  EXPECT_EQ(autoupdate::status().just_updated, "");
}

TEST_F(Bookkeeping, NothingPendingWritesNothing) {
  autoupdate::update_bookkeeping(app_);
  EXPECT_FALSE(std::filesystem::exists(autoupdate::update_record_path()));
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace pexil::test
