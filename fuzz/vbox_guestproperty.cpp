// `VBoxManage guestproperty enumerate` output (both its line forms) and `guestproperty get`.
#include <cstdint>
#include <string_view>

#include "pexil/virtualbox/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  std::string_view out(reinterpret_cast<const char*>(data), size);
  (void)virtualbox::parse_guest_properties(out);
  (void)virtualbox::parse_guest_property(out);
  (void)virtualbox::parse_extra_data(out);
  return 0;
}
