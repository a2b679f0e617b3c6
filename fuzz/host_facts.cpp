// A computer's system files as the precheck reads them: the input is os-release, cpuinfo,
// meminfo and the module list, separated by NUL bytes, written into a tree of its own; the
// facts read from it go through the check items and the resource limits.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pexil/base/json.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"

namespace {

// The tree, made once and removed when the run ends.
struct Tree {
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("pexil-fuzz-host-" + std::to_string(::getpid()));
  Tree() {
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "proc");
    // The data directory's disk: stated, so no file system is measured.
    std::ofstream(root / ".free-bytes") << "128849018880\n";
    ::setenv("PEXIL_DATA_DIR", (root / "data").c_str(), 1);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

const std::filesystem::path& tree() {
  static const Tree t;
  return t.root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  namespace precheck = virtualbox::precheck;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const char* file : {"etc/os-release", "proc/cpuinfo", "proc/meminfo", "proc/modules"}) {
    const auto cut = rest.find('\0');
    std::ofstream(tree() / file, std::ios::binary | std::ios::trunc) << rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (auto s = precheck::read_sysinfo(tree())) {
    (void)json::dump(precheck::to_json(precheck::evaluate(*s, std::nullopt)));
    (void)precheck::evaluate(*s, std::string("7.2.20r175154"));
    (void)virtualbox::resource_limits(*s);
  }
  return 0;
}
