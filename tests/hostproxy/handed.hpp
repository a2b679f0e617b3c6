#pragma once
// The host proxy built alone, as its tests build it: on the test's machine store and service
// client, with a fake shell and an application state of its own in place of the application
// around it, the routes below it (whose sinks and hooks are fakes: nothing above them is
// built), and the program it starts as the TUN helper (this test program unless a test names
// another); its commands bound into its own registry.
#include <filesystem>
#include <optional>
#include <string>

#include "pexil/app/app_state.hpp"
#include "pexil/cmd/registry.hpp"
#include "net/handed.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "support/command.hpp"
#include "support/fake_handle.hpp"

namespace pexil::test {

class HandedHostProxy {
 public:
  HandedHostProxy(app::Store& store, api::Service& api, std::optional<std::filesystem::path> helper_exe = std::nullopt)
      : routes(store, api, state), hp(handle, store, api, routes.net, std::move(helper_exe)) {
    hp.bind(registry);
  }
  ~HandedHostProxy() { rt::block_on(routes.net.stop_routes()); }
  HandedHostProxy(const HandedHostProxy&) = delete;
  HandedHostProxy& operator=(const HandedHostProxy&) = delete;

  cmd::Reply run(const std::string& name, json::Value args = json::Value::object()) {
    return run_command(registry, state, handle, name, std::move(args));
  }

  app::AppState state;
  FakeHandle handle;
  HandedNet routes;
  hostproxy::HostProxy hp;
  cmd::Registry registry;
};

}  // namespace pexil::test
