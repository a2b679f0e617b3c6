#pragma once
// The download verb: a checked release download into the machine's shared folder, and file
// hashing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::hostx {

// Where releases may come from: the release address the machine's scripts use, with a final
// "/" (release_address).
std::string release_base();

struct FetchArgs {
  std::string url, sha256;
  std::uint64_t size = 0;
};
Result<FetchArgs> parse_fetch_args(const std::vector<std::string_view>& words, std::string_view base);

struct Hashed {
  std::string hex;
  std::uint64_t bytes = 0;
};
Result<Hashed> hash_file_blocking(const std::filesystem::path& p);
rt::Task<Result<std::string>> sha256_file(std::filesystem::path p);

// Runs the download (blocking; call it off the channel's thread). `progress` receives the
// progress notes; `stop` ends it early. The file's size on success.
Result<std::uint64_t> fetch(const std::filesystem::path& share_dir, const Result<FetchArgs>& args,
                            const std::function<void(std::string)>& progress, const std::atomic<bool>& stop);

}  // namespace pexil::hostx
