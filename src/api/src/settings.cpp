#include "pexil/api/settings.hpp"

#include <atomic>
#include <mutex>

#include "pexil/base/version.hpp"
#include "pexil_api_build_settings.hpp"

namespace pexil::api {

namespace {

template <std::size_t N>
std::vector<std::string> to_list(const char* const (&items)[N]) {
  std::vector<std::string> out;
  for (const char* s : items)
    if (s && *s) out.emplace_back(s);
  return out;
}

std::mutex g_mu;
std::shared_ptr<const Settings> g_current;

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

std::shared_ptr<const Settings> settings() {
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_current) g_current = std::make_shared<const Settings>(build_settings());
  return g_current;
}

void set_settings(Settings s) {
  std::lock_guard<std::mutex> l(g_mu);
  g_current = std::make_shared<const Settings>(std::move(s));
}

void reset_settings() {
  std::lock_guard<std::mutex> l(g_mu);
  g_current = std::make_shared<const Settings>(build_settings());
}

}  // namespace pexil::api
