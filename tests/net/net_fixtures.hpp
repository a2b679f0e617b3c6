#pragma once
// Helpers of the route tests: the parameters of a route core whose gateway is on loopback;
// the loopback peers (echo server, free ports) are in ../support/loopback.hpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/loopback.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/routes.hpp"

namespace pexil::test {

// Polls a condition that another thread makes true; the limit only ends a test that went wrong.
inline bool settle(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Lines of a file that contain `needle` (a missing file has none).
inline std::size_t lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// A route core of the machine whose device credential is `credential`: its direct route
// goes through the entry forwarder on `fwd_port`.
inline net::VmCoreParams core_params(std::string_view credential, std::uint16_t fwd_port) {
  net::VmCoreParams p;
  p.core_key = net::core_inbound_key(credential);
  p.uuid = std::string(credential);
  p.flow = "xtls-rprx-vision";
  p.server_name = "gw.example";
  p.public_key = "pbk";
  p.short_id = "0a1b";
  p.fingerprint = "chrome";
  p.fwd_port = fwd_port;
  return p;
}

}  // namespace pexil::test
