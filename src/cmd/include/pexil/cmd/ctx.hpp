#pragma once
// What a command body runs with: the shared state, the shell, and its operation's stop
// signal and progress sink. Light on purpose: included by every subsystem's header that
// takes a context.
#include <atomic>
#include <optional>
#include <string_view>

#include "pexil/base/json_fwd.hpp"
#include "pexil/base/stop.hpp"

namespace pexil {
namespace app {
struct AppState;
class AppHandle;
}
}  // namespace pexil

namespace pexil::cmd {

// The "progress" events of one operation (each report is also logged under `task`).
class Progress {
 public:
  Progress() = default;  // reports are logged only
  // Events to `app` (none when null); the step of each report becomes `state`'s current step.
  Progress(app::AppHandle* app, app::AppState* state) : app_(app), state_(state) {}
  // {step, pct, msg}; pct is null unless finite; the step becomes the current step.
  void report(std::string_view step, std::optional<double> pct, std::string_view msg) const;
  // {step, sub, pct: null, msg}; the current step is left alone.
  void sub(std::string_view step, std::string_view sub, std::string_view msg) const;
  // A payload of the operation's own shape (download bytes, stages), not logged.
  void emit(const json::Value& payload) const;
  // Makes `step` the current step without a report (a download reporting bytes).
  void set_step(std::string_view step) const;
  app::AppHandle* handle() const { return app_; }

 private:
  app::AppHandle* app_ = nullptr;
  app::AppState* state_ = nullptr;
};

struct Ctx {
  app::AppState& state;
  app::AppHandle& app;
  // The cancel flag (AppState::cancel): cancel_task sets it, a cancellable operation clears
  // it when it begins (begin_cancellable) and watches it through `stop`.
  std::atomic<bool>& cancel;
  Stop stop;
  Progress progress;

  // The context of a call from the page: the state's cancel flag, events to `app`.
  static Ctx of(app::AppState& state, app::AppHandle& app);
  // Clears the cancel flag: a cancel asked before this operation began is not its own.
  void begin_cancellable() const { cancel.exchange(false); }
};

}  // namespace pexil::cmd
