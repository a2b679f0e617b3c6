#pragma once
// The release manifest of the service: the current system image, VirtualBox installer
// and client installer, each an Asset.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/api/fwd.hpp"
#include "pexil/api/release.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::images {

struct Manifest {
  std::optional<api::Asset> image;
  std::optional<api::Asset> virtualbox;
  std::optional<api::Asset> client;
};

// The Linux client asks for the Linux release.
inline constexpr std::string_view kManifestPath = "/api/manifest?arch=x86_64&platform=linux";
inline constexpr int kManifestCacheSeconds = 120;

// The reading rules of the reply (positions in messages).
Result<Manifest> read_manifest(std::string_view text);
Result<Manifest> manifest_from_value(const json::Value& v);

// Always asks the service.
rt::Task<Result<Manifest>> fetch_manifest(std::shared_ptr<api::ApiSession> session);
// (The cached form, reused for 120 seconds: Images::fetch_manifest_cached.)

}  // namespace pexil::images
