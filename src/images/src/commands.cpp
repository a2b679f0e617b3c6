#include "pexil/images/commands.hpp"

#include "pexil/api/session.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/provided.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/virtualbox/install.hpp"

namespace pexil::images {

namespace {

class VirtualBoxSources final : public virtualbox::InstallerSources {
 public:
  rt::Task<Result<std::optional<virtualbox::VboxAsset>>> virtualbox_asset(std::shared_ptr<api::ApiSession> s) override {
    PEXIL_CO_AWAIT(auto m, api::fetch_manifest(std::move(s)));
    co_return std::move(m.virtualbox);
  }
  rt::Task<Status> download(std::string url, std::filesystem::path target, std::string sha256,
                            std::function<void(std::uint64_t, std::uint64_t)> progress, Stop stop) override {
    auto dl = api::download_resumable(std::move(url), std::move(target), std::move(sha256), std::move(progress),
                                      std::move(stop));
    co_return co_await std::move(dl);
  }
};

Provided<const api::ReleaseCheck> g_image_release_check{"api::ReleaseCheck of images"};

}  // namespace

const api::ReleaseCheck& release_check() { return *g_image_release_check; }

virtualbox::InstallerSources& installer_sources() {
  static VirtualBoxSources sources;
  return sources;
}

void register_commands(const api::ReleaseCheck& releases) {
  g_image_release_check.provide(releases);
  cmd::def("image_status", &commands::image_status);
  cmd::def("use_local_image", &commands::use_local_image);
}

}  // namespace pexil::images
