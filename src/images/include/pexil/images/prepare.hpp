#pragma once
// Image preparation (the template "PEXIL-Template" holding the published image), the
// manually placed image file, the image folders and the image status.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/images/delta.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/virtualbox/precheck.hpp"

namespace pexil {
namespace app {
struct AppState;
class AppHandle;
}
}  // namespace pexil

namespace pexil::images {

inline constexpr std::string_view kTemplateName = "PEXIL-Template";

stdfs::path images_dir();
stdfs::path seed_dir();
std::string arch_name(std::string_view arch);
bool is_x86_64(std::string_view arch);
std::uint32_t template_cpus(const virtualbox::precheck::SysInfo& s);
std::uint32_t template_memory_mb(const virtualbox::precheck::SysInfo& s);


std::string no_image_message();
Error no_image_error();

// The download target of a release, refused when the version is no safe file name.
Result<std::filesystem::path> image_download_target(const api::Asset& a);

// A placed file in `dir` that is byte for byte the asset, or none.
rt::Task<std::optional<std::filesystem::path>> fetch_image_file(std::filesystem::path dir, api::Asset asset,
                                                                cmd::Progress progress);

// What the preparation watches and how it downloads.
struct PrepareFlags {
  std::atomic<bool>* cancel = nullptr;     // the user's cancel (AppState::cancel)
  std::atomic<bool>* use_local = nullptr;  // the switch to a placed file (null: use_local_image's)
  DownloadTuning tuning;
};

// (The preparation itself and the image status: Images.)
json::Value image_status_reply(bool available, std::string message, std::string latest, std::string file_name);

}  // namespace pexil::images
