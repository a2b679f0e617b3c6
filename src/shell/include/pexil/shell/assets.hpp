#pragma once
// The front end carried inside the executable (see cmake/PexilAssets.cmake).
#include <optional>
#include <string_view>
#include <vector>

namespace pexil::shell::assets {

struct Asset {
  std::string_view path;  // relative to ui/, "/"-separated: "index.html", "fonts/x.woff2"
  std::string_view data;
};

std::vector<Asset> all();
std::optional<std::string_view> find(std::string_view path);
// Content type by file extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

}  // namespace pexil::shell::assets
