#pragma once
// What the VirtualBox tests hand the subsystem in place of the subsystems above it: an
// installer whose manifest and downloader are not there.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pexil/cmd/registry.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/virtualbox/install.hpp"

namespace pexil::test {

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
      : releases(api), vb(store, api, vbox, installer ? *installer : no_installer, releases) {
    vb.bind(registry);
  }
  HandedVirtualBox(const HandedVirtualBox&) = delete;
  HandedVirtualBox& operator=(const HandedVirtualBox&) = delete;

  NoInstallerSources no_installer;
  update::SignatureCheck releases;
  virtualbox::Hypervisor vbox;
  virtualbox::VirtualBox vb;
  cmd::Registry registry;
};

}  // namespace pexil::test
