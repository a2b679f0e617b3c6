#pragma once
// Common set-up of the service-client tests: a private data directory, the in-memory
// credential store, settings that point only at loopback, and the test signing key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../support/waits.hpp"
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

// Log messages of the tag, oldest first.
std::vector<std::string> log_lines(const std::string& level, const std::string& tag);

}  // namespace pexil::test
