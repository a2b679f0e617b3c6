// The three phases in order; each ends the sequence with its failure.
#include <chrono>

#include "boot_run.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

rt::Task<Status> Machines::boot_vm(app::AppHandle* app, app::AppState& state, std::shared_ptr<api::ApiSession> session,
                                   std::string id, Stop stop) {
  BootRun run;
  run.app = app;
  run.progress = cmd::Progress(app, &state);
  run.state = &state;
  run.machines = this;
  run.session = std::move(session);
  run.vbox = &vbox_;
  run.id = std::move(id);
  run.stop = std::move(stop);
  // However the boot ends, logins no longer wait for a password it did not hand, and the
  // sessions that wait for the machine (the host bridge, the LAN tunnels) look at it now.
  struct Settled {
    const hostx::Connector& connector;
    const std::string& id;
    ~Settled() {
      connector.password_not_coming(id);
      connector.start_ended(id);
    }
  } settled{hostx_.connector(), run.id};
  PEXIL_CO_AWAIT(std::ignore, boot_register(run));
  PEXIL_CO_AWAIT(std::ignore, boot_start(run));
  PEXIL_CO_AWAIT(std::ignore, boot_network(run));
  co_return Status{};
}

}  // namespace pexil::vm
