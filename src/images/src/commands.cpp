#include "pexil/images/commands.hpp"

#include "pexil/api/session.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/json.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/virtualbox/install.hpp"

namespace pexil::images {

namespace {

rt::Task<Result<std::optional<virtualbox::VboxAsset>>> fetch_vbox_asset(std::shared_ptr<api::ApiSession> s) {
  PEXIL_CO_AWAIT(auto m, api::fetch_manifest(std::move(s)));
  co_return std::move(m.virtualbox);
}

rt::Task<Status> download_vbox(std::string url, std::filesystem::path target, std::string sha256,
                               std::function<void(std::uint64_t, std::uint64_t)> progress, Stop stop) {
  auto dl = api::download_resumable(std::move(url), std::move(target), std::move(sha256), std::move(progress),
                                    std::move(stop));
  co_return co_await std::move(dl);
}

}  // namespace

void register_commands() {
  cmd::def("image_status", &commands::image_status);
  cmd::def("use_local_image", &commands::use_local_image);
  auto& svc = virtualbox::installer_services();
  svc.fetch_virtualbox_asset = fetch_vbox_asset;
  svc.download = download_vbox;
}

}  // namespace pexil::images
