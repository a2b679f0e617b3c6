#pragma once
// The one in-memory state shared by commands and background tasks: the login session, the
// operation lock, and a slot per subsystem where that subsystem keeps its own state under
// its own type, so this file names no subsystem above the application core.
#include <memory>
#include <mutex>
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

  // A subsystem's own state, made (default-constructed) on first use and kept for the
  // life of this AppState:  auto& routes = state.slot<net::RouteState>();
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
