#pragma once
// A release the service publishes (system image, VirtualBox installer, client installer)
// as its manifest describes it; its check is in release_check.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/release_check.hpp"
#include "pexil/base/error.hpp"

namespace pexil::api {

struct ChunksRef {
  std::string url;
  std::string sha256;
};

struct Asset {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string arch;
  std::string build;
  std::optional<std::string> signature;
  std::string notes;
  std::optional<ChunksRef> chunks;
};

}  // namespace pexil::api
