// The client's side of a package install in a process of its own, for a test that ends it or
// stops it while root's step runs: installs the package file with its digest, waiting at most
// the time limit (milliseconds), and writes to the report file "installing <log>" once the
// package manager has started and "outcome <Installed|Declined|Failed|Changed|Unfinished>" at
// the end, each line flushed as it is known.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pexil/platform/elevate.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::FILE* report = std::fopen(argv[4], "w");
  if (!report) return 2;
  pexil::platform::InstallWatch watch;
  watch.installing = [&](const std::filesystem::path& log) {
    std::fprintf(report, "installing %s\n", log.c_str());
    std::fflush(report);
  };
  auto r = pexil::platform::install_package(argv[1], argv[2], std::chrono::milliseconds(std::atoll(argv[3])), {}, watch);
  if (!r) {
    std::fprintf(report, "error %s\n", r.error().chain().c_str());
    return 1;
  }
  using O = pexil::platform::PackageInstall::Outcome;
  const char* names[] = {"Installed", "Declined", "Failed", "Changed", "Unfinished"};
  std::fprintf(report, "outcome %s\ndetail %s\n", names[static_cast<int>(r->outcome)], r->detail.c_str());
  std::fclose(report);
  return r->outcome == O::Installed ? 0 : 1;
}
