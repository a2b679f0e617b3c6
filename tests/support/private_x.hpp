// A private X server for a test. X servers that pick their display themselves (-displayfd
// alone) scan from the lowest numbers and, starting, take over the socket of one that already
// runs there, leaving its clients unable to connect. This one runs on a random high display,
// out of that scan, and starts again on another number when the one drawn is taken. It never
// resets when its last client leaves: a client that connects during a reset is refused.
#pragma once

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "pexil/base/process.hpp"
#include "pexil/base/error.hpp"

namespace pexil::test {

struct PrivateX {
  proc::Child server;
  std::string display;  // ":<number>"
};

inline Result<PrivateX> start_private_x(const std::vector<std::string>& extra = {}) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> args{":" + std::to_string(std::uniform_int_distribution<int>(1000, 30000)(rng)),
                                  "-displayfd", "1", "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = proc::Child::start({.program = "Xvfb", .args = std::move(args)}, {.out = proc::Stdio::Pipe});
    if (!server) return fail(server.error());
    std::string number;
    char ch = 0;
    while (::read(server->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;  // ready once it says
    if (!number.empty()) return PrivateX{std::move(*server), ":" + number};
    (void)server->wait();  // the number was taken: the server ended
  }
  return fail("no private X server started in five tries");
}

}  // namespace pexil::test
