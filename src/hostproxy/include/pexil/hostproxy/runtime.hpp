#pragma once
// The host proxy's in-memory record (its AppState slot: state.slot<HostProxyRuntime>()) and the entry
// points the application core calls at start, logout and exit.
#include <memory>
#include <string>

#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
}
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

// Replaces the status error ("CODE|message", a bare code, or empty for none).
void set_error(HostProxyRuntime& rt, std::string text);

// Puts the user's system proxy back when the client had changed it. Blocking.
void restore_system_proxy();

// Supervises a running host proxy for the life of the process.
rt::Task<void> watch_task(app::AppHandle* app);

// Stops the running host proxy, if there is one, and puts the system proxy back (on the
// blocking pool); with `save_off` the saved settings say "off" afterwards, without it they
// are left alone. Never fails for the caller.
rt::Task<void> stop_host_proxy(HostProxyRuntime& hp, bool save_off);

// The subsystem's start at setup (main thread): the watcher of a running host proxy.
void start(app::AppHandle& app, AppState& state);

}  // namespace pexil::hostproxy

namespace pexil::commands {
// Brings the host proxy back after a login when the user had left it on: the system-proxy
// take is enabled again; the TUN take is switched off and left to the user (it would need
// elevation at every start). Emits "hp-changed" in every case.
rt::Task<void> tun_resume_task(app::AppHandle* app, AppState& state);
}  // namespace pexil::commands
