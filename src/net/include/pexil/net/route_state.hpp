#pragma once
// The routes' share of the application state (its slot: state.slot<net::RouteState>()):
// the entry forwarders and the route cores of the machines, by machine id.
#include <memory>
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
};

inline RouteState& routes(AppState& state) { return state.slot<RouteState>(); }

}  // namespace pexil::net
