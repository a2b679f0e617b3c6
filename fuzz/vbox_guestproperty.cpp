// `VBoxManage guestproperty enumerate` output (both its line forms) and `guestproperty get`.
#include <cstdint>
#include <string_view>

#include "pexil/virtualbox/machine_list.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto props = virtualbox::parse_status_properties(out);
  (void)virtualbox::status_value(props, "/pexil/status/core");
  (void)virtualbox::parse_guest_property(out);
  return 0;
}
