/*
 * Moves the blocking load and update of the state onto the blocking pool, so that a task can await
 * them.
 */
#include "pexil/app/state_async.hpp"

namespace pexil::commands {

rt::Task<State> load_state_async() {
  auto job = [] { return load_state(); };
  co_return co_await rt::blocking(std::move(job));
}

rt::Task<Result<State>> update_state_async(std::function<Status(State&)> fn) {
  auto job = [fn = std::move(fn)] { return update_state(fn); };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace pexil::commands
