// The update commands: the status, the check (which starts a background cycle) and the
// user's "update now" with its progress.
#include <cmath>

#include <fmt/format.h>

#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::update {

void update_download_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total) {
  if (!app) return;
  const double pct = total == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  json::Value p = json::Value::object();
  p["step"] = "update";
  p["stage"] = "download";
  if (std::isfinite(pct)) p["pct"] = pct;
  else p["pct"] = nullptr;
  p["done"] = done;
  p["total"] = total;
  p["msg"] = fmt::format("下载新版本 {:.0f}%", std::isfinite(pct) ? pct : 0.0);
  app->emit("progress", p);
}

json::Value offer_json(const UpdateOffer& o) {
  json::Value v = json::Value::object();
  v["version"] = o.version;
  v["notes"] = o.notes;
  v["size"] = o.size;
  v["current"] = o.current;
  return v;
}

json::Value Updater::client_update_status() { return status_json(status()); }

rt::Task<json::Value> Updater::check_client_update(cmd::Ctx ctx) {
  auto session = co_await api_.current_session();
  if (!session) co_return json::Value(nullptr);
  auto sess = std::move(*session);
  auto manifest = co_await images::fetch_manifest(std::move(sess));
  if (!manifest) {
    log::warn("update", "检查客户端更新失败：" + manifest.error().chain());
    co_return json::Value(nullptr);
  }
  auto newer = newer_client(manifest->client);
  if (!newer) co_return json::Value(nullptr);
  rt::spawn(check_and_download(&ctx.app, &ctx.state));
  co_return offer_json(newer->offer);
}

// Steps from the session on; the guard is the caller's.
rt::Task<Status> Updater::manual_update(cmd::Ctx& ctx) {
  auto* app = &ctx.app;
  PEXIL_CO_AWAIT(auto session, api_.current_session());
  ctx.progress.report("update", 0.0, "正在检查新版本…");
  PEXIL_CO_AWAIT(auto manifest, images::fetch_manifest(std::move(session)));
  auto newer = newer_client(manifest.client);
  if (!newer) co_return fail("已经是最新版本");
  const auto& asset = newer->asset;
  PEXIL_CO_TRY(releases_.verify("client", asset));
  const auto installer = installer_path(asset.version);

  manual_download_request_.store(true);
  auto slot = co_await download_slot_.lock();
  manual_download_request_.store(false);
  images::Progress progress = [app](std::uint64_t done, std::uint64_t total) {
    update_download_progress(app, done, total);
  };
  auto url = asset.url;
  auto target = installer;
  auto sha = asset.sha256;
  auto dl = co_await download(std::move(url), std::move(target), std::move(sha), std::move(progress), ctx.stop);
  slot.release();
  if (!dl) {
    if (ctx.stop.requested()) {
      // The log keeps the downloader's own word for it; the page hears the common one.
      log::error("update", dl.error().logged());
      co_return std::unexpected(cancelled_error());
    }
    co_return std::unexpected(std::move(dl).error());
  }
  remember_installer_digest(asset.version, asset.sha256);
  mark_ready_manual(app, asset.version);

  const auto mode = can_write_install_dir() ? InstallMode::Foreground : InstallMode::Interactive;
  json::Value p = json::Value::object();
  p["step"] = "update";
  p["stage"] = "install";
  p["pct"] = 100;
  p["msg"] = mode == InstallMode::Foreground ? fmt::format("正在安装 {}，客户端会自动重新打开…", asset.version)
                                             : fmt::format("已打开 {} 的安装程序，请按提示完成安装", asset.version);
  PEXIL_CO_TRY(launch_installer(installer, asset.version, mode));
  // The page hears of the installation once it is handed over.
  ctx.progress.emit(p);
  log::info("update", fmt::format("{} → {}：已交给更新脚本（{}），退出客户端", kRunningVersion, asset.version,
                                     mode_name(mode)));
  co_return Status{};
}

rt::Task<Status> Updater::install_client_update(cmd::Ctx ctx) {
  // Taken here, not by cmd::guarded: on success it is kept until the process ends.
  auto guard = cmd::operation_guard(ctx.state);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  ctx.begin_cancellable();
  auto done = co_await manual_update(ctx);
  if (!done) {
    // A cancelled download was logged with the downloader's own text.
    if (!is_cancelled(done.error())) log::error("update", done.error().chain());
    co_return done;
  }
  // Held until the process ends: nothing else starts while the client is on its way out.
  rt::detail::keep_forever(std::make_shared<rt::AsyncLock>(std::move(*guard)));
  co_await sleep_for(kManualExitAfter);
  exit_process(&ctx.app, 0);
  co_return Status{};
}

void Updater::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("client_update_status", &Updater::client_update_status);
  b.def("check_client_update", &Updater::check_client_update);
  b.def("install_client_update", &Updater::install_client_update);
}

}  // namespace pexil::update
