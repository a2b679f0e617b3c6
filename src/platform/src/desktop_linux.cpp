// The process table from /proc.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "pexil/platform/desktop.hpp"

namespace pexil::platform {

std::vector<std::string> process_names() {
  namespace stdfs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  // If /proc cannot be opened, ec takes the error and the loop runs zero times.
  for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
    const auto pid = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    std::string name;
    {
      std::ifstream f(e.path() / "cmdline", std::ios::binary);
      // Arguments are separated by null bytes, so this reads just the first: "/usr/bin/foo"
      // becomes "foo" below.
      std::getline(f, name, '\0');
      if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
    }
    // Kernel threads have an empty cmdline, so their name comes from comm.
    if (name.empty()) {
      std::ifstream f(e.path() / "comm");
      std::getline(f, name);
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace pexil::platform
