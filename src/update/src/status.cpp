#include <cmath>

#include "pexil/app/handle.hpp"
#include "pexil/base/json.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::autoupdate {

namespace {

struct Slot {
  std::mutex mu;
  std::optional<UpdateStatus> value;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

StatusLock::StatusLock() : lock_(slot().mu), slot_(&slot().value) {
  if (!*slot_) slot_->emplace();
}

StatusLock lock_status() { return StatusLock(); }

UpdateStatus status() {
  std::lock_guard<std::mutex> l(slot().mu);
  return slot().value.value_or(UpdateStatus{});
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

bool status_changed(const UpdateStatus& a, const UpdateStatus& b) {
  // A percentage that is not a number never compares equal.
  bool pct_same = !std::isnan(a.pct) && !std::isnan(b.pct) && a.pct == b.pct;
  return !pct_same || a.phase != b.phase || a.version != b.version || a.blocked != b.blocked || a.err != b.err ||
         a.just_updated != b.just_updated || a.last_failed != b.last_failed;
}

Status emit_status(app::AppHandle* app, const UpdateStatus& s) {
  if (!app) return fail("no application handle");
  app->emit("client-update", status_json(s));
  return {};
}

void reset_status_for_tests() {
  std::lock_guard<std::mutex> l(slot().mu);
  slot().value.reset();
}

}  // namespace pexil::autoupdate
