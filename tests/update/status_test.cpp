// The update status's setters and their event, and the hand-over script of each mode.
#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "pexil/base/json.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::test {
namespace {

namespace au = autoupdate;

TEST(UpdateStatus, SettersEmitOnRealChangesOnly) {
  au::reset_status_for_tests();
  FakeHandle app;
  auto count = [&] { return app.events().size(); };
  EXPECT_EQ(au::status_json(au::status()),
            json::parse(R"({"phase":"idle","version":"","pct":0.0,"blocked":"","err":"","just_updated":"","last_failed":""})").value());
  au::set_start_versions(&app, "0.2.40", "");
  au::set_status_downloading(&app, "0.2.50");
  au::on_download_progress(&app, 40.0);
  const auto before = count();
  for (double p : {41.2, 41.9, 42.0}) au::on_download_progress(&app, p);
  EXPECT_EQ(count(), before + 2);
  EXPECT_EQ(au::status().pct, 42);
  au::set_cycle_failed(&app, "断了");
  EXPECT_EQ(au::status().phase, "failed");
  au::set_status_downloading(&app, "0.2.50");
  EXPECT_EQ(au::status().err, "");
  au::set_status_ready(&app);
  const auto ready = count();
  au::set_status_ready(&app);
  au::set_blocked(&app, "focused");
  au::set_blocked(&app, "focused");
  EXPECT_EQ(count(), ready + 1);
  au::set_cycle_failed(&app, "清单取不到");
  EXPECT_EQ(au::status().phase, "ready");
  au::mark_silent_failed(&app, "无法启动安装程序：x");
  EXPECT_EQ(au::status().blocked, "silent_failed");
  EXPECT_EQ(au::status().phase, "ready");
  au::set_status_idle(&app);
  const auto s = au::status();
  EXPECT_EQ(s.version + s.blocked + s.err, "");
  EXPECT_EQ(s.pct, 0);
  EXPECT_EQ(s.just_updated, "0.2.40");
  EXPECT_EQ(app.events().back().name, "client-update");
  EXPECT_EQ(app.events().back().payload, au::status_json(s));
  au::reset_status_for_tests();
}

TEST(Handover, ScriptOfEachMode) {
  const std::filesystem::path inst = "/d/cache/PEXIL-update-0.2.50.exe", exe = "/opt/it's/pexil";
  const std::string head = "Wait-Process -Id 42 -ErrorAction SilentlyContinue; Start-Sleep -Seconds 1; ";
  const std::string silent = "$p = Start-Process -FilePath '/d/cache/PEXIL-update-0.2.50.exe' -ArgumentList '/S' -Wait -PassThru; ";
  struct Case {
    au::InstallMode mode;
    std::string want;
  } cases[] = {
      {au::InstallMode::Foreground, head + silent + "Start-Process -FilePath '/opt/it''s/pexil'"},
      {au::InstallMode::Background, head + silent + "Start-Process -FilePath '/opt/it''s/pexil' -ArgumentList '--after-update'"},
      {au::InstallMode::OnExit, head + silent},
      {au::InstallMode::Interactive, head + "$p = Start-Process -FilePath '/d/cache/PEXIL-update-0.2.50.exe' -Wait -PassThru; "
                                            "if ($p.ExitCode -ne 0) { Start-Process -FilePath '/opt/it''s/pexil' }"},
  };
  for (const auto& c : cases) EXPECT_EQ(au::handover_script(42, inst, exe, c.mode), c.want) << au::mode_name(c.mode);
}

}  // namespace
}  // namespace pexil::test
