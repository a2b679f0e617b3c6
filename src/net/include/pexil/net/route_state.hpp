#pragma once
// The routes' share of the application state (its slot: state.slot<net::RouteState>()):
// the entry forwarders and the route cores of the machines, by machine id.
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "pexil/app/app_state.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::net {

struct Forwarder;
struct CoreRecord;

struct RouteState {
  rt::AsyncMutexOf<std::unordered_map<std::string, std::shared_ptr<Forwarder>>> forwarders;
  rt::AsyncMutexOf<std::unordered_map<std::string, std::shared_ptr<CoreRecord>>> cores;
  // Machines whose route core uses an airport node the service no longer offers.
  rt::Guarded<std::set<std::string>> airport_gone;
  // Resumptions (start-up, logins) run one at a time.
  rt::AsyncMutex resume_lock;
};

inline RouteState& routes(AppState& state) { return state.slot<RouteState>(); }

}  // namespace pexil::net
