// Every test runs against private folders: the data directory and both sims' folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pexil/base/runtime.hpp"

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/pexil-vm-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string root = dir;
  ::setenv("PEXIL_TEST_ROOT", root.c_str(), 1);
  ::setenv("PEXIL_SIM_VBOX_DIR", (root + "/sim-vbox").c_str(), 1);
  ::setenv("PEXIL_SIM_PS_DIR", (root + "/sim-ps").c_str(), 1);
  ::setenv("PEXIL_DATA_DIR", (root + "/data").c_str(), 1);
  // The sims are Python: let them keep their compiled modules between runs.
  ::unsetenv("PYTHONDONTWRITEBYTECODE");
  pexil::rt::start();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
