#pragma once
// The chunk manifest image.chunks.json: the image cut into consecutive chunks (plain
// chunks, and the grains of the stream-optimised disk), each with its length and SHA-256.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::images {

struct Grain {
  std::uint64_t lba = 0;
  std::uint32_t grain_len = 0;
};

struct Chunk {
  std::optional<Grain> grain;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::array<std::uint8_t, 32> hash{};
  // Where the hashed content lies inside the chunk, and its length.
  std::uint64_t content_at() const { return grain ? 12 : 0; }
  std::uint64_t content_len() const { return grain ? grain->grain_len : len; }
};

struct ChunkManifest {
  std::string sha256;  // lower case
  std::vector<Chunk> chunks;
  std::uint64_t size = 0;
};

inline constexpr std::size_t kMaxChunks = 4'000'000;
// No single chunk above this is taken: a range body is held in memory whole.
inline constexpr std::uint64_t kMaxChunkLen = std::uint64_t{64} << 20;

Result<ChunkManifest> parse_chunk_manifest(std::string_view bytes);
// The 512-byte multiple that holds a grain's marker and data.
std::uint64_t grain_chunk_len(std::uint64_t grain_len);

// True when the buffer is exactly the chunk's bytes (marker and padding of a grain included).
bool chunk_ok(const Chunk& c, std::string_view buf);
}  // namespace pexil::images
