// What the application's setup, focus and quit call of the self-update: the bookkeeping of
// an update at start, the update loop, and the installs while the user is away or on quit.
#include <utility>

#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::update {

void Updater::update_bookkeeping(app::AppHandle& app) {
  auto record = read_update_record();
  auto pending = std::exchange(record.pending, std::nullopt);
  std::string just_updated, last_failed;
  // Written once the record and the status hold what the lines say.
  log::Pending told;
  if (pending) {
    if (is_newer_than_running(pending->to)) {
      told.warn("update", fmt::format("上次从 {} 更新到 {} 没有成功（现在还是 {}）", pending->from, pending->to,
                                         kRunningVersion));
      // What the hand-over saw of root's step says why.
      if (auto said = platform::read_hand_over_record(hand_over_record_path()))
        if (auto why = hand_over_failure_text(*said); !why.empty()) told.warn("update", "更新没有装上：" + why);
      if (pending->automatic) record.silent_failed = pending->to;
      last_failed = pending->to;
    } else {
      just_updated = pending->to;
      told.info("update", fmt::format("已更新到 {}", just_updated));
    }
    std::error_code ec;
    std::filesystem::remove(hand_over_record_path(), ec);
  }
  if (!record.silent_failed.empty() && !is_newer_than_running(record.silent_failed)) record.silent_failed.clear();
  if (pending) write_update_record(record);
  if (!just_updated.empty()) clean_cache(std::nullopt);
  set_start_versions(&app, just_updated, last_failed);
  told.write();
}

void Updater::install_on_exit() {
  const auto st = status();
  if (st.phase != "ready" || installing()) return;
  const auto installer = installer_path(st.version);
  if (!installer_exists(installer)) return;
  if (read_update_record().silent_failed == st.version) return;
  if (!can_write_install_dir()) return;
  auto launched = launch_installer(installer, st.version, InstallMode::OnExit);
  if (launched) {
    log::info("update", fmt::format("{} → {}：退出时静默安装", kRunningVersion, st.version));
  } else {
    log::warn("update", "退出时安装更新没能开始：" + launched.error().chain());
  }
}

}  // namespace pexil::update
