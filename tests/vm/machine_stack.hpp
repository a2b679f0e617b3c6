#pragma once
// The machines' object as the machine tests build it: on the test's machine store and service
// client, with the real system images, VirtualBox, routes, diagnostics and host bridge below
// it (the routes' sinks and hooks are fakes), the real release-signature check, and the test's
// probes of this computer; the image and machine commands bound into its own registry.
#include <cstdint>
#include <functional>
#include <utility>

#include "../net/handed.hpp"
#include "../virtualbox/handed.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/images/images.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/vm/host_probes.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::test {

class MachineStack {
 public:
  MachineStack(app::Store& store, api::Service& api,
               vm::HostNetProbes probes = vm::real_probes(net::Adapter(), net::LocalProxy()),
               std::function<bool(std::uint16_t)> port_free = vm::ssh_port_free)
      : releases(api),
        images(store, api, vbox, releases),
        virtualbox(store, api, vbox, images, releases),
        routes(store, api, routes_state),
        diag(store, api, routes.net, vbox),
        hostx(store, vbox),
        machines(store, api, vbox, images, virtualbox, routes.net, diag, hostx, std::move(probes),
                 std::move(port_free)) {
    images.bind(registry);
    machines.bind(registry);
  }
  ~MachineStack() { rt::block_on(routes.net.stop_routes()); }
  MachineStack(const MachineStack&) = delete;
  MachineStack& operator=(const MachineStack&) = delete;

  virtualbox::Hypervisor vbox;
  update::SignatureCheck releases;
  images::Images images;
  virtualbox::VirtualBox virtualbox;
  // The routes' shared state: the machine tests use none of what they read of it (the
  // session, the operation lock) but hand the machines' commands a state of their own.
  app::AppState routes_state;
  HandedNet routes;
  diag::Diagnostics diag;
  hostx::HostX hostx;
  vm::Machines machines;
  cmd::Registry registry;
};

// Probes that ask `current` at every call: a test changes them between its steps.
inline vm::HostNetProbes forwarding_probes(const vm::HostNetProbes& current) {
  vm::HostNetProbes p;
  p.direct = [&current](vm::Upstream u) { return current.direct(std::move(u)); };
  p.detect_proxy = [&current] { return current.detect_proxy(); };
  p.via_proxy = [&current](std::vector<std::uint16_t> ports, vm::Upstream u) {
    return current.via_proxy(std::move(ports), std::move(u));
  };
  p.tun_adapter = [&current] { return current.tun_adapter(); };
  return p;
}

}  // namespace pexil::test
