#pragma once
// What the three phases of the boot sequence hand each other. Private to src/vm.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/api/fwd.hpp"
#include "pexil/api/records.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/vm/guest.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::vm {

class Machines;

struct BootRun {
  // Inputs.
  app::AppHandle* app = nullptr;
  cmd::Progress progress;
  std::shared_ptr<api::ApiSession> session;
  const virtualbox::Hypervisor* vbox = nullptr;  // the machines'
  std::string id;
  Stop stop;

  // Taken at the beginning and replaced by the record as phase 1 wrote it; `vm.name` in
  // log texts, `vm.machine` in every VirtualBox call.
  // The state itself is only ever changed through the store's update.
  app::VmEntry vm;
  std::chrono::steady_clock::time_point started_at{};

  // Working state, dropped at the end.
  std::string email;
  std::string credential;
  std::string device_id;
  api::NetConfig config;
  PropList props;
  bool forwarder_on = false;
  std::uint16_t fwd_port = 0;
  bool core_allowed = false;
  bool sso_gate_wanted = false;
  std::optional<std::string> tun_adapter;
  bool fresh_boot = true;

  // The shared application state (the operation lock, the current step); boot_vm sets it. A
  // phase driven without it leaves out the routes' steps (the entry forwarder, the core).
  app::AppState* state = nullptr;
  // The machines' object: the store, the host probes, the display.
  Machines* machines = nullptr;
  // The machine's SSH port forward is in place (set by the start phase; the network phase
  // sends the SSH password only then).
  bool ssh_ok = false;
  // The route property list carries the SSH password.
  bool hands_password = false;
};

// Registration, forwarder, route property list, notices, gateway check and the running
// test; sets `fresh_boot`.
rt::Task<Status> boot_register(BootRun& run);
// Machine preparation and start (fresh boot), shared-folder pinning and the agent wait.
rt::Task<Status> boot_start(BootRun& run);
// Delivery of the network configuration, the VPN wait, route switches and the sign-on wait.
rt::Task<Status> boot_network(BootRun& run);

// Counts and describes a failed connection attempt; never fails, never waits long.
// `since` is the time `secs` counts from (the start of the sequence or the time the
// configuration was taken).
rt::Task<void> report_vpn_failure(const BootRun& run, std::string_view code,
                                  std::chrono::steady_clock::time_point since);

}  // namespace pexil::vm
