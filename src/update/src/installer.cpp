#include <unistd.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "pexil/app/state.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/process.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::autoupdate {

namespace {
std::atomic<bool> g_installing{false};
}  // namespace

std::filesystem::path installer_path(std::string_view version) {
  return commands::data_dir() / "cache" / fmt::format("PEXIL-update-{}.{}", version, "exe");
}

bool installer_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void clean_cache(std::optional<std::string_view> keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(commands::data_dir() / "cache", ec);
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

bool installing() { return g_installing.load(); }

Status launch_installer(const std::filesystem::path&, std::string_view, InstallMode) {
  // The hand-over to the installer comes with the self-update service; nothing is
  // downloaded in this build, so no caller reaches this with a ready installer.
  return fail_coded("NOT_BUILT", "launch_installer");
}

void kill_core() {
  // The cores this client started (and any an earlier run left behind); a core of another
  // program, or of another client still running, is not ours to end.
  platform::ProcessLedger(commands::core_ledger_path()).end_recorded(true);
}

rt::Task<void> background_loop(app::AppHandle*) {
  // Checking for and downloading new releases comes with the self-update service.
  co_return;
}

rt::Task<void> idle_install_task(app::AppHandle*, std::uint64_t) {
  // Reached only while an installer is "ready", which this build never reaches.
  co_return;
}

}  // namespace pexil::autoupdate
