/*
 * Turns the service's manifest JSON into a Manifest, either from text or a parsed value, or by
 * asking the service. fetch_manifest asks on each call, while Images::fetch_manifest_cached keeps
 * the last reply as raw JSON and converts it anew for each caller. The record tables name the keys
 * and say which ones must be there.
 */
#include "pexil/images/manifest.hpp"

#include "pexil/images/images.hpp"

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

// All three sections are optional, so a manifest without an image still parses. Callers have to
// test `image` before they use it, as prepare_vm_image does.
PEXIL_JSON_RECORD(pexil::images::Manifest, "Manifest", optional("image", &pexil::images::Manifest::image),
                  optional("virtualbox", &pexil::images::Manifest::virtualbox),
                  optional("client", &pexil::images::Manifest::client));

namespace pexil::images {

Result<Manifest> read_manifest(std::string_view text) { return json::read<Manifest>(text); }
Result<Manifest> manifest_from_value(const json::Value& v) { return json::from_value<Manifest>(v); }

rt::Task<Result<Manifest>> fetch_manifest(std::shared_ptr<api::ApiSession> session) {
  auto call = api::make_call("GET", std::string(kManifestPath));
  co_return co_await api::fetch<Manifest>(std::move(session), std::move(call));
}

rt::Task<Result<Manifest>> Images::fetch_manifest_cached(std::shared_ptr<api::ApiSession> session) {
  // The guard is held across the request below, so callers that arrive meanwhile wait and then
  // find the new entry instead of sending their own request.
  auto guard = co_await manifest_cache_.lock();
  auto& entry = *guard;
  if (entry) {
    // The cast drops fractions: with a limit of 60, an age of 59.9 s becomes 59 and is served,
    // while 60.0 s asks again.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - entry->at).count();
    if (age <= kManifestCacheSeconds - 1) co_return manifest_from_value(*entry->doc);
  }
  std::string method = "GET";
  std::string path(kManifestPath);
  PEXIL_CO_AWAIT(auto reply, api::send(std::move(session), std::move(method), std::move(path)));
  // The time is taken after the reply has arrived, so the age counts from receipt.
  entry = CachedManifest{clock().now(), std::make_shared<const json::Value>(reply)};
  co_return manifest_from_value(reply);
}

}  // namespace pexil::images
