// Every test runs against a private data directory and desktop settings of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pexil/base/runtime.hpp"

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/pexil-net-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string root = dir;
  ::setenv("PEXIL_DATA_DIR", (root + "/data").c_str(), 1);
  std::filesystem::create_directories(root + "/data/logs");
  // The desktop's proxy settings are a keyfile of the run's own, never the tester's.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(v);
  pexil::rt::start();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
