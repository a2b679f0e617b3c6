// `VBoxManage showvminfo <vm> --machinereadable` output: the values the client reads from it.
#include <cstdint>
#include <string_view>

#include "pexil/virtualbox/vboxmanage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil::virtualbox;
  std::string_view out(reinterpret_cast<const char*>(data), size);
  (void)machine_readable_value(out, "VMState=");
  (void)machine_readable_value(out, "storagecontrollername0=");
  (void)parse_u32_key(out, "cpus=");
  (void)parse_u32_key(out, "memory=");
  return 0;
}
