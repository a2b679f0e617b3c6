/*
 * Looks up the front-end files linked into the executable and gives their content types. The table
 * from the assembler file is read in place: all() walks it directly, while find() goes through a
 * hash index built on first use. Names and contents are handed out as views into that table, never
 * as copies.
 */
#include "pexil/shell/assets.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace {
// The assembler table is read through this layout, so field order and widths must match what the
// generator emits.
struct RawAsset {
  const char* name;
  const char* data;
  std::uint64_t size;
};
}  // namespace

// Provided by the generated assembler file linked into each executable.
extern "C" const RawAsset pexil_asset_table[];
extern "C" const std::uint64_t pexil_asset_count;

namespace pexil::shell::assets {

namespace {

const std::unordered_map<std::string_view, std::string_view>& index() {
  // Built once, under the language's thread-safe static initialisation, and never freed, so
  // lookups still work while other statics are being destroyed.
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, std::string_view>();
    for (std::uint64_t i = 0; i < pexil_asset_count; ++i) {
      // If a name occurs twice, the later entry wins here, though all() lists both.
      const auto& a = pexil_asset_table[i];
      (*out)[a.name] = std::string_view(a.data, a.size);
    }
    return out;
  }();
  return *m;
}

}  // namespace

std::vector<Asset> all() {
  std::vector<Asset> out;
  for (std::uint64_t i = 0; i < pexil_asset_count; ++i)
    out.push_back({pexil_asset_table[i].name, std::string_view(pexil_asset_table[i].data, pexil_asset_table[i].size)});
  return out;
}

std::optional<std::string_view> find(std::string_view path) {
  const auto& m = index();
  auto it = m.find(path);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::string_view mime_type(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/c" has its dot at 1 and slash at 3, so
  // no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // "app.min.JS" gives "JS", then "js"; a trailing dot gives an empty extension, which falls to
  // the default.
  std::string ext(path.substr(dot + 1));
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

}  // namespace pexil::shell::assets
