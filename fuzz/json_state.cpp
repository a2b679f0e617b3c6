// The state file (state.json) through the strict record reader: a whole state and one
// machine record. What reads must write back to text that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pexil/app/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto st = pexil::app::parse_state(text)) {
    auto again = pexil::app::parse_state(pexil::app::state_to_text(*st));
    if (!again || *again != *st) std::abort();
    for (const auto& vm : st->vms)
      for (const auto& e : vm.fwd_upstreams) (void)pexil::app::parse_upstream_entry(e);
  }
  if (auto vm = pexil::app::parse_vm_entry(text)) {
    auto again = pexil::app::parse_vm_entry(pexil::app::vm_entry_to_text(*vm));
    if (!again || *again != *vm) std::abort();
    for (const auto& e : vm->alt_upstreams) (void)pexil::app::parse_upstream_entry(e);
  }
  return 0;
}
