#pragma once
// The one in-memory state shared by commands and background tasks. Members that belong
// to other subsystems hold their records through forward-declared types; each subsystem
// defines its own type and fills its member.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pexil/base/runtime.hpp"

namespace pexil::api {
class ApiSession;
}
namespace pexil::net {
struct Forwarder;
struct CoreRecord;
}  // namespace pexil::net
namespace pexil::diag {
struct UnstableNotice;
}
namespace pexil::hostproxy {
struct HostProxyRuntime;
}

namespace pexil {

struct AppState {
  // The login session; held across a whole restoration so concurrent first calls restore once.
  rt::AsyncMutexOf<std::shared_ptr<api::ApiSession>> session;
  // At most one long machine or update operation at a time; only ever try-locked.
  rt::AsyncMutex op_lock;
  rt::AsyncMutexOf<std::unordered_map<std::string, std::shared_ptr<net::Forwarder>>> forwarders;
  rt::AsyncMutexOf<std::unordered_map<std::string, std::shared_ptr<net::CoreRecord>>> cores;
  rt::Guarded<std::unordered_map<std::string, std::shared_ptr<diag::UnstableNotice>>> unstable;
  rt::Guarded<std::unordered_set<std::string>> airport_gone;
  // Created by the host-proxy subsystem when the application is assembled.
  std::shared_ptr<hostproxy::HostProxyRuntime> host_proxy;
};

}  // namespace pexil
