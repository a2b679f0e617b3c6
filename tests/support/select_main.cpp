// The main of test programs that share one executable without a set-up of their own. The
// session's configuration folder is one of the run's own, so that nothing a test has the
// client write there (the session environment) reaches the tester's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "select_sources.hpp"

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/pexil-config-XXXXXX";
  const char* config = ::mkdtemp(tmpl);
  if (!config) return 1;
  ::setenv("XDG_CONFIG_HOME", config, 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = pexil::test::select_sources(argc, argv) ? RUN_ALL_TESTS() : 1;
  std::error_code ec;
  std::filesystem::remove_all(config, ec);
  return rc;
}
