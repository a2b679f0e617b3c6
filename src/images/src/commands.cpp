#include "pexil/images/commands.hpp"

#include "pexil/api/session.hpp"
#include "pexil/app/command.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/json.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/virtualbox/install.hpp"

namespace pexil::images {

namespace {

rt::Task<cmd::Reply> image_status_body(cmd::Ctx ctx, cmd::Args) {
  co_return co_await commands::image_status(ctx.state);
}

cmd::Reply use_local_image_body(cmd::Ctx&, const cmd::Args&) {
  commands::use_local_image();
  return json::Value(nullptr);
}

rt::Task<Result<std::optional<virtualbox::VboxAsset>>> fetch_vbox_asset(std::shared_ptr<api::ApiSession> s) {
  auto r = co_await api::fetch_manifest(std::move(s));
  auto m = PEXIL_CO_TRY(std::move(r));
  co_return std::move(m.virtualbox);
}

rt::Task<Status> download_vbox(std::string url, std::filesystem::path target, std::string sha256,
                               std::function<void(std::uint64_t, std::uint64_t)> progress) {
  // The VirtualBox installer download is never stopped.
  co_return co_await api::download_resumable(std::move(url), std::move(target), std::move(sha256),
                                             std::move(progress), Stop{});
}

}  // namespace

void register_commands() {
  cmd::register_async("image_status", image_status_body);
  cmd::register_sync("use_local_image", use_local_image_body);
  auto& svc = virtualbox::installer_services();
  svc.fetch_virtualbox_asset = fetch_vbox_asset;
  svc.download = download_vbox;
}

}  // namespace pexil::images
