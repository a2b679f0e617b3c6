// The update status's setters and their event, and the hand-over script of each mode.
#include <gtest/gtest.h>

#include "../support/backbone.hpp"
#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/json.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::test {
namespace {

namespace au = update;

TEST(UpdateStatus, SettersEmitOnRealChangesOnly) {
  test::DataDir dir;
  update::SignatureCheck releases(dir.api());
  app::AppState state;
  virtualbox::Hypervisor vbox;
  update::Updater updater(dir.store(), dir.api(), releases, state, vbox);
  FakeHandle app;
  auto count = [&] { return app.events().size(); };
  EXPECT_EQ(au::status_json(updater.status()),
            json::parse(R"({"phase":"idle","version":"","pct":0.0,"blocked":"","err":"","just_updated":"","last_failed":""})").value());
  // Set first because these start versions must outlive the later phase changes, as the end of the
  // test checks.
  updater.set_start_versions(&app, "0.2.40", "");
  updater.set_status_downloading(&app, "0.2.50");
  updater.on_download_progress(&app, 40.0);
  const auto before = count();
  // Progress is kept in whole percents: after 40, three calls show only two new values, 41 and 42,
  // so one call emits nothing.
  for (double p : {41.2, 41.9, 42.0}) updater.on_download_progress(&app, p);
  EXPECT_EQ(count(), before + 2);
  EXPECT_EQ(updater.status().pct, 42);
  updater.set_cycle_failed(&app, "断了");
  EXPECT_EQ(updater.status().phase, "failed");
  // A new download of the same version clears the error the failed cycle left behind.
  updater.set_status_downloading(&app, "0.2.50");
  EXPECT_EQ(updater.status().err, "");
  updater.set_status_ready(&app);
  const auto ready = count();
  updater.set_status_ready(&app);
  updater.set_blocked(&app, "focused");
  updater.set_blocked(&app, "focused");
  // Of the three calls, only the first block changes anything; repeating ready or the same reason
  // stays silent.
  EXPECT_EQ(count(), ready + 1);
  // A failed cycle does not take back a release that is already downloaded: the phase stays ready,
  // unlike the failure during the download above.
  updater.set_cycle_failed(&app, "清单取不到");
  EXPECT_EQ(updater.status().phase, "ready");
  updater.mark_silent_failed(&app, "无法启动安装程序：x");
  EXPECT_EQ(updater.status().blocked, "silent_failed");
  EXPECT_EQ(updater.status().phase, "ready");
  updater.set_status_idle(&app);
  const auto s = updater.status();
  // Joining the three strings checks in one go that each is empty.
  EXPECT_EQ(s.version + s.blocked + s.err, "");
  EXPECT_EQ(s.pct, 0);
  EXPECT_EQ(s.just_updated, "0.2.40");
  EXPECT_EQ(app.events().back().name, "client-update");
  // The event carries the whole status, not just the changed field.
  EXPECT_EQ(app.events().back().payload, au::status_json(s));
}

}  // namespace
}  // namespace pexil::test
