// sha256_file against `openssl dgst -sha256` (the anchor: the same kind of hashing a system
// offers at its best) and `sha256sum` on the same file, the file in the page cache, in rounds
// whose order turns each round. Every round checks the three digests agree; a round that fails
// is reported and gives no figure (exit status 1). Prints each round, the medians and the
// spread of the rounds' paired ratios (their time / ours: above 1 means ours is faster).
// Usage: bench_sha256 [file] [size_mib] [rounds]   (default: a fresh 1024 MiB file in /tmp, 5 rounds)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pexil/app/util.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/process.hpp"
#include "rounds.hpp"

using namespace pexil;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::filesystem::path file = argc > 1 ? argv[1] : "/tmp/pexil-bench-sha256.bin";
  std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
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
  // Warm the page cache so every reader sees the same conditions.
  (void)proc::run({.program = "cat", .args = {file.string()}, .max_output = 0});
  const double size = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);

  // Each side's digest, the first one seen being the one the others must match.
  std::string digest;
  auto agrees = [&digest](const char* who, const std::string& d) {
    if (d.size() != 64) {
      std::fprintf(stderr, "%s: no digest\n", who);
      return false;
    }
    if (digest.empty()) digest = d;
    if (d == digest) return true;
    std::fprintf(stderr, "%s: digest %s, the others %s\n", who, d.c_str(), digest.c_str());
    return false;
  };
  auto rate = [size](Clock::time_point t0) { return size / std::chrono::duration<double>(Clock::now() - t0).count(); };
  auto ours = [&]() -> bench::Figure {
    auto t0 = Clock::now();
    auto d = rt::block_on(app::sha256_file(file));
    double r = rate(t0);
    if (!d) std::fprintf(stderr, "sha256_file: %s\n", d.error().chain().c_str());
    return d && agrees("sha256_file", *d) ? bench::Figure(r) : std::nullopt;
  };
  // A tool whose output starts with the digest (`-r`: openssl prints it first, as sha256sum does).
  auto tool = [&](const char* name, std::vector<std::string> args) {
    args.push_back(file.string());
    return [&, name, args]() -> bench::Figure {
      auto t0 = Clock::now();
      auto out = proc::run({.program = name, .args = args});
      double r = rate(t0);
      if (!out) std::fprintf(stderr, "%s: %s\n", name, out.error().chain().c_str());
      return out && agrees(name, out->out.substr(0, 64)) ? bench::Figure(r) : std::nullopt;
    };
  };
  std::printf("file %.0f MiB, %d rounds; load average at start %s\n", size, rounds, bench::load_text().c_str());
  auto r = bench::run_rounds(rounds,
                             {{"sha256_file", ours},
                              {"openssl", tool("openssl", {"dgst", "-sha256", "-r"})},
                              {"sha256sum", tool("sha256sum", {})}},
                             bench::Better::Higher, "%.0f MiB/s");
  const bool whole = bench::report(r, "%.0f MiB/s");
  std::printf("load average at end %s\n", bench::load_text().c_str());
  if (made) std::filesystem::remove(file);
  return whole ? 0 : 1;
}
