// A fresh client process that starts a program elevated with more input than a pipe holds,
// the program never reading it, before anything else in the process has written to a pipe.
// Exits 0 once the program's end is heard; a write to a pipe no one reads must not end it.
#include <signal.h>

#include <cstdio>
#include <string>

#include "pexil/platform/elevate.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::signal(SIGPIPE, SIG_DFL);  // as the client is at its start, whatever started this
  auto child = pexil::platform::start_elevated(argv[1], {}, std::string(1 << 20, 'x'));
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().chain().c_str());
    return 1;
  }
  return child->wait() ? 0 : 1;
}
