#include "pexil/cmd/ctx.hpp"

#include "pexil/app/handle.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/json.hpp"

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

}  // namespace pexil::cmd
