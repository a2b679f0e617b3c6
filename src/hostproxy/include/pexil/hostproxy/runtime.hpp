#pragma once
// The host proxy's in-memory record (its AppState slot: state.slot<HostProxyRuntime>()) and the entry
// points the application core calls at start and exit.
#include <memory>
#include <string>

#include "pexil/base/runtime.hpp"

namespace pexil::app {
class AppHandle;
}

namespace pexil::hostproxy {

struct RunningProxy;  // the running proxy core, defined with the host proxy service

struct HostProxyRuntime {
  struct Members {
    std::string err;  // the status error text
  };
  rt::Guarded<Members> members;
  rt::AsyncMutexOf<std::shared_ptr<RunningProxy>> running;
};

// Puts the user's system proxy back when the client had changed it. Blocking.
void restore_system_proxy();

// Supervises a running host proxy for the life of the process.
rt::Task<void> watch_task(app::AppHandle* app);

}  // namespace pexil::hostproxy
