// Every app test runs against a private data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/pexil-app-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  ::setenv("PEXIL_DATA_DIR", dir, 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
