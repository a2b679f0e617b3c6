#pragma once
// The client state from a task on the asynchronous runtime: the file work (and the wait for
// the process-wide state lock, which a write with its fsync holds) runs on the blocking pool.
#include <functional>

#include "pexil/app/state.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::commands {

// commands::load_state on the blocking pool.
rt::Task<State> load_state_async();
// commands::update_state on the blocking pool; `fn` runs there too.
rt::Task<Result<State>> update_state_async(std::function<Status(State&)> fn);

}  // namespace pexil::commands
