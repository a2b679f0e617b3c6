#pragma once
// Installing VirtualBox and the Visual C++ runtime behind one elevation prompt, and
// explaining a failed installation from the installers' traces.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/release.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/cmd/ctx.hpp"

namespace pexil {
struct AppState;
namespace app {
class AppHandle;
}
namespace api {
class ApiSession;
}
}  // namespace pexil

namespace pexil::virtualbox {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kBundledInstaller = "VirtualBox-7.2.20-175154-Win.exe";
// The digest of the installer file the client's installation places in its resource folder.
inline constexpr std::string_view kBundledInstallerSha256 =
    "8a32dd467cb9778402c72f740037af9e17281ea2fd8fd41a685b216be969d1f1";
inline constexpr std::string_view kVcRedistName = "vc_redist.x64.exe";
inline constexpr std::string_view kVcRedistUrl = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

// The client's resource folder: PEXIL_RESOURCE_DIR when set, else the program's folder.
std::optional<stdfs::path> resource_dir();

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

// PowerShell single-quoted literal (every quote character PowerShell knows is doubled).
std::string ps_quote(std::string_view s);
std::optional<std::string> result_value(std::string_view text, std::string_view key);
std::vector<std::string> msi_log_summary(const std::vector<std::string>& lines);
Error vcredist_error(std::string_view cause, std::string_view vcredist_url);
// FF FE: UTF-16LE after the mark; otherwise UTF-8. Invalid sequences replaced.
std::string decode_msi_log(std::string_view bytes);
// The one message for a failed elevated run.
std::string analyse_failure(std::string_view result_text, std::string_view msi_log_bytes, std::string_view outer_error,
                            std::string_view vcredist_url);

std::string vcredist_check_script();
std::string authenticode_script(const stdfs::path& file);
// The elevated script; `vcredist` empty when no runtime installer is used.
std::string inner_install_script(const stdfs::path& vbox, const stdfs::path& msi_log, const stdfs::path& result,
                                 const std::optional<stdfs::path>& vcredist);

rt::Task<bool> authenticode_ok(stdfs::path file);
// Runs the runtime check (and runtime installer when needed) and the elevated installation.
// `installer` is the private copy that was verified; `source_dir` is the folder the
// installer came from, where a bundled vc_redist.x64.exe may lie beside it.
// A stop ends the wait for the installers (their process tree is ended) with "CANCELLED|已取消".
// The runtime comes from `vcredist_url` when neither the system nor the bundle has it.
rt::Task<Status> install_virtualbox_packages(stdfs::path installer, stdfs::path source_dir, stdfs::path private_dir,
                                             std::string vcredist_url, Stop stop = {});


// (Obtaining and installing VirtualBox for a command: VirtualBox::obtain_virtualbox_installer.)
void vbox_download_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total);

}  // namespace pexil::virtualbox
