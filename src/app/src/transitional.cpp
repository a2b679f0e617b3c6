// TRANSITIONAL: see pexil/app/transitional.hpp.
#include "pexil/app/transitional.hpp"

#include <atomic>
#include <mutex>

#include "pexil/app/store.hpp"

namespace pexil::app {

namespace {

// Null while no store is installed; the functions below then work on the file directly.
std::atomic<Store*>& installed() {
  static std::atomic<Store*> store{nullptr};
  return store;
}

// Without an installed store the file is read and written here, one change at a time.
std::recursive_mutex& file_mutex() {
  // Recursive, so that fn inside update_state may call load_state on the same thread; it then
  // reads the file as it was before the change.
  static std::recursive_mutex m;
  return m;
}

}  // namespace

Result<State> transitional_apply(Store& store, const std::function<Status(State&)>& fn) { return store.apply(fn); }

// Remembers the store it displaces and puts it back on destruction, so nested instances must end
// in reverse order.
StoreInstalled::StoreInstalled(Store& store) : previous_(installed().exchange(&store)) {}
StoreInstalled::~StoreInstalled() { installed().store(previous_); }

}  // namespace pexil::app

namespace pexil::commands {

State load_state() {
  if (auto* s = app::installed().load()) return s->state();
  // Checked here because the path above reads memory, while from here on the call blocks on the
  // lock and the file.
  rt::expect_off_runtime("load_state");
  std::lock_guard<std::recursive_mutex> l(app::file_mutex());
  return app::read_state_file(state_path());
}

Result<State> update_state(const std::function<Status(State&)>& fn) {
  if (auto* s = app::installed().load()) return app::transitional_apply(*s, fn);
  rt::expect_off_runtime("update_state");
  std::lock_guard<std::recursive_mutex> l(app::file_mutex());
  State s = app::read_state_file(state_path());
  // A refusal returns before the write, so the file stays untouched.
  PEXIL_TRY(fn(s));
  PEXIL_TRY(app::write_state_file(state_path(), s));
  return s;
}

Status save_state(const State& s) {
  auto r = update_state([&s](State& cur) -> Status {
    // Replaces the whole state: changes made since s was read are lost. Use update_state to change
    // single fields.
    cur = s;
    return {};
  });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

rt::Task<State> load_state_async() {
  // Memory needs no trip to the blocking pool.
  if (auto* s = app::installed().load()) co_return s->state();
  auto job = [] { return load_state(); };
  co_return co_await rt::blocking(std::move(job));
}

rt::Task<Result<State>> update_state_async(std::function<Status(State&)> fn) {
  auto job = [fn = std::move(fn)] { return update_state(fn); };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace pexil::commands
