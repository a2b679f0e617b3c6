/*
 * Converts between paths and file URIs through GLib, which does the escaping, and copies each
 * result before freeing GLib's buffers.
 */
#include <glib.h>

#include "pexil/platform/file_uri.hpp"

namespace pexil::platform {

std::string file_uri(const std::filesystem::path& p) {
  // GLib takes absolute paths only; a relative one gives null and so an empty string.
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

std::optional<std::filesystem::path> file_uri_path(std::string_view uri) {
  const std::string text(uri);
  gchar* host = nullptr;
  gchar* name = g_filename_from_uri(text.c_str(), &host, nullptr);
  if (!name) return std::nullopt;
  // Only this computer's files: no host, or the local one.
  const bool local = !host || std::string_view(host).empty() || std::string_view(host) == "localhost";
  std::optional<std::filesystem::path> out;
  if (local) out = std::filesystem::path(name);
  g_free(name);
  g_free(host);
  return out;
}

}  // namespace pexil::platform
