#pragma once
// What the VirtualBox tests hand the subsystem at registration in place of the subsystems
// above it: machine facts each test sets (none by default: no core, no tunnel entry, no
// session, no notice, the default launcher names), and an installer whose manifest and
// downloader are not there.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pexil/cmd/registry.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/commands.hpp"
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

  rt::Task<std::optional<virtualbox::CoreSnapshot>> route_core(AppState&, std::string) override { co_return core; }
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
  std::optional<virtualbox::NoticeView> unstable_notice(AppState&, std::string_view) override { return notice; }
  bool airport_gone(AppState&, std::string_view id) override { return gone.count(std::string(id)) != 0; }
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

// Both live for the whole program: the subsystem keeps what it was handed.
inline TestFacts& test_facts() {
  static auto* f = new TestFacts();
  return *f;
}
inline NoInstallerSources& no_installer_sources() {
  static auto* s = new NoInstallerSources();
  return *s;
}

// The subsystem registered afresh (every other body forgotten), with these and the real
// release-signature check.
inline void register_virtualbox(virtualbox::InstallerSources& installer = no_installer_sources()) {
  cmd::clear_for_tests();
  virtualbox::register_commands(test_facts(), installer, autoupdate::signature_check());
}

}  // namespace pexil::test
