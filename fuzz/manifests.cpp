// The service's image manifest and a release's chunk manifest (the first byte picks which).
#include <cstdint>
#include <string_view>

#include "pexil/images/chunks.hpp"
#include "pexil/images/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto m = images::parse_chunk_manifest(text);
    if (m) {
      // A manifest that reads is consistent: its chunks cover exactly its size.
      std::uint64_t sum = 0;
      for (const auto& c : m->chunks) sum += c.len;
      if (sum != m->size) __builtin_trap();
    }
  } else {
    (void)images::read_manifest(text);
  }
  return 0;
}
