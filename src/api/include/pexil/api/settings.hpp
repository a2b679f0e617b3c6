#pragma once
// Deployment settings of the service client: the built-in service addresses, boot sources,
// public resolvers and registries, and the trusted keys of configuration codes. The shipped
// values come from the build (CMake cache variables); a test hands its Service its own.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pexil::api {

struct Settings {
  std::string client_version;                 // sent as X-Pexil-Client
  std::vector<std::string> builtin_bases;     // BUILTIN_BASES, in probing order
  std::vector<std::string> builtin_sources;   // BUILTIN_SOURCES: dns:, boot-file URL, npm:
  std::vector<std::string> doh_resolvers;     // DOH_RESOLVERS
  std::vector<std::string> npm_registries;    // NPM_REGISTRIES: the mirror first
  std::string cdn_a;                          // serves "/npm/<pkg>@<ver>/boot.txt"
  std::string cdn_b;                          // serves "/<pkg>@<ver>/boot.txt"
  std::vector<std::string> trusted_keys;      // Ed25519 public keys, standard base64
  std::string ca_file;                        // extra trust anchors (PEM); empty: the system's
  // The outside addresses the checks measure against.
  std::string connectivity_url;  // answers 204 on /generate_204
  std::string ai_site_url;       // the AI service's home page
  std::string reach_test_addr;   // "IPv4:port" that never answers
  // Upper bound for one whole fail-over search, network waits included.
  std::chrono::milliseconds fail_over_budget{std::chrono::seconds(60)};
};

// The values this build ships with.
Settings build_settings();

}  // namespace pexil::api
