#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pexil::crypto {

// Bytes from the operating system's random source.
void random_bytes(void* out, std::size_t n);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

}  // namespace pexil::crypto
