/*
 * Gives a service-client test its own temporary data directory, an in-memory credential store and
 * a Backbone built from the base settings, and undoes this after the test. SetUp installs
 * directory and store before apply() builds the Backbone, and clears the log ring last, so
 * log_lines() returns what was logged after that.
 */
#include "api_fixture.hpp"

#include <stdlib.h>

#include <filesystem>

#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/version.hpp"
#include "sim_service.hpp"

namespace pexil::test {

namespace {
// Test traffic stays on loopback, never through a proxy of the machine.
const bool g_no_proxy = [] {
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    ::unsetenv(v);
  return true;
}();
}  // namespace

void ApiTest::SetUp() {
  (void)g_no_proxy;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/pexil-api-test-XXXXXX";
  data_dir = ::mkdtemp(tmpl);
  ::setenv("PEXIL_DATA_DIR", data_dir.c_str(), 1);
  platform::set_credential_store(&store);
  apply(base_settings());
  log::ring().clear();
}

void ApiTest::TearDown() {
  set_clock(nullptr);
  platform::set_credential_store(nullptr);
  // Backbones are destroyed while their data directory still exists.
  backbones_.clear();
  ::unsetenv("PEXIL_DATA_DIR");
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
}

api::Settings ApiTest::base_settings() {
  api::Settings s;
  s.client_version = std::string(build::kVersion);
  s.trusted_keys = {test_public_key()};
  return s;
}

std::vector<std::string> log_lines(const std::string& level, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& e : log::recent(log::kRingSize))
    if (e.level == level && e.tag == tag) out.push_back(e.msg);
  return out;
}

}  // namespace pexil::test
