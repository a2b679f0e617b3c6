/*
 * Turns an operation's reports into log lines, the shared current step and "progress" events,
 * builds the context of a call, and hands out the operation guard. A context's cancel reference
 * and its stop signal look at the same flag of the state.
 */
#include "pexil/cmd/ctx.hpp"

#include <cmath>

#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/json.hpp"
#include "pexil/cmd/def.hpp"

namespace pexil::cmd {

void Progress::set_step(std::string_view step) const {
  // The right side is evaluated first, so the string is built before the lock is taken.
  if (state_) *state_->current_step.lock() = std::string(step);
}

void Progress::report(std::string_view step, std::optional<double> pct, std::string_view msg) const {
  set_step(step);
  log::info("task", msg);
  if (!app_) return;
  json::Value p = json::Value::object();
  p["step"] = step;
  // JSON has no NaN or infinity: 42.5 stays 42.5, while NaN or an absent value becomes null.
  p["pct"] = pct && std::isfinite(*pct) ? json::Value(*pct) : json::Value(nullptr);
  p["msg"] = msg;
  app_->emit("progress", p);
}

void Progress::sub(std::string_view step, std::string_view sub, std::string_view msg) const {
  log::info("task", msg);
  if (!app_) return;
  json::Value p = json::Value::object();
  p["step"] = step;
  p["sub"] = sub;
  p["pct"] = nullptr;
  p["msg"] = msg;
  app_->emit("progress", p);
}

void Progress::emit(const json::Value& payload) const {
  if (app_) app_->emit("progress", payload);
}

Ctx Ctx::of(app::AppState& state, app::AppHandle& app) {
  return Ctx{state, app, state.cancel, Stop{&state.cancel}, Progress(&app, &state)};
}

// Never waits: a second long operation is refused at once.
Result<rt::AsyncLock> operation_guard(app::AppState& state) {
  auto held = state.op_lock.try_lock();
  if (!held) return fail(std::string(app::kBusyText));
  return std::move(*held);
}

Status no_operation_running(app::AppState& state) {
  // Only looks and takes nothing: another operation may start right after, so the guarded part
  // must still get the lock through operation_guard.
  if (state.op_lock.is_locked()) return fail(std::string(app::kBusyText));
  return {};
}

}  // namespace pexil::cmd
