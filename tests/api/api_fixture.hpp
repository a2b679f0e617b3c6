#pragma once
// Common set-up of the service-client tests: a private data directory, the in-memory
// credential store, settings that point only at loopback, and the test signing key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pexil/api/settings.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/platform/credentials.hpp"

namespace pexil::test {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings with nothing built in but the test key; adjust and install with apply().
  api::Settings base_settings();
  void apply(const api::Settings& s) { api::set_settings(s); }

  std::string data_dir;
  platform::MemoryCredentialStore store;
};

// Waits until pred holds, however long the machine takes. The limit is no guess of how long
// that is: it only turns a hang into a failure before CTest's own time limit ends the program.
inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::seconds(240)};
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kHangGuard) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Log messages of the tag, oldest first.
std::vector<std::string> log_lines(const std::string& level, const std::string& tag);

}  // namespace pexil::test
