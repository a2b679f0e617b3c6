// The images' commands, and what the subsystem lends the VirtualBox installer.
#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/images.hpp"
#include "pexil/images/manifest.hpp"

namespace pexil::images {

void Images::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("image_status", &Images::image_status);
  b.def("use_local_image", &Images::use_local_image);
}

// A failed fetch comes back as an error, while an empty optional means the manifest was read and
// carries no VirtualBox asset.
rt::Task<Result<std::optional<virtualbox::VboxAsset>>> Images::virtualbox_asset(std::shared_ptr<api::ApiSession> s) {
  PEXIL_CO_AWAIT(auto m, fetch_manifest(std::move(s)));
  co_return std::move(m.virtualbox);
}

// Runs on default tuning apart from the CA file, which comes from the settings, and passes no
// published size to download_resumable. The file's digest is still compared with sha256 there
// before target appears.
rt::Task<Status> Images::download(std::string url, std::filesystem::path target, std::string sha256,
                                  std::function<void(std::uint64_t, std::uint64_t)> progress, Stop stop) {
  DownloadTuning tuning;
  tuning.ca_file = api_.settings().ca_file;
  auto dl = download_resumable(std::move(url), std::move(target), std::move(sha256), std::move(progress),
                               std::move(stop), std::move(tuning));
  co_return co_await std::move(dl);
}

}  // namespace pexil::images
