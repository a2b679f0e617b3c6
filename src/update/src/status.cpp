/*
 * Keeps the one update status behind a mutex and tells the application when it changes. Each
 * setter passes a small edit to change, which applies it under the lock, compares the status
 * before and after, and sends a "client-update" event only if they differ. Setters touch just the
 * fields their step concerns, so the results of the last start survive a later download.
 */
#include <cmath>

#include "pexil/app/handle.hpp"
#include "pexil/base/json.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::update {

// Fills the slot on first use, so whoever holds this lock can dereference it without a test.
Updater::StatusLock::StatusLock(Updater& u) : lock_(u.status_mu_), slot_(u.status_) {
  if (!slot_) slot_.emplace();
}

// Returns a copy, so the caller reads it without the lock; before the first change it is a default
// status.
UpdateStatus Updater::status() {
  std::lock_guard<std::mutex> l(status_mu_);
  return status_.value_or(UpdateStatus{});
}

json::Value status_json(const UpdateStatus& s) {
  json::Value v = json::Value::object();
  v["phase"] = s.phase;
  v["version"] = s.version;
  v["pct"] = s.pct;
  v["blocked"] = s.blocked;
  v["err"] = s.err;
  v["just_updated"] = s.just_updated;
  v["last_failed"] = s.last_failed;
  return v;
}

// As a result, a status whose percentage is not a number counts as changed even against itself and
// is sent again.
bool status_changed(const UpdateStatus& a, const UpdateStatus& b) {
  // A percentage that is not a number never compares equal.
  bool pct_same = !std::isnan(a.pct) && !std::isnan(b.pct) && a.pct == b.pct;
  return !pct_same || a.phase != b.phase || a.version != b.version || a.blocked != b.blocked || a.err != b.err ||
         a.just_updated != b.just_updated || a.last_failed != b.last_failed;
}

// change ignores this failure, so without a handle the status is still updated, only not
// announced.
Status emit_status(app::AppHandle* app, const UpdateStatus& s) {
  if (!app) return fail("no application handle");
  app->emit("client-update", status_json(s));
  return {};
}

// One setter: the change under the lock, the event after it.
template <class F>
void Updater::change(app::AppHandle* app, F&& apply) {
  UpdateStatus before, after;
  {
    // The edit runs with the mutex held and must not call status() or another setter, since
    // std::mutex is not recursive.
    auto lock = lock_status();
    before = *lock;
    apply(*lock);
    after = *lock;
  }
  if (status_changed(before, after)) (void)emit_status(app, after);
}

void Updater::set_status_idle(app::AppHandle* app) {
  change(app, [](UpdateStatus& s) {
    s.phase = "idle";
    s.version.clear();
    s.pct = 0;
    s.blocked.clear();
    s.err.clear();
  });
}

// Unlike set_status_idle, keeps the version, percentage, block reason and error.
void Updater::set_phase_idle(app::AppHandle* app) {
  change(app, [](UpdateStatus& s) { s.phase = "idle"; });
}

void Updater::set_status_downloading(app::AppHandle* app, std::string_view version) {
  change(app, [&](UpdateStatus& s) {
    s.phase = "downloading";
    s.version = std::string(version);
    s.pct = 0;
    s.blocked.clear();
    s.err.clear();
  });
}

void Updater::on_download_progress(app::AppHandle* app, double pct) {
  // Whole percents limit the events: 41.2 and 41.9 both become 41, so the second sends nothing.
  change(app, [&](UpdateStatus& s) { s.pct = std::trunc(pct); });
}

// Keeps the version already set; mark_ready_manual sets its own and also clears the error.
void Updater::set_status_ready(app::AppHandle* app) {
  change(app, [](UpdateStatus& s) {
    s.phase = "ready";
    s.pct = 100;
  });
}

void Updater::mark_ready_manual(app::AppHandle* app, std::string_view version) {
  change(app, [&](UpdateStatus& s) {
    s.phase = "ready";
    s.version = std::string(version);
    s.pct = 100;
    s.err.clear();
  });
}

void Updater::set_blocked(app::AppHandle* app, std::string_view reason) {
  change(app, [&](UpdateStatus& s) { s.blocked = std::string(reason); });
}

void Updater::mark_silent_failed(app::AppHandle* app, std::string_view err) {
  change(app, [&](UpdateStatus& s) {
    s.blocked = "silent_failed";
    s.err = std::string(err);
  });
}

void Updater::set_cycle_failed(app::AppHandle* app, std::string_view err) {
  change(app, [&](UpdateStatus& s) {
    // Only a download in progress turns into a failure. A status that is "ready" stays so, and
    // install_on_exit, which requires that phase, can still use it.
    if (s.phase == "downloading") s.phase = "failed";
    s.err = std::string(err);
  });
}

void Updater::set_start_versions(app::AppHandle* app, std::string_view just_updated, std::string_view last_failed) {
  change(app, [&](UpdateStatus& s) {
    s.just_updated = std::string(just_updated);
    s.last_failed = std::string(last_failed);
  });
}

void emit_applying(app::AppHandle* app, std::string_view version) {
  if (app) app->emit("client-update-applying", json::Value(std::string(version)));
}

}  // namespace pexil::update
