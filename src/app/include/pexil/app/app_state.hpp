#pragma once
// The one in-memory state shared by commands and background tasks: the operation lock, the
// running long operation's cancel flag and current step. The composition root owns it;
// commands receive it in their context (cmd::Ctx). Each subsystem owns its own state in its
// object (the sign-in session is the service client's).
#include <atomic>
#include <memory>
#include <string>

#include "pexil/base/runtime.hpp"

namespace pexil::app {

struct AppState {
  // At most one long machine or update operation at a time; only ever try-locked.
  rt::AsyncMutex op_lock;
  // The user's cancel: cancel_task sets it, a cancellable operation clears it when it begins
  // and watches it while it waits. Not tied to one operation.
  std::atomic<bool> cancel{false};
  // The step of the latest progress report (cmd::Progress); machine creation names it when
  // it fails.
  rt::Guarded<std::string> current_step;
};

}  // namespace pexil::app
