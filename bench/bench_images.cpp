// The image downloader's side of bench/images_bench.py (run that, not this):
//   bench_images download <url> <target> <sha256> <ca> <workers>
//   bench_images delta <url> <chunks url> <chunks sha256> <sha256> <target> <seed dir> <ca>
//   bench_images scan <new manifest file> <seed dir> <dpart>
// Each prints one JSON line.
#include <chrono>
#include <cstdio>
#include <string>

#include "pexil/base/fs.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/images/delta.hpp"

namespace {

// Seconds since t0 on the steady clock, so a change of the system time during a long transfer
// doesn't bend the figure.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// argc counts the program and the subcommand too, so the five operands of "download" make 7. A
// wrong subcommand or count falls through to the usage line and status 2; a failed operation ends
// with 1.
int main(int argc, char** argv) {
  pexil::rt::start();
  std::string cmd = argc > 1 ? argv[1] : "";
  auto t0 = std::chrono::steady_clock::now();
  if (cmd == "download" && argc == 7) {
    pexil::images::DownloadTuning t;
    t.ca_file = argv[5];
    t.workers = static_cast<unsigned>(std::stoul(argv[6]));
    auto r = pexil::rt::block_on(pexil::images::download_resumable(argv[2], argv[3], argv[4], {}, pexil::Stop{}, t));
    // The comma operator prints the error chain first and then yields 1 as the exit status.
    if (!r) return std::fprintf(stderr, "%s\n", r.error().chain().c_str()), 1;
    std::printf("{\"seconds\": %.3f}\n", since(t0));
    return 0;
  }
  if (cmd == "delta" && argc == 9) {
    pexil::images::DownloadTuning t;
    t.ca_file = argv[8];
    pexil::api::Asset a;
    a.version = "bench";
    a.url = argv[2];
    a.sha256 = argv[5];
    // The operands are not in field order: argv[3] and argv[4] describe the chunk list, while
    // argv[5], set above, is the hash of the asset itself.
    a.chunks = pexil::api::ChunksRef{argv[3], argv[4]};
    auto r = pexil::rt::block_on(pexil::images::delta_download({}, a, argv[6], argv[7], pexil::Stop{}, t));
    if (!r) return std::fprintf(stderr, "%s\n", r.error().chain().c_str()), 1;
    std::printf("{\"seconds\": %.3f, \"delta\": %s, \"downloaded\": %llu, \"reused\": %llu, \"requests\": %u}\n",
                since(t0), r->delta ? "true" : "false", static_cast<unsigned long long>(r->stats.downloaded_bytes),
                static_cast<unsigned long long>(r->stats.reused_bytes), r->stats.requests);
    return 0;
  }
  if (cmd == "scan" && argc == 5) {
    auto m = pexil::images::parse_chunk_manifest(*pexil::fs::read_file(argv[2]));
    auto seed = pexil::images::read_seed(argv[3]);
    if (!m || !seed) return std::fprintf(stderr, "bad manifest or seed\n"), 1;
    // Cutting to 0 drops whatever an earlier scan left, and growing again gives m->size bytes of
    // zeros. The file must already exist, since resize_file throws otherwise.
    std::filesystem::resize_file(std::filesystem::path(argv[4]), 0);
    std::filesystem::resize_file(std::filesystem::path(argv[4]), m->size);
    // A second clock, so that reading the manifest and seed and resizing the file stay out of the
    // time printed.
    auto t1 = std::chrono::steady_clock::now();
    auto r = pexil::images::reuse_local_chunks(argv[4], *m, seed, false);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().chain().c_str()), 1;
    std::printf("{\"seconds\": %.3f, \"present\": %llu}\n", since(t1), static_cast<unsigned long long>(r->present));
    return 0;
  }
  std::fprintf(stderr, "usage: see bench/images_bench.py\n");
  return 2;
}
