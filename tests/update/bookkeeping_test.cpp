// The bookkeeping of an update at start: what the record's pending update means for this
// run, the record, the cache and the page.
#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/log_match.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/version.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::test {
namespace {

// The running version; an update to it is one that took.
const std::string kRunning{build::kVersion};

class Bookkeeping : public ::testing::Test {
 protected:
  test::DataDir dir_;
  test::FakeHandle app_;
  update::SignatureCheck releases_{dir_.api()};
  app::AppState state_;
  virtualbox::Hypervisor vbox_;
  update::Updater updater_{dir_.store(), dir_.api(), releases_, state_, vbox_};
};

TEST_F(Bookkeeping, AnUpdateThatTook) {
  auto cache = dir_.path() / "cache";
  std::filesystem::create_directories(cache);
  for (const std::string& n :
       {"PEXIL-update-" + kRunning + ".deb", std::string("PEXIL-update-0.2.50.deb.part"), std::string("other.bin")})
    ASSERT_TRUE(pexil::fs::write_atomic(cache / n, "x"));
  update::write_update_record({update::PendingUpdate{"0.2.46", kRunning, true}, "0.2.40"});
  updater_.update_bookkeeping(app_);
  EXPECT_TRUE(logged({.level = "INFO", .tag = "update", .text = "已更新到 " + kRunning, .match = LogText::whole}));
  EXPECT_EQ(update::read_update_record(), (update::UpdateRecord{std::nullopt, ""}));
  EXPECT_FALSE(std::filesystem::exists(cache / ("PEXIL-update-" + kRunning + ".deb")));
  EXPECT_FALSE(std::filesystem::exists(cache / "PEXIL-update-0.2.50.deb.part"));
  EXPECT_TRUE(std::filesystem::exists(cache / "other.bin"));
  EXPECT_EQ(updater_.status().just_updated, kRunning);
  auto ev = app_.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "client-update");
  EXPECT_EQ(ev.back().payload["just_updated"], kRunning);
  EXPECT_EQ(ev.back().payload["phase"], "idle");
}

TEST_F(Bookkeeping, AnAutomaticUpdateThatDidNotTake) {
  update::write_update_record({update::PendingUpdate{"0.2.46", "0.2.50", true}, ""});
  updater_.update_bookkeeping(app_);
  EXPECT_TRUE(logged({.level = "WARN", .tag = "update", .text = "上次从 0.2.46 更新到 0.2.50 没有成功（现在还是 " + kRunning + "）", .match = LogText::whole}));
  EXPECT_EQ(update::read_update_record(), (update::UpdateRecord{std::nullopt, "0.2.50"}));
  EXPECT_EQ(updater_.status().last_failed, "0.2.50");
  EXPECT_EQ(updater_.status().just_updated, "");
}

TEST_F(Bookkeeping, NothingPendingWritesNothing) {
  updater_.update_bookkeeping(app_);
  EXPECT_FALSE(std::filesystem::exists(update::update_record_path()));
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace pexil::test
