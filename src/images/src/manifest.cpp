#include "pexil/images/manifest.hpp"

#include "pexil/api/calls.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"

PEXIL_JSON_RECORD(pexil::api::ChunksRef, "ChunksRef", required("url", &pexil::api::ChunksRef::url),
                  required("sha256", &pexil::api::ChunksRef::sha256));

PEXIL_JSON_RECORD(pexil::api::Asset, "Asset", required("version", &pexil::api::Asset::version),
                  required("url", &pexil::api::Asset::url), required("sha256", &pexil::api::Asset::sha256),
                  optional("size", &pexil::api::Asset::size), optional("arch", &pexil::api::Asset::arch),
                  optional("build", &pexil::api::Asset::build), optional("signature", &pexil::api::Asset::signature),
                  optional("notes", &pexil::api::Asset::notes), optional("chunks", &pexil::api::Asset::chunks));

PEXIL_JSON_RECORD(pexil::api::Manifest, "Manifest", optional("image", &pexil::api::Manifest::image),
                  optional("virtualbox", &pexil::api::Manifest::virtualbox),
                  optional("client", &pexil::api::Manifest::client));

namespace pexil::api {

Result<Manifest> read_manifest(std::string_view text) { return json::read<Manifest>(text); }
Result<Manifest> manifest_from_value(const json::Value& v) { return json::from_value<Manifest>(v); }

rt::Task<Result<Manifest>> fetch_manifest(std::shared_ptr<ApiSession> session) {
  auto call = make_call("GET", std::string(kManifestPath));
  co_return co_await fetch<Manifest>(std::move(session), std::move(call));
}

namespace {

struct CacheEntry {
  std::chrono::steady_clock::time_point at;
  json::Value doc;
};

rt::AsyncMutexOf<std::optional<CacheEntry>>& manifest_cache() {
  static rt::AsyncMutexOf<std::optional<CacheEntry>> cache;
  return cache;
}

}  // namespace

rt::Task<Result<Manifest>> fetch_manifest_cached(std::shared_ptr<ApiSession> session) {
  auto guard = co_await manifest_cache().lock();
  auto& entry = *guard;
  if (entry) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - entry->at).count();
    if (age <= kManifestCacheSeconds - 1) {
      json::Value copy = entry->doc;
      co_return manifest_from_value(copy);
    }
  }
  std::string method = "GET";
  std::string path(kManifestPath);
  PEXIL_CO_AWAIT(auto reply, send(std::move(session), std::move(method), std::move(path)));
  entry = CacheEntry{clock().now(), reply};
  co_return manifest_from_value(reply);
}

void clear_manifest_cache_for_tests() {
  auto g = manifest_cache().try_lock();
  if (g) (**g).reset();
}

}  // namespace pexil::api
