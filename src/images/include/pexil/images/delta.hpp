#pragma once
// The delta update of the system image: the kept seed, the chunk reuse scan, the range
// workers, and the choice between the delta road and the full download.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/images/chunks.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/manifest.hpp"

namespace pexil::images {

namespace stdfs = std::filesystem;

struct Seed {
  stdfs::path ova;
  ChunkManifest manifest;
};

// None on any problem (missing files, a manifest that does not validate, another length).
std::optional<Seed> read_seed(const stdfs::path& seed_dir);
// Moves the imported image into the seed folder with its manifest (written last).
Status keep_as_seed(const stdfs::path& seed_dir, const stdfs::path& image, std::string_view manifest_bytes);
void remove_seed(const stdfs::path& seed_dir);
std::uint64_t seed_size(const stdfs::path& seed_dir);

std::string version_core(std::string_view version);
std::string image_file_name(const api::Asset& a);
std::string manual_image_hint(const api::Asset& a, const stdfs::path& images_dir);
// Letters, digits and . _ - + only, not "." or "..", at most 128 bytes: safe as one file name.
bool safe_file_name(std::string_view name);

struct DeltaStats {
  std::uint64_t reused_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint32_t requests = 0;
  std::uint32_t refetched_chunks = 0;
};

struct ImageDownload {
  bool delta = false;
  DeltaStats stats;
  std::optional<std::string> chunk_manifest;
};

// (done, total, delta)
using ImageProgress = std::function<void(std::uint64_t, std::uint64_t, bool)>;

rt::Task<Result<ImageDownload>> delta_download(ImageProgress progress, api::Asset asset, stdfs::path target,
                                               stdfs::path seed_dir, Stop should_stop,
                                               DownloadTuning tuning = {});


struct ChunkRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

struct LocalChunks {
  std::vector<std::uint8_t> have;
  std::uint64_t present = 0;
};

// A request costs about as much as fetching this many bytes more (its round trip on a
// common link, its headers): unchanged bytes between two missing chunks are fetched with
// them only when they cost less than a request of their own.
inline constexpr std::uint64_t kRangeGap = 64 * 1024;
// At most one unchanged byte per this many wanted bytes in a range.
inline constexpr std::uint64_t kRangeWaste = 3;
inline constexpr std::uint64_t kRangeSpan = 8 * 1024 * 1024;
inline constexpr std::uint64_t kChunkManifestCap = std::uint64_t{64} << 20;

Result<LocalChunks> reuse_local_chunks(const std::filesystem::path& dpart, const ChunkManifest& m,
                                       const std::optional<Seed>& seed, bool resume);
std::vector<ChunkRange> missing_ranges(const std::vector<Chunk>& chunks,
                                       const std::vector<std::uint8_t>& have);

struct FetchedChunks {
  std::string bytes;
  ChunkManifest manifest;
};
rt::Task<Result<FetchedChunks>> fetch_chunk_manifest(api::ChunksRef ref, std::string ca_file);

rt::Task<Result<DeltaStats>> download_delta(std::string url, std::filesystem::path target,
                                                         std::string sha256, ChunkManifest manifest,
                                                         std::optional<Seed> seed,
                                                         ImageProgress progress, Stop should_stop,
                                                         DownloadTuning tuning = {});

}  // namespace pexil::images
