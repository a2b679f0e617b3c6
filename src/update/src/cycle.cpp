// The background update: a cycle that looks at the release manifest, downloads a newer
// client into the cache and installs it silently when no machine runs and nobody looks;
// the loop that runs it, and the retry a minute after the user left the main window.
#include <fmt/format.h>

#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::update {

namespace {

// Clears the cycle-running flag on every way out.
struct CycleFlag {
  // A reference to the updater's own flag, so the destructor resets the shared value and not a
  // copy.
  std::atomic<bool>& running;
  ~CycleFlag() { running.store(false); }
};

// Throttles the background download's progress to about once a second.
struct Throttle {
  std::mutex mu;
  // Empty until the first report, which therefore passes at once.
  std::optional<std::chrono::steady_clock::time_point> last;
};

}  // namespace

// Without an installed hypervisor nothing can run, so the count is skipped and the answer is
// false.
rt::Task<bool> Updater::machine_running() {
  if (!vbox_.installed()) co_return false;
  auto vms = store_.state().vms;
  auto n = co_await vbox_.count_running(std::move(vms));
  co_return n > 0;
}

// The arguments come by value so that the coroutine owns them while it is suspended. The
// background cycle and the manual update both download through here and so use the same `ca_file`
// setting.
rt::Task<Status> Updater::download(std::string url, std::filesystem::path target, std::string sha256,
                                   std::function<void(std::uint64_t, std::uint64_t)> progress, Stop stop) {
  images::DownloadTuning tuning;
  tuning.ca_file = api_.settings().ca_file;
  auto dl = images::download_resumable(std::move(url), std::move(target), std::move(sha256), std::move(progress),
                                       std::move(stop), std::move(tuning));
  co_return co_await std::move(dl);
}

// No main window counts as not focused, so a client without one does not hold back a silent
// installation.
bool main_window_focused(app::AppHandle& app) {
  if (!app.has_main_window()) return false;
  // A shell that cannot tell visibility or minimising leaves the answer to the focus.
  if (auto visible = app.window_is_visible(); visible && !*visible) return false;
  if (auto minimized = app.window_is_minimized(); minimized && *minimized) return false;
  return app.window_is_focused();
}

rt::Task<void> Updater::try_silent_install(app::AppHandle* app, app::AppState* state, bool skip_focus) {
  // A snapshot: the version and the old `blocked` reason used below come from here, even if the
  // status changes during the awaits.
  const auto st = status();
  if (st.phase != "ready" || installing()) co_return;
  const auto installer = installer_path(st.version);
  if (!installer_exists(installer)) {
    // The cached installer is gone, so "ready" no longer holds; back in idle, a later cycle can
    // download it again.
    set_phase_idle(app);
    co_return;
  }
  std::string reason;
  std::optional<rt::AsyncLock> guard;
  // The first rule that matches gives the reason. The operation lock is tried last, so it is taken
  // only when nothing else objects, and an empty reason means `guard` holds it.
  if (read_update_record().silent_failed == st.version) reason = "silent_failed";
  else if (!can_write_install_dir()) reason = "no_permission";
  else if (co_await machine_running()) reason = "vm_running";
  else if (!skip_focus && app && main_window_focused(*app)) reason = "focused";
  else if (guard = state->op_lock.try_lock(); !guard) reason = "busy";
  // Each line below is written once the status holds what it says.
  if (!reason.empty()) {
    set_blocked(app, reason);
    // `st` still has the reason from before `set_blocked`, so a block that lasts over many cycles
    // is logged once and not on each of them.
    if (reason != st.blocked)
      log::info("update", fmt::format("新版本 {} 已下好，暂不静默安装：{}", st.version, reason));
    co_return;
  }
  auto launched = launch_installer(installer, st.version, InstallMode::Background);
  if (!launched) {
    const auto why = launched.error().chain();
    // The record is read afresh and only one field changed, so the rest survives. From now on this
    // version is blocked as "silent_failed", while a different version is still tried.
    auto r = read_update_record();
    r.silent_failed = st.version;
    write_update_record(r);
    mark_silent_failed(app, why);
    log::warn("update", "静默安装没能开始：" + why);
    co_return;  // the guard goes back with `guard`
  }
  log::info("update", fmt::format("{} → {}：没有虚拟机在运行、用户不在看，后台静默安装，装完自动重新打开",
                                     kRunningVersion, st.version));
  emit_applying(app, st.version);
  // No other long operation starts while the client is on its way out.
  rt::detail::keep_forever(std::make_shared<rt::AsyncLock>(std::move(*guard)));
  co_await sleep_for(kApplyingBeforeExit);
  exit_process(app, 0);
}

rt::Task<void> Updater::check_and_download(app::AppHandle* app, app::AppState* state) {
  // `installing()` is tested first so that leaving for it does not set the flag. `CycleFlag` is
  // created only after the exchange returned false, so a refused second caller cannot clear the
  // flag of the running cycle.
  if (installing() || cycle_running_.exchange(true)) co_return;
  CycleFlag flag{cycle_running_};
  auto session = co_await api_.current_session();
  if (!session) co_return;

  // Manifest, signature and download errors are collected here and reported once at the end; the
  // other paths return before that.
  std::optional<Error> failure;
  {
    auto sess = std::move(*session);
    auto manifest = co_await images::fetch_manifest(std::move(sess));
    if (!manifest) {
      failure = std::move(manifest).error();
    } else if (auto newer = newer_client(manifest->client); !newer) {
      set_status_idle(app);
      co_return;
    } else {
      const auto& asset = newer->asset;
      const auto installer = installer_path(asset.version);
      const auto st = status();
      // An installer that is already ready and still on disk is not downloaded again; the cycle
      // goes straight to the silent-installation rules, which may pass this time.
      if (!(st.phase == "ready" && st.version == asset.version && installer_exists(installer))) {
        auto slot = download_slot_.try_lock();
        if (!slot) co_return;
        // The signature is checked before the cache is cleaned or anything is fetched, so a
        // rejected release leaves both untouched.
        if (auto signed_ok = releases_.verify("client", asset); !signed_ok) {
          failure = std::move(signed_ok).error();
        } else {
          clean_cache(std::string_view(asset.version));
          manual_download_request_.store(false);
          set_status_downloading(app, asset.version);
          log::info("update", fmt::format("发现新版本 {}，后台下载", asset.version));
          // Shared because the callback must be copyable and a mutex is not.
          auto throttle = std::make_shared<Throttle>();
          images::Progress progress = [this, app, throttle](std::uint64_t done, std::uint64_t total) {
            const auto now = clock().now();
            {
              std::lock_guard<std::mutex> l(throttle->mu);
              // With reports at 0, 0.4, 1.0 and 1.2 seconds, those at 0 and 1.2 pass; exactly one
              // second is still too early.
              if (throttle->last && now - *throttle->last <= std::chrono::seconds(1)) return;
              throttle->last = now;
            }
            // An unknown total of 0 gives 0 percent; 30 of 120 bytes gives 25, and the cap holds
            // if more arrives than announced.
            double pct = total == 0 ? 0.0 : std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(total));
            on_download_progress(app, pct);
          };
          auto url = asset.url;
          auto target = installer;
          auto sha = asset.sha256;
          Stop stop{&manual_download_request_};
          auto dl = co_await download(std::move(url), std::move(target), std::move(sha), std::move(progress), stop);
          slot->release();
          if (!dl && is_cancelled(dl.error()) && manual_download_request_.load()) {
            set_phase_idle(app);
            co_return;
          }
          if (!dl) {
            failure = std::move(dl).error();
          } else {
            // The digest must be stored before the status says "ready", because a focus loss may
            // start an installation from that moment.
            remember_installer_digest(asset.version, asset.sha256);
            set_status_ready(app);
            log::info("update", fmt::format("新版本 {} 已在后台下载好", asset.version));
          }
        }
      }
      if (!failure) {
        // Awaited inside the cycle, so `cycle_running_` stays set until the attempt is over.
        co_await try_silent_install(app, state, false);
        co_return;
      }
    }
  }
  const auto why = failure->chain();
  set_cycle_failed(app, why);
  log::warn("update", "后台更新：" + why);
}

rt::Task<void> Updater::background_loop(app::AppHandle* app, app::AppState* state) {
  co_await sleep_for(kFirstCycleAfter);
  for (;;) {
    // The pause counts from the end of a cycle: if the first starts at 20 seconds and takes 45,
    // the next starts at 665.
    co_await check_and_download(app, state);
    co_await sleep_for(kCycleEvery);
  }
}

rt::Task<void> Updater::idle_install_task(app::AppHandle* app, app::AppState* state,
                                          const std::atomic<std::uint64_t>* changes, std::uint64_t seen) {
  co_await sleep_for(kIdleInstallAfter);
  // Comparing counts also catches a user who came back and left again: a task started at 7 finds 9
  // and ends, and the later loss has its own task.
  if (changes->load() != seen) co_return;
  if (app && main_window_focused(*app)) co_return;
  // Focus was tested just above, so only that rule is skipped; the others still apply.
  co_await try_silent_install(app, state, true);
}

void Updater::on_focus_lost(app::AppHandle& app, const std::atomic<std::uint64_t>& focus_changes) {
  // The count is read now, not after the wait. The task keeps pointers to `app` and the counter,
  // so both must outlive it.
  if (status().phase == "ready") rt::spawn(idle_install_task(&app, &state_, &focus_changes, focus_changes.load()));
}

void Updater::start(app::AppHandle& app) {
  // Runs before the loop because the silent-installation rules read the failed version from the
  // record this settles.
  update_bookkeeping(app);
  rt::spawn(background_loop(&app, &state_));
}

}  // namespace pexil::update
