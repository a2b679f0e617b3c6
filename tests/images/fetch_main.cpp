// A download in a process of its own, so a test can kill it at any point:
//   images_fetch <url> <target> <sha256> <ca file>
// The constants are the tests' scaled ones (64 KiB pieces from 256 KiB on); writes and the
// map's marks are the real ones.
#include <cstdio>

#include "pexil/api/settings.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/images/download.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  pexil::rt::start();
  pexil::images::DownloadTuning t;
  t.ca_file = argv[4];
  t.threshold = 256 * 1024;
  t.piece = 64 * 1024;
  t.pause = std::chrono::milliseconds(20);
  t.stall = std::chrono::seconds(2);
  t.period = std::chrono::milliseconds(20);
  auto r = pexil::rt::block_on(pexil::images::download_resumable(argv[1], argv[2], argv[3], {}, pexil::Stop{}, t));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    return 1;
  }
  return 0;
}
