#pragma once
// The chat built alone for a test: on the test's machine store and service client, with the
// test's tray (or one that must never be reached) and a host bridge of its own (whose
// connector reaches the machines; its sessions run only for the machines a test starts them
// for), its commands bound into its own registry.
#include <gtest/gtest.h>

#include <memory>

#include "pexil/chat/chat.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "support/command.hpp"

namespace pexil::test {

// A tray for chat tests that must never reach it: any badge or notification fails the test.
class NoTrayHere : public chat::Attention {
 public:
  void badge(app::AppHandle&, std::uint32_t, const std::vector<std::pair<std::string, std::string>>&) override {
    ADD_FAILURE() << "badge";
  }
  Status notify(app::AppHandle&, std::string_view, std::string_view, bool) override {
    ADD_FAILURE() << "notify";
    return {};
  }
};

class HandedChat {
 public:
  // `fusion`: the machines' table of fusion clients when the test stops machines too.
  // `running`: whether a machine runs, for the bridge's sessions (none: VirtualBox's list).
  HandedChat(app::Store& store, api::Service& api, chat::Attention* tray = nullptr, chat::Timing timing = {},
             std::shared_ptr<vm::FusionClients> fusion_clients = std::make_shared<vm::FusionClients>(),
             hostx::Timing bridge_timing = {}, hostx::RunningCheck running = {})
      : bridge(store, vbox, bridge_timing, std::move(running)),
        connector(bridge.connector()),
        fusion(std::move(fusion_clients)),
        chat(store, api, tray ? *tray : no_tray, bridge, vbox, fusion, timing) {
    chat.bind(registry);
  }
  HandedChat(const HandedChat&) = delete;
  HandedChat& operator=(const HandedChat&) = delete;

  cmd::Reply run(app::AppState& state, app::AppHandle& app, const std::string& name,
                 json::Value args = json::Value::object()) {
    return run_command(registry, state, app, name, std::move(args));
  }

  NoTrayHere no_tray;
  virtualbox::Hypervisor vbox;
  hostx::HostX bridge;
  hostx::Connector& connector;  // the machines' connections, with a quit of the test's own
  std::shared_ptr<vm::FusionClients> fusion;
  chat::Chat chat;
  cmd::Registry registry;
};

}  // namespace pexil::test
