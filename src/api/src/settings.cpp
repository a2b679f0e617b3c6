/*
 * Gathers the compiled-in constants into one Settings value; lists pass through to_list, while
 * single values are taken over unfiltered.
 */
#include "pexil/api/settings.hpp"

#include "pexil/base/version.hpp"
#include "pexil_api_build_settings.hpp"

namespace pexil::api {

namespace {

// Null and empty entries are skipped. A C++ array needs at least one element, so a single blank
// entry is how a list can come out empty.
template <std::size_t N>
std::vector<std::string> to_list(const char* const (&items)[N]) {
  std::vector<std::string> out;
  for (const char* s : items)
    if (s && *s) out.emplace_back(s);
  return out;
}

}  // namespace

Settings build_settings() {
  Settings s;
  s.client_version = std::string(pexil::build::kVersion);
  s.builtin_bases = to_list(build::kBuiltinBases);
  s.builtin_sources = to_list(build::kBuiltinSources);
  s.doh_resolvers = to_list(build::kDohResolvers);
  s.npm_registries = to_list(build::kNpmRegistries);
  s.cdn_a = build::kCdnA;
  s.cdn_b = build::kCdnB;
  s.trusted_keys = to_list(build::kTrustedKeys);
  s.connectivity_url = build::kConnectivityUrl;
  s.ai_site_url = build::kAiSiteUrl;
  s.reach_test_addr = build::kReachTestAddr;
  return s;
}

}  // namespace pexil::api
