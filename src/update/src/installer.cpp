#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/elevate.hpp"
#include "pexil/platform/process.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::update {

// The installer that runs must be the file whose digest the release was downloaded with: it is
// opened once and checked from that open file, which is what root then reads.
Result<platform::CheckedPackage> Updater::installer_unchanged(const std::filesystem::path& installer,
                                                              std::string_view version) {
  std::string want;
  {
    std::lock_guard<std::mutex> l(digests_mu_);
    auto it = digests_.find(version);
    if (it != digests_.end()) want = it->second;
  }
  Result<platform::CheckedPackage> checked = fail("");
  if (!want.empty()) checked = platform::open_package(installer, want);
  if (!checked) {
    std::error_code ec;
    std::filesystem::remove(installer, ec);
    return fail_coded("INSTALLER", "安装程序与下载时校验的不一致，已删除，请重新下载");
  }
  return checked;
}

namespace {

void clear_pending() {
  auto r = read_update_record();
  r.pending.reset();
  write_update_record(r);
}

}  // namespace

void Updater::remember_installer_digest(std::string_view version, std::string_view sha256) {
  std::lock_guard<std::mutex> l(digests_mu_);
  digests_[std::string(version)] = std::string(sha256);
}

std::string_view mode_name(InstallMode mode) {
  switch (mode) {
    case InstallMode::Foreground: return "Foreground";
    case InstallMode::Background: return "Background";
    case InstallMode::OnExit: return "OnExit";
    case InstallMode::Interactive: return "Interactive";
  }
  return "Foreground";
}

std::filesystem::path installer_path(std::string_view version) {
  return app::data_dir() / "cache" / fmt::format("PEXIL-update-{}.{}", version, "deb");
}

bool installer_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void clean_cache(std::optional<std::string_view> keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(app::data_dir() / "cache", ec);
  if (ec) return;
  const std::string prefix = "PEXIL-update-";
  const std::string kept = keep ? prefix + std::string(*keep) + "." : std::string();
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (keep && name.starts_with(kept)) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

bool can_write_install_dir() {
  auto dir = platform::exe_dir();
  if (!dir) return false;
  auto probe = std::filesystem::path(*dir) / fmt::format(".pexil-write-test-{}", ::getpid());
  bool ok = false;
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    ok = f.good() && static_cast<bool>(f << 'x') && static_cast<bool>(f.flush());
  }
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return ok;
}

Updater::HandOver Updater::this_process_hand_over() {
  return [](const platform::CheckedPackage& package, const proc::Spec& restart, platform::Restart when) {
    return platform::hand_over_package_install(static_cast<std::uint32_t>(::getpid()), package, restart, when,
                                               hand_over_record_path(), kHandOverLimit);
  };
}

Status Updater::launch_installer(const std::filesystem::path& installer, std::string_view version, InstallMode mode) {
  if (installing_.exchange(true)) return fail("已经在安装更新");
  auto package = installer_unchanged(installer, version);
  if (!package) {
    installing_.store(false);
    return std::unexpected(std::move(package).error());
  }
  {
    auto r = read_update_record();
    const bool automatic = mode == InstallMode::Background || mode == InstallMode::OnExit;
    r.pending = PendingUpdate{std::string(kRunningVersion), std::string(version), automatic};
    write_update_record(r);
  }
  // The release's package is installed as any package is (one authorisation), and the client
  // comes back from the path it ran from, which the package has replaced: plainly after an
  // update the user asked for (no installer of its own starts it), minimised after a silent
  // one, not at all after the one made on quitting.
  auto exe = platform::exe_path();
  Status started = exe ? Status{} : Status(std::unexpected(exe.error()));
  if (exe) {
    proc::Spec restart{.program = *exe};
    if (mode == InstallMode::Background) restart.args = {"--after-update"};
    // Root reads the file opened and checked here, whatever the cache holds by then, and
    // installs it only with the digest checked.
    started = hand_over_(*package, restart,
                         mode == InstallMode::OnExit ? platform::Restart::Never : platform::Restart::Always);
  }
  if (!started) {
    installing_.store(false);
    clear_pending();
    if (!exe) return started;
    return fail(fmt::format("无法启动安装程序：{}", started.error().chain()));
  }
  return {};
}

void exit_process(app::AppHandle* app, int code) {
  if (app) {
    app->exit(code);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace pexil::update
