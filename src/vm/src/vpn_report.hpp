#pragma once
// The failure report's gathering step, apart from the spawn of the net check so that tests
// can read the event it builds. Private to src/vm.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "pexil/app/fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/diag/diag.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::vm {

struct VpnFailure {
  diag::Event event;
  diag::NetCheckInput check;
};

// Counts the failure; with diagnostics on, the "vpn_fail" event and the net check's inputs.
// `state` may be null (no forwarder fields then); `st` is the client state.
rt::Task<std::optional<VpnFailure>> describe_vpn_failure(diag::Diagnostics& diag, app::AppState* state, app::State st,
                                                        const virtualbox::Hypervisor& vbox,
                                                        std::string machine, std::string id, std::string code,
                                                        std::chrono::steady_clock::time_point since,
                                                        std::optional<std::string> tun);

}  // namespace pexil::vm
