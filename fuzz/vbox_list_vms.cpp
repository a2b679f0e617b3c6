// `VBoxManage list vms` and `list runningvms` output: the quoted machine names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pexil/virtualbox/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil::virtualbox;
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto names = parse_running_vms(out);
  // A name never runs past its line.
  for (const auto& n : names)
    if (n.find('\n') != std::string::npos) std::abort();
  return 0;
}
