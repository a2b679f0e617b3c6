#pragma once
// What the VirtualBox tests hand the subsystem in place of the subsystems above it: machine
// facts each test sets (none by default: no core, no tunnel entry, no session, no notice, the
// default launcher names), and an installer whose manifest and downloader are not there.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pexil/cmd/registry.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/machine_list.hpp"

namespace pexil::test {

class TestFacts final : public virtualbox::MachineFacts {
 public:
  std::optional<virtualbox::CoreSnapshot> core;  // of every running machine
  std::map<std::string, std::pair<std::string, std::string>> lan;
  std::vector<std::string> cli{"claude", "cc"};
  std::optional<virtualbox::BridgeSnapshot> bridge;
  std::optional<virtualbox::NoticeView> notice;
  std::set<std::string> gone;

  rt::Task<std::optional<virtualbox::CoreSnapshot>> route_core(app::AppState&, std::string) override { co_return core; }
  std::optional<std::string> parse_route_kind(std::string_view t) override {
    if (t == "reality" || t == "reality-alt" || t == "airport" || t == "exit-relay") return std::string(t);
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> lan_status(std::string_view key) override {
    auto it = lan.find(std::string(key));
    if (it == lan.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> hostx_cli_names() override { return cli; }
  std::optional<virtualbox::BridgeSnapshot> hostx_session(std::string_view) override { return bridge; }
  std::optional<virtualbox::NoticeView> unstable_notice(app::AppState&, std::string_view) override { return notice; }
  bool airport_gone(app::AppState&, std::string_view id) override { return gone.count(std::string(id)) != 0; }
};

class NoInstallerSources final : public virtualbox::InstallerSources {
 public:
  rt::Task<Result<std::optional<virtualbox::VboxAsset>>> virtualbox_asset(std::shared_ptr<api::ApiSession>) override {
    co_return fail("no release manifest in this test");
  }
  rt::Task<Status> download(std::string, std::filesystem::path, std::string,
                            std::function<void(std::uint64_t, std::uint64_t)>, Stop) override {
    co_return fail("no downloader in this test");
  }
};

// The subsystem built alone on a test's machine store and service client, with the fakes
// above in place of the subsystems above it (or the test's own installer) and the real
// release-signature check; its commands bound into its own registry.
class HandedVirtualBox {
 public:
  HandedVirtualBox(app::Store& store, api::Service& api, virtualbox::InstallerSources* installer = nullptr)
      : releases(api), vb(store, api, vbox, facts, installer ? *installer : no_installer, releases) {
    vb.bind(registry);
  }
  HandedVirtualBox(const HandedVirtualBox&) = delete;
  HandedVirtualBox& operator=(const HandedVirtualBox&) = delete;

  TestFacts facts;
  NoInstallerSources no_installer;
  update::SignatureCheck releases;
  virtualbox::Hypervisor vbox;
  virtualbox::VirtualBox vb;
  cmd::Registry registry;
};

}  // namespace pexil::test
