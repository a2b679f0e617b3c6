// One command's output through the machine's SSH connection: `run_in_vm` of N MiB from
// /dev/zero against OpenSSH's `ssh vmuser@machine 'head -c N /dev/zero'` through the same sshd
// (sim/machine/sshd-rig). Both must arrive whole with exit status 0; rounds in turns, the two
// sides' order swapped each round. Prints each round (MiB/s and ours/ssh), the medians, the
// spread of the paired ratios against the aim (>= 1.0) and the bench's peak resident memory.
// A round in which either side fails is reported and gives no figure; the bench then ends 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_machine.hpp"
#include "pexil/chat/chat.hpp"

using namespace std::chrono;

namespace {

constexpr const char* kId = "bench0d2";
constexpr const char* kCredential = "6b2c7b56-9b3e-4d21-a8f0-5c6e7d8f9a0b";

// The process's peak resident set (VmHWM) in MiB.
double peak_mib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t want = mib << 20;
  const std::string command = "head -c " + std::to_string(want) + " /dev/zero";

  pexil::bench::Machine m(kId, kCredential);
  if (!m.ok()) return 1;
  auto conn = pexil::rt::block_on(m.chat().vm_connection(kId));
  if (!conn) {
    std::fprintf(stderr, "connection: %s\n", conn.error().chain().c_str());
    return 1;
  }
  auto ours = [&]() -> pexil::bench::Figure {
    auto t0 = steady_clock::now();
    auto r = pexil::rt::block_on(pexil::chat::run_in_vm(*conn, command, std::nullopt, minutes(10)));
    double secs = duration<double>(steady_clock::now() - t0).count();
    if (!r || r->status != 0 || r->bytes != want) {
      std::fprintf(stderr, "run_in_vm: %s\n",
                   r ? ("status " + std::to_string(r->status) + ", " + std::to_string(r->bytes) + " bytes").c_str()
                     : r.error().chain().c_str());
      return std::nullopt;
    }
    return static_cast<double>(want) / secs / (1 << 20);
  };
  auto theirs = [&]() -> pexil::bench::Figure {
    auto t0 = steady_clock::now();
    auto n = m.ssh_bytes({command});
    double secs = duration<double>(steady_clock::now() - t0).count();
    if (n != want) {
      std::fprintf(stderr, "ssh: %s\n", n ? (std::to_string(*n) + " bytes").c_str() : "failed");
      return std::nullopt;
    }
    return static_cast<double>(want) / secs / (1 << 20);
  };

  std::printf("%llu MiB from /dev/zero, %d rounds; load average at start %s\n", static_cast<unsigned long long>(mib),
              rounds, pexil::bench::load_text().c_str());
  auto r = pexil::bench::run_rounds(rounds, {{"run_in_vm", ours}, {"ssh", theirs}}, pexil::bench::Better::Higher,
                                    "%.1f MiB/s");
  const bool whole = pexil::bench::report(r, "%.1f MiB/s", {1.0});
  std::printf("load average at end %s\n", pexil::bench::load_text().c_str());
  std::printf("peak resident memory of the bench: %.0f MiB\n", peak_mib());
  conn->reset();
  pexil::rt::block_on(m.chat().drop_vm_connection(kId));
  m.end();
  std::fflush(stdout);
  std::_Exit(whole ? 0 : 1);
}
