#pragma once
// The one in-memory state shared by commands and background tasks: the login session, the
// operation lock, the running long operation's cancel flag and current step. The composition
// root owns it; commands receive it in their context (cmd::Ctx).
//
// TRANSITIONAL: the slot table below keeps the state of the subsystems not converted yet
// (hostproxy, diag); a converted subsystem owns its state in its own object instead.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "pexil/base/runtime.hpp"

namespace pexil::api {
class ApiSession;
}

namespace pexil {

struct AppState {
  // The login session; held across a whole restoration so concurrent first calls restore once.
  rt::AsyncMutexOf<std::shared_ptr<api::ApiSession>> session;
  // At most one long machine or update operation at a time; only ever try-locked.
  rt::AsyncMutex op_lock;
  // The user's cancel: cancel_task sets it, a cancellable operation clears it when it begins
  // and watches it while it waits. Not tied to one operation.
  std::atomic<bool> cancel{false};
  // The step of the latest progress report (cmd::Progress); machine creation names it when
  // it fails.
  rt::Guarded<std::string> current_step;

  // TRANSITIONAL: a subsystem's own state, made (default-constructed) on first use and kept
  // for the life of this AppState:  auto& hp = state.slot<hostproxy::HostProxyRuntime>();
  template <class T>
  T& slot() {
    std::lock_guard<std::mutex> l(slots_mu_);
    auto& p = slots_[std::type_index(typeid(T))];
    if (!p) p = std::make_shared<T>();
    return *static_cast<T*>(p.get());
  }

 private:
  std::mutex slots_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace pexil
