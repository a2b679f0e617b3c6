#pragma once
// Common set-up of the service-client tests: a private data directory, the in-memory
// credential store, settings that point only at loopback, and the test signing key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../support/backbone.hpp"
#include "../support/waits.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/base/log.hpp"
#include "pexil/platform/credentials.hpp"

namespace pexil::test {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings with nothing built in but the test key; adjust and hand them over with apply():
  // from then on service() has them (a service made before stays, for its sessions).
  api::Settings base_settings();
  void apply(const api::Settings& s) { backbones_.push_back(std::make_unique<Backbone>(s)); }
  app::Store& machine_store() { return backbones_.back()->store; }
  api::Service& service() { return backbones_.back()->api; }

  std::string data_dir;
  platform::MemoryCredentialStore store;

 private:
  std::vector<std::unique_ptr<Backbone>> backbones_;
};

// Log messages of the tag, oldest first.
std::vector<std::string> log_lines(const std::string& level, const std::string& tag);

}  // namespace pexil::test
