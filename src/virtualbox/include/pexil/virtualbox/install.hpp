#pragma once
// Installing VirtualBox: the service's signed Debian package, checked, then installed through
// the system's package manager behind one authorisation dialog.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/api/release.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"

namespace pexil {
namespace app {
struct AppState;
class AppHandle;
}
namespace api {
class ApiSession;
}
}  // namespace pexil

namespace pexil::virtualbox {

namespace stdfs = std::filesystem;

// The release package "virtualbox" of the service's manifest.
using VboxAsset = api::Asset;

// What the installation needs of the image subsystem above this one: the VirtualBox
// package of the service's release manifest and the downloader. The composition root hands
// the implementation to VirtualBox's constructor, with the release-signature check.
class InstallerSources {
 public:
  virtual ~InstallerSources() = default;
  virtual rt::Task<Result<std::optional<VboxAsset>>> virtualbox_asset(std::shared_ptr<api::ApiSession> session) = 0;
  virtual rt::Task<Status> download(std::string url, stdfs::path target, std::string sha256,
                                    std::function<void(std::uint64_t, std::uint64_t)> progress, Stop stop) = 0;
};

// Installs the downloaded package `package` (the file the user would install by hand, which
// stays when this fails) as root, who reads the file the client opened and checked and installs
// only a copy with the release's digest `sha256`;
// waits for the authorisation and the package manager; a stop ends the wait with
// "CANCELLED|已取消". A copy with another digest installs nothing: "PKG_CHANGED|…". Then
// VirtualBox's kernel driver must be there.
rt::Task<Status> install_virtualbox_package(stdfs::path package, std::string sha256, Stop stop = {});

// (Obtaining and installing VirtualBox for a command: VirtualBox::obtain_virtualbox_installer.)
void vbox_download_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total);

}  // namespace pexil::virtualbox
