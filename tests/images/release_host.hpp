#pragma once
// Test side of sim/release: the image host (files, fault modes, request log) and the
// image generator.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"

namespace pexil::test {

struct MadeImage {
  std::string name, ova, chunks, sha256, chunks_sha256;
  std::string version;
  std::string signature;  // the test key's, for an x86_64 image of that version
  std::uint64_t size = 0;
};

class ReleaseHost {
 public:
  static ReleaseHost& get();
  ~ReleaseHost();
  const std::string& ca_file() const { return ca_; }
  const std::filesystem::path& root() const { return root_; }
  std::string url(const std::string& name, bool tls = true) const;
  void faults(const json::Value& f);
  void clear();  // faults off, log emptied
  std::vector<json::Value> log();
  // Waits until the host has sent that many body bytes since the last clear().
  bool wait_sent(std::uint64_t bytes, int timeout_s = 60);
  void release_stalls();
  // A file of pseudo-random bytes in the host's folder; its SHA-256.
  std::string put_random(const std::string& name, std::uint64_t size, unsigned seed = 1);
  // sim/release/make_image.py into the host's folder.
  MadeImage make_image(const std::vector<std::string>& args);

 private:
  ReleaseHost();
  json::Value call(const std::string& method, const std::string& path, const json::Value* body = nullptr);
  proc::Child child_;
  std::string http_, https_, control_, ca_;
  std::filesystem::path root_;
};

std::string sha256_of(const std::filesystem::path& p);

// A test against the image host: the host's faults cleared and its CA trusted, and a fresh
// folder `dir` for the test's files.
class ReleaseHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static ReleaseHost& host() { return ReleaseHost::get(); }
  std::filesystem::path dir;
};

}  // namespace pexil::test
