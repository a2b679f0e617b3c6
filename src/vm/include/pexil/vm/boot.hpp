#pragma once
// The boot sequence: brings a registered machine to running, connected through the
// service's gateways and signed on. Shared by start, reconnect and machine creation, which
// hold the operation guard around it and send the final "done" step themselves.
#include <filesystem>
#include <memory>
#include <string>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"

namespace pexil {
struct AppState;
}
namespace pexil::app {
class AppHandle;
}
namespace pexil::api {
class ApiSession;
}

namespace pexil::commands {

// `state` holds the entry-forwarder and route-core tables; `stop` ends every wait of the
// sequence with "CANCELLED|已取消".
rt::Task<Status> boot_vm(app::AppHandle* app, AppState& state, std::shared_ptr<api::ApiSession> session,
                         std::filesystem::path vboxmanage, std::string id, Stop stop);

}  // namespace pexil::commands
