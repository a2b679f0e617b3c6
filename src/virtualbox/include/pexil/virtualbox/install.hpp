#pragma once
// Installing VirtualBox: the service's signed Debian package, checked, then installed through
// the system's package manager behind one authorisation dialog.
#include <chrono>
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
#include "pexil/cmd/ctx.hpp"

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

// The package manager resolves the package's dependencies and the vendor's scripts build the
// kernel driver: that can take a while on a slow computer.
inline constexpr std::chrono::minutes kInstallLimit{30};

// Installs the downloaded package `package` (the file the user would install by hand, which
// stays when this fails) as root, who reads the file the client opened and checked and installs
// only a copy with the release's digest `sha256`; waits for the authorisation and the package
// manager, at most `limit`. Until the package manager starts, a stop ends the wait and root's
// step with "CANCELLED|已取消". Once it has started it runs to its end: the page is told that it
// can no longer be cancelled (a "progress" event of the step "pexil" with `cancelable` false,
// again when a stop is refused), the wait goes on to its outcome, and the time limit ends only
// the wait ("VB_INSTALL_RUNNING|…"); what it started is noted in the data folder meanwhile, for
// the next start to report if this client does not see the end. A copy with another digest
// installs nothing: "PKG_CHANGED|…". Then VirtualBox's kernel driver must be there.
rt::Task<Status> install_virtualbox_package(stdfs::path package, std::string sha256, Stop stop = {},
                                            cmd::Progress progress = {},
                                            std::chrono::milliseconds limit = kInstallLimit);

// The note of an install whose package manager was running when its client stopped waiting
// (the file `vbox-install.json` in the data directory).
stdfs::path unfinished_install_path();

// (Obtaining and installing VirtualBox for a command: VirtualBox::obtain_virtualbox_installer.)
void vbox_download_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total);

}  // namespace pexil::virtualbox
