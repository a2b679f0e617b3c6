// sha256_file against sha256sum on the same file, timed in one run.
// Usage: bench_sha256 [file] [size_mib]   (default: a fresh 1024 MiB file in /tmp)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pexil/app/util.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/process.hpp"

using namespace pexil;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::filesystem::path file = argc > 1 ? argv[1] : "/tmp/pexil-bench-sha256.bin";
  std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  bool made = false;
  if (!std::filesystem::exists(file)) {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (std::size_t k = 0; k < mib; ++k) {
      crypto::random_bytes(buf.data(), 4096);  // vary the content a little per block
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    made = true;
  }
  // Warm the page cache so both readers see the same conditions.
  (void)proc::run({.program = "cat", .args = {file.string()}, .max_output = 0});

  auto t0 = Clock::now();
  auto ours = rt::block_on(app::sha256_file(file));
  auto t1 = Clock::now();
  auto theirs = proc::run({.program = "sha256sum", .args = {file.string()}});
  auto t2 = Clock::now();
  if (!ours || !theirs || theirs->out.substr(0, 64) != *ours) {
    std::fprintf(stderr, "digests differ or failed\n");
    return 1;
  }
  double a = std::chrono::duration<double>(t1 - t0).count();
  double b = std::chrono::duration<double>(t2 - t1).count();
  double size = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  std::printf("file %.0f MiB\nsha256_file %.3f s (%.0f MiB/s)\nsha256sum   %.3f s (%.0f MiB/s)\n", size, a, size / a, b,
              size / b);
  std::printf("speed ratio (sha256sum time / sha256_file time): %.2f\n", b / a);
  if (made) std::filesystem::remove(file);
  return 0;
}
