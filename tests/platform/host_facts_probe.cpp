// Prints what free_space reports for a folder, for a test that runs it on a small file
// system of its own (a private mount namespace).
#include <cstdio>

#include "pexil/platform/hostfacts.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto f = pexil::platform::free_space(argv[1]);
  if (!f) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(*f));
  return 0;
}
