// The bookkeeping of an update at start: what the record's pending update means for this
// run, the record, the cache and the page.
#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/log_watch.hpp"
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

// The order of the members matters: the updater is built from the folder, the signature check, the
// state and the hypervisor, so they come first. The watch calls into the updater, so it is made
// last and destroyed first.
class Bookkeeping : public ::testing::Test {
 protected:
  test::DataDir dir_;
  test::FakeHandle app_;
  update::SignatureCheck releases_{dir_.api()};
  app::AppState state_;
  virtualbox::Hypervisor vbox_;
  update::Updater updater_{dir_.store(), dir_.api(), releases_, state_, vbox_};
  // The status's versions and the record as they stood when each of the update's lines was
  // written.
  LogWatch<std::pair<update::UpdateStatus, update::UpdateRecord>> watch_{
      [](const log::Entry& e) { return e.tag == "update"; },
      [this] { return std::pair{updater_.status(), update::read_update_record()}; }};
};

TEST_F(Bookkeeping, AnUpdateThatTook) {
  auto cache = dir_.path() / "cache";
  std::filesystem::create_directories(cache);
  // The finished package of this version and the partial download of another both have to go; the
  // file without the update prefix has to stay.
  for (const std::string& n :
       {"PEXIL-update-" + kRunning + ".deb", std::string("PEXIL-update-0.2.50.deb.part"), std::string("other.bin")})
    ASSERT_TRUE(pexil::fs::write_atomic(cache / n, "x"));
  // The older failure, 0.2.40, is there to show that an update that took also clears the
  // remembered failed version.
  update::write_update_record({update::PendingUpdate{"0.2.46", kRunning, true}, "0.2.40"});
  updater_.update_bookkeeping(app_);
  EXPECT_TRUE(logged({.level = "INFO", .tag = "update", .text = "已更新到 " + kRunning, .match = LogText::whole}));
  // This is the snapshot taken as the line was logged, so it proves an order: status and record
  // were already up to date when the message appeared. The later checks look at the end state.
  const auto said = watch_.at("已更新到");
  ASSERT_TRUE(said);
  EXPECT_EQ(said->first.just_updated, kRunning);
  EXPECT_EQ(said->second, (update::UpdateRecord{std::nullopt, ""}));
  EXPECT_EQ(update::read_update_record(), (update::UpdateRecord{std::nullopt, ""}));
  EXPECT_FALSE(std::filesystem::exists(cache / ("PEXIL-update-" + kRunning + ".deb")));
  EXPECT_FALSE(std::filesystem::exists(cache / "PEXIL-update-0.2.50.deb.part"));
  EXPECT_TRUE(std::filesystem::exists(cache / "other.bin"));
  EXPECT_EQ(updater_.status().just_updated, kRunning);
  auto ev = app_.events();
  // Stops the test here if no event came, because back() on an empty list is undefined.
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "client-update");
  EXPECT_EQ(ev.back().payload["just_updated"], kRunning);
  EXPECT_EQ(ev.back().payload["phase"], "idle");
}

TEST_F(Bookkeeping, AnAutomaticUpdateThatDidNotTake) {
  // The target must differ from the built version, or this would count as an update that took. The
  // pending entry is cleared and 0.2.50 is remembered as the failed version.
  update::write_update_record({update::PendingUpdate{"0.2.46", "0.2.50", true}, ""});
  updater_.update_bookkeeping(app_);
  EXPECT_TRUE(logged({.level = "WARN", .tag = "update", .text = "上次从 0.2.46 更新到 0.2.50 没有成功（现在还是 " + kRunning + "）", .match = LogText::whole}));
  const auto said = watch_.at("没有成功");
  ASSERT_TRUE(said);
  EXPECT_EQ(said->first.last_failed, "0.2.50");
  EXPECT_EQ(said->second, (update::UpdateRecord{std::nullopt, "0.2.50"}));
  EXPECT_EQ(update::read_update_record(), (update::UpdateRecord{std::nullopt, "0.2.50"}));
  EXPECT_EQ(updater_.status().last_failed, "0.2.50");
  EXPECT_EQ(updater_.status().just_updated, "");
}

// An update that did not take says why, from what the hand-over recorded of root's step; the
// record goes then, and with an update that took it goes unsaid.
TEST_F(Bookkeeping, WhyAnUpdateDidNotTakeFromTheHandOversRecord) {
  const auto apt_log = dir_.path() / "pexil-install-log.test";
  // The reason shown to the user is the "E:" line, not the marker with the exit code that ends the
  // log.
  ASSERT_TRUE(pexil::fs::write_atomic(apt_log, "Reading package lists...\nE: Sub-process /usr/bin/dpkg returned an error code (1)\npexil:exit=100\n"));
  const std::string changed = "交给管理员安装的软件包不是校验过的那个（SHA-256 应为 " + std::string(64, 'a') + "），什么都没有安装";
  // For a refused package, the text after the bar is the whole message; the code before it and the
  // exit code are not shown.
  EXPECT_EQ(update::hand_over_failure_text({.said = "PKG_CHANGED|" + changed, .exit_code = 3}), changed);
  struct Case {
    const char* what;
    std::string record;
    std::string why;  // "" when nothing more is said
    // A whole-line match is the default; only the case with the digest compares the start, since
    // the logged digest is hidden.
    LogText match = LogText::whole;
  };
  // How far the record got picks the message. Giving up after an "installing" line means the
  // package manager is still busy, and 1800 seconds become 30 minutes; giving up without one means
  // the dialog went unanswered. If the named log cannot be read, the exit code stands in for the
  // error line. Exit 126 is a declined dialog, and exit 0 with no reason adds nothing.
  const std::vector<Case> cases{
      {"the package manager never ended", "pexil:copying\npexil:installing:/var/tmp/pexil-install-log.AbC\ngave-up=1800\n",
       "更新没有装上：软件包管理器 30 分钟内没有装完，它会在后台继续装完（安装日志：/var/tmp/pexil-install-log.AbC）"},
      {"nobody answered the dialog", "gave-up=90\n", "更新没有装上：90 秒内没有完成管理员授权"},
      {"the package manager failed", "pexil:copying\npexil:installing:" + apt_log.string() + "\nexit=100\n",
       "更新没有装上：E: Sub-process /usr/bin/dpkg returned an error code (1)（安装日志：" + apt_log.string() + "）"},
      {"its log is gone", "pexil:installing:/var/tmp/pexil-install-log.gone\nexit=100\n",
       "更新没有装上：apt-get 退出码 100（安装日志：/var/tmp/pexil-install-log.gone）"},
      // (The log hides the digest as it hides any key-like text.)
      {"root refused the package", "pexil:copying\nPKG_CHANGED|" + changed + "\nexit=3\n",
       "更新没有装上：交给管理员安装的软件包不是校验过的那个（SHA-256 应为 ", LogText::start},
      {"the dialog was declined", "exit=126\n", "更新没有装上：你取消了管理员授权"},
      {"root's step said nothing", "pexil:copying\nexit=0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::ring().clear();
    // Both records are written anew in each round, because the bookkeeping uses them up: it
    // deletes this one and clears the pending update. The log ring is emptied too, so a line from
    // an earlier case cannot satisfy a later one.
    ASSERT_TRUE(pexil::fs::write_atomic(update::hand_over_record_path(), c.record));
    update::write_update_record({update::PendingUpdate{"0.2.46", "0.2.50", false}, ""});
    updater_.update_bookkeeping(app_);
    // This line is expected in every case; the reason is an additional one.
    EXPECT_TRUE(logged({.level = "WARN", .tag = "update", .text = "上次从 0.2.46 更新到 0.2.50 没有成功"}));
    if (c.why.empty()) {
      EXPECT_FALSE(logged({.text = "更新没有装上"}));
    } else {
      EXPECT_TRUE(logged({.level = "WARN", .tag = "update", .text = c.why, .match = c.match})) << c.why;
    }
    // The record goes even when it gave no reason, so it cannot be taken for the account of a
    // later update.
    EXPECT_FALSE(std::filesystem::exists(update::hand_over_record_path()));
  }
  // One that took: nothing about the hand-over's record, which goes all the same.
  log::ring().clear();
  ASSERT_TRUE(pexil::fs::write_atomic(update::hand_over_record_path(), "exit=0\n"));
  // With the running version as its target the update took, so only the removal of the leftover
  // record is left to check.
  update::write_update_record({update::PendingUpdate{"0.2.46", kRunning, false}, ""});
  updater_.update_bookkeeping(app_);
  EXPECT_FALSE(logged({.text = "更新没有装上"}));
  EXPECT_FALSE(std::filesystem::exists(update::hand_over_record_path()));
}

TEST_F(Bookkeeping, NothingPendingWritesNothing) {
  updater_.update_bookkeeping(app_);
  // Not even an empty record may be created when nothing is pending, and the page gets no event.
  EXPECT_FALSE(std::filesystem::exists(update::update_record_path()));
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace pexil::test
