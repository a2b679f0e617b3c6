// Every test runs in a private home: its data directory, its session environment folder and
// a GSettings keyfile of its own, so the tester's desktop settings are never read or changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/hostproxy/tun.hpp"

int main(int argc, char** argv) {
  // The TUN tests start this program again as the elevated helper, as the client does. A test
  // may name the folder that a build would name for its core (this program is never shipped).
  if (argc >= 2 && std::string(argv[1]) == "--tun-helper") {
    std::optional<std::filesystem::path> trusted;
    if (const char* dir = std::getenv("PEXIL_TEST_TRUSTED_CORE_DIR")) trusted = dir;
    return pexil::hostproxy::helper_main(std::vector<std::string>(argv, argv + argc),
                                         pexil::hostproxy::CoreCheck(trusted));
  }
  char tmpl[] = "/tmp/pexil-hostproxy-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string root = dir;
  ::setenv("PEXIL_TEST_ROOT", root.c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("PEXIL_DATA_DIR", (root + "/data").c_str(), 1);
  std::filesystem::create_directories(root + "/home/.config");
  std::filesystem::create_directories(root + "/data/logs");
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    ::unsetenv(v);
  // In the private network namespace of the TUN take's end-to-end run, loopback starts down.
  if (std::getenv("PEXIL_TEST_NETNS") && std::system("ip link set lo up") != 0) return 1;
  pexil::rt::start();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!pexil::rt::stop(std::chrono::seconds(30))) rc = rc ? rc : 3;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
