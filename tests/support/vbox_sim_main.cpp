// The main of tests that run against the simulated VirtualBox and PowerShell (vbox_sim.hpp):
// every test runs against private folders, the data directory and both sims' folders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pexil/base/runtime.hpp"

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/pexil-vbox-test-XXXXXX";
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
  // Tasks the client leaves running in the background (an upload, a watcher) end before the
  // process tears down the libraries they use, as they do when the client quits.
  if (!pexil::rt::stop(std::chrono::seconds(30))) rc = rc ? rc : 3;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
