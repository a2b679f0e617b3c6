#pragma once
// TRANSITIONAL: the client state for the subsystems not converted to the composition root
// yet (none is left). They still call free functions; those
// reach the one Store of the process once the composition root has installed it, and the
// file directly otherwise (their own tests). A converted subsystem is handed the Store and
// never includes this header. Delete it, with src/app/src/transitional.cpp, state_async.hpp
// and the root's StoreInstalled, once the last of them takes the Store in its constructor.
#include <functional>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::app {

class Store;

// Makes the free functions below work on `store` while it lives (the composition root).
class StoreInstalled {
 public:
  explicit StoreInstalled(Store& store);
  ~StoreInstalled();
  StoreInstalled(const StoreInstalled&) = delete;
  StoreInstalled& operator=(const StoreInstalled&) = delete;

 private:
  Store* previous_;
};

}  // namespace pexil::app

namespace pexil::commands {

// The installed store's state, or the file read now. Blocking when it reads the file.
State load_state();
// The installed store's update, or the file replaced atomically.
Status save_state(const State& s);
Result<State> update_state(const std::function<Status(State&)>& fn);
// The same from a task: the file work (and the wait for the update lock) on the blocking pool.
rt::Task<State> load_state_async();
rt::Task<Result<State>> update_state_async(std::function<Status(State&)> fn);

}  // namespace pexil::commands
