#include "pexil/cmd/ctx.hpp"

#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/json.hpp"
#include "pexil/cmd/def.hpp"

namespace pexil::cmd {

void Progress::report(std::string_view step, std::optional<double> pct, std::string_view msg) const {
  commands::report_progress(app_, step, pct, msg);
}

void Progress::sub(std::string_view step, std::string_view sub, std::string_view msg) const {
  commands::report_progress_sub(app_, step, sub, msg);
}

void Progress::emit(const json::Value& payload) const {
  if (app_) app_->emit("progress", payload);
}

Ctx Ctx::of(AppState& state, app::AppHandle& app) {
  auto& flag = commands::cancel_flag();
  return Ctx{state, app, flag, Stop{&flag}, Progress(&app)};
}

namespace detail {

// Never waits: a second long operation is refused at once.
Result<rt::AsyncLock> operation_guard(AppState& state) {
  auto held = state.op_lock.try_lock();
  if (!held) return fail(std::string(commands::kBusyText));
  return std::move(*held);
}

}  // namespace detail

Status no_operation_running(AppState& state) {
  if (state.op_lock.is_locked()) return fail(std::string(commands::kBusyText));
  return {};
}

}  // namespace pexil::cmd
